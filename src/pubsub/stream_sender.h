// StreamSender: the single writer of one client-side gRPC stream.
//
// Every message a node sends on a client stream is put on the stream's
// bounded queue and written, in order, by one sending task. (Server streams
// write from gRPC's callback reactions instead: ServerStream.)
// A producer waits a bounded time for room (QueueOptions); when the
// queue stays full (the peer stopped reading), the stream is aborted so a
// stuck peer never blocks the node's other streams for long. Closing
// drains what is queued, runs the finish step (a client's half-close) and
// waits a bounded time before aborting the stream.
//
// Thread-safety: Enqueue and CloseAndWait may be called from any thread;
// the write, abort and finish functions run on the sending task (abort
// also on the caller of Enqueue or CloseAndWait) and never after
// CloseAndWait has returned.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/signal.h"
#include "pubsub/message.h"

namespace velmor::pubsub {

// Limits of the per-stream outgoing queues. These waits bound the progress
// of real sockets, so they run on the steady clock: tests that need them
// short set short ones here.
//
// A server stream's producers wait serverWait at most: a client that stops
// reading is cut off after that. A client stream's producers wait longer
// (clientWait), because a healthy server stops reading only while it is
// itself held up by such a client, which lasts at most serverWait.
struct QueueOptions {
  std::size_t capacity = 256;                            // messages waiting per stream
  base::Duration serverWait = std::chrono::seconds(3);   // server stream: wait for room
  base::Duration clientWait = std::chrono::seconds(10);  // client stream: wait for room
  base::Duration drainWait = std::chrono::seconds(3);    // closing: time to write what is queued
};

class StreamSender {
 public:
  // Writes one message; `more` is true when another message is queued
  // behind it, so the transport may hold this one back and send both in
  // one go (the last message of a burst is always written with `more`
  // false, which sends everything held).
  using WriteFn = std::function<bool(const Message& msg, bool more)>;
  using VoidFn = std::function<void()>;
  using WriteErrorFn = std::function<void(const MessagePtr&)>;

  // `enqueueWait` bounds a producer's wait for room. `write` sends one
  // message (false on failure, reported to `onWriteError`; the task goes
  // on with the next message); `abort` cancels the stream so
  // that a blocked write returns; `finish` (may be empty) runs once after
  // the last write.
  StreamSender(QueueOptions options, base::Duration enqueueWait, WriteFn write, VoidFn abort,
               VoidFn finish, WriteErrorFn onWriteError);
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // Starts the sending task (once).
  void Start();

  enum class Result { kOk, kClosed, kOverflow };
  // Queues `msg`. kClosed: the sender was closed; kOverflow: no room within
  // enqueueWait, the stream was aborted and the queue closed.
  Result Enqueue(MessagePtr msg);

  // Closes the queue, lets the task write what is queued and finish, and
  // waits for it; aborts the stream when that takes longer than drainWait.
  // Idempotent; concurrent callers all return once the task has ended.
  void CloseAndWait();

  // Aborts the stream (unless CloseAndWait already returned).
  void Abort();

 private:
  void Run();

  const QueueOptions options_;
  const base::Duration enqueueWait_;
  const WriteFn write_;
  const VoidFn abort_;
  const VoidFn finish_;
  const WriteErrorFn onWriteError_;
  base::Chan<MessagePtr> queue_;
  base::Signal done_;  // fired when the sending task has ended

  std::mutex mu_;
  bool started_ = false;   // guarded by mu_
  bool finished_ = false;  // guarded by mu_: CloseAndWait returned, no more aborts
  std::mutex closeMu_;     // serialises CloseAndWait
};

// The text of a failed Enqueue for log fields.
const char* EnqueueErrorText(StreamSender::Result result);

}  // namespace velmor::pubsub
