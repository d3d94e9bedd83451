// User and QuickEntry: the account record and its shortcuts into the
// user's folder tree, with their JSON form and comparisons.
//
// A user is stored field by field in the hash "user|" + Key (see
// user_store.h); each field carries its own last-modify time so that two
// copies can be merged field by field.
//
// JSON form: the member names below as keys; empty, zero and absent values
// are left out; times as RFC 3339 text with nanoseconds; a QuickEntry as
// {"FullName", "FullKey"} under the same rule.
//
// Thread-safety: value types; distinct objects may be used concurrently.
#pragma once

#include <nlohmann/json_fwd.hpp>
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

  auto Fields() const {
    return std::make_tuple(base::Field("FullName", FullName), base::Field("FullKey", FullKey));
  }
};

// Two absent entries are equal, an absent and a present one differ, two
// present ones compare with QuickEntry::Equal.
bool QuickEntryEqual(const std::optional<QuickEntry>& a, const std::optional<QuickEntry>& b);

// Equal when both lists have the same entries after a stable sort by
// FullKey in descending byte order (the lists themselves are not changed).
bool QuickEntriesEqual(std::vector<QuickEntry> a, std::vector<QuickEntry> b);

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

  // SaveUser into the raw store with the current time as every field's LMT.
  base::Error Save(const base::Context& ctx) const;

  // LoadUser from the raw store; a missing record leaves this one as it is.
  base::Error Load(const base::Context& ctx, std::string_view key);

  // Compares Key, Name, Password, Gender, Address, Email, Desc, Avatar,
  // BirthDate, CreateTime, LastLoginTime, LastAccessEntry and QuickEntries
  // (not Level or Trash; times as instants). The first difference is logged
  // at warning level as "user equal false by <field>" with the fields
  // "p.<field>" and "o.<field>" (password values are not logged).
  bool Equal(const User& other) const;

  // The JSON form without the password digest, for log lines.
  std::string String() const;

  // The members in record order, for "%+v" and the RPC class shape.
  auto Fields() const {
    return std::make_tuple(
        base::Field("Key", Key), base::Field("Name", Name), base::Field("Password", Password),
        base::Field("Gender", Gender), base::Field("Address", Address), base::Field("Email", Email),
        base::Field("Desc", Desc), base::Field("Avatar", Avatar),
        base::Field("BirthDate", BirthDate), base::Field("CreateTime", CreateTime),
        base::Field("LastLoginTime", LastLoginTime), base::Field("Level", Level),
        base::Field("Trash", Trash), base::Field("LastAccessEntry", LastAccessEntry),
        base::Field("QuickEntries", QuickEntries));
  }
};

// JSON conversions (nlohmann ADL hooks). from_json throws on a value of the
// wrong type; UserFromJson is the non-throwing form.
void to_json(nlohmann::json& j, const QuickEntry& entry);
void to_json(nlohmann::ordered_json& j, const QuickEntry& entry);
void from_json(const nlohmann::json& j, QuickEntry& entry);
void from_json(const nlohmann::ordered_json& j, QuickEntry& entry);
void to_json(nlohmann::json& j, const User& user);
void to_json(nlohmann::ordered_json& j, const User& user);
void from_json(const nlohmann::json& j, User& user);
void from_json(const nlohmann::ordered_json& j, User& user);

// Decodes the JSON text of a user; fails with the decoder's error text.
std::pair<User, base::Error> UserFromJson(std::string_view text);

}  // namespace velmor::db
