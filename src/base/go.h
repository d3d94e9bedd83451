// Go: start a background task cheaply, on a bounded pool of threads.
//
// The pool is for work that may block (the store, flows, file I/O, waits
// with a bound); work that only waits for an event should be a callback
// instead. It reuses idle threads and starts a new one whenever none is
// idle, up to `max_threads`, so a blocked task does not starve the others
// until the pool is full. Past that, tasks wait in a FIFO queue of at most
// `max_queued` entries and start as threads come free; past that too, Go
// refuses the task (answers false and destroys it without running it), and
// the caller answers its client that the node is busy. TryGo never queues:
// it starts the task now or answers false, for callers that can run the
// task themselves (a flow running side-by-side steps runs one inline
// instead of waiting for a thread that may never come free).
//
// Idle threads end after a while. An exception that escapes a task is
// reported to the escape handler (stderr by default) and does not end the
// process. At shutdown, Drain closes the pool to new tasks and waits, with a
// bound, for the running and queued ones to end.
//
// Thread-safety: every function may be called from any thread, also from
// inside a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace velmor::base {

// Limits of a task pool.
struct PoolLimits {
  std::size_t max_threads = 128;  // threads running tasks at most
  std::size_t max_queued = 4096;  // tasks waiting for a thread at most
  std::chrono::milliseconds idle_exit{30000};  // an idle thread ends after this
};

// A pool of threads running tasks; the process has one behind Go.
class TaskPool {
 public:
  explicit TaskPool(PoolLimits limits = {});
  // Waits for the pool's threads to end; call Drain first.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on an idle or new thread, else queues it; false when the
  // pool is closed or the queue is full (the task is destroyed unrun).
  bool Submit(std::function<void()> task);
  // Runs `task` on an idle or new thread; false when neither is possible
  // now or the pool is closed (the task is destroyed unrun).
  bool TrySubmit(std::function<void()> task);
  // Closes the pool to new tasks and waits up to `bound` for every running
  // and queued task to end; answers whether they all did.
  bool Drain(std::chrono::milliseconds bound);

  void SetEscapeHandler(std::function<void(std::exception_ptr)> handler);
  void SetLimits(PoolLimits limits);

  std::size_t Threads();  // threads now, busy and idle
  std::size_t Queued();   // tasks waiting for a thread

  // Runs `task` here, handing an escaping exception to the escape handler.
  void RunGuarded(const std::function<void()>& task);

 private:
  bool Start(std::function<void()>& task, bool may_queue);
  void Work(std::function<void()> first);

  std::mutex mu_;
  std::condition_variable work_cv_;  // a task was queued, or the pool closed
  std::condition_variable done_cv_;  // a thread became idle or ended
  PoolLimits limits_;                           // guarded by mu_
  std::deque<std::function<void()>> queue_;     // guarded by mu_
  std::size_t idle_ = 0;                        // guarded by mu_
  std::size_t threads_ = 0;                     // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::function<void(std::exception_ptr)> escape_;  // guarded by mu_
};

// Runs `task` on the process's pool (TaskPool::Submit).
bool Go(std::function<void()> task);
// Runs `task` on the process's pool only if it can start now (TrySubmit).
bool TryGo(std::function<void()> task);
// Drains the process's pool at shutdown (TaskPool::Drain).
bool DrainPool(std::chrono::milliseconds bound);
// Sets the process's pool limits (at start-up, or in tests).
void SetPoolLimits(PoolLimits limits);

// Runs `task` on a thread of its own, outside the pool: for a task that
// lives as long as something bounded elsewhere (one per connection, one
// loop per service), which must neither hold a pool thread for its whole
// life nor ever be refused. An escaping exception goes to the escape
// handler.
void Spawn(std::function<void()> task);

// Replaces the handler for exceptions that escape a task.
void SetTaskEscapeHandler(std::function<void(std::exception_ptr)> handler);

// Threads in the process's pool now (busy and idle), for tests and
// diagnostics; QueuedTasks the tasks waiting for one.
std::size_t PoolThreads();
std::size_t QueuedTasks();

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
