/*
 * Implements Context as a chain of immutable nodes that share one CancelState per cancellation
 * scope. Value nodes copy their parent's state pointer, so they are cancelled together with it.
 * WithDeadline makes a new state and links it to the parent's through an OnCancel callback, and it
 * returns a cancel function. Cancellation is a flag plus a condition variable under one mutex.
 * Deadlines are not stored as cancellation; they are checked on each Err and used to bound waits.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace velmor::base {

// One cancellation scope. Callbacks are keyed by increasing ids, so RemoveOnCancel and a child's
// destructor can erase their own entry.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::uint64_t next_id = 1;                                 // guarded by mu
  std::optional<TimePoint> deadline;  // immutable after construction
  std::shared_ptr<CancelState> parent;
  std::uint64_t parent_registration = 0;

  // A scope dropped without being cancelled leaves its parent's list.
  ~CancelState() {
    if (parent && parent_registration) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parent_registration);
    }
  }

  void Cancel() {
    // Callbacks are moved out under the lock and run after it is released, so a callback may lock
    // this scope's mutex again without deadlock.
    std::map<std::uint64_t, std::function<void()>> fire;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      fire.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fire) fn();
  }

  // After cancellation, fn runs at once on the caller's thread and 0 is returned, which
  // RemoveOnCancel ignores.
  std::uint64_t Register(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!cancelled) {
        std::uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::string key;  // empty for a pure cancellation scope
  std::any value;
  std::shared_ptr<CancelState> state;
};

std::shared_ptr<CancelState> Context::state() const { return node_ ? node_->state : nullptr; }

Context Context::WithValue(std::string key, std::any value) const {
  auto node = std::make_shared<ContextNode>();
  node->parent = node_;
  node->key = std::move(key);
  node->value = std::move(value);
  // The new value node shares the current scope, so cancelling that scope also cancels this child.
  node->state = state();
  Context c;
  c.node_ = std::move(node);
  return c;
}

const std::any* Context::RawValue(std::string_view key) const {
  // Walks from the newest node upward, so the nearest key wins; nodes with an empty key are
  // cancellation scopes and are skipped.
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (!n->key.empty() && n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::Cancelled() const {
  auto s = state();
  if (!s) return false;
  std::lock_guard lock(s->mu);
  return s->cancelled;
}

std::optional<TimePoint> Context::Deadline() const {
  auto s = state();
  return s ? s->deadline : std::nullopt;
}

bool Context::Done() const { return !Err().Ok(); }

Error Context::Err() const {
  auto s = state();
  if (!s) return Error();
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return Error(std::string(kContextCanceled));
  }
  // The deadline is compared with Now on each call, so the context becomes done without anything
  // firing. Cancellation is reported first when both hold.
  if (s->deadline && Now() >= *s->deadline) return Error(std::string(kDeadlineExceeded));
  return Error();
}

bool Context::WaitUntil(TimePoint until) const {
  auto s = state();
  if (!s) {
    // Never cancelled: a plain bounded sleep.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [] { return false; });
    return false;
  }
  // Passing a deadline notifies no one, so the wait is clamped to it. With a deadline 20ms away
  // and until 5s away, the wait ends after about 20ms and answers true.
  if (s->deadline && *s->deadline < until) until = *s->deadline;
  std::unique_lock lock(s->mu);
  s->cv.wait_until(lock, until, [&] { return s->cancelled; });
  lock.unlock();
  return Done();
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
  auto s = state();
  if (!s) return 0;
  return s->Register(std::move(fn));
}

void Context::RemoveOnCancel(std::uint64_t id) const {
  auto s = state();
  if (!s || id == 0) return;
  std::lock_guard lock(s->mu);
  s->callbacks.erase(id);
}


std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, TimePoint::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto parent_state = parent.state();
  auto state = std::make_shared<CancelState>();
  // TimePoint::max means the scope has no deadline of its own, which is how WithCancel reuses this
  // path.
  if (deadline != TimePoint::max()) state->deadline = deadline;
  // The earlier deadline wins: a parent due in 20ms and a request for 10s leave the child due in
  // 20ms.
  if (parent_state && parent_state->deadline &&
      (!state->deadline || *parent_state->deadline < *state->deadline)) {
    state->deadline = parent_state->deadline;
  }
  if (parent_state) {
    std::weak_ptr<CancelState> weak = state;
    state->parent = parent_state;
    // The parent holds only a weak pointer, so its callback list never keeps the child alive. If
    // the parent is already cancelled, OnCancel runs this at once, so the child starts cancelled
    // with registration 0.
    state->parent_registration = parent.OnCancel([weak] {
      if (auto child = weak.lock()) child->Cancel();
    });
  }
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->state = state;
  Context c;
  c.node_ = std::move(node);
  std::weak_ptr<CancelState> weak = state;
  // This is weak as well: calling cancel after every handle to the scope is gone does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel();
  };
  return {c, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Now() + timeout);
}

bool SleepFor(const Context& ctx, Duration d) {
  auto until = Now() + d;
  ctx.WaitUntil(until);
  // Answers true only when the context is not cancelled and the full time passed; a deadline
  // earlier than until cuts the wait short and answers false.
  return !ctx.Cancelled() && Now() >= until;
}

}  // namespace velmor::base
