/*
 * Implements the two clocks that a node's waits run on. SleepFor and WaitFired each build a
 * one-case Select and pass it to the virtual Wait. RealClock's Wait is Select::WaitUntil on the
 * steady clock. ManualClock keeps its time, its pending deadline signals and its scheduled calls
 * under one mutex. Advance, or a Wait with auto-advance on, moves the time through AdvanceTo,
 * which fires each deadline that has passed and returns the calls now due, to be run after the
 * lock is released.
 */
#include "base/node_clock.h"

#include "base/context.h"
#include "base/select.h"
#include "base/signal.h"

namespace velmor::base {

bool Clock::SleepFor(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  Select sel;
  sel.Done(ctx);
  // The context is case 0, so a true answer means the whole duration passed without the context
  // ending.
  return Wait(sel, Now() + d) < 0;
}

bool Clock::WaitFired(Signal& s, Duration d) {
  Select sel;
  sel.Fired(s);
  return WaitFor(sel, d) == 0;
}

namespace {

class SteadyClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return base::Now(); }
  int Wait(Select& sel, TimePoint until) override { return sel.WaitUntil(until); }
};

}  // namespace

ClockPtr RealClock() {
  static const ClockPtr clock = std::make_shared<SteadyClockImpl>();
  return clock;
}

ManualClock::ManualClock() = default;
ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

int ManualClock::Wait(Select& sel, TimePoint until) {
  bool jump;
  {
    std::lock_guard lock(mu_);
    jump = auto_advance_;
  }
  // A wait without deadline has nothing to jump to.
  if (jump && until != TimePoint::max()) {
    Select now = sel;
    // Polling a copy with the earliest possible deadline lets a case that is already ready win
    // without moving the clock.
    if (int hit = now.WaitUntil(TimePoint::min()); hit >= 0) return hit;
    Calls due;
    {
      std::lock_guard lock(mu_);
      // This never moves the clock backward: a deadline already reached just times out.
      if (until > now_) due = AdvanceTo(until);
    }
    for (auto& fn : due) fn();
    return -1;
  }
  auto deadline = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    if (now_ >= until) {
      deadline->Fire();
    } else {
      deadlines_.emplace(until, deadline);
    }
  }
  // The deadline is one more case of a copy: the caller's Select must not
  // keep a case on a signal that ends with this call.
  Select timed = sel;
  const int timer_case = timed.Fired(*deadline).Cases() - 1;
  const int hit = timed.Wait();
  {
    std::lock_guard lock(mu_);
    // When a case wins, the deadline is still registered. It is removed here by identity among the
    // entries with the same time, so that Waiting drops back.
    for (auto it = deadlines_.lower_bound(until); it != deadlines_.end() && it->first == until; ++it) {
      if (it->second == deadline) {
        deadlines_.erase(it);
        break;
      }
    }
  }
  return hit == timer_case ? -1 : hit;
}

void ManualClock::Advance(Duration d) {
  Calls due;
  {
    std::lock_guard lock(mu_);
    due = AdvanceTo(now_ + d);
  }
  for (auto& fn : due) fn();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
}

ManualClock::Calls ManualClock::AdvanceTo(TimePoint t) {
  now_ = t;
  auto end = deadlines_.upper_bound(now_);
  for (auto it = deadlines_.begin(); it != end; ++it) it->second->Fire();
  deadlines_.erase(deadlines_.begin(), end);
  Calls due;
  auto calls_end = calls_.upper_bound(now_);
  for (auto it = calls_.begin(); it != calls_end; ++it) due.push_back(std::move(it->second.fn));
  calls_.erase(calls_.begin(), calls_end);
  return due;
}

std::uint64_t ManualClock::CallAt(TimePoint at, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (at > now_) {
      std::uint64_t id = next_call_id_++;
      calls_.emplace(at, Call{id, std::move(fn)});
      return id;
    }
  }
  // This runs outside the lock, so fn may use the clock again.
  fn();
  return 0;
}

bool ManualClock::CancelCall(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // This is a linear scan, because calls are keyed by time and not by id.
  for (auto it = calls_.begin(); it != calls_.end(); ++it) {
    if (it->second.id == id) {
      calls_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t ManualClock::Waiting() const {
  std::lock_guard lock(mu_);
  return deadlines_.size();
}

}  // namespace velmor::base
