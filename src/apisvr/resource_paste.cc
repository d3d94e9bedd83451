/*
 * Copies or moves resources into a destination folder as a waterfall flow. After the destination
 * and the selected records are loaded and checked, a cut rewrites each record's parent link. A
 * copy instead recreates the whole subtree under fresh keys through the recursive CopyInto, saving
 * every copy with SaveCopy. Both paths announce the changed records as repair units, and a copy
 * announces every record it saved, even when a later copy failed. The flow's rss list, changed in
 * place, is what the caller gets back in wire form.
 */
#include "apisvr/resource_paste.h"

#include <algorithm>

#include "base/format.h"
#include "biz/replication.h"
#include "biz/resource_guard.h"
#include "biz/resource_service.h"
#include "conduct/repair/unit_store.h"
#include "db/resource_store.h"
#include "env/random.h"

namespace velmor::apisvr {

namespace {

// Saves a copy; a file's copy is saved under its digest's guard, so the
// content cannot be released between the copy's birth and its filing.
base::Error SaveCopy(const base::Context& ctx, const node::Node& node, const db::Resource& res) {
  // The guard, when taken, is held until return, so it covers both the save and the set removal.
  std::unique_lock<std::mutex> guard;
  if (res.Kind == db::ResourceKind::kFile && !res.Hash.empty()) guard = biz::LockDigest(res.Hash);
  if (base::Error err = db::SaveResource(ctx, node.raw, &res, base::Time::Now()).second) return err;
  // A trashed copy does not hold its content: only live files count when
  // the content is released.
  if (res.Trash == db::TrashKind::kTrashed && !res.Hash.empty()) {
    return node.raw.SRem("res|hash|" + res.Hash, {res.Key}).second;
  }
  return {};
}

base::Error CopyInto(const node::Node& node, const base::Context& ctx, db::Resource& res,
                     const std::string& new_parent_key, const base::Time& now, int depth,
                     std::vector<db::Resource>& made) {
  std::string old_key = res.Key;
  auto [key, kerr] = env::NewKey();
  if (kerr) return base::Errorf("new key for {} failed: {}", res.Name, kerr);
  res.Key = key;
  res.ParentKey = new_parent_key;
  // Each copy gets a new key, the new parent, and both times set to now. The original key was
  // saved first so its children can be loaded.
  res.CreateTime = res.LastModifyTime = now;
  std::vector<db::Resource> children;
  // The swap empties the in-memory children before the save, so the saved copy lists none. The
  // subtree is rebuilt below from the stored original.
  std::swap(children, res.SubResources);
  if (base::Error err = SaveCopy(ctx, node, res)) {
    return base::Errorf("save res failed:{}, res:{}", err, res.String());
  }
  // Each copy is recorded right after its save, so made holds every saved copy even when a deeper
  // step fails.
  made.push_back(res);
  if (res.Kind != db::ResourceKind::kDir) return {};
  // Depth is 0 for each pasted resource. When the limit stops the descent, the folder copy itself
  // has already been saved.
  if (depth >= biz::kMaxTreeDepth) {
    return base::Errorf("copy sub res failed:folder tree too deep, oldKey:{}, newKey:{}", old_key,
                        res.Key);
  }
  db::Resource old;
  // The original is reloaded from the store by its old key to get its current children.
  if (base::Error err = db::LoadFullResource(ctx, node.raw, old_key, &old)) {
    log::C(ctx).Warnf("prepare copy sub res failed:{}, oldKey:{}, newKey:{}", err, old_key,
                      res.Key);
    return err;
  }
  for (auto& sub : old.SubResources) {
    if (sub.Key.empty()) continue;  // a member whose record is gone
    std::string sub_key = sub.Key;
    // Each child is copied in place under the new folder key, one level deeper.
    if (base::Error err = CopyInto(node, ctx, sub, res.Key, now, depth + 1, made)) {
      return base::Errorf("copy sub res failed:{}, oldKey:{}, newKey:{}, subKey:{}", err, old_key,
                          res.Key, sub_key);
    }
  }
  return {};
}

}  // namespace

std::pair<std::vector<db::Resource>, base::Error> doCopyResource(const node::Node& node,
                                                                 const base::Context& ctx,
                                                                 db::Resource& res,
                                                                 const std::string& new_parent_key,
                                                                 const base::Time& now) {
  std::vector<db::Resource> made;
  // The list of saved copies is returned together with any error, and PasteForCopy announces it
  // either way.
  base::Error err = CopyInto(node, ctx, res, new_parent_key, now, 0, made);
  return {std::move(made), err};
}

void pasteFlow::FindParentDir(const flow::Context& ctx) {
  if (HasError()) return;
  if (!Owned(ctx, "FindParentDir", dstDirKey)) return;
  auto [dir, err] = biz::GetResourceByKey(*node, ctx, userKey, dstDirKey, false);
  if (err) {
    MarkError("FindParentDir", err);
    return;
  }
  // A missing record, or a destination that is not a folder, is refused.
  if (!dir || dir->Kind != db::ResourceKind::kDir) {
    MarkError("FindParentDir", base::Errorf("invalid parent dir:{}", dstDirKey));
    return;
  }
  dstRes = std::move(dir);
  log::C(ctx, {{"dstDirKey", dstDirKey}, {"dstRes", dstRes->String()}}).Infof("FindDstDirRes");
}

void pasteFlow::GetCopyRes(const flow::Context& ctx) {
  if (HasError()) return;
  auto [list, err] = biz::GetResourcesByKey(*node, ctx, userKey, resKeys);
  if (err) {
    MarkError("GetCopyRes", err);
    return;
  }
  std::vector<std::string> missing;
  std::vector<std::string> actual;
  // list is read index for index against resKeys. An empty Key marks a requested key that has no
  // record.
  for (std::size_t i = 0; i < list.size(); i++) {
    if (list[i].Key.empty()) {
      missing.push_back(resKeys[i]);
      continue;
    }
    // Records of other users are neither pasted nor shown.
    if (!Owned(ctx, "GetCopyRes", list[i].Key)) continue;
    actual.push_back(list[i].Key);
    rss.push_back(std::move(list[i]));
  }
  if (!missing.empty()) {
    log::C(ctx, {{"expect.len", resKeys.size()},
                 {"actual.len", actual.size()},
                 {"expect", base::V(resKeys)},
                 {"actual", base::V(actual)}})
        .Warnf("GetCopyRes doesn't match input");
    // The missing keys become the error text; the records that were found have already been
    // collected into rss.
    MarkError("Below file(s) NOT found!", base::Errorf("{}\n", base::V(missing)));
  }
}

void pasteFlow::ConfirmCopyRes(const flow::Context& ctx) {
  if (HasError()) return;
  // A pasted key that appears in the destination's AncestorChain is refused in the loop below.
  auto [chain, cerr] = biz::AncestorChain(ctx, node->raw, dstDirKey);
  if (cerr) {
    MarkError("ConfirmCopyRes", cerr);
    return;
  }
  for (auto& res : rss) {
    // An empty ParentKey marks the home directory, which cannot be pasted.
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
    // Each name is made unique against the destination's children as loaded. The new name is kept
    // for both cut and copy.
    auto [name, err] = newUniqueName(res.Name, *dstRes);
    if (err) {
      MarkError("ConfirmCopyRes",
                base::Errorf("check unique name for dst res failed:{}, res:{}", err, res.String()));
      return;
    }
    res.Name = name;
  }
}

void pasteFlow::PasteForCut(const flow::Context& ctx) {
  if (HasError() || isCopy) return;
  for (const auto& res : rss) {
    // The old parent links are removed first, and failures there are only logged.
    auto [n, err] = db::DelResourceRelate(ctx, node->raw, res.ParentKey, res.Key);
    if (err) {
      log::C(ctx).Warnf("PasteForCut, del old resource relate failed:{}, parentKey:{}, resKey:{}",
                        err, res.ParentKey, res.Key);
    }
  }
  base::Time now = base::Time::Now();
  std::vector<repair::Unit> units;
  for (auto& res : rss) {
    res.ParentKey = dstDirKey;
    // The new parent is written together with the resource's trash state, using one time for every
    // resource.
    auto write = db::WriteResourceParentKey(node->raw, db::ResourceHashKey(res.Key), "ParentKey",
                                            dstDirKey, res.Key, res.Trash, now);
    auto [n, err] = write(ctx);
    if (err) {
      MarkError("PasteForCut", base::Errorf("write parent key failed:{}, newParentKey:{}, resKey:{}",
                                            err, dstDirKey, res.Key));
      // A write failure returns before the announce, so none of this call's moves are announced.
      return;
    }
    repair::Unit unit{std::string(repair::kResourceKind), res.Key, {}, std::nullopt};
    unit.Fields.push_back({"ParentKey", dstDirKey, now});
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
    auto [copies, err] = doCopyResource(*node, ctx, res, dstDirKey, now);
    made.insert(made.end(), copies.begin(), copies.end());
    if (err) {
      MarkError("PasteForCopy", base::Errorf("copy res failed:{}, oldKey:{}, newParentKey:{}", err,
                                             old_key, dstDirKey));
      // The loop stops at the first failed copy, but the copies already made, partial subtrees
      // included, are still announced below.
      break;
    }
  }
  std::vector<repair::Unit> units;
  for (const auto& res : made) {
    repair::Unit unit = repair::NewResourceUnit(res.Key);
    // Each unit is loaded back from the store. A record that cannot be read is logged and left out
    // of the announce.
    auto [found, err] = repair::LoadResourceToUnit(ctx, node->raw, &unit);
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
    const node::Node& node, std::string token, bool is_copy, std::string src_dir_key,
    std::string dst_dir_key, std::vector<std::string> res_keys) {
  auto [f, fctx] = NewResourceFlow<pasteFlow>(node, std::move(token));
  log::C(fctx).Infof("PasteResources begin...");
  f->isCopy = is_copy;
  f->srcDirKey = std::move(src_dir_key);
  f->dstDirKey = std::move(dst_dir_key);
  f->resKeys = std::move(res_keys);
  f->Waterfall(fctx, "PasteResources",
               {ParseTokenStep(f), FLOW_STEP(f, FindParentDir), FLOW_STEP(f, GetCopyRes),
                FLOW_STEP(f, ConfirmCopyRes), FLOW_STEP(f, PasteForCut),
                FLOW_STEP(f, PasteForCopy)});
  std::string err = ResultError(fctx, *f);
  // rss is returned even on error. After a copy its entries carry the new keys, the new parent and
  // no children; after a cut they carry the new parent key.
  return {ToWire(f->rss), err};
}

}  // namespace velmor::apisvr
