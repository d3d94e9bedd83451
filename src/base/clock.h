// Time types shared by the system, and the steady "now".
//
// Waits and time-outs of a node go through its base::Clock (see
// base/node_clock.h): real in production, a ManualClock that tests move
// by hand. Durations are always written in their real length.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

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

// A reader of the current time, for parts that only compare times and
// never wait (LoginGuard, BurstLimit): Clock::Func() gives one, base::Now
// is the real one.
using ClockFunc = std::function<TimePoint()>;

}  // namespace velmor::base
