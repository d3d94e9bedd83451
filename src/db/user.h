// User and QuickEntry: the account record and its shortcuts into the
// user's folder tree, with their JSON form and comparisons.
//
// A user is plain data. It is stored field by field in the hash "user|" +
// Key (see user_store.h); each field carries its own last-modify time so
// that two copies can be merged field by field. Its field table
// (SchemaOf<User>, below) is the one list of its fields.
//
// JSON form: the member names below as keys; empty, zero and absent values
// are left out; times as RFC 3339 text with nanoseconds; a QuickEntry as
// {"FullName", "FullKey"} under the same rule.
//
// Thread-safety: value types; distinct objects may be used concurrently.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time_text.h"
#include "db/kinds.h"
#include "db/field_names.h"
#include "db/record_schema.h"

namespace velmor::db {

// A shortcut to a folder. Element i of "home" + FullName (split at "/")
// names the folder whose key is element i of FullKey; element 0 is the
// user's home folder.
struct QuickEntry {
  std::string FullName;  // "/" for the home, else "/" + names joined by "/"
  std::string FullKey;   // home key, then the folder keys, joined by "/"

  // Equal when both FullKey and FullName are equal.
  bool Equal(const QuickEntry& other) const { return *this == other; }

  // Renames the folder `res_key` of this path to `new_name` in FullName.
  // Answers false and changes nothing when `res_key` is not in FullKey, is
  // the home folder (index 0), or has no name at its index.
  bool ChangeQuickEntryPart(std::string_view res_key, std::string_view new_name);

  bool operator==(const QuickEntry&) const = default;

  // The members in record order, for "%+v".
  auto Fields() const;
};

// Two absent entries are equal, an absent and a present one differ, two
// present ones compare with QuickEntry::Equal.
bool QuickEntryEqual(const std::optional<QuickEntry>& a, const std::optional<QuickEntry>& b);

// Equal when both lists have the same entries after a stable sort by
// FullKey in descending byte order (the lists themselves are not changed).
bool QuickEntriesEqual(const std::vector<QuickEntry>& a, const std::vector<QuickEntry>& b);

// An account of the drive.
struct User {
  std::string Key;       // version 1 UUID text; never changes
  std::string Name;      // display name
  std::string Password;  // lower-case hex SHA-1 of the password; empty when sent to clients
  std::string Gender;
  std::string Address;
  std::string Email;  // bound e-mail address, or empty
  std::string Desc;
  std::string Avatar;
  std::optional<base::Time> BirthDate;
  std::optional<base::Time> CreateTime;
  std::optional<base::Time> LastLoginTime;  // last successful login on any node
  UserLevel Level = UserLevel::kUnset;
  TrashKind Trash = TrashKind::kUnset;        // kTrashed freezes the record against SaveUser
  std::optional<QuickEntry> LastAccessEntry;  // the folder last looked at
  std::vector<QuickEntry> QuickEntries;       // in display order

  // Compares Key, Name, Password, Gender, Address, Email, Desc, Avatar,
  // BirthDate, CreateTime, LastLoginTime, LastAccessEntry and QuickEntries
  // (not Level or Trash; times as instants). The first difference is logged
  // at warning level as "user equal false by <field>" with the fields
  // "p.<field>" and "o.<field>" (password values are not logged).
  bool Equal(const User& other) const;

  // The JSON form without the password digest, for log lines.
  std::string String() const;

  // The members in record order, for "%+v" (the digest as "<hidden>").
  auto Fields() const;
};

// The one field table of a quick entry.
template <>
struct schema::SchemaOf<QuickEntry> {
  static constexpr auto value = schema::MakeSchema(
      "QuickEntry", "quickEntry", schema::Def(fields::kFullName, &QuickEntry::FullName),
      schema::Def(fields::kFullKey, &QuickEntry::FullKey));
};

// The one field table of a user: record order, store layout (see
// user_store.h), JSON keys, comparison, printing, the wire form and the
// members a profile edit may change all come from here.
template <>
struct schema::SchemaOf<User> {
  using W = schema::Write;
  static constexpr auto value = schema::MakeSchema(
      "User", "user",
      schema::Def(fields::kKey, &User::Key),
      schema::Def(fields::kName, &User::Name).Profile(),
      schema::Def(fields::kPassword, &User::Password).Secret(),
      schema::Def(fields::kGender, &User::Gender).Profile(),
      schema::Def(fields::kAddress, &User::Address).Profile(),
      schema::Def(fields::kEmail, &User::Email, W::kEmail),
      schema::Def(fields::kDesc, &User::Desc).Profile(),
      schema::Def(fields::kAvatar, &User::Avatar).Profile(),
      schema::Def(fields::kBirthDate, &User::BirthDate).Profile(),
      schema::Def(fields::kCreateTime, &User::CreateTime),
      schema::Def(fields::kLastLoginTime, &User::LastLoginTime),
      schema::Def(fields::kLevel, &User::Level).NotCompared(),
      schema::Def(fields::kTrash, &User::Trash).NotCompared(),
      schema::Def(fields::kLastAccessEntry, &User::LastAccessEntry, W::kEntry)
          .ComparedBy(QuickEntryEqual)
          .Profile(),
      schema::Def(fields::kQuickEntries, &User::QuickEntries, W::kEntryList)
          .ComparedBy(QuickEntriesEqual)
          .Profile());
};

inline auto QuickEntry::Fields() const {
  return schema::PrintFields(*this);
}
inline auto User::Fields() const {
  return schema::PrintFields(*this);
}

// Bounds of the members a user edits. With them a user's whole record (a
// replication unit, its JSON escaping every byte at worst) stays far below
// the overlay's message limit, so a user always replicates.
inline constexpr std::size_t kMaxUserNameBytes = 255;
inline constexpr std::size_t kMaxUserGenderBytes = 64;
inline constexpr std::size_t kMaxUserAddressBytes = 1024;
inline constexpr std::size_t kMaxUserDescBytes = 4096;
inline constexpr std::size_t kMaxUserAvatarBytes = 16384;
inline constexpr std::size_t kMaxUserEmailBytes = 254;
// Quick entries a user may keep, and the longest FullName and FullKey of an
// entry (the last access entry included).
inline constexpr std::size_t kMaxQuickEntries = 64;
inline constexpr std::size_t kMaxQuickEntryPartBytes = 4096;

// No error when every member of `user` is within the bounds above; else
// "user member M is longer than N bytes" ("QuickEntries has more than N
// entries", "QuickEntries holds an entry longer than N bytes") for the
// first that is not.
base::Error CheckUserBounds(const User& user);

// Whether `email` is an address a user may bind: at most kMaxUserEmailBytes
// long; one or more of letters, digits, "_", "-", "\" and "."; an "@"; one
// or more of the same; a dot; 2 to 8 letters. Matched by a linear scan, so a
// long hostile text costs no backtracking.
bool IsEmailAddress(std::string_view email);

// Whether `key` has the form of a record key: a UUID in its 36-character
// text form (8-4-4-4-12 hexadecimal digits, either case).
bool IsWellFormedKey(std::string_view key);

// Decodes the JSON text of a user; fails with the decoder's error text.
inline std::pair<User, base::Error> UserFromJson(std::string_view text) {
  return RecordFromJson<User>(text);
}

}  // namespace velmor::db
