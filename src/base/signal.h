// Signal: a one-shot event. Fire() sets it once for good; any number of
// tasks may wait for it, each with a bound.
//
// Thread-safety: all members may be called concurrently.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/notifier.h"

namespace velmor::base {

class Signal : public Notifier {
 public:
  // Sets the signal; later calls do nothing. Answers true for the first call.
  bool Fire() {
    // Notify under the lock: a woken waiter may destroy the signal at once.
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    PokeWakers();
    return true;
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Waits until fired or `until`; answers Fired().
  bool WaitUntil(TimePoint until) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return fired_; });
  }
  bool WaitFor(Duration d) const { return WaitUntil(Now() + d); }
  void Wait() const { WaitUntil(TimePoint::max()); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

}  // namespace velmor::base
