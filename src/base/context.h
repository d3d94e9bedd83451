// Context: an immutable chain of values plus cancellation and deadline.
//
// A Context is a cheap handle (copy it freely). Deriving never changes the
// parent: WithValue adds one key; WithCancel/WithDeadline/WithTimeout add a
// cancellation scope that is cancelled when its cancel function is called,
// when its parent's scope is cancelled, or (for Done/Wait) when its
// deadline passes. The background context is never cancelled.
//
// Keys used by the system: "vlog_id" (log id), "flow_scalar" (progress
// accumulator), "flow_stack" (current flow step).
//
// Thread-safety: all operations may be called concurrently.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace velmor::base {

struct CancelState;
struct ContextNode;

using CancelFunc = std::function<void()>;

// The texts a done context reports through Err().
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  // The background context: no values, never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A child carrying `key` = `value` (it shadows the same key further up).
  Context WithValue(std::string key, std::any value) const;

  // The nearest value under `key`, or nullptr.
  const std::any* RawValue(std::string_view key) const;

  // The nearest value under `key` if it holds a T, else nullptr.
  template <typename T>
  const T* Value(std::string_view key) const {
    const std::any* v = RawValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // True once the scope was cancelled (explicitly or through a parent).
  bool Cancelled() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // Empty while not done; "context canceled" or "context deadline exceeded".
  Error Err() const;
  // The effective deadline (the earliest of this scope and its parents).
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context is done or `until` passes; answers Done().
  bool WaitUntil(TimePoint until) const;
  bool WaitFor(Duration d) const { return WaitUntil(Now() + d); }

  // Runs `fn` once when the scope is cancelled (at once if it already is).
  // Deadlines do not trigger it; waiters bound themselves by Deadline().
  // Answers an id for RemoveOnCancel (0 when `fn` ran at once or the
  // context can never be cancelled).
  std::uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(std::uint64_t id) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  std::shared_ptr<const ContextNode> node_;
  std::shared_ptr<CancelState> state() const;
};

// A child scope cancelled by the returned function or by the parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, and done once `deadline` passes (the parent's deadline
// stays in force when it is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d` (not scaled) unless `ctx` ends first; answers true when
// the full time passed.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace velmor::base
