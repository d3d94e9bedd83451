/*
 * Implements the hand-written parts of User and QuickEntry: renaming a folder inside a quick
 * entry's path, order-free comparison of entry lists, the size bounds of an edited user, and the
 * shape checks for e-mail addresses and record keys. User::Equal and User::String hand the record
 * to the schema table in user.h. FullName and FullKey are both split by SplitPath, so their
 * elements line up by index.
 */
#include "db/user.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "log/log.h"

namespace velmor::db {

namespace {

// Empty parts between doubled slashes are kept, so "a//b" gives {"a", "", "b"}; an empty text
// gives one empty element, so the answer is never empty.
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

bool IsAddressChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '\\' || c == '.';
}
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// ---- QuickEntry ----

bool QuickEntry::ChangeQuickEntryPart(std::string_view res_key, std::string_view new_name) {
  // A cheap pre-check on the whole text; the exact element match below decides.
  if (FullKey.find(res_key) == std::string::npos) return false;
  // Prefixing "home" puts the home folder's name at index 0, so names line up with keys: FullName
  // "/Docs/x" and FullKey "h/k1/k2" give {"home","Docs","x"} and {"h","k1","k2"}.
  std::vector<std::string> names = SplitPath("home" + FullName);
  std::vector<std::string> keys = SplitPath(FullKey);
  auto found = std::find(keys.begin(), keys.end(), res_key);
  if (found == keys.end() || found == keys.begin()) return false;
  auto index = static_cast<std::size_t>(found - keys.begin());
  // Renaming "k1" to "Papers" in that example sets index 1 and rebuilds FullName from index 1 on
  // as "/Papers/x"; a FullName with fewer parts than FullKey fails here instead.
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
  // Sorting copies makes the result independent of list order; the stable sort keeps entries with
  // equal FullKey in their list order, so those must also match in that order.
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

base::Error CheckUserBounds(const User& user) {
  struct Text {
    std::string_view name;
    const std::string& value;
    std::size_t max;
  };
  // The array holds references into `user` and lives only within this call; its order, which puts
  // Email last, decides which member is reported when several are too long.
  const Text texts[] = {
      {fields::kName, user.Name, kMaxUserNameBytes},
      {fields::kGender, user.Gender, kMaxUserGenderBytes},
      {fields::kAddress, user.Address, kMaxUserAddressBytes},
      {fields::kDesc, user.Desc, kMaxUserDescBytes},
      {fields::kAvatar, user.Avatar, kMaxUserAvatarBytes},
      {fields::kEmail, user.Email, kMaxUserEmailBytes},
  };
  for (const Text& t : texts) {
    if (t.value.size() > t.max) {
      return base::Errorf("user member {} is longer than {} bytes", t.name, t.max);
    }
  }
  auto entry_too_long = [](const QuickEntry& e) {
    return e.FullName.size() > kMaxQuickEntryPartBytes ||
           e.FullKey.size() > kMaxQuickEntryPartBytes;
  };
  // An absent last access entry passes; all sizes are counted in bytes.
  if (user.LastAccessEntry && entry_too_long(*user.LastAccessEntry)) {
    return base::Errorf("user member LastAccessEntry is longer than {} bytes",
                        kMaxQuickEntryPartBytes);
  }
  if (user.QuickEntries.size() > kMaxQuickEntries) {
    return base::Errorf("user member QuickEntries has more than {} entries", kMaxQuickEntries);
  }
  if (std::any_of(user.QuickEntries.begin(), user.QuickEntries.end(), entry_too_long)) {
    return base::Errorf("user member QuickEntries holds an entry longer than {} bytes",
                        kMaxQuickEntryPartBytes);
  }
  return {};
}

bool IsEmailAddress(std::string_view email) {
  // "@" is not an address character, so there is exactly one; the domain's
  // top level starts after its last dot (any earlier dot would leave a dot
  // among the letters).
  if (email.size() > kMaxUserEmailBytes) return false;
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  auto dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view host = domain.substr(0, dot);
  std::string_view top = domain.substr(dot + 1);
  return std::all_of(local.begin(), local.end(), IsAddressChar) &&
         std::all_of(host.begin(), host.end(), IsAddressChar) && top.size() >= 2 &&
         top.size() <= 8 && std::all_of(top.begin(), top.end(), IsLetter);
}

bool IsWellFormedKey(std::string_view key) {
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool User::Equal(const User& other) const {
  return schema::Equal(*this, other);
}

std::string User::String() const {
  // Compact output with non-ASCII text kept as is; invalid UTF-8 is replaced instead of making
  // dump throw.
  return schema::ToJson(*this, false).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmor::db
