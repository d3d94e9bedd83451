// Test helpers shared by every module's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmor::base::testing {

// Polls `done` until it holds or `bound` passes; answers whether it held.
// For conditions another thread brings about (a background task, a peer);
// time-outs of the code under test are driven with a ManualClock instead.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velmor::base::testing
