#include "db/user.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "log/log.h"

namespace velmor::db {

namespace {

std::vector<std::string> SplitPath(std::string_view s) {
  s = base::Trim(base::TrimSpace(s), "/");
  std::vector<std::string> parts;
  while (true) {
    auto slash = s.find('/');
    parts.emplace_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return parts;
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

bool QuickEntriesEqual(const std::vector<QuickEntry>& x, const std::vector<QuickEntry>& y) {
  if (x.size() != y.size()) return false;
  std::vector<QuickEntry> a = x;
  std::vector<QuickEntry> b = y;
  auto by_key_desc = [](const QuickEntry& x, const QuickEntry& y) { return x.FullKey > y.FullKey; };
  std::stable_sort(a.begin(), a.end(), by_key_desc);
  std::stable_sort(b.begin(), b.end(), by_key_desc);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(b[i])) return false;
  }
  return true;
}

// ---- User ----

bool User::Equal(const User& other) const {
  return schema::Equal(*this, other);
}

std::string User::String() const {
  return schema::ToJson(*this, false).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmor::db
