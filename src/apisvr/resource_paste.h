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

#include "apisvr/resource_flow.h"
#include "apisvr/resource_wire.h"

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
    const node::Node& node, const base::Context& ctx, db::Resource& res,
    const std::string& new_parent_key, const base::Time& now, std::size_t max_items);

// The size of the tree below a resource, live and trashed children
// included: its levels (1 for a file or an empty directory) and resources.
struct TreeShape {
  int levels = 0;
  std::size_t items = 0;
};

// The shape of the tree of `key`, walked level by level with each key
// once. The walk stops as soon as the levels pass `max_levels` or the
// resources pass `max_items`; the answer then shows the bound passed.
std::pair<TreeShape, base::Error> MeasureTree(const base::Context& ctx, const db::DB& store,
                                              const std::string& key, int max_levels,
                                              std::size_t max_items);

// Runs PasteResources: (the pasted resources as updated, error text); the
// list is returned with an error too.
std::tuple<std::vector<ResourceWire>, std::string> PasteResources(
    const node::Node& node, std::string token, bool is_copy, std::string src_dir_key,
    std::string dst_dir_key, std::vector<std::string> res_keys);

}  // namespace velmor::apisvr
