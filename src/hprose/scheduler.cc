/*
 * Implements both schedulers over the same pair of maps: `timers_` is keyed by (due time, id), so
 * begin() is always the earliest timer, with ties going to the older id, and `due_` maps each id
 * back to its due time so Cancel can rebuild the `timers_` key. ThreadScheduler's thread takes one
 * due timer under the lock, runs it unlocked, and otherwise waits on `wake_` until the earliest
 * due time. ManualScheduler keeps a virtual now and runs timers only inside Advance.
 */
#include "hprose/scheduler.h"

#include "base/select.h"

namespace velmor::hprose {

// `thread_` is the last member declared, so the clock, channel, mutex and maps all exist before
// Loop starts on the new thread.
ThreadScheduler::ThreadScheduler(base::ClockPtr clock)
    : clock_(std::move(clock)), thread_([this] { Loop(); }) {}

// `stop_` is set under the lock before `wake_` is closed, so a loop woken by the close sees the
// stop on its next pass.
ThreadScheduler::~ThreadScheduler() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.Close();
  thread_.join();
}

Scheduler::TimerId ThreadScheduler::After(base::Duration delay, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    base::TimePoint when = clock_->Now() + delay;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    due_.emplace(id, when);
  }
  wake_.TrySend(true);  // a wake already queued does as well
  return id;
}

void ThreadScheduler::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return;
  timers_.erase({it->second, id});
  due_.erase(it);
}

void ThreadScheduler::Loop() {
  while (true) {
    std::function<void()> fn;
    base::TimePoint due = base::TimePoint::max();
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (!timers_.empty()) {
        auto first = timers_.begin();
        due = first->first.first;
        // A timer due exactly now runs; only one timer runs per pass, and the map is read again
        // afterwards because the callback may add or cancel timers.
        if (due <= clock_->Now()) {
          fn = std::move(first->second);
          due_.erase(first->first.second);
          timers_.erase(first);
        }
      }
    }
    if (fn) {
      fn();
      continue;  // `fn` and what it holds are released before the lock is taken again
    }
    base::Select sel;
    sel.Recv(wake_);
    if (due == base::TimePoint::max()) {
      sel.Wait();  // no timer: only a new one or the stop ends this
    } else {
      // Ends at the earliest due time by the given clock, or sooner when After or the destructor
      // signals `wake_`.
      clock_->Wait(sel, due);
    }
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

// `now_` is set to each timer's due time before its callback runs, so an After from inside the
// callback counts from there; with now 0, Advance(10) and a timer at 3 that adds After(5), the new
// timer falls due at 8 and runs in this same call.
void ManualScheduler::Advance(base::Duration d) {
  std::unique_lock lock(mu_);
  base::Duration end = now_ + d;
  while (!timers_.empty() && timers_.begin()->first.first <= end) {
    auto first = timers_.begin();
    now_ = first->first.first;
    std::function<void()> fn = std::move(first->second);
    due_.erase(first->first.second);
    timers_.erase(first);
    // The lock is released around the callback so it may call After or Cancel without deadlocking.
    lock.unlock();
    fn();
    lock.lock();
  }
  // Time ends at the full span even when the last timer fell due earlier.
  now_ = end;
}

std::size_t ManualScheduler::Pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace velmor::hprose
