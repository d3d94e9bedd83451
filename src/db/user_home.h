// The home directory recorded for each user on this node.
//
// Plain values, local to this node (never replicated):
//   "owner|home|" + user key  -> home directory key
//   "owner|user|" + home key  -> user key
//
// A user's home is recorded once, when the user is first saved here (by
// registration, or when the record arrives from a peer), and never changes
// after; a directory can be the home of one user only.
//
// Thread-safety: any thread; recording is serialised by a process-wide lock
// so two claims of one home cannot both see it free.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "db/store.h"

namespace velmor::db {

// Records `home_key` as the home of `user_key`. Recording the same pair
// again is no error. Fails, changing nothing, when either already has
// another partner: "home of user:U is already recorded" / "directory:H is
// already the home of another user"; also for an empty key.
base::Error BindUserHome(const DB& store, std::string_view user_key, std::string_view home_key);

// The recorded home of `user_key`, or "" when none is recorded.
std::pair<std::string, base::Error> RecordedUserHome(const DB& store, std::string_view user_key);

// The home a user record names: the first path element of the first quick
// entry's FullKey ("" when there is none). Registration links a new user
// to its home this way.
std::string HomeNamedByQuickEntry(std::string_view first_full_key);

// Runs `fn` while holding the lock that serialises recording homes; `fn`
// may call BindUserHomeLocked.
template <typename Fn>
auto WithHomeLock(Fn&& fn) -> decltype(fn());

// BindUserHome for a caller inside WithHomeLock.
base::Error BindUserHomeLocked(const DB& store, std::string_view user_key,
                               std::string_view home_key);

namespace detail {
std::mutex& HomeMutex();
}

template <typename Fn>
auto WithHomeLock(Fn&& fn) -> decltype(fn()) {
  std::lock_guard lock(detail::HomeMutex());
  return fn();
}

}  // namespace velmor::db
