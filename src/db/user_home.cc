/*
 * Records each user's home directory as two plain values, one per direction, so a lookup from
 * either side is a single Get. Binding reads both directions before writing, and does so under one
 * process-wide mutex, which is what lets it refuse a home already taken.
 */
#include "db/user_home.h"

#include "base/text.h"

namespace velmor::db {

namespace {

std::string HomeOfUserKey(std::string_view user_key) {
  return "owner|home|" + std::string(user_key);
}
std::string UserOfHomeKey(std::string_view home_key) {
  return "owner|user|" + std::string(home_key);
}

}  // namespace

namespace detail {
std::mutex& HomeMutex() {
  // A function-local static, built once on first use even under concurrent calls, and shared by
  // every WithHomeLock.
  static std::mutex mu;
  return mu;
}
}  // namespace detail

base::Error BindUserHomeLocked(const DB& store, std::string_view user_key,
                               std::string_view home_key) {
  if (user_key.empty() || home_key.empty()) return base::Error("empty user or home key");
  auto [home, herr] = store.Get(HomeOfUserKey(user_key));
  if (herr) return herr;
  // An empty value means nothing is recorded; the same pair again passes both checks and is
  // rewritten unchanged.
  if (!home.empty() && home != home_key) {
    return base::Errorf("home of user:{} is already recorded", user_key);
  }
  auto [user, uerr] = store.Get(UserOfHomeKey(home_key));
  if (uerr) return uerr;
  if (!user.empty() && user != user_key) {
    return base::Errorf("directory:{} is already the home of another user", home_key);
  }
  if (base::Error err = store.Set(UserOfHomeKey(home_key), user_key)) return err;
  return store.Set(HomeOfUserKey(user_key), home_key);
}

base::Error BindUserHome(const DB& store, std::string_view user_key, std::string_view home_key) {
  return WithHomeLock([&] { return BindUserHomeLocked(store, user_key, home_key); });
}

std::pair<std::string, base::Error> RecordedUserHome(const DB& store, std::string_view user_key) {
  return store.Get(HomeOfUserKey(user_key));
}

std::string HomeNamedByQuickEntry(std::string_view first_full_key) {
  // " /h1/k2" gives "h1"; when no slash is left the whole trimmed text is answered.
  std::string_view full_key = base::Trim(first_full_key, " /");
  return std::string(full_key.substr(0, full_key.find('/')));
}

}  // namespace velmor::db
