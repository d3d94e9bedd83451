// The Hprose forms of the account records sent to the browser: class
// "User" and class "QuickEntry", every member sent (absent ones as null),
// member names in lower camel case, times as Hprose date-times, the 8-bit
// enumerations as integers.
//
// ToHproseUser copies a user without its password digest: the digest never
// leaves the node. Only the auto registration puts the freshly generated
// plain password back (WithPlainPassword).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apisvr/hprose/convert.h"
#include "base/time_text.h"
#include "db/user.h"

namespace velmor::apisvr {

// A shortcut as the browser gets it.
struct HproseQuickEntry {
  std::string fullName;
  std::string fullKey;

  static constexpr std::string_view kHproseClass = "QuickEntry";
  static auto HproseMembers() {
    return std::make_tuple(hprose::Member("fullName", &HproseQuickEntry::fullName),
                           hprose::Member("fullKey", &HproseQuickEntry::fullKey));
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

  static constexpr std::string_view kHproseClass = "User";
  static auto HproseMembers() {
    using U = HproseUser;
    return std::make_tuple(
        hprose::Member("key", &U::key), hprose::Member("name", &U::name),
        hprose::Member("password", &U::password), hprose::Member("gender", &U::gender),
        hprose::Member("address", &U::address), hprose::Member("email", &U::email),
        hprose::Member("desc", &U::desc), hprose::Member("avatar", &U::avatar),
        hprose::Member("birthDate", &U::birthDate), hprose::Member("createTime", &U::createTime),
        hprose::Member("lastLoginTime", &U::lastLoginTime), hprose::Member("level", &U::level),
        hprose::Member("trash", &U::trash), hprose::Member("lastAccessEntry", &U::lastAccessEntry),
        hprose::Member("quickEntries", &U::quickEntries));
  }
};

// The UTC date-time of `t` (any year the store can hold, year 1 included).
hprose::DateTime ToDateTime(const base::Time& t);

// `user` in its Hprose form, with an empty password.
HproseUser ToHproseUser(const db::User& user);

// Each of `users` in its Hprose form, with empty passwords.
std::vector<HproseUser> ToHproseUsers(const std::vector<db::User>& users);

}  // namespace velmor::apisvr
