// Users in the store: the record's hash, the e-mail index and the list of
// all users, and the field writers and readers the replication also uses.
//
// Hash "user|" + Key, one field per member: "Key", "Name", "Password",
// "Gender", "Address", "Desc", "Avatar", "Email" (text); "BirthDate",
// "CreateTime", "LastLoginTime" (time text, not written while absent);
// "Level", "Trash" (decimal); "LastAccessEntry.FullKey",
// "LastAccessEntry.FullName"; "QuickEntries.len" and
// "QuickEntries[i].FullKey" / "QuickEntries[i].FullName" for i from 0.
// Every top-level field F has the LMT companion "F.lmt" (also
// "LastAccessEntry.lmt" and "QuickEntries.lmt"; the sub-fields and the
// length have none).
//
// Sets: "AllUsers" (every key ever saved here; never shrinks) and
// "user|" + e-mail (the keys bound to that address).
//
// Thread-safety: as the field toolkit (field.h): any thread, no lock of its
// own. Each field's value and companion are written in one atomic step, so
// concurrent saves of one user interleave field by field and the newer LMT
// wins each field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/field.h"
#include "db/store.h"
#include "db/user.h"

namespace velmor::db {

// The hash key of a user: "user|" + key.
std::string UserHashKey(std::string_view user_key);

// Writes every field of `user` with `lmt` (each under the LMT rule; the
// plain fields and the last access entry in one atomic write), binds its
// e-mail, replaces its entries and adds it to "AllUsers". A null user, or
// one whose stored "Trash" is 2 (logged as "user:K is marked trash already,
// can't modify"), writes nothing: (0, no error). A failure stops the save
// with "SaveUser failed:E", the fields before it staying written.
std::pair<std::int64_t, base::Error> SaveUser(const base::Context& ctx, const DB& store,
                                              const User* user, const OptTime& lmt);

// Fills `*user` from hash "user|" + key (no LMTs), read in one scan. A missing hash leaves it
// untouched and answers no error; an existing one first resets
// LastAccessEntry to an empty entry and QuickEntries to an empty list.
// Failures: "outUser must not be nil", "QueryUser: H failed:E",
// "LoadUser failed:E".
base::Error LoadUser(const base::Context& ctx, const DB& store, std::string_view key, User* user);

// A writer of the e-mail field (under the LMT rule) that then, written or
// not, adds `user_key` to the set "user|" + email when email is not empty
// (a failure there is only logged). It never removes the key from an older
// address's set (see DelEmailBindUser). Count: field count + members added.
LedisWriter WriteUserEmail(DB store, std::string hash_key, std::string field, std::string user_key,
                           std::string email, OptTime lmt);

// Adds `user_key` to the set "user|" + email (nothing for an empty
// address); answers how many were added. A failure is only logged.
std::int64_t BindEmail(const base::Context& ctx, const DB& store, const std::string& user_key,
                       const std::string& email);

// Removes `user_key` from the set "user|" + email; answers how many left.
std::pair<std::int64_t, base::Error> DelEmailBindUser(const DB& store, std::string_view email,
                                                      std::string_view user_key);

// The keys in the set "user|" + email.
std::pair<std::vector<std::string>, base::Error> ListEmailBindUsers(const DB& store,
                                                                    std::string_view email);

// A writer adding `user_key` to "AllUsers"; ListAllUsers lists that set.
LedisWriter WriteToAllUsers(DB store, std::string user_key);
std::pair<std::vector<std::string>, base::Error> ListAllUsers(const DB& store);

// A writer of the last access entry. With `lmt` it writes the companion,
// field + ".FullKey" and field + ".FullName" together in one atomic step,
// only when `lmt` is strictly newer than the stored companion; without one
// it writes both members unconditionally. An absent entry gives a writer
// that does nothing.
LedisWriter WriteUserLastAccessEntry(DB store, std::string hash_key, std::string field,
                                     std::optional<QuickEntry> entry, OptTime lmt);

// A reader of the companion into `*lmt_target` (when not null), then of the
// two sub-fields into `*entry`. A null entry gives a reader that does
// nothing.
LedisReader ReadUserLastAccessEntry(DB store, std::string hash_key, std::string field,
                                    QuickEntry* entry, OptTime* lmt_target);

// A writer replacing the stored list. An empty list, or an `lmt` that is not
// newer than the companion, writes nothing. Otherwise, when run, it deletes
// the sub-fields of every stored entry (field + ".len" of them; an
// unreadable length is logged as a warning), writes the new entries'
// sub-fields, field + ".len" and the companion = `lmt`, all in one atomic
// step. Count: the sub-fields, the length and the companion written.
LedisWriter WriteUserQuickEntries(DB store, std::string hash_key, std::string field,
                                  std::vector<QuickEntry> entries, OptTime lmt);

// A reader appending field + ".len" new entries to `*entries` and filling
// them from their sub-fields, then reading the companion into
// `*lmt_target` (when not null). An unreadable length is logged as a
// warning and reads nothing.
LedisReader ReadUserQuickEntries(DB store, std::string hash_key, std::string field,
                                 std::vector<QuickEntry>* entries, OptTime* lmt_target);

}  // namespace velmor::db
