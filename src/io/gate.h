// Gate: counts work in flight (a request being handled, a send under way)
// and lets its owner drain it at shutdown: Close refuses new work, then
// WaitEmpty waits, bounded, for what already entered to leave.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmor::io {

class Gate {
 public:
  // Counts one more piece of work; false once closed (nothing is counted).
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    inflight_++;
    return true;
  }
  // Ends one piece of work that entered.
  void Leave() {
    std::lock_guard lock(mu_);
    inflight_--;
    if (inflight_ == 0) cv_.notify_all();
  }
  // Refuses new work from now on.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int InFlight() const {
    std::lock_guard lock(mu_);
    return inflight_;
  }
  // Waits up to `bound` for every piece of work to leave; answers whether
  // none is left.
  bool WaitEmpty(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return inflight_ == 0; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int inflight_ = 0;     // guarded by mu_
};

}  // namespace velmor::io
