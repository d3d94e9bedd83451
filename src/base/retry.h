// Retry: run an operation until it succeeds, with constant or exponential
// back-off between attempts.
//
// The operation answers an Error; Retry answers the last error when every
// attempt failed, or the context's error when it ended during a wait.
// Waits go through the clock given (tests pass a ManualClock).
//
// Thread-safety: pure function.
#pragma once

#include <algorithm>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/node_clock.h"

namespace velmor::base {

struct Backoff {
  int attempts = 3;           // attempts in all (at least 1)
  Duration initial = 1s;      // wait after the first failure
  double multiplier = 1.0;    // 1.0: constant; 2.0: doubling
  Duration max = Duration::max();  // upper bound of one wait

  static Backoff Constant(int attempts, Duration wait) { return {attempts, wait, 1.0}; }
  static Backoff Exponential(int attempts, Duration initial, double multiplier = 2.0,
                             Duration max = Duration::max()) {
    return {attempts, initial, multiplier, max};
  }
  // The wait after failed attempt number `n` (from 1).
  Duration WaitAfter(int n) const {
    double w = static_cast<double>(initial.count());
    for (int i = 1; i < n; i++) w *= multiplier;
    double cap = static_cast<double>(max.count());
    return Duration(static_cast<Duration::rep>(std::min(w, cap)));
  }
};

inline Error Retry(const Context& ctx, const Backoff& backoff, const std::function<Error()>& op,
                   Clock& clock = *RealClock()) {
  Error err;
  int attempts = std::max(1, backoff.attempts);
  for (int n = 1; n <= attempts; n++) {
    err = op();
    if (err.Ok() || n == attempts) break;
    if (!clock.SleepFor(ctx, backoff.WaitAfter(n))) {
      Error ctx_err = ctx.Err();
      return ctx_err ? ctx_err : err;
    }
  }
  return err;
}

}  // namespace velmor::base
