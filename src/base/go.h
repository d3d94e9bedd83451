// Go: start a background task cheaply.
//
// Tasks run on a process-wide pool that reuses idle threads and starts a
// new thread whenever none is idle, so a task that blocks never starves
// the others. Idle threads end after a while. An exception that escapes a
// task is reported to the escape handler (stderr by default) and does not
// end the process.
//
// Thread-safety: Go may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <condition_variable>

namespace velmor::base {

void Go(std::function<void()> task);

// Replaces the handler for exceptions that escape a task.
void SetTaskEscapeHandler(std::function<void(std::exception_ptr)> handler);

// Threads in the pool now (busy and idle), for tests and diagnostics.
std::size_t PoolThreads();

// WaitGroup: counts tasks in flight; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace velmor::base
