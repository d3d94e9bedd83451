/*
 * Turns an asynchronous operation on a strand into a bounded blocking wait for a task. StartOp
 * posts the start function to the strand with a completion that writes the shared OpState and
 * fires its signal. RunOp then waits on that signal, the context and an optional close signal
 * under the clock's timeout. If the wait ends any other way, it posts the cancel and waits a short
 * grace for the completion before reporting.
 */
#include "p2p/punch_op.h"

#include <boost/asio/error.hpp>

#include "base/select.h"

namespace velmor::p2p {

namespace {

// After a cancel the completion follows at once while the runtime runs;
// this only bounds the wait when it no longer does.
constexpr base::Duration kCancelGrace = std::chrono::seconds(2);

}  // namespace

OpStatePtr StartOp(io::Runtime& runtime, const io::Strand& strand,
                   std::function<void(OpDone)> start) {
  auto state = std::make_shared<OpState>();
  // The completion owns a reference to the state, so a completion that arrives after RunOp has
  // returned still writes live memory.
  OpDone complete = [state](boost::system::error_code ec, std::size_t bytes) {
    state->ec = ec;
    state->bytes = bytes;
    state->done.Fire();
  };
  if (!runtime.Post(strand, [start = std::move(start), complete] { start(complete); })) {
    return nullptr;
  }
  return state;
}

OpResult RunOp(io::Runtime& runtime, const io::Strand& strand, base::Clock& clock,
               base::Duration timeout, const base::Context& ctx, base::Signal* closed,
               std::function<void(OpDone)> start, std::function<void()> cancel) {
  OpResult res;
  OpStatePtr state = StartOp(runtime, strand, std::move(start));
  if (!state) {
    res.ec = boost::asio::error::operation_aborted;
    return res;
  }
  base::Select sel;
  sel.Fired(state->done);
  sel.Done(ctx);
  if (closed != nullptr) sel.Fired(*closed);
  // Going by the flags set below, a negative hit is the timeout, zero is the operation's own
  // signal (registered first), and a positive hit is the context or the closed signal.
  int hit = clock.WaitFor(sel, timeout);
  if (hit != 0 && !state->done.Fired()) {
    runtime.Post(strand, std::move(cancel));
    // A completion without error inside the grace means the operation won the race against the
    // bound, so it falls through and reports its bytes. An error, or no completion at all (then
    // operation_aborted), reports why the wait ended.
    if (!state->done.WaitFor(kCancelGrace) || state->ec) {
      res.ec = state->done.Fired() ? state->ec : boost::asio::error::operation_aborted;
      res.timedOut = hit < 0;
      res.closed = hit > 0;
      return res;
    }
  }
  res.ec = state->ec;
  res.bytes = state->bytes;
  return res;
}

}  // namespace velmor::p2p
