// The paste flow: moving (cut) or copying resources into a directory.
//
// A directory is never pasted into itself or below itself (a move would
// make a cycle, a copy would copy itself without end), and a home directory
// is never pasted: both are refused in "ConfirmCopyRes" with a clear error.
// "ConfirmCopyRes" also refuses a paste whose result would be deeper than
// biz::kMaxOwnerDepth (the destination's depth plus the pasted trees' own),
// and a copy of more than kMaxPasteItems resources in all. A key listed
// twice is pasted once; a copy leaves out a key listed together with one
// of its ancestors (the ancestor's copy takes it along).
//
// Thread-safety: a flow object belongs to the call that made it.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "biz/drive.h"
#include "apisvr/resources/resource_flow.h"
#include "apisvr/resources/resource_wire.h"

namespace velmor::apisvr {

// Most resources one copy may make.
inline constexpr std::size_t kMaxPasteItems = 10000;

// PasteResources: "ParseToken", "FindParentDir", "GetCopyRes",
// "ConfirmCopyRes", "PasteForCut", "PasteForCopy".
struct pasteFlow : resourceFlowBase {
  bool isCopy = false;
  std::string srcDirKey;  // accepted, not used
  std::string dstDirKey;
  std::vector<std::string> resKeys;
  std::optional<db::Resource> dstRes;
  std::vector<db::Resource> rss;

  void FindParentDir(const flow::Context& ctx);
  void GetCopyRes(const flow::Context& ctx);
  void ConfirmCopyRes(const flow::Context& ctx);
  // Leaves out of rss every resource that lies below another listed one.
  void DropNested(const flow::Context& ctx);
  void PasteForCut(const flow::Context& ctx);
  void PasteForCopy(const flow::Context& ctx);
};

// Copies `res` (with, for a directory, all its children, live and trashed,
// trashed ones as trashed copies) below `new_parent_key` with fresh keys
// and `now` as creation time; `res` is updated in memory to the copy.
// Walks with a work list (any depth, each key once) and makes at most
// `max_items` records (then fails with "a paste may create at most N
// resources"). Answers every record made, in the order made, with the
// first error.
std::pair<std::vector<db::Resource>, base::Error> doCopyResource(
    const biz::Drive& node, const base::Context& ctx, db::Resource& res,
    const std::string& new_parent_key, const base::Time& now, std::size_t max_items);

// Runs PasteResources: (the pasted resources as updated, error text); the
// list is returned with an error too.
std::tuple<std::vector<ResourceWire>, std::string> PasteResources(
    const biz::Drive& node, std::string token, bool is_copy, std::string src_dir_key,
    std::string dst_dir_key, std::vector<std::string> res_keys);

}  // namespace velmor::apisvr
