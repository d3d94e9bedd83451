// Clock: what one node's waits and time-outs are measured by.
//
// Production passes RealClock() (the steady clock). A test passes a
// ManualClock and moves it with Advance(): every wait made through the
// clock whose deadline has passed wakes at once, so a test of a 16 s pause
// or a 24 h loop runs without sleeping. Waits still end early on their own
// cases (a channel, a signal, a cancelled context).
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace velmor::base {

class Context;
class Select;
class Signal;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Waits on `sel` until one of its cases is ready (answers its index) or
  // this clock reaches `until` (answers -1). `sel` is left as it was, so
  // a caller may wait on the same Select again.
  virtual int Wait(Select& sel, TimePoint until) = 0;
  int WaitFor(Select& sel, Duration d) { return Wait(sel, Now() + d); }

  // Sleeps `d` on this clock; answers false when `ctx` ended first.
  bool SleepFor(const Context& ctx, Duration d);

  // Waits up to `d` on this clock for `s`; answers whether it fired.
  bool WaitFired(Signal& s, Duration d);

  // A ClockFunc reading this clock (which must outlive it).
  ClockFunc Func() const {
    return [this] { return Now(); };
  }
};

using ClockPtr = std::shared_ptr<Clock>;

// The steady clock; one shared instance.
ClockPtr RealClock();

// A clock a test moves by hand; starts at the clock's epoch.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  TimePoint Now() const override;
  int Wait(Select& sel, TimePoint until) override;

  // Moves the clock forward and wakes every wait whose deadline passed.
  void Advance(Duration d);
  // How many waits are in progress (a test waits for the code to be
  // waiting before it advances).
  std::size_t Waiting() const;
  // When on, a wait with no ready case moves the clock to its deadline at
  // once: for code that waits on the test's own thread.
  void SetAutoAdvance(bool on);

  // Runs `fn` once the clock reaches `at`, on the thread that moves it
  // there, outside the clock's lock (so `fn` may use the clock). When the
  // clock is there already, runs it now on the caller's thread and answers
  // 0; otherwise answers an id for CancelCall.
  std::uint64_t CallAt(TimePoint at, std::function<void()> fn);
  // Drops a call not made yet; answers whether it was still pending.
  bool CancelCall(std::uint64_t id);

 private:
  using Calls = std::vector<std::function<void()>>;
  // With mu_ held: moves the clock, wakes the waits due and answers the
  // calls due, which the caller runs once mu_ is released.
  [[nodiscard]] Calls AdvanceTo(TimePoint t);

  struct Call {
    std::uint64_t id;
    std::function<void()> fn;
  };

  mutable std::mutex mu_;
  bool auto_advance_ = false;                                   // guarded by mu_
  TimePoint now_{};                                             // guarded by mu_
  std::multimap<TimePoint, std::shared_ptr<Signal>> deadlines_;  // guarded by mu_
  std::multimap<TimePoint, Call> calls_;                         // guarded by mu_
  std::uint64_t next_call_id_ = 1;                               // guarded by mu_
};

}  // namespace velmor::base
