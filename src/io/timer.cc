/*
 * Runs one pending wait at a time, against either the real clock's steady_timer or a ManualClock
 * callback, and hands each ended wait's handler to the runtime's Post. Each wait captures the
 * current generation; TakePending and Finish bump it, so a callback from a replaced, cancelled or
 * already finished wait finds a different number in Finish and does nothing. Callbacks hold only a
 * weak_ptr to State, so after the Timer dies they find nothing to run. Handlers are posted after
 * the mutex is released.
 */
#include "io/timer.h"

#include <utility>

namespace velmor::io {

Timer::Timer(RuntimePtr runtime, asio::any_io_executor executor, base::ClockPtr clock)
    : clock_(std::move(clock)),
      manual_(dynamic_cast<base::ManualClock*>(clock_.get())),
      state_(std::make_shared<State>()),
      steady_(executor) {
  state_->runtime = std::move(runtime);
  state_->executor = std::move(executor);
}

Timer::~Timer() {
  std::lock_guard lock(state_->mu);
  TakePending();  // dropped unrun
}

void Timer::AsyncWaitFor(base::Duration d, Handler handler) {
  AsyncWaitUntil(clock_->Now() + d, std::move(handler));
}

void Timer::AsyncWaitUntil(base::TimePoint deadline, Handler handler) {
  Handler replaced;
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->mu);
    replaced = TakePending();
    generation = state_->generation;
    state_->handler = std::move(handler);
    if (!manual_) {
      steady_.expires_at(deadline);
      steady_.async_wait([weak = std::weak_ptr<State>(state_), generation](
                             boost::system::error_code ec) {
        auto state = weak.lock();
        // Cancellation of the steady_timer arrives here with an error code and is ignored;
        // TakePending already took the handler.
        if (!ec && state) Finish(state, generation, true);
      });
    }
  }
  // The replaced wait's handler is posted with fired = false, after the new handler is in place.
  Deliver(*state_, std::move(replaced), false);
  if (!manual_) return;
  // Outside the lock: a deadline already reached calls back at once.
  std::uint64_t id = manual_->CallAt(
      deadline, [weak = std::weak_ptr<State>(state_), generation] {
        if (auto state = weak.lock()) Finish(state, generation, true);
      });
  std::lock_guard lock(state_->mu);
  // CallAt may already have fired and cleared the handler, or another call may have begun a newer
  // wait; only a still-pending wait of this generation records the id.
  if (state_->generation == generation && state_->handler) state_->call_id = id;
}

void Timer::Cancel() {
  Handler cancelled;
  {
    std::lock_guard lock(state_->mu);
    cancelled = TakePending();
  }
  Deliver(*state_, std::move(cancelled), false);
}

Timer::Handler Timer::TakePending() {
  state_->generation++;
  if (manual_ && state_->call_id != 0) manual_->CancelCall(state_->call_id);
  state_->call_id = 0;
  if (!manual_) steady_.cancel();
  return std::exchange(state_->handler, nullptr);
}

void Timer::Finish(const std::shared_ptr<State>& state, std::uint64_t generation, bool fired) {
  Handler handler;
  {
    std::lock_guard lock(state->mu);
    if (state->generation != generation || !state->handler) return;
    state->generation++;
    state->call_id = 0;
    handler = std::exchange(state->handler, nullptr);
  }
  Deliver(*state, std::move(handler), fired);
}

void Timer::Deliver(State& state, Handler handler, bool fired) {
  if (!handler) return;
  state.runtime->Post(state.executor, [handler = std::move(handler), fired] { handler(fired); });
}

}  // namespace velmor::io
