/*
 * Implements two timer schedulers with the same bookkeeping: timers_ is keyed by (due, id), so the
 * earliest runs first and ties run in creation order, and due_ maps id to due time so Cancel can
 * find the entry. ThreadScheduler runs callbacks on its own thread as the real clock passes.
 * ManualScheduler runs them only when Advance moves its virtual clock. Both release the lock
 * around each callback, so a callback may call After or Cancel.
 */
#include "apisvr/hprose/scheduler.h"

namespace velmor::apisvr::hprose {

ThreadScheduler::ThreadScheduler() : thread_([this] { Loop(); }) {}

ThreadScheduler::~ThreadScheduler() {
  {
    std::lock_guard lock(mu_);
    // stop_ is set under the lock so Loop cannot miss it between its check and its wait.
    stop_ = true;
  }
  cv_.notify_all();
  // join waits for a callback that is running; timers still pending are dropped without being run.
  thread_.join();
}

Scheduler::TimerId ThreadScheduler::After(base::Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Ids only grow, so timers with the same due time run in the order After was called.
  TimerId id = next_id_++;
  base::TimePoint when = base::Now() + delay;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  due_.emplace(id, when);
  // This wakes Loop so that a new, earlier timer shortens a wait already begun.
  cv_.notify_all();
  return id;
}

void ThreadScheduler::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = due_.find(id);
  // An unknown id, or one whose callback has already been taken to run, is ignored.
  if (it == due_.end()) return;
  timers_.erase({it->second, id});
  due_.erase(it);
}

void ThreadScheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (timers_.empty()) {
      // There is no predicate; a spurious wake simply goes round the loop and checks again.
      cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    // A copy: waiting releases the lock, and Cancel may erase the entry meanwhile.
    const base::TimePoint due = first->first.first;
    if (due > base::Now()) {
      // The wait ends at the due time or on a notify from After or the destructor, and the loop
      // then re-reads the earliest timer.
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    // The id is dropped from due_ before the callback runs, so a Cancel of it from inside the
    // callback does nothing.
    due_.erase(first->first.second);
    timers_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;  // release what the callback holds before taking the lock again
    lock.lock();
  }
}

Scheduler::TimerId ManualScheduler::After(base::Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  base::Duration when = now_ + delay;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  due_.emplace(id, when);
  return id;
}

void ManualScheduler::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return;
  timers_.erase({it->second, id});
  due_.erase(it);
}

void ManualScheduler::Advance(base::Duration d) {
  std::unique_lock lock(mu_);
  base::Duration end = now_ + d;
  // Timers due at or before end run in order. now_ steps to each one's time, so an After called
  // from a callback counts from that time and runs in this same Advance if it falls within end.
  while (!timers_.empty() && timers_.begin()->first.first <= end) {
    auto first = timers_.begin();
    now_ = first->first.first;
    std::function<void()> fn = std::move(first->second);
    due_.erase(first->first.second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  // The clock reaches end even when no timer fired.
  now_ = end;
}

std::size_t ManualScheduler::Pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace velmor::apisvr::hprose
