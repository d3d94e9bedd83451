// The shape of resource trees as the flows need it: the room left below a
// directory, the size of a tree to paste, and walks up to the root. Each
// walk is bounded (db::kMaxTreeDepth up, a caller's bounds down).
//
// Thread-safety: pure reads of the store, from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "biz/drive.h"
#include "db/resource_store.h"

namespace velmor::biz {

// The chain of `res_key` up to its root (AncestorChain in resource_owner.h)
// over the node's store.
std::pair<std::vector<std::string>, base::Error> AncestorChain(const biz::Drive& node,
                                                               const base::Context& ctx,
                                                               std::string_view res_key);

// db::WalkUp over the node's store.
std::pair<db::AncestorWalk, base::Error> WalkUp(const biz::Drive& node, std::string_view from,
                                                const db::StopAt& stop);

// No error when `levels` new levels of directories fit below `dir_key`
// within the depth limit; else "a folder tree may be at most N levels
// deep", or the AncestorChain failure.
base::Error CheckRoomBelow(const biz::Drive& node, const base::Context& ctx,
                           std::string_view dir_key, std::size_t levels);

// The size of the tree below a resource, live and trashed children
// included: its levels (1 for a file or an empty directory) and resources.
struct TreeShape {
  int levels = 0;
  std::size_t items = 0;
};

// The shape of the tree of `key`, walked level by level with each key
// once. The walk stops as soon as the levels pass `max_levels` or the
// resources pass `max_items`; the answer then shows the bound passed.
std::pair<TreeShape, base::Error> MeasureTree(const biz::Drive& node, const base::Context& ctx,
                                              const std::string& key, int max_levels,
                                              std::size_t max_items);

}  // namespace velmor::biz
