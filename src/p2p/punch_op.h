// Blocking waits for asynchronous socket operations: a task starts an
// operation on a connection's strand and waits for it with a bound, so that
// no I/O thread ever blocks and no task waits without one.
//
// Thread-safety: the functions may be called from any task (never an I/O
// thread); an OpState is written once on the strand, then only read.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/node_clock.h"
#include "base/signal.h"
#include "io/runtime.h"

namespace velmor::p2p {

// The completion an operation calls exactly once (on the strand).
using OpDone = std::function<void(boost::system::error_code, std::size_t)>;

// One started operation: its result, valid once `done` fired.
struct OpState {
  base::Signal done;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};
using OpStatePtr = std::shared_ptr<OpState>;

// Runs `start` on `strand` with a completion that fills the answered
// state. Null when the runtime refused the work (it stops).
OpStatePtr StartOp(io::Runtime& runtime, const io::Strand& strand,
                   std::function<void(OpDone)> start);

// How a wait ended.
struct OpResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  bool timedOut = false;  // the bound passed first; the operation was cancelled
  bool closed = false;    // `closed` fired or `ctx` ended first; the operation was cancelled
};

// Starts an operation as StartOp does and waits until it completes,
// `ctx` ends, `closed` fires (may be null) or `timeout` passes on `clock`. Then
// `cancel` runs on the strand and the completion is awaited briefly, so
// that a result that raced the bound is not lost. Everything the operation
// touches must be owned by what `start` and `cancel` capture. A refused
// post (the runtime stops) answers operation_aborted.
OpResult RunOp(io::Runtime& runtime, const io::Strand& strand, base::Clock& clock,
               base::Duration timeout, const base::Context& ctx, base::Signal* closed,
               std::function<void(OpDone)> start, std::function<void()> cancel);

}  // namespace velmor::p2p
