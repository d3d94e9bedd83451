#include "base/go.h"

#include <cstdio>
#include <thread>

namespace velmor::base {

TaskPool::TaskPool(PoolLimits limits) : limits_(limits) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  closed_ = true;
  work_cv_.notify_all();
  // Idle threads leave at once; busy ones when their task ends.
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool TaskPool::Submit(std::function<void()> task) { return Start(task, true); }

bool TaskPool::TrySubmit(std::function<void()> task) { return Start(task, false); }

bool TaskPool::Start(std::function<void()>& task, bool may_queue) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // An idle thread not yet claimed by a queued task takes it.
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    lock.unlock();
    work_cv_.notify_one();
    return true;
  }
  if (threads_ < limits_.max_threads) {
    threads_++;
    lock.unlock();
    // A new thread starts with its task in hand, so the queue only ever
    // holds tasks that wait for a thread.
    std::thread([this, first = std::move(task)]() mutable { Work(std::move(first)); }).detach();
    return true;
  }
  if (!may_queue || queue_.size() >= limits_.max_queued) return false;
  queue_.push_back(std::move(task));
  return true;
}

bool TaskPool::Drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  closed_ = true;
  work_cv_.notify_all();
  // Queued tasks still run; the pool is drained when none is queued and
  // every remaining thread is idle (idle threads leave once closed).
  return done_cv_.wait_for(lock, bound, [&] { return queue_.empty() && idle_ == threads_; });
}

void TaskPool::SetEscapeHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(mu_);
  escape_ = std::move(handler);
}

void TaskPool::SetLimits(PoolLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

std::size_t TaskPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t TaskPool::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TaskPool::Work(std::function<void()> first) {
  RunGuarded(first);
  first = nullptr;  // release captures before going idle
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (closed_) break;
      idle_++;
      done_cv_.notify_all();
      bool got = work_cv_.wait_for(lock, limits_.idle_exit,
                                   [&] { return !queue_.empty() || closed_; });
      idle_--;
      if (!got || queue_.empty()) break;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunGuarded(task);
    task = nullptr;  // release captures before going idle
    lock.lock();
  }
  threads_--;
  done_cv_.notify_all();
}

void TaskPool::RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    std::function<void(std::exception_ptr)> h;
    {
      std::lock_guard lock(mu_);
      h = escape_;
    }
    if (h) {
      h(std::current_exception());
    } else {
      std::fputs("task ended by an exception\n", stderr);
    }
  }
}

namespace {

// Never destroyed: detached workers may outlive static destruction.
TaskPool& ThePool() {
  static TaskPool* pool = new TaskPool();
  return *pool;
}

}  // namespace

bool Go(std::function<void()> task) { return ThePool().Submit(std::move(task)); }

bool TryGo(std::function<void()> task) { return ThePool().TrySubmit(std::move(task)); }

bool DrainPool(std::chrono::milliseconds bound) { return ThePool().Drain(bound); }

void SetPoolLimits(PoolLimits limits) { ThePool().SetLimits(limits); }

void Spawn(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    // The pool's handler reports what escapes, as for pool tasks.
    TaskPool& pool = ThePool();
    pool.RunGuarded(task);
  }).detach();
}

void SetTaskEscapeHandler(std::function<void(std::exception_ptr)> handler) {
  ThePool().SetEscapeHandler(std::move(handler));
}

std::size_t PoolThreads() { return ThePool().Threads(); }

std::size_t QueuedTasks() { return ThePool().Queued(); }

}  // namespace velmor::base
