// The flows that make directories: Mkdir (one directory) and MkdirAll (a
// path of directories below a base directory).
//
// Name checks read the parent's child-name index (biz/resource_names.h),
// never the parent's children.
//
// Thread-safety: a flow object belongs to the call that made it; calls run
// concurrently (two may create equal names: the clash check and the save
// are separate steps).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "biz/drive.h"
#include "apisvr/resources/resource_flow.h"
#include "apisvr/resources/resource_wire.h"

namespace velmor::apisvr {

// Mkdir: "ParseToken", "FindParentDir", "ConfirmName", "CreateNewDir",
// "SaveNewDir". A parent at the depth limit (biz::kMaxOwnerDepth) is
// refused in "FindParentDir".
struct mkdirFlow : resourceFlowBase {
  std::string parentKey;
  std::string name;
  std::optional<db::Resource> parentRes;
  std::optional<db::Resource> res;

  void FindParentDir(const flow::Context& ctx);
  void ConfirmName(const flow::Context& ctx);
  void CreateNewDir(const flow::Context& ctx);
  void SaveNewDir(const flow::Context& ctx);
};

// Runs Mkdir: (the new directory, "") or (null, error text).
std::tuple<std::optional<ResourceWire>, std::string> Mkdir(const biz::Drive& node,
                                                           std::string token,
                                                           std::string parent_key,
                                                           std::string name);

// MkdirAll: "ParseToken", "SplitSubPath", "FindBaseDir", "MkSubPathAll",
// "SaveAll". A path of more than kMaxPathParts parts is refused, and so is
// one that would reach below the depth limit (biz::kMaxOwnerDepth) in
// "FindBaseDir". Each part is looked up by name among the live child
// directories of the one before; the directories found are records
// without children, so "SaveAll" writes the deepest existing directory and
// the new ones below it, never its other children (which it would rewrite
// with the time of the call as they were read).
struct mkdirAllFlow : resourceFlowBase {
  std::string baseDirKey;
  std::string subPath;
  std::vector<std::string> parts;
  std::vector<std::string> keyPaths;
  std::optional<db::Resource> baseDirRes;
  db::Resource* firstRes = nullptr;  // into baseDirRes or found
  bool firstNew = false;
  db::Resource* needSaveRes = nullptr;  // into baseDirRes or found
  std::deque<db::Resource> found;       // existing directories of the path (stable addresses)

  void SplitSubPath(const flow::Context& ctx);
  void FindBaseDir(const flow::Context& ctx);
  void MkSubPathAll(const flow::Context& ctx);
  void SaveAll(const flow::Context& ctx);
};

// Most parts MkdirAll makes or walks in one call.
inline constexpr std::size_t kMaxPathParts = 64;

// Runs MkdirAll: (key path, first directory, firstNew, "") or ("", null,
// false, error text).
std::tuple<std::string, std::optional<ResourceWire>, bool, std::string> MkdirAll(
    const biz::Drive& node, std::string token, std::string base_dir_key, std::string sub_path);

}  // namespace velmor::apisvr
