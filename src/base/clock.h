// The one clock the system's waits go through.
//
// Every fixed wait of the node (3 s stream set-up, 1-2-4-8-16 s look-ups,
// 24 h loops, back-offs) is written in its real length and passed through
// Scaled(), so a test can run the same code in milliseconds with
// SetTimeScale(0.001) without changing production values.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <chrono>

namespace velmor::base {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;
using namespace std::chrono_literals;

// Monotonic now, for deadlines and time-outs.
inline TimePoint Now() { return SteadyClock::now(); }

// Sets the factor applied by Scaled (1.0 in production).
void SetTimeScale(double factor);
double TimeScale();

// `d` multiplied by the time scale (at least 1 microsecond when d > 0).
Duration Scaled(Duration d);

}  // namespace velmor::base
