/*
 * Carries out a paste as steps that Waterfall runs in order. FindParentDir loads the destination
 * directory, and GetCopyRes loads the listed resources the caller owns. ConfirmCopyRes refuses bad
 * pastes, gives each resource a unique name in the destination and checks depth and item limits.
 * After that, either PasteForCut re-parents the resources or PasteForCopy copies each tree through
 * doCopyResource. Each step shown here returns at once when an error is already marked, so the
 * paste steps only see an rss that passed the checks. Both paste steps then announce the changed
 * or new records to peers with biz::Announce.
 */
#include "apisvr/resources/resource_paste.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "biz/drive.h"
#include "biz/replication.h"
#include "biz/resource_edit.h"
#include "biz/resource_service.h"
#include "biz/resource_tree.h"
#include "db/field_names.h"
#include "env/random.h"

namespace velmor::apisvr {

namespace {

// One resource waiting to be copied: its record as stored and the copy's
// parent; for a child, also its old and new parent keys for the errors.
struct PendingCopy {
  // The stored record to copy; for the first job it stays empty, because the caller's `res` is
  // used instead.
  db::Resource res;
  std::string new_parent;
  std::string old_parent;
};

}  // namespace

std::pair<std::vector<db::Resource>, base::Error> doCopyResource(
    const biz::Drive& node, const base::Context& ctx, db::Resource& res,
    const std::string& new_parent_key, const base::Time& now, std::size_t max_items) {
  // A work list rather than recursion: a tree of any depth is copied
  // without growing the stack, parents before their children, each
  // subtree whole before its next sibling. A key met twice (sets that loop,
  // from a peer) is copied once, and no more than `max_items` records are
  // made whatever the store holds.
  std::vector<db::Resource> made;
  std::vector<PendingCopy> todo;
  // Seeded with the top key, so a child set that lists the pasted resource again cannot copy it a
  // second time.
  std::unordered_set<std::string> seen{res.Key};
  bool first = true;
  // A placeholder job for the pasted resource itself; only its parent key is used.
  todo.push_back({db::Resource{}, new_parent_key, ""});
  while (!todo.empty()) {
    // Popping from the back makes the walk depth-first.
    PendingCopy job = std::move(todo.back());
    todo.pop_back();
    bool top = first;
    first = false;
    // The pasted resource itself is updated in place to its copy.
    db::Resource& copy = top ? res : job.res;
    // The source key, taken before it is overwritten, is needed later to load the source
    // directory's children.
    std::string old_key = copy.Key;
    // Errors for children name both parents and the child's source key; an error for the top
    // resource passes through unchanged.
    auto fail = [&](const base::Error& err) {
      if (top) return err;
      return base::Errorf("copy sub res failed:{}, oldKey:{}, newKey:{}, subKey:{}", err,
                          job.old_parent, job.new_parent, old_key);
    };
    // This is checked before each record is made. With max_items 3, the fourth job fails and
    // `made` holds 3 records.
    if (made.size() >= max_items) {
      return {std::move(made),
              fail(base::Errorf("a paste may create at most {} resources", max_items))};
    }
    auto [key, kerr] = env::NewKey();
    if (kerr) {
      return {std::move(made), fail(base::Errorf("new key for {} failed: {}", copy.Name, kerr))};
    }
    copy.Key = key;
    copy.ParentKey = job.new_parent;
    copy.CreateTime = copy.LastModifyTime = now;
    // The copy is saved without children; each child becomes its own job and is saved with this
    // copy's key as its parent.
    copy.SubResources.clear();
    if (base::Error err = biz::SaveCopy(node, ctx, copy)) {
      return {std::move(made),
              fail(base::Errorf("save res failed:{}, res:{}", err, copy.String()))};
    }
    // `made` keeps every saved copy, so the caller can announce them even when a later job fails.
    made.push_back(copy);
    // Only directories have children to queue.
    if (copy.Kind != db::ResourceKind::kDir) continue;
    db::Resource old;
    if (base::Error err = biz::LoadFullResource(node, ctx, old_key, &old)) {
      log::C(ctx).Warnf("prepare copy sub res failed:{}, oldKey:{}, newKey:{}", err, old_key,
                        copy.Key);
      return {std::move(made), fail(err)};
    }
    // Children are pushed in reverse so they pop in their stored order: A, B, C are pushed as C,
    // B, A, and A is copied first.
    for (auto it = old.SubResources.rbegin(); it != old.SubResources.rend(); ++it) {
      if (it->Key.empty()) continue;  // a member whose record is gone
      if (!seen.insert(it->Key).second) continue;
      // The child record is moved into the job; its copy goes below this copy's new key, and
      // old_key is kept for error text.
      todo.push_back({std::move(*it), copy.Key, old_key});
    }
  }
  return {std::move(made), base::Error()};
}

// Looks up the destination as an owned directory. If OwnedDir yields nothing, dstRes stays empty
// and nothing is logged.
void pasteFlow::FindParentDir(const flow::Context& ctx) {
  if (HasError()) return;
  dstRes = OwnedDir(ctx, "FindParentDir", dstDirKey, "parent");
  if (!dstRes) return;
  log::C(ctx, {{"dstDirKey", dstDirKey}, {"dstRes", dstRes->String()}}).Infof("FindDstDirRes");
}

void pasteFlow::GetCopyRes(const flow::Context& ctx) {
  if (HasError()) return;
  // A key listed twice is pasted once.
  std::unordered_set<std::string> listed;
  // Keeps the first occurrence of each key in order, so [a, b, a] becomes [a, b]. The list that
  // comes back is then read position by position against resKeys.
  std::erase_if(resKeys, [&](const std::string& key) { return !listed.insert(key).second; });
  auto [list, err] = biz::GetResourcesByKey(*node, ctx, userKey, resKeys);
  if (err) {
    MarkError("GetCopyRes", err);
    return;
  }
  std::vector<std::string> missing;
  std::vector<std::string> actual;
  for (std::size_t i = 0; i < list.size(); i++) {
    // An empty key at position i means resKeys[i] has no record.
    if (list[i].Key.empty()) {
      missing.push_back(resKeys[i]);
      continue;
    }
    // Records of other users are neither pasted nor shown.
    if (!Owned(ctx, "GetCopyRes", list[i].Key)) continue;
    actual.push_back(list[i].Key);
    rss.push_back(std::move(list[i]));
  }
  // The found resources stay in rss, but the marked error stops every later step.
  if (!missing.empty()) {
    log::C(ctx, {{"expect.len", resKeys.size()},
                 {"actual.len", actual.size()},
                 {"expect", base::V(resKeys)},
                 {"actual", base::V(actual)}})
        .Warnf("GetCopyRes doesn't match input");
    MarkError("Below file(s) NOT found!", base::Errorf("{}\n", base::V(missing)));
  }
}

void pasteFlow::ConfirmCopyRes(const flow::Context& ctx) {
  if (HasError()) return;
  // The destination's key chain: if a pasted key appears in it, the destination is that resource
  // or lies below it.
  auto [chain, cerr] = biz::AncestorChain(*node, ctx, dstDirKey);
  if (cerr) {
    MarkError("ConfirmCopyRes", cerr);
    return;
  }
  for (auto& res : rss) {
    // A resource with no parent is a home directory.
    if (res.ParentKey.empty()) {
      MarkError("ConfirmCopyRes", base::Errorf("can't paste the home directory:{}", res.Key));
      return;
    }
    if (std::find(chain.begin(), chain.end(), res.Key) != chain.end()) {
      MarkError("ConfirmCopyRes",
                base::Errorf("can't paste directory:{} into itself or below it, dst:{}", res.Key,
                             dstDirKey));
      return;
    }
    // The name is changed only in memory; the paste steps carry it with the record.
    auto [name, err] = newUniqueName(*node, res.Name, dstRes->Key);
    if (err) {
      MarkError("ConfirmCopyRes",
                base::Errorf("check unique name for dst res failed:{}, res:{}", err, res.String()));
      return;
    }
    res.Name = name;
  }
  // Only a copy drops nested entries, because an ancestor's copy already brings them along.
  if (isCopy) DropNested(ctx);
  // Whatever lands below the destination must fit within the depth limit
  // (the pasted trees' own depth counts), and a copy makes a bounded number
  // of records.
  int room = biz::kMaxOwnerDepth - static_cast<int>(chain.size());
  // A copy is limited to kMaxPasteItems new records; a move is limited to the store's walk limit.
  std::size_t budget = isCopy ? kMaxPasteItems : db::kMaxWalkNodes;
  std::size_t items = 0;
  for (const auto& res : rss) {
    // Each tree is measured against what is left of the budget. The check below keeps items at or
    // under budget, so the subtraction never wraps.
    auto [shape, err] = biz::MeasureTree(*node, ctx, res.Key, room, budget - items);
    if (err) {
      MarkError("ConfirmCopyRes", base::Errorf("measure res:{} failed:{}", res.Key, err));
      return;
    }
    if (shape.levels > room) {
      MarkError("ConfirmCopyRes",
                base::Errorf("can't paste resource:{} into dst:{}, the folder tree would be "
                             "deeper than {} levels",
                             res.Key, dstDirKey, biz::kMaxOwnerDepth));
      return;
    }
    // With a budget of 10000 and 9990 items counted so far, a tree of 20 items is refused.
    if (shape.items > budget - items) {
      MarkError("ConfirmCopyRes", base::Errorf("a paste may {} at most {} resources",
                                               isCopy ? "create" : "move", budget));
      return;
    }
    items += shape.items;
  }
}

// For each listed resource, walks up from its parent until it meets a listed key or a key already
// known to be clear.
void pasteFlow::DropNested(const flow::Context& ctx) {
  std::unordered_set<std::string> listed;
  for (const auto& res : rss) listed.insert(res.Key);
  // Keys known to be neither listed nor below a listed key, so siblings
  // and cousins stop their walk up early.
  std::unordered_set<std::string> clear;
  std::erase_if(rss, [&](const db::Resource& res) {
    // A resource without a parent has nothing above it to drop it.
    if (res.ParentKey.empty()) return false;
    auto [walk, err] = biz::WalkUp(*node, res.ParentKey, [&](std::string_view key) {
      return listed.count(std::string(key)) > 0 || clear.count(std::string(key)) > 0;
    });
    // A walk that stopped on a listed key means the resource lies below another pasted resource.
    if (!err && walk.end == db::AncestorWalk::kStopped && listed.count(walk.at)) {
      log::C(ctx, {{"resKey", res.Key}, {"ancestor", walk.at}})
          .Infof("PasteResources skip a resource listed with its ancestor");
      return true;
    }
    // The keys of a walk that found no listed ancestor are remembered as clear, so later walks can
    // stop on them.
    clear.insert(walk.keys.begin(), walk.keys.end());
    return false;
  });
}

void pasteFlow::PasteForCut(const flow::Context& ctx) {
  if (HasError() || isCopy) return;
  for (const auto& res : rss) {
    // The old parent link is removed first; a failure here is only logged and the move goes on.
    if (base::Error err = biz::UnfileResource(*node, ctx, res.ParentKey, res.Key)) {
      log::C(ctx).Warnf("PasteForCut, del old resource relate failed:{}, parentKey:{}, resKey:{}",
                        err, res.ParentKey, res.Key);
    }
  }
  base::Time now = base::Time::Now();
  std::vector<repair::Unit> units;
  for (auto& res : rss) {
    // The record is updated in memory so the returned list shows the new parent.
    res.ParentKey = dstDirKey;
    if (base::Error err = biz::WriteResourceParent(*node, ctx, res, dstDirKey, now)) {
      MarkError("PasteForCut", base::Errorf("write parent key failed:{}, newParentKey:{}, resKey:{}",
                                            err, dstDirKey, res.Key));
      return;
    }
    // Peers receive only the changed parent field, stamped with the move time.
    repair::Unit unit{std::string(repair::kResourceKind), res.Key, {}, std::nullopt};
    unit.Fields.push_back({std::string(db::fields::kParentKey), dstDirKey, now});
    units.push_back(std::move(unit));
  }
  biz::Announce(*node, ctx, userKey, std::move(units));
}

void pasteFlow::PasteForCopy(const flow::Context& ctx) {
  if (HasError() || !isCopy) return;
  base::Time now = base::Time::Now();
  std::vector<db::Resource> made;
  for (auto& res : rss) {
    std::string old_key = res.Key;
    auto [copies, err] =
        doCopyResource(*node, ctx, res, dstDirKey, now, kMaxPasteItems - made.size());
    // Copies made before an error are kept so they are still announced.
    made.insert(made.end(), copies.begin(), copies.end());
    if (err) {
      MarkError("PasteForCopy", base::Errorf("copy res failed:{}, oldKey:{}, newParentKey:{}", err,
                                             old_key, dstDirKey));
      break;
    }
  }
  std::vector<repair::Unit> units;
  for (const auto& res : made) {
    repair::Unit unit = repair::NewResourceUnit(res.Key);
    // Each new record is read back in full for the announcement; one that cannot be read is logged
    // and left out.
    auto [found, err] = biz::LoadResourceUnit(*node, ctx, &unit);
    if (err || !found) {
      log::C(ctx).Errorf("PasteForCopy, can't read resource for announce. error:{}, found:{}, res:{}",
                         err, found, res.String());
      continue;
    }
    units.push_back(std::move(unit));
  }
  if (!units.empty()) biz::Announce(*node, ctx, userKey, std::move(units));
}

std::tuple<std::vector<ResourceWire>, std::string> PasteResources(
    const biz::Drive& node, std::string token, bool is_copy, std::string src_dir_key,
    std::string dst_dir_key, std::vector<std::string> res_keys) {
  auto [f, fctx] = NewResourceFlow<pasteFlow>(node, std::move(token));
  log::C(fctx).Infof("PasteResources begin...");
  f->isCopy = is_copy;
  f->srcDirKey = std::move(src_dir_key);
  f->dstDirKey = std::move(dst_dir_key);
  f->resKeys = std::move(res_keys);
  // A move goes through PasteForCut and a copy through PasteForCopy; each of these steps skips the
  // other mode.
  f->Waterfall(fctx, "PasteResources",
               {ParseTokenStep(f), FLOW_STEP(f, FindParentDir), FLOW_STEP(f, GetCopyRes),
                FLOW_STEP(f, ConfirmCopyRes), FLOW_STEP(f, PasteForCut),
                FLOW_STEP(f, PasteForCopy)});
  std::string err = ResultError(fctx, *f);
  // rss is returned even with an error. After a copy, its entries carry the new copies' keys,
  // because doCopyResource updates them in place.
  return {ToWire(f->rss), err};
}

}  // namespace velmor::apisvr
