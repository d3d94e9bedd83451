// Timer: an asynchronous wait on the node's clock. With the real clock it
// is an Asio steady timer; with a base::ManualClock it fires when the test
// advances the clock past its deadline, so code on the runtime is tested
// without sleeping.
//
// One wait at a time: a new AsyncWait replaces the pending one, whose
// handler then runs with fired = false, as after Cancel. Handlers run on
// the timer's executor (usually its connection's strand) through the
// runtime's gate: once the runtime stops they are dropped unrun.
// Destroying the timer drops a pending handler unrun.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/node_clock.h"
#include "io/runtime.h"

namespace velmor::io {

class Timer {
 public:
  // fired: the deadline passed (false: cancelled or replaced).
  using Handler = std::function<void(bool fired)>;

  Timer(RuntimePtr runtime, asio::any_io_executor executor,
        base::ClockPtr clock = base::RealClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void AsyncWaitUntil(base::TimePoint deadline, Handler handler);
  void AsyncWaitFor(base::Duration d, Handler handler);
  // Ends the pending wait: its handler runs with fired = false.
  void Cancel();

 private:
  // What the clock's callbacks reach; it outlives the Timer while they wait.
  struct State {
    RuntimePtr runtime;
    asio::any_io_executor executor;
    std::mutex mu;
    std::uint64_t generation = 0;  // guarded by mu: counts the waits begun
    Handler handler;               // guarded by mu: the pending wait's
    std::uint64_t call_id = 0;     // guarded by mu: the manual clock's call
  };
  // Ends wait `generation` when it is still pending: posts its handler.
  static void Finish(const std::shared_ptr<State>& state, std::uint64_t generation, bool fired);
  // With state_->mu held: ends the pending wait; answers its handler.
  Handler TakePending();
  // Posts `handler` (if any) to run on the timer's executor.
  static void Deliver(State& state, Handler handler, bool fired);

  base::ClockPtr clock_;
  base::ManualClock* manual_;  // clock_ when it is a ManualClock
  std::shared_ptr<State> state_;
  asio::steady_timer steady_;  // guarded by state_->mu; the real clock's
};

}  // namespace velmor::io
