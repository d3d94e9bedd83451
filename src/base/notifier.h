// Waker and Notifier: the wake-up plumbing shared by Chan, Signal and Select.
//
// A Select registers one Waker with every source it waits on; a source
// pokes all registered wakers whenever its state changes, and the Select
// re-checks its cases. Thread-safety: all members may be used concurrently.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace velmor::base {

// A one-slot wake-up flag with its own lock.
class Waker {
 public:
  void Poke() {
    std::lock_guard lock(mu_);
    poked_ = true;
    cv_.notify_all();
  }
  // Waits until poked or `until`; clears the flag. Answers whether it was poked.
  bool WaitUntil(TimePoint until) {
    std::unique_lock lock(mu_);
    bool poked = cv_.wait_until(lock, until, [&] { return poked_; });
    poked_ = false;
    return poked;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;  // guarded by mu_
};

// A source that can wake registered Wakers.
class Notifier {
 public:
  void AddWaker(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(wakers_mu_);
    wakers_.push_back(w);
  }
  void RemoveWaker(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(wakers_mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
  }

 protected:
  void PokeWakers() {
    std::lock_guard lock(wakers_mu_);
    for (auto& w : wakers_) w->Poke();
  }

 private:
  std::mutex wakers_mu_;
  std::vector<std::shared_ptr<Waker>> wakers_;  // guarded by wakers_mu_
};

}  // namespace velmor::base
