// The Hprose forms of the account records sent to the browser: class
// "User" and class "QuickEntry", every member sent (absent ones as null),
// member names in lower camel case, times as Hprose date-times (absent and
// zero times as null), the 8-bit enumerations as integers. Names, order and
// copying come from the records' schemas (apisvr/record_wire.h); the
// structs below only give the members their C++ names.
//
// ToHproseUser copies a user without its password digest: the digest never
// leaves the node. Only the auto registration puts the freshly generated
// plain password back.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apisvr/record_wire.h"
#include "db/user.h"

namespace velmor::apisvr {

// A shortcut as the browser gets it.
struct HproseQuickEntry {
  std::string fullName;
  std::string fullKey;

  using Record = db::QuickEntry;
  static constexpr auto SchemaMembers() {
    return std::make_tuple(&HproseQuickEntry::fullName, &HproseQuickEntry::fullKey);
  }
};

// A user as the browser gets it.
struct HproseUser {
  std::string key;
  std::string name;
  std::string password;  // empty, except the plain password of an auto registration
  std::string gender;
  std::string address;
  std::string email;
  std::string desc;
  std::string avatar;
  std::optional<hprose::DateTime> birthDate;
  std::optional<hprose::DateTime> createTime;
  std::optional<hprose::DateTime> lastLoginTime;
  std::int8_t level = 0;
  std::int8_t trash = 0;
  std::optional<HproseQuickEntry> lastAccessEntry;
  std::vector<HproseQuickEntry> quickEntries;

  using Record = db::User;
  static constexpr auto SchemaMembers() {
    using U = HproseUser;
    return std::make_tuple(&U::key, &U::name, &U::password, &U::gender, &U::address, &U::email,
                           &U::desc, &U::avatar, &U::birthDate, &U::createTime,
                           &U::lastLoginTime, &U::level, &U::trash, &U::lastAccessEntry,
                           &U::quickEntries);
  }
};

// `user` in its Hprose form, with an empty password.
HproseUser ToHproseUser(const db::User& user);

// Each of `users` in its Hprose form, with empty passwords.
std::vector<HproseUser> ToHproseUsers(const std::vector<db::User>& users);

}  // namespace velmor::apisvr
