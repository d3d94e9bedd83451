/*
 * Converts database user records into the Hprose structs sent to clients. Times become UTC
 * calendar DateTimes; absent optional times and entries stay absent.
 */
#include "apisvr/account_records.h"

#include <chrono>

namespace velmor::apisvr {

namespace {

std::optional<hprose::DateTime> ToOptDateTime(const std::optional<base::Time>& t) {
  if (!t) return std::nullopt;
  return ToDateTime(*t);
}

std::optional<HproseQuickEntry> ToEntry(const std::optional<db::QuickEntry>& e) {
  if (!e) return std::nullopt;
  return HproseQuickEntry{e->FullName, e->FullKey};
}

}  // namespace

hprose::DateTime ToDateTime(const base::Time& t) {
  using namespace std::chrono;
  // Whole days and the seconds within the day, rounded towards the past.
  std::int64_t days = t.sec / 86400;
  std::int64_t rem = t.sec % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Day 0 of sys_days is 1970-01-01, so days converts straight to a civil date.
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  hprose::DateTime d;
  d.year = static_cast<int>(ymd.year());
  d.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  d.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  d.hour = static_cast<int>(rem / 3600);
  d.minute = static_cast<int>(rem / 60 % 60);
  d.second = static_cast<int>(rem % 60);
  // Nanoseconds pass through unchanged.
  d.nanosecond = t.nsec;
  d.utc = true;
  return d;
}

HproseUser ToHproseUser(const db::User& user) {
  HproseUser out;
  out.key = user.Key;
  out.name = user.Name;
  out.gender = user.Gender;
  out.address = user.Address;
  out.email = user.Email;
  out.desc = user.Desc;
  out.avatar = user.Avatar;
  out.birthDate = ToOptDateTime(user.BirthDate);
  out.createTime = ToOptDateTime(user.CreateTime);
  out.lastLoginTime = ToOptDateTime(user.LastLoginTime);
  // Level and Trash are narrowed to 8-bit integers.
  out.level = static_cast<std::int8_t>(user.Level);
  out.trash = static_cast<std::int8_t>(user.Trash);
  out.lastAccessEntry = ToEntry(user.LastAccessEntry);
  // Quick entries keep their order.
  for (const auto& e : user.QuickEntries) out.quickEntries.push_back({e.FullName, e.FullKey});
  return out;
}

std::vector<HproseUser> ToHproseUsers(const std::vector<db::User>& users) {
  // Reserved up front since every input user yields exactly one output.
  std::vector<HproseUser> out;
  out.reserve(users.size());
  for (const auto& u : users) out.push_back(ToHproseUser(u));
  return out;
}

}  // namespace velmor::apisvr
