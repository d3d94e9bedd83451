// Scheduler: runs callbacks after a delay, for the push topics' time-outs.
//
// ThreadScheduler runs every timer of its owner on one background thread,
// so thousands of waiting subscribers cost no thread each; its delays are
// measured by the clock it is given. ManualScheduler is the fake for tests
// of one hub: time stands still until Advance() moves it.
//
// Thread-safety: After and Cancel may be called from any thread, also from
// inside a running callback. Callbacks run without the scheduler's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/node_clock.h"

namespace velmor::hprose {

class Scheduler {
 public:
  using TimerId = std::uint64_t;  // never 0
  virtual ~Scheduler() = default;

  // Runs `fn` once, `delay` from now; answers an id for Cancel.
  virtual TimerId After(base::Duration delay, std::function<void()> fn) = 0;
  // Drops the timer if it has not started; a running or finished one is left.
  virtual void Cancel(TimerId id) = 0;
};

class ThreadScheduler : public Scheduler {
 public:
  explicit ThreadScheduler(base::ClockPtr clock = base::RealClock());
  // Stops the thread; timers still pending never run.
  ~ThreadScheduler() override;

  TimerId After(base::Duration delay, std::function<void()> fn) override;
  void Cancel(TimerId id) override;

 private:
  void Loop();

  const base::ClockPtr clock_;
  base::Chan<bool> wake_{1};  // a new timer or the stop: the loop looks again
  std::mutex mu_;
  bool stop_ = false;                                                            // guarded by mu_
  TimerId next_id_ = 1;                                                          // guarded by mu_
  std::map<std::pair<base::TimePoint, TimerId>, std::function<void()>> timers_;  // guarded by mu_
  std::map<TimerId, base::TimePoint> due_;                                       // guarded by mu_
  std::thread thread_;
};

class ManualScheduler : public Scheduler {
 public:
  TimerId After(base::Duration delay, std::function<void()> fn) override;
  void Cancel(TimerId id) override;

  // Moves the clock forward by `d`, running every timer that falls due, in
  // time order (also timers that callbacks add within the span).
  void Advance(base::Duration d);
  // Timers not yet run.
  std::size_t Pending() const;

 private:
  mutable std::mutex mu_;
  base::Duration now_{0};                                                       // guarded by mu_
  TimerId next_id_ = 1;                                                         // guarded by mu_
  std::map<std::pair<base::Duration, TimerId>, std::function<void()>> timers_;  // guarded by mu_
  std::map<TimerId, base::Duration> due_;                                       // guarded by mu_
};

}  // namespace velmor::hprose
