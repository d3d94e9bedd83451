/*
 * Keeps a process-wide time scale factor and applies it to durations.
 */
#include "base/clock.h"

#include <atomic>

namespace velmor::base {

namespace {
std::atomic<double> g_scale{1.0};
}

void SetTimeScale(double factor) { g_scale.store(factor); }
double TimeScale() { return g_scale.load(); }

Duration Scaled(Duration d) {
  double f = g_scale.load(std::memory_order_relaxed);
  if (f == 1.0 || d <= Duration::zero()) return d;
  auto scaled = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
      static_cast<double>(d.count()) * f));
  // A positive duration never scales to zero: anything that rounds down becomes one microsecond.
  return scaled > Duration::zero() ? scaled : Duration(std::chrono::microseconds(1));
}

}  // namespace velmor::base
