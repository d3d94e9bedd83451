/*
 * Lock waits on freed_ until the key is absent from held_ or the bound passes. A held Guard's
 * destructor calls Unlock, which erases the key and wakes the waiters.
 */
#include "conduct/repair/record_locks.h"

namespace velmor::repair {

RecordLocks::Guard::~Guard() {
  if (owner_ != nullptr) owner_->Unlock(key_);
}

RecordLocks::Guard RecordLocks::Lock(std::string_view key, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  bool free = freed_.wait_for(lock, bound, [&] { return held_.find(key) == held_.end(); });
  // A timed-out guard has no owner, so its destructor unlocks nothing.
  if (!free) return Guard(nullptr, std::string(key));
  held_.emplace(key);
  return Guard(this, std::string(key));
}

void RecordLocks::Unlock(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  // All waiters are woken because waiters for different keys share one condition variable.
  freed_.notify_all();
}

}  // namespace velmor::repair
