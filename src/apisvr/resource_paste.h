// The paste flow: moving (cut) or copying resources into a directory.
//
// A directory is never pasted into itself or below itself (a move would
// make a cycle, a copy would copy itself without end), and a home directory
// is never pasted: both are refused in "ConfirmCopyRes" with a clear error.
//
// Thread-safety: a flow object belongs to the call that made it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "apisvr/resource_flow.h"
#include "apisvr/resource_wire.h"

namespace velmor::apisvr {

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
  void PasteForCut(const flow::Context& ctx);
  void PasteForCopy(const flow::Context& ctx);
};

// Copies `res` (with, for a directory, all its children, live and trashed,
// trashed ones as trashed copies) below `new_parent_key` with fresh keys
// and `now` as creation time; `res` is updated in memory to the copy.
// Answers every record made, in the order made, with the first error.
std::pair<std::vector<db::Resource>, base::Error> doCopyResource(const node::Node& node,
                                                                 const base::Context& ctx,
                                                                 db::Resource& res,
                                                                 const std::string& new_parent_key,
                                                                 const base::Time& now);

// Runs PasteResources: (the pasted resources as updated, error text); the
// list is returned with an error too.
std::tuple<std::vector<ResourceWire>, std::string> PasteResources(
    const node::Node& node, std::string token, bool is_copy, std::string src_dir_key,
    std::string dst_dir_key, std::vector<std::string> res_keys);

}  // namespace velmor::apisvr
