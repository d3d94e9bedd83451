// Internal: the DeferredResponse a connection hands out (Response::Defer).
//
// The handle ends in exactly one of two ways: Finish (the holder's answer
// is ready: `ready` runs once, which posts the write to the connection) or
// Abandon (the connection gave up on it: the client went away, or the
// handler failed; a later Finish does nothing). Either way the connection
// then calls Release, which cancels the handle's context so the holder's
// registrations on it are dropped.
//
// Thread-safety: Finish from any thread; Abandon and Release on the
// connection's strand.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "http/response.h"
#include "base/context.h"

namespace velmor::http::detail {

class DeferredAnswer : public DeferredResponse {
 public:
  DeferredAnswer(std::shared_ptr<Response> response, base::Context ctx, base::CancelFunc cancel,
                 std::function<void()> ready)
      : response_(std::move(response)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        ready_(std::move(ready)) {}

  Response& Answer() override { return *response_; }
  const base::Context& Context() const override { return ctx_; }

  void Finish() override {
    int open = kOpen;
    if (!state_.compare_exchange_strong(open, kFinished)) return;
    auto ready = std::move(ready_);
    ready();
  }

  // Gives up on the answer; false when it was finished first.
  bool Abandon() {
    int open = kOpen;
    bool won = state_.compare_exchange_strong(open, kAbandoned);
    if (won) ready_ = nullptr;
    Release();
    return won;
  }

  // Cancels the handle's context (the holder's registrations run or drop).
  void Release() { cancel_(); }

 private:
  enum : int { kOpen, kFinished, kAbandoned };

  std::shared_ptr<Response> response_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::function<void()> ready_;  // cleared by whichever of Finish and Abandon wins
  std::atomic<int> state_{kOpen};
};

}  // namespace velmor::http::detail
