// The one clock the system's waits go through.
//
// Every fixed wait of the node (3 s stream set-up, 1-2-4-8-16 s look-ups,
// 24 h loops, back-offs) is written in its real length and passed through
// Scaled(), so a test can run the same code in milliseconds with
// SetTimeScale(0.001) without changing production values.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace velmor::base {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;
using namespace std::chrono_literals;

// Monotonic now, for deadlines and time-outs.
inline TimePoint Now() {
  return SteadyClock::now();
}

// A source of the current time: base::Now in production; parts whose
// time-outs tests must control take one, and tests pass a ManualClock's.
using ClockFunc = std::function<TimePoint()>;

// A clock a test moves by hand. Thread-safe; starts at the clock's epoch.
class ManualClock {
 public:
  TimePoint Now() const { return TimePoint{} + std::chrono::nanoseconds(ns_.load()); }
  void Advance(Duration d) {
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // A ClockFunc reading this clock (which must outlive it).
  ClockFunc Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{0};
};

// Sets the factor applied by Scaled (1.0 in production).
void SetTimeScale(double factor);
double TimeScale();

// `d` multiplied by the time scale (at least 1 microsecond when d > 0).
Duration Scaled(Duration d);

}  // namespace velmor::base
