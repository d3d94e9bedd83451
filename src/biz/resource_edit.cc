/*
 * Wraps the resource and user-entry store edits the flows need, each one call against node.raw.
 * Several db writers are built as callables and then invoked with ctx. For renames and moves,
 * their written count turns a refused write, where the stored value carries a later time, into an
 * error. SaveCopy serialises a file copy with content release through the digest lock of
 * resource_guard. TrashResource passes TrashHandler to the store.
 */
#include "biz/resource_edit.h"

#include <mutex>

#include "biz/resource_guard.h"
#include "biz/resource_service.h"
#include "db/field_names.h"
#include "db/resource_store.h"
#include "db/user_store.h"

namespace velmor::biz {

namespace {

// Built once at load, so each call reuses them rather than building a string from the field name.
const std::string kQuickEntries(db::fields::kQuickEntries);
const std::string kLastAccessEntry(db::fields::kLastAccessEntry);

}  // namespace

base::Error StoreResource(const biz::Drive& node, const base::Context& ctx, const db::Resource& res,
                          const base::Time& lmt) {
  return db::SaveResource(ctx, node.raw, &res, lmt).second;
}

base::Error SaveCopy(const biz::Drive& node, const base::Context& ctx, const db::Resource& res) {
  // An empty unique_lock owns no mutex, so folders and files without a digest are saved with no
  // digest lock, and its destructor does nothing.
  std::unique_lock<std::mutex> guard;
  // The lock is held from before the save until return, covering the reference drop of a trashed
  // copy as well.
  if (res.Kind == db::ResourceKind::kFile && !res.Hash.empty()) guard = LockDigest(res.Hash);
  if (base::Error err = StoreResource(node, ctx, res, base::Time::Now())) return err;
  // A trashed copy is saved first, and only then is its key removed from the digest's reference
  // set; a save error returns before that.
  if (res.Trash == db::TrashKind::kTrashed && !res.Hash.empty()) {
    return db::DropDigestReference(node.raw, res.Hash, res.Key).second;
  }
  return {};
}

base::Error LoadFullResource(const biz::Drive& node, const base::Context& ctx, std::string_view key,
                             db::Resource* res) {
  return db::LoadFullResource(ctx, node.raw, key, res);
}

base::Error WriteResourceName(const biz::Drive& node, const base::Context& ctx,
                              std::string_view res_key, std::string_view name,
                              const base::Time& now) {
  std::string hash_key = db::ResourceHashKey(res_key);
  // The write happens only when the returned callable is invoked with ctx below.
  auto write =
      db::WriteResourceName(node.raw, std::string(res_key), std::string(name), db::OptTime(now));
  auto [written, err] = write(ctx);
  // Nothing written: the stored name carries a later time (from a peer whose
  // clock runs ahead), so the rename did not happen.
  if (!err && written == 0) err = base::Error("a newer name is stored");
  if (err) return err;
  // The top LastModifyTime is recomputed only after a successful rename; a refused rename leaves
  // it as it was.
  return db::WriteResourceTopLMT(node.raw, hash_key, std::string(db::fields::kLastModifyTime))(ctx)
      .second;
}

base::Error UnfileResource(const biz::Drive& node, const base::Context& ctx,
                           std::string_view parent_key, std::string_view res_key) {
  // Removes the relation only; the resource's parent field is written separately by
  // WriteResourceParent.
  return db::DelResourceRelate(ctx, node.raw, parent_key, res_key).second;
}

base::Error WriteResourceParent(const biz::Drive& node, const base::Context& ctx,
                                const db::Resource& res, std::string_view parent_key,
                                const base::Time& now) {
  auto write = db::WriteResourceParentKey(node.raw, db::ResourceHashKey(res.Key),
                                          std::string(db::fields::kParentKey),
                                          std::string(parent_key), res.Key, res.Trash, now);
  // As with renames, a zero count without a store error means the stored parent won.
  auto [written, err] = write(ctx);
  // Nothing written: the stored parent carries a later time, so the
  // resource stays where it is.
  if (!err && written == 0) err = base::Error("a newer parent is stored");
  return err;
}

base::Error TrashResource(const biz::Drive& node, const base::Context& ctx,
                          std::string_view parent_key, std::string_view res_key,
                          const base::Time& now) {
  // TrashHandler(node) goes to the store with the time, so the trashing itself can release content
  // as files lose their live references.
  return db::SetResourceAsTrash(ctx, node.raw, parent_key, res_key, now, TrashHandler(node));
}

std::pair<std::vector<db::QuickEntry>, base::Error> ReadQuickEntries(const biz::Drive& node,
                                                                     const base::Context& ctx,
                                                                     std::string_view user_key) {
  std::vector<db::QuickEntry> entries;
  auto read = db::ReadUserQuickEntries(node.raw, db::UserHashKey(user_key), kQuickEntries, &entries,
                                       nullptr);
  // The entries are returned even when err is set, holding whatever the reader left in them.
  base::Error err = read(ctx).second;
  return {std::move(entries), err};
}

base::Error WriteQuickEntries(const biz::Drive& node, const base::Context& ctx,
                              std::string_view user_key, const std::vector<db::QuickEntry>& entries,
                              const base::Time& now) {
  // Only the error is kept and the written count is dropped, so a write refused for a newer stored
  // value is not an error here, unlike renames and moves.
  return db::WriteUserQuickEntries(node.raw, db::UserHashKey(user_key), kQuickEntries, entries,
                                   now)(ctx)
      .second;
}

std::pair<db::QuickEntry, base::Error> ReadLastAccessEntry(const biz::Drive& node,
                                                           const base::Context& ctx,
                                                           std::string_view user_key) {
  // Starts as a default entry, so the caller gets that unless the reader fills it.
  db::QuickEntry entry;
  auto read = db::ReadUserLastAccessEntry(node.raw, db::UserHashKey(user_key), kLastAccessEntry,
                                          &entry, nullptr);
  base::Error err = read(ctx).second;
  return {std::move(entry), err};
}

base::Error WriteLastAccessEntry(const biz::Drive& node, const base::Context& ctx,
                                 std::string_view user_key, const db::QuickEntry& entry,
                                 const base::Time& now) {
  // As with the quick entries, only the error is returned and a refused write is not reported.
  return db::WriteUserLastAccessEntry(node.raw, db::UserHashKey(user_key), kLastAccessEntry, entry,
                                      now)(ctx)
      .second;
}

}  // namespace velmor::biz
