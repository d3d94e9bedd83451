#include "db/user.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "db/ledis.h"
#include "db/record_json.h"
#include "db/user_store.h"
#include "log/log.h"

namespace velmor::db {

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view TrimSlashes(std::string_view s) {
  auto first = s.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of('/') - first + 1);
}

std::vector<std::string> SplitPath(std::string_view s) {
  s = TrimSlashes(TrimSpace(s));
  std::vector<std::string> parts;
  while (true) {
    auto slash = s.find('/');
    parts.emplace_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return parts;
}

void LogUserDiff(std::string_view field, log::Value mine, log::Value other) {
  log::With(
      {{"p." + std::string(field), std::move(mine)}, {"o." + std::string(field), std::move(other)}})
      .Warnf("user equal false by {}", field);
}

template <typename J>
J QuickEntryJson(const QuickEntry& entry) {
  J j = J::object();
  record_json::PutText(j, "FullName", entry.FullName);
  record_json::PutText(j, "FullKey", entry.FullKey);
  return j;
}

template <typename J>
J UserJson(const User& user, bool with_password) {
  using namespace record_json;
  J j = J::object();
  PutText(j, "Key", user.Key);
  PutText(j, "Name", user.Name);
  if (with_password) PutText(j, "Password", user.Password);
  PutText(j, "Gender", user.Gender);
  PutText(j, "Address", user.Address);
  PutText(j, "Email", user.Email);
  PutText(j, "Desc", user.Desc);
  PutText(j, "Avatar", user.Avatar);
  PutTime(j, "BirthDate", user.BirthDate);
  PutTime(j, "CreateTime", user.CreateTime);
  PutTime(j, "LastLoginTime", user.LastLoginTime);
  PutNumber(j, "Level", user.Level);
  PutNumber(j, "Trash", user.Trash);
  if (user.LastAccessEntry) j["LastAccessEntry"] = QuickEntryJson<J>(*user.LastAccessEntry);
  if (!user.QuickEntries.empty()) {
    J list = J::array();
    for (const auto& e : user.QuickEntries) list.push_back(QuickEntryJson<J>(e));
    j["QuickEntries"] = std::move(list);
  }
  return j;
}

template <typename J>
void DecodeQuickEntry(const J& j, QuickEntry& entry) {
  record_json::RequireObject(j, "QuickEntry");
  record_json::GetText(j, "QuickEntry", "FullName", &entry.FullName);
  record_json::GetText(j, "QuickEntry", "FullKey", &entry.FullKey);
}

template <typename J>
void DecodeUser(const J& j, User& user) {
  using namespace record_json;
  constexpr std::string_view kRecord = "User";
  RequireObject(j, kRecord);
  GetText(j, kRecord, "Key", &user.Key);
  GetText(j, kRecord, "Name", &user.Name);
  GetText(j, kRecord, "Password", &user.Password);
  GetText(j, kRecord, "Gender", &user.Gender);
  GetText(j, kRecord, "Address", &user.Address);
  GetText(j, kRecord, "Email", &user.Email);
  GetText(j, kRecord, "Desc", &user.Desc);
  GetText(j, kRecord, "Avatar", &user.Avatar);
  GetTime(j, kRecord, "BirthDate", &user.BirthDate);
  GetTime(j, kRecord, "CreateTime", &user.CreateTime);
  GetTime(j, kRecord, "LastLoginTime", &user.LastLoginTime);
  GetNumber(j, kRecord, "Level", &user.Level);
  GetNumber(j, kRecord, "Trash", &user.Trash);
  if (auto it = j.find("LastAccessEntry"); it != j.end()) {
    if (it->is_null()) {
      user.LastAccessEntry.reset();
    } else {
      QuickEntry entry = user.LastAccessEntry.value_or(QuickEntry{});
      DecodeQuickEntry(*it, entry);
      user.LastAccessEntry = std::move(entry);
    }
  }
  if (auto it = j.find("QuickEntries"); it != j.end()) {
    if (it->is_null()) {
      user.QuickEntries.clear();
    } else {
      if (!it->is_array()) TypeError(kRecord, "QuickEntries", "[]QuickEntry", it->type_name());
      std::vector<QuickEntry> entries(it->size());
      for (std::size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_null()) DecodeQuickEntry((*it)[i], entries[i]);
      }
      user.QuickEntries = std::move(entries);
    }
  }
}

}  // namespace

// ---- QuickEntry ----

bool QuickEntry::ChangeQuickEntryPart(std::string_view res_key, std::string_view new_name) {
  if (FullKey.find(res_key) == std::string::npos) return false;
  std::vector<std::string> names = SplitPath("home" + FullName);
  std::vector<std::string> keys = SplitPath(FullKey);
  auto found = std::find(keys.begin(), keys.end(), res_key);
  if (found == keys.end() || found == keys.begin()) return false;
  auto index = static_cast<std::size_t>(found - keys.begin());
  if (index >= names.size()) return false;
  names[index] = std::string(new_name);
  std::string full_name;
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (i > 1) full_name += '/';
    full_name += names[i];
  }
  FullName = "/" + full_name;
  return true;
}

bool QuickEntryEqual(const std::optional<QuickEntry>& a, const std::optional<QuickEntry>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

bool QuickEntriesEqual(std::vector<QuickEntry> a, std::vector<QuickEntry> b) {
  if (a.size() != b.size()) return false;
  auto by_key_desc = [](const QuickEntry& x, const QuickEntry& y) { return x.FullKey > y.FullKey; };
  std::stable_sort(a.begin(), a.end(), by_key_desc);
  std::stable_sort(b.begin(), b.end(), by_key_desc);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(b[i])) return false;
  }
  return true;
}

// ---- User ----

base::Error User::Save(const base::Context& ctx) const {
  return SaveUser(ctx, RawStore(), this, base::Time::Now()).second;
}

base::Error User::Load(const base::Context& ctx, std::string_view key) {
  return LoadUser(ctx, RawStore(), key, this);
}

bool User::Equal(const User& other) const {
  const std::pair<const char*, std::string User::*> texts[] = {
      {"Key", &User::Key},       {"Name", &User::Name},       {"Password", &User::Password},
      {"Gender", &User::Gender}, {"Address", &User::Address}, {"Email", &User::Email},
      {"Desc", &User::Desc},     {"Avatar", &User::Avatar}};
  for (const auto& [name, member] : texts) {
    if (this->*member == other.*member) continue;
    // Password digests are never logged.
    bool secret = member == &User::Password;
    LogUserDiff(name, secret ? "<hidden>" : this->*member, secret ? "<hidden>" : other.*member);
    return false;
  }
  const std::pair<const char*, OptTime User::*> times[] = {{"BirthDate", &User::BirthDate},
                                                           {"CreateTime", &User::CreateTime},
                                                           {"LastLoginTime", &User::LastLoginTime}};
  for (const auto& [name, member] : times) {
    if (record_json::SameOptTime(this->*member, other.*member)) continue;
    LogUserDiff(name, record_json::OptTimeText(this->*member),
                record_json::OptTimeText(other.*member));
    return false;
  }
  if (!QuickEntryEqual(LastAccessEntry, other.LastAccessEntry)) {
    LogUserDiff("LastAccessEntry", base::PlusV(LastAccessEntry),
                base::PlusV(other.LastAccessEntry));
    return false;
  }
  if (!QuickEntriesEqual(QuickEntries, other.QuickEntries)) {
    LogUserDiff("QuickEntries", base::PlusV(QuickEntries), base::PlusV(other.QuickEntries));
    return false;
  }
  return true;
}

std::string User::String() const {
  return UserJson<nlohmann::ordered_json>(*this, false)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- JSON ----

void to_json(nlohmann::json& j, const QuickEntry& entry) {
  j = QuickEntryJson<nlohmann::json>(entry);
}
void to_json(nlohmann::ordered_json& j, const QuickEntry& entry) {
  j = QuickEntryJson<nlohmann::ordered_json>(entry);
}
void from_json(const nlohmann::json& j, QuickEntry& entry) {
  DecodeQuickEntry(j, entry);
}
void from_json(const nlohmann::ordered_json& j, QuickEntry& entry) {
  DecodeQuickEntry(j, entry);
}

void to_json(nlohmann::json& j, const User& user) {
  j = UserJson<nlohmann::json>(user, true);
}
void to_json(nlohmann::ordered_json& j, const User& user) {
  j = UserJson<nlohmann::ordered_json>(user, true);
}
void from_json(const nlohmann::json& j, User& user) {
  DecodeUser(j, user);
}
void from_json(const nlohmann::ordered_json& j, User& user) {
  DecodeUser(j, user);
}

std::pair<User, base::Error> UserFromJson(std::string_view text) {
  User user;
  try {
    DecodeUser(nlohmann::json::parse(text), user);
  } catch (const std::exception& e) {
    return {User{}, base::Error(e.what())};
  }
  return {std::move(user), {}};
}

}  // namespace velmor::db
