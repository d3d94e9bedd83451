/*
 * Implements renaming and trashing of resources as waterfall flows whose steps share the flow
 * object's fields. Every step returns at once after an error has been marked, so the first failure
 * stops any further store writes. The quick-entry and last-access revisions only log their
 * failures and leave the result successful. Each successful store write appends a single-field
 * repair unit carrying the write's time, and the closing Announce step sends them all in one call.
 * DropEntriesThrough is the pure helper that removes quick entries whose path runs through a
 * trashed resource.
 */
#include "apisvr/resource_change.h"

#include <algorithm>

#include "base/text.h"
#include "biz/replication.h"
#include "biz/resource_service.h"
#include "db/field.h"
#include "db/resource_store.h"
#include "db/user_store.h"

namespace velmor::apisvr {

namespace {

// Builds a repair unit of `kind` and `key` that carries only `field`; the other members start
// empty or absent.
repair::Unit OneFieldUnit(std::string_view kind, std::string key, repair::UnitField field) {
  repair::Unit unit{std::string(kind), std::move(key), {}, std::nullopt};
  unit.Fields.push_back(std::move(field));
  return unit;
}

// The user's quick entries, or the read error.
std::pair<std::vector<db::QuickEntry>, base::Error> ReadQuickEntries(const node::Node& node,
                                                                     const base::Context& ctx,
                                                                     const std::string& user_key) {
  std::vector<db::QuickEntry> entries;
  // The entries are returned alongside the error even when the read fails, so callers check the
  // error first.
  auto read = db::ReadUserQuickEntries(node.raw, db::UserHashKey(user_key), "QuickEntries",
                                       &entries, nullptr);
  base::Error err = read(ctx).second;
  return {std::move(entries), err};
}

}  // namespace

bool DropEntriesThrough(std::vector<db::QuickEntry>& entries,
                        const std::vector<std::string>& trashed) {
  bool changed = false;
  // Walks backward from the last entry down to index 1. Erasing therefore never shifts an entry
  // not yet visited, and the first entry is never removed.
  for (std::size_t i = entries.size(); i-- > 1;) {
    // Example: FullKey "/h/x/y/" trims to "h/x/y" and splits into h, x and y. The first key is
    // skipped, so trashing x or y drops the entry, while trashing h does not.
    std::vector<std::string> keys = SplitText(base::Trim(entries[i].FullKey, " /"), '/');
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
  // Ownership is checked before the read, and the step stops without a store access when it fails.
  if (!Owned(ctx, "FindResource", resKey)) return;
  auto [found, err] = biz::GetResourceByKey(*node, ctx, userKey, resKey, false);
  if (err) {
    MarkError("FindResource", err);
    return;
  }
  res = std::move(found);
}

void renameResourceFlow::FindParentResource(const flow::Context& ctx) {
  if (HasError()) return;
  if (!Owned(ctx, "FindParentResource", parentKey)) return;
  auto [found, err] = biz::GetResourceByKey(*node, ctx, userKey, parentKey, false);
  if (err) {
    MarkError("FindParentResource", err);
    return;
  }
  parentRes = std::move(found);
}

void renameResourceFlow::ConfirmName(const flow::Context&) {
  if (HasError()) return;
  if (base::Error err = biz::ValidateName(name)) {
    MarkError("RenameResource", err);
    return;
  }
  // A clash is another sibling with the same name. The resource itself is excluded, so keeping its
  // own name is no clash.
  bool clash = std::any_of(parentRes->SubResources.begin(), parentRes->SubResources.end(),
                           [&](const db::Resource& sub) {
                             return sub.Key != resKey && sub.Name == name;
                           });
  if (!clash) return;
  // On a clash the requested name is replaced by the one newUniqueName derives against the
  // parent's children.
  auto [unique, err] = newUniqueName(name, *parentRes);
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
  std::string hash_key = db::ResourceHashKey(resKey);
  auto write = db::WriteToHash(node->raw, hash_key, "Name", name, db::OptTime(now));
  auto [written, err] = write(ctx);
  // Nothing written: the stored name carries a later time (from a peer whose
  // clock runs ahead), so the rename did not happen.
  if (!err && written == 0) err = base::Error("a newer name is stored");
  // The top LastModifyTime is updated only after the name write succeeded. A failure in either
  // write marks the error and adds no unit.
  if (!err) err = db::WriteResourceTopLMT(node->raw, hash_key, "LastModifyTime")(ctx).second;
  if (err) {
    MarkError("UpdateResource",
              base::Errorf("write res name to store failed:{}, resKey:{}", err, resKey));
    return;
  }
  // The announced field carries the same time `now` that was used for the store write.
  announceUnits.push_back(OneFieldUnit(repair::kResourceKind, resKey, {"Name", name, now}));
}

void renameResourceFlow::ReviseQuickEntry(const flow::Context& ctx) {
  if (HasError()) return;
  auto [entries, err] = ReadQuickEntries(*node, ctx, userKey);
  // A failed load is only logged: the rename is already stored and still succeeds.
  if (err) {
    log::C(ctx, {{"error", err}, {"userKey", userKey}})
        .Warnf("rename res when revise quick entry load failed");
    return;
  }
  bool changed = false;
  for (auto& entry : entries) {
    // Only the first entry that ChangeQuickEntryPart changes is revised. Its new FullName is what
    // RenameResource returns.
    if (entry.ChangeQuickEntryPart(resKey, name)) {
      newQuickFullName = entry.FullName;
      changed = true;
      break;
    }
  }
  if (!changed) return;
  base::Time now2 = base::Time::Now();
  // The whole list is written back with a fresh time now2, and announced with that same time.
  auto write = db::WriteUserQuickEntries(node->raw, db::UserHashKey(userKey), "QuickEntries",
                                         entries, now2);
  if (base::Error werr = write(ctx).second) {
    log::C(ctx, {{"error", werr}, {"userKey", userKey}})
        .Warnf("rename res when revise quick entry save failed");
    return;
  }
  announceUnits.push_back(
      OneFieldUnit(repair::kUserKind, userKey, {"QuickEntries", entries, now2}));
}

void renameResourceFlow::ReviseLastAccessEntry(const flow::Context& ctx) {
  if (HasError()) return;
  db::QuickEntry entry;
  auto read = db::ReadUserLastAccessEntry(node->raw, db::UserHashKey(userKey), "LastAccessEntry",
                                          &entry, nullptr);
  if (base::Error err = read(ctx).second) {
    log::C(ctx, {{"error", err}, {"userKey", userKey}})
        .Warnf("rename res when revise last access entry load failed");
    return;
  }
  // When the last access entry does not contain resKey, nothing is written and
  // newLastAccessFullName stays empty.
  if (!entry.ChangeQuickEntryPart(resKey, name)) return;
  newLastAccessFullName = entry.FullName;
  base::Time now3 = base::Time::Now();
  auto write = db::WriteUserLastAccessEntry(node->raw, db::UserHashKey(userKey), "LastAccessEntry",
                                            entry, now3);
  if (base::Error werr = write(ctx).second) {
    log::C(ctx, {{"error", werr}, {"userKey", userKey}})
        .Warnf("rename res when revise last access entry save failed");
    return;
  }
  announceUnits.push_back(
      OneFieldUnit(repair::kUserKind, userKey, {"LastAccessEntry", entry, now3}));
}

void renameResourceFlow::Announce(const flow::Context& ctx) {
  // Skipped after any marked error. Units appended before a merely logged failure are still
  // announced.
  if (HasError() || announceUnits.empty()) return;
  biz::Announce(*node, ctx, userKey, announceUnits);
}

std::tuple<std::string, std::string, std::string> RenameResource(const node::Node& node,
                                                                  std::string token,
                                                                  std::string parent_key,
                                                                  std::string res_key,
                                                                  std::string name) {
  auto [f, fctx] = NewResourceFlow<renameResourceFlow>(node, std::move(token));
  f->parentKey = std::move(parent_key);
  f->resKey = std::move(res_key);
  f->name = std::move(name);
  // The order matters. The parent must be loaded before ConfirmName dereferences it, and the name
  // must be final before UpdateResource writes it and the entry steps rename with it.
  f->Waterfall(fctx, "RenameResource",
               {ParseTokenStep(f), FLOW_STEP(f, FindResource), FLOW_STEP(f, FindParentResource),
                FLOW_STEP(f, ConfirmName), FLOW_STEP(f, UpdateResource),
                FLOW_STEP(f, ReviseQuickEntry), FLOW_STEP(f, ReviseLastAccessEntry),
                FLOW_STEP(f, Announce)});
  std::string err = ResultError(fctx, *f);
  // On error both names are empty. On success either may still be empty when no entry referenced
  // the resource.
  if (!err.empty()) return {"", "", err};
  return {f->newQuickFullName, f->newLastAccessFullName, ""};
}

// ---- DeleteResources ----

void deleteResourcesFlow::FindResource(const flow::Context& ctx) {
  if (HasError()) return;
  // The folder is the last key of its full key path; its children are the candidates for trashing.
  std::string key = LastKeyOf(dirFullKey);
  if (!Owned(ctx, "FindResource", key)) return;
  auto [found, err] = biz::GetResourceByKey(*node, ctx, userKey, key, false);
  if (err) {
    MarkError("FindResource", err);
    return;
  }
  dirRes = std::move(found);
}

void deleteResourcesFlow::ConfirmDeleteResource(const flow::Context&) {
  if (HasError()) return;
  for (const auto& key : resKey) {
    for (const auto& sub : dirRes->SubResources) {
      // Keys that are not among the folder's children, and empty keys, are skipped silently, while
      // a key listed twice is taken twice. subs follows the order of resKey.
      if (sub.Key == key && !key.empty()) {
        subs.push_back(sub);
        break;
      }
    }
  }
}

void deleteResourcesFlow::DeleteResource(const flow::Context& ctx) {
  if (HasError()) return;
  base::Time now = base::Time::Now();
  auto on_trashed = biz::TrashHandler(*node);
  // All trashings share one time. The first failure stops the loop and marks the error, and the
  // earlier ones stay trashed.
  for (const auto& sub : subs) {
    if (base::Error err =
            db::SetResourceAsTrash(ctx, node->raw, sub.ParentKey, sub.Key, now, on_trashed)) {
      MarkError("DeleteResource",
                base::Errorf("set res as trash failed:{}, res:{}", err, sub.String()));
      return;
    }
  }
  // Units are added only when every trashing succeeded.
  for (const auto& sub : subs) {
    announceUnits.push_back(
        OneFieldUnit(repair::kResourceKind, sub.Key, {"Trash", db::TrashKind::kTrashed, now}));
  }
}

void deleteResourcesFlow::ReviseQuickEntry(const flow::Context& ctx) {
  // With nothing trashed, no entry can run through a trashed resource.
  if (HasError() || subs.empty()) return;
  auto [entries, err] = ReadQuickEntries(*node, ctx, userKey);
  if (err) {
    log::C(ctx, {{"error", err}, {"userKey", userKey}})
        .Warnf("delete res when revise quick entry load failed");
    return;
  }
  std::vector<std::string> trashed;
  for (const auto& sub : subs) trashed.push_back(sub.Key);
  // The list is written only when an entry was dropped. Load and save failures are logged, and the
  // deletion still succeeds.
  if (!DropEntriesThrough(entries, trashed)) return;
  base::Time now2 = base::Time::Now();
  auto write = db::WriteUserQuickEntries(node->raw, db::UserHashKey(userKey), "QuickEntries",
                                         entries, now2);
  if (base::Error werr = write(ctx).second) {
    log::C(ctx, {{"error", werr}, {"userKey", userKey}})
        .Warnf("delete res when revise quick entry save failed");
    return;
  }
  announceUnits.push_back(
      OneFieldUnit(repair::kUserKind, userKey, {"QuickEntries", entries, now2}));
}

void deleteResourcesFlow::Announce(const flow::Context& ctx) {
  if (HasError() || announceUnits.empty()) return;
  biz::Announce(*node, ctx, userKey, announceUnits);
}

std::string DeleteResources(const node::Node& node, std::string token, std::string dir_full_key,
                            std::vector<std::string> res_keys) {
  auto [f, fctx] = NewResourceFlow<deleteResourcesFlow>(node, std::move(token));
  f->dirFullKey = std::move(dir_full_key);
  f->resKey = std::move(res_keys);
  f->Waterfall(fctx, "DeleteResources",
               {ParseTokenStep(f), FLOW_STEP(f, FindResource),
                FLOW_STEP(f, ConfirmDeleteResource), FLOW_STEP(f, DeleteResource),
                FLOW_STEP(f, ReviseQuickEntry), FLOW_STEP(f, Announce)});
  // Answers empty text on success, else the flow's error text.
  return ResultError(fctx, *f);
}

}  // namespace velmor::apisvr
