// The store edits of the resource flows: saving, copying, renaming,
// moving and trashing resources, and the user's entries those change. Each
// is one call that does the store work; the flows decide what to change
// and announce it (replication.h).
//
// Thread-safety: every function may be called from any thread; each
// field is decided and written in one atomic step (db/field.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "biz/drive.h"
#include "db/resource.h"
#include "db/user.h"

namespace velmor::biz {

// Saves `res` (with its SubResources) with `lmt` as the LMT of its fields.
// Failures as db::SaveResource's.
base::Error StoreResource(const biz::Drive& node, const base::Context& ctx, const db::Resource& res,
                          const base::Time& lmt);

// Saves a pasted copy with the current time: a file's copy under its
// digest's guard (so the content cannot be released between the copy's
// birth and its filing); a trashed copy is then taken out of its digest's
// set, as only live files hold content.
base::Error SaveCopy(const biz::Drive& node, const base::Context& ctx, const db::Resource& res);

// Fills `*res` with `key` and its live and then trashed children
// (db::LoadFullResource).
base::Error LoadFullResource(const biz::Drive& node, const base::Context& ctx, std::string_view key,
                             db::Resource* res);

// Renames `res_key` to `name` with LMT `now` and recomputes its
// "LastModifyTime". A stored name with a later LMT keeps its place: "a
// newer name is stored".
base::Error WriteResourceName(const biz::Drive& node, const base::Context& ctx,
                              std::string_view res_key, std::string_view name,
                              const base::Time& now);

// Takes `res_key` out of the child sets of `parent_key` (before a move).
base::Error UnfileResource(const biz::Drive& node, const base::Context& ctx,
                           std::string_view parent_key, std::string_view res_key);

// Moves `res` below `parent_key` with LMT `now` (db::WriteResourceParentKey).
// A stored parent with a later LMT keeps its place: "a newer parent is
// stored".
base::Error WriteResourceParent(const biz::Drive& node, const base::Context& ctx,
                                const db::Resource& res, std::string_view parent_key,
                                const base::Time& now);

// Puts `res_key` (below `parent_key`) and its live descendants into the
// trash with `now`, releasing content no live file refers to any more
// (TrashHandler in resource_service.h).
base::Error TrashResource(const biz::Drive& node, const base::Context& ctx,
                          std::string_view parent_key, std::string_view res_key,
                          const base::Time& now);

// The quick entries of `user_key`, and writing them with LMT `now`.
std::pair<std::vector<db::QuickEntry>, base::Error> ReadQuickEntries(const biz::Drive& node,
                                                                     const base::Context& ctx,
                                                                     std::string_view user_key);
base::Error WriteQuickEntries(const biz::Drive& node, const base::Context& ctx,
                              std::string_view user_key, const std::vector<db::QuickEntry>& entries,
                              const base::Time& now);

// The last access entry of `user_key`, and writing it with LMT `now`.
std::pair<db::QuickEntry, base::Error> ReadLastAccessEntry(const biz::Drive& node,
                                                           const base::Context& ctx,
                                                           std::string_view user_key);
base::Error WriteLastAccessEntry(const biz::Drive& node, const base::Context& ctx,
                                 std::string_view user_key, const db::QuickEntry& entry,
                                 const base::Time& now);

}  // namespace velmor::biz
