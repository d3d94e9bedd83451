/*
 * Answers tree questions for the resource flows: the ancestor lookups forward to the store's walks
 * over node.raw, CheckRoomBelow bounds how deep a new subtree may go, and MeasureTree counts a
 * subtree's levels and items breadth first over both live and trashed children, stopping early
 * once a bound is passed.
 */
#include "biz/resource_tree.h"

#include <unordered_set>

#include "biz/resource_owner.h"

namespace velmor::biz {

namespace {

// The keys of the live and trashed children of `key`.
std::pair<std::vector<std::string>, base::Error> ChildKeys(const base::Context& ctx,
                                                           const db::DB& store,
                                                           const std::string& key) {
  auto [live, err] = db::LoadSubResourceKeys(ctx, store, key, false);
  if (err) return {{}, err};
  // Trashed children are counted too; live keys come first, and an error from either load drops
  // both lists.
  auto [trashed, terr] = db::LoadSubResourceKeys(ctx, store, key, true);
  if (terr) return {{}, terr};
  live.insert(live.end(), std::make_move_iterator(trashed.begin()),
              std::make_move_iterator(trashed.end()));
  return {std::move(live), base::Error()};
}

}  // namespace

std::pair<std::vector<std::string>, base::Error> AncestorChain(const biz::Drive& node,
                                                               const base::Context& ctx,
                                                               std::string_view res_key) {
  return AncestorChain(ctx, node.raw, res_key);
}

std::pair<db::AncestorWalk, base::Error> WalkUp(const biz::Drive& node, std::string_view from,
                                                const db::StopAt& stop) {
  return db::WalkUp(node.raw, from, stop);
}

base::Error CheckRoomBelow(const biz::Drive& node, const base::Context& ctx,
                           std::string_view dir_key, std::size_t levels) {
  auto [chain, err] = AncestorChain(node, ctx, dir_key);
  if (err) return err;
  // The chain's length plus the new levels must stay within kMaxOwnerDepth; e.g. a chain of 3 with
  // 2 new levels needs a bound of at least 5.
  if (chain.size() + levels > static_cast<std::size_t>(kMaxOwnerDepth)) {
    return base::Errorf("a folder tree may be at most {} levels deep", kMaxOwnerDepth);
  }
  return {};
}

std::pair<TreeShape, base::Error> MeasureTree(const biz::Drive& node, const base::Context& ctx,
                                              const std::string& key, int max_levels,
                                              std::size_t max_items) {
  // Level by level, so the walk can stop as soon as either bound is passed
  // and never holds more than about `max_items` keys.
  TreeShape shape;
  std::vector<std::string> level{key};
  std::unordered_set<std::string> seen{key};
  while (!level.empty()) {
    shape.levels += 1;
    shape.items += level.size();
    // Passing a bound is not an error: the shape is returned with levels or items above the limit,
    // so the caller learns the tree is too big from the numbers.
    if (shape.levels > max_levels || shape.items > max_items) return {shape, {}};
    std::vector<std::string> next;
    for (const auto& parent : level) {
      auto [children, err] = ChildKeys(ctx, node.raw, parent);
      if (err) return {shape, err};
      for (auto& child : children) {
        // A child already seen is skipped, so looping sub-resource sets end the walk.
        if (!seen.insert(child).second) continue;  // sets that loop, from a peer
        next.push_back(std::move(child));
        // Stops mid-level and adds the partial next level, so items ends above max_items without
        // reading more children.
        if (shape.items + next.size() > max_items) {
          shape.items += next.size();
          return {shape, {}};
        }
      }
    }
    level = std::move(next);
  }
  return {shape, {}};
}

}  // namespace velmor::biz
