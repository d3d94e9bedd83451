/*
 * Answers name questions about a directory's live children through the store's child-name index
 * and live child set. Each function treats an empty directory key as a directory without children
 * and answers empty, without reading the store.
 */
#include "biz/resource_names.h"

#include "db/resource_names.h"
#include "db/resource_store.h"

namespace velmor::biz {

std::pair<bool, base::Error> ChildNameTaken(const biz::Drive& node, std::string_view dir_key,
                                            std::string_view name, std::string_view except_key) {
  if (dir_key.empty()) return {false, {}};  // a missing directory has no children
  auto [keys, err] = db::LiveChildrenNamed(node.raw, dir_key, name);
  if (err) return {false, err};
  // Any match other than `except_key` counts, so a resource being renamed does not clash with its
  // own name.
  for (const auto& key : keys) {
    if (key != except_key) return {true, {}};
  }
  return {false, {}};
}

std::pair<std::vector<std::string>, base::Error> ChildNames(const biz::Drive& node,
                                                            std::string_view dir_key) {
  if (dir_key.empty()) return {{}, {}};
  return db::LiveChildNames(node.raw, dir_key);
}

std::pair<std::optional<db::Resource>, base::Error> ChildDirNamed(const biz::Drive& node,
                                                                  const base::Context& ctx,
                                                                  std::string_view dir_key,
                                                                  std::string_view name) {
  if (dir_key.empty()) return {std::nullopt, {}};
  auto [keys, err] = db::LiveChildrenNamed(node.raw, dir_key, name);
  if (err) return {std::nullopt, err};
  // Matches are tried in index order and the first directory wins; files are skipped. A load error
  // on any earlier match ends the search, even if a later match is a directory.
  for (const auto& key : keys) {
    db::Resource res;
    if (base::Error lerr = db::LoadResource(ctx, node.raw, key, &res)) return {std::nullopt, lerr};
    if (res.Kind == db::ResourceKind::kDir) return {std::move(res), base::Error()};
  }
  return {std::nullopt, {}};
}

std::pair<bool, base::Error> IsLiveChild(const biz::Drive& node, std::string_view dir_key,
                                         std::string_view key) {
  // An empty child key also answers false without a store read.
  if (dir_key.empty() || key.empty()) return {false, {}};
  return node.raw.SIsMember(db::SubResourcesKey(dir_key), key);
}

}  // namespace velmor::biz
