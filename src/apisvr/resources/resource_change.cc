/*
 * Runs the rename and delete flows as waterfalls of steps on one flow object. Each step returns at
 * once if an earlier one marked an error, and the lookups fill the optional records that later
 * steps dereference. Every successful write appends a repair unit to announceUnits, and the last
 * step, Announce, sends them together; a best-effort revision that fails adds no unit.
 * DropEntriesThrough is the pure rule the delete flow applies to quick entries.
 */
#include "apisvr/resources/resource_change.h"

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "biz/drive.h"
#include "biz/replication.h"
#include "biz/resource_edit.h"
#include "biz/resource_names.h"
#include "biz/resource_service.h"
#include "db/field_names.h"

namespace velmor::apisvr {

namespace {

// A repair unit for one record that carries a single changed field.
repair::Unit OneFieldUnit(std::string_view kind, std::string key, repair::UnitField field) {
  repair::Unit unit{std::string(kind), std::move(key), {}, std::nullopt};
  unit.Fields.push_back(std::move(field));
  return unit;
}

// Reads the quick entries of `user_key`; when `revise` changes them, writes
// them back and adds their unit to `units`. Failures are logged as `what`
// ("rename res", "delete res") and change nothing.
void ReviseQuickEntries(const biz::Drive& node, const base::Context& ctx,
                        const std::string& user_key, std::string_view what,
                        const std::function<bool(std::vector<db::QuickEntry>&)>& revise,
                        std::vector<repair::Unit>& units) {
  auto [entries, err] = biz::ReadQuickEntries(node, ctx, user_key);
  if (err) {
    log::C(ctx, {{"error", err}, {"userKey", user_key}})
        .Warnf("{} when revise quick entry load failed", what);
    return;
  }
  // An unchanged list is neither written nor announced.
  if (!revise(entries)) return;
  // One timestamp serves both the write and the announced field, so the announced time is the
  // stored one.
  base::Time now = base::Time::Now();
  if (base::Error werr = biz::WriteQuickEntries(node, ctx, user_key, entries, now)) {
    log::C(ctx, {{"error", werr}, {"userKey", user_key}})
        .Warnf("{} when revise quick entry save failed", what);
    return;
  }
  units.push_back(OneFieldUnit(repair::kUserKind, user_key,
                               {std::string(db::fields::kQuickEntries), entries, now}));
}

}  // namespace

bool DropEntriesThrough(std::vector<db::QuickEntry>& entries,
                        const std::vector<std::string>& trashed) {
  bool changed = false;
  // Walking backwards means erasing index i leaves the indices still to visit unchanged; the loop
  // stops before index 0, so the first entry is always kept.
  for (std::size_t i = entries.size(); i-- > 1;) {
    // Leading and trailing spaces and slashes are trimmed first; an empty path still yields one
    // element, so begin()+1 below never passes end.
    std::vector<std::string> keys = SplitText(base::Trim(entries[i].FullKey, " /"), '/');
    // The first key of each path is not checked: with path "h/a/b" and trashed {"a"} the entry is
    // dropped, with trashed {"h"} it is kept.
    bool through = std::any_of(keys.begin() + 1, keys.end(), [&](const std::string& k) {
      return std::find(trashed.begin(), trashed.end(), k) != trashed.end();
    });
    if (through) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
    }
  }
  return changed;
}

// ---- RenameResource ----

void renameResourceFlow::FindResource(const flow::Context& ctx) {
  if (HasError()) return;
  // Ownership is checked before the record is read; a refusal or a read error marks "FindResource"
  // and leaves res absent.
  res = OwnedResource(ctx, "FindResource", resKey);
}

void renameResourceFlow::FindParentResource(const flow::Context& ctx) {
  if (HasError()) return;
  parentRes = OwnedResource(ctx, "FindParentResource", parentKey);
}

void renameResourceFlow::ConfirmName(const flow::Context&) {
  if (HasError()) return;
  if (base::Error err = biz::ValidateName(name)) {
    MarkError("RenameResource", err);
    return;
  }
  // parentRes is present here: if FindParentResource had failed it would have marked an error, and
  // this step would have returned.
  auto [clash, cerr] = biz::ChildNameTaken(*node, parentRes->Key, name, resKey);
  if (cerr) {
    MarkError("RenameResource", cerr);
    return;
  }
  // Without a clash the requested name is kept; with one, newUniqueName picks a suffixed name,
  // e.g. "doc" with "doc" and "doc(2)" present becomes "doc(3)".
  if (!clash) return;
  auto [unique, err] = newUniqueName(*node, name, parentRes->Key);
  if (err) {
    MarkError("RenameResource",
              base::Errorf("rename res failed when try to generate a new name automaticly:{}", err));
    return;
  }
  name = unique;
}

void renameResourceFlow::UpdateResource(const flow::Context& ctx) {
  if (HasError()) return;
  base::Time now = base::Time::Now();
  if (base::Error err = biz::WriteResourceName(*node, ctx, resKey, name, now)) {
    MarkError("UpdateResource",
              base::Errorf("write res name to store failed:{}, resKey:{}", err, resKey));
    return;
  }
  // Only a successful write is announced, and it carries the same time as the stored one.
  announceUnits.push_back(
      OneFieldUnit(repair::kResourceKind, resKey, {std::string(db::fields::kName), name, now}));
}

void renameResourceFlow::ReviseQuickEntry(const flow::Context& ctx) {
  if (HasError()) return;
  ReviseQuickEntries(
      *node, ctx, userKey, "rename res",
      [&](std::vector<db::QuickEntry>& entries) {
        for (auto& entry : entries) {
          // Only the first entry the rename changes is revised and reported, because the loop
          // returns at it.
          if (entry.ChangeQuickEntryPart(resKey, name)) {
            newQuickFullName = entry.FullName;
            return true;
          }
        }
        return false;
      },
      announceUnits);
}

void renameResourceFlow::ReviseLastAccessEntry(const flow::Context& ctx) {
  if (HasError()) return;
  auto [entry, err] = biz::ReadLastAccessEntry(*node, ctx, userKey);
  if (err) {
    log::C(ctx, {{"error", err}, {"userKey", userKey}})
        .Warnf("rename res when revise last access entry load failed");
    return;
  }
  // When the entry does not involve resKey, nothing is written and newLastAccessFullName stays
  // empty.
  if (!entry.ChangeQuickEntryPart(resKey, name)) return;
  newLastAccessFullName = entry.FullName;
  base::Time now3 = base::Time::Now();
  if (base::Error werr = biz::WriteLastAccessEntry(*node, ctx, userKey, entry, now3)) {
    log::C(ctx, {{"error", werr}, {"userKey", userKey}})
        .Warnf("rename res when revise last access entry save failed");
    return;
  }
  announceUnits.push_back(OneFieldUnit(repair::kUserKind, userKey,
                                       {std::string(db::fields::kLastAccessEntry), entry, now3}));
}

void renameResourceFlow::Announce(const flow::Context& ctx) {
  // Skipped after an error, so a failed flow announces nothing, and skipped when no step produced
  // a unit.
  if (HasError() || announceUnits.empty()) return;
  biz::Announce(*node, ctx, userKey, announceUnits);
}

std::tuple<std::string, std::string, std::string> RenameResource(const biz::Drive& node,
                                                                  std::string token,
                                                                  std::string parent_key,
                                                                  std::string res_key,
                                                                  std::string name) {
  auto [f, fctx] = NewResourceFlow<renameResourceFlow>(node, std::move(token));
  f->parentKey = std::move(parent_key);
  f->resKey = std::move(res_key);
  f->name = std::move(name);
  // The order matters. ParseToken sets userKey for the ownership checks, and the lookups must come
  // before ConfirmName. The store write precedes the entry revisions, so entries follow only a
  // rename that was stored.
  f->Waterfall(fctx, "RenameResource",
               {ParseTokenStep(f), FLOW_STEP(f, FindResource), FLOW_STEP(f, FindParentResource),
                FLOW_STEP(f, ConfirmName), FLOW_STEP(f, UpdateResource),
                FLOW_STEP(f, ReviseQuickEntry), FLOW_STEP(f, ReviseLastAccessEntry),
                FLOW_STEP(f, Announce)});
  std::string err = ResultError(fctx, *f);
  // On error both names are dropped, even if a step had already set them.
  if (!err.empty()) return {"", "", err};
  return {f->newQuickFullName, f->newLastAccessFullName, ""};
}

// ---- DeleteResources ----

void deleteResourcesFlow::FindResource(const flow::Context& ctx) {
  if (HasError()) return;
  // Only the last key of the path is looked up and checked: "h/a/b" loads "b", and a trailing
  // slash yields the empty key.
  dirRes = OwnedResource(ctx, "FindResource", LastKeyOf(dirFullKey));
}

void deleteResourcesFlow::ConfirmDeleteResource(const flow::Context& ctx) {
  if (HasError()) return;
  for (const auto& key : resKey) {
    auto [live, err] = biz::IsLiveChild(*node, dirRes->Key, key);
    if (err) {
      MarkError("ConfirmDeleteResource", err);
      return;
    }
    // Keys that are not live children of dirRes are skipped silently rather than refused.
    if (!live) continue;
    auto [sub, lerr] = biz::GetResourceRecord(*node, ctx, key);
    if (lerr) {
      MarkError("ConfirmDeleteResource", lerr);
      return;
    }
    // A child whose record is gone has nothing to trash.
    if (!sub.Key.empty()) subs.push_back(std::move(sub));
  }
}

void deleteResourcesFlow::DeleteResource(const flow::Context& ctx) {
  if (HasError()) return;
  base::Time now = base::Time::Now();
  for (const auto& sub : subs) {
    // Every trash call runs before any unit is built, so units exist only when all of them
    // succeeded, and all share one time.
    if (base::Error err = biz::TrashResource(*node, ctx, sub.ParentKey, sub.Key, now)) {
      MarkError("DeleteResource",
                base::Errorf("set res as trash failed:{}, res:{}", err, sub.String()));
      return;
    }
  }
  for (const auto& sub : subs) {
    announceUnits.push_back(
        OneFieldUnit(repair::kResourceKind, sub.Key,
                     {std::string(db::fields::kTrash), db::TrashKind::kTrashed, now}));
  }
}

void deleteResourcesFlow::ReviseQuickEntry(const flow::Context& ctx) {
  // An empty subs means nothing was trashed, so the quick entries are not even read.
  if (HasError() || subs.empty()) return;
  std::vector<std::string> trashed;
  for (const auto& sub : subs) trashed.push_back(sub.Key);
  ReviseQuickEntries(
      *node, ctx, userKey, "delete res",
      [&](std::vector<db::QuickEntry>& entries) { return DropEntriesThrough(entries, trashed); },
      announceUnits);
}

void deleteResourcesFlow::Announce(const flow::Context& ctx) {
  if (HasError() || announceUnits.empty()) return;
  biz::Announce(*node, ctx, userKey, announceUnits);
}

std::string DeleteResources(const biz::Drive& node, std::string token, std::string dir_full_key,
                            std::vector<std::string> res_keys) {
  auto [f, fctx] = NewResourceFlow<deleteResourcesFlow>(node, std::move(token));
  f->dirFullKey = std::move(dir_full_key);
  f->resKey = std::move(res_keys);
  f->Waterfall(fctx, "DeleteResources",
               {ParseTokenStep(f), FLOW_STEP(f, FindResource),
                FLOW_STEP(f, ConfirmDeleteResource), FLOW_STEP(f, DeleteResource),
                FLOW_STEP(f, ReviseQuickEntry), FLOW_STEP(f, Announce)});
  return ResultError(fctx, *f);
}

}  // namespace velmor::apisvr
