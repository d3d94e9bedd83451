// ServerStream: one open "/proto.FPeer/Pubsub" stream on a node's server,
// driven by gRPC's callback API, and its bounded outgoing queue.
//
// No thread waits on a stream. gRPC calls the stream's reactions (read
// done, write done, cancelled, done) on its own few threads. A received
// message is handled right there as far as that needs no waiting; what
// must wait (room in a slow client's queue) continues on the server's
// WorkQueue. The next read starts only once the message was handled, so a
// stream's messages are handled one at a time and in order, and a client
// that floods the server is held back by the transport's flow control.
//
// Outgoing messages wait in a queue of QueueOptions::capacity messages and
// are written one at a time. A producer waits a bounded time for room;
// when the client stopped reading for that long the stream is cancelled.
// After the client's half-close the server's handler forgets the stream's
// registrations, then the stream writes what is queued (at most
// QueueOptions::drainWait) and ends with an OK status.
//
// Lifetime: the stream keeps itself alive until gRPC's OnDone; registries
// and in-flight jobs may hold it longer, but nothing reaches gRPC after
// OnDone.
//
// Thread-safety: all public members may be called from any thread. The
// queue and state flags are guarded by mu_, which is held while calling
// into gRPC (its reactions never run inline in the caller).
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "pubsub/message.h"
#include "pubsub/stream_sender.h"
#include "pubsub/work_queue.h"

namespace velmor::pubsub {

class ServerStream;
using ServerStreamPtr = std::shared_ptr<ServerStream>;

// The part of handling a message that has to wait; it runs on the work
// queue. Empty when nothing is left to do.
using Continuation = std::function<void()>;

// What a server does with its streams' events. `message` runs on a gRPC
// thread and must not wait: it answers what is left as a Continuation.
// `readsEnded` runs on the work queue; `done` runs on a gRPC thread and
// must not block.
struct ServerStreamHandler {
  std::function<Continuation(const ServerStreamPtr&, const MessagePtr&)> message;
  std::function<void(const ServerStreamPtr&)> readsEnded;  // the client's side has ended
  std::function<void(const ServerStreamPtr&)> done;        // gRPC released the stream
};

class ServerStream : public grpc::ServerBidiReactor<Message, Message>,
                     public std::enable_shared_from_this<ServerStream> {
 public:
  using Result = StreamSender::Result;

  // `peerKey` names the client's address for the server's limits;
  // `context` is the call's, valid until OnDone.
  ServerStream(std::string prefix, std::string peerKey, QueueOptions options,
               grpc::CallbackServerContext* context, WorkQueue& work, ServerStreamHandler handler,
               std::string certPeerId = "");

  // Starts reading; the stream keeps itself alive from here until OnDone.
  void Begin();

  // Queues `msg`, waiting until `until` at most for room; on overflow the
  // stream is cancelled. Answers kClosed once the stream no longer takes
  // messages.
  Result Enqueue(const MessagePtr& msg, base::TimePoint until);
  // Queues `msg` only when there is room now; false otherwise (nothing
  // else happens).
  bool TryEnqueue(const MessagePtr& msg);
  // Enqueue with the server wait of QueueOptions; a failure is logged
  // ("as grpc server side publish message failed") and answered false.
  bool Send(const MessagePtr& msg);
  // Logs a failed hand-over of `msg` to this stream.
  void LogSendFailure(Result result, const MessagePtr& msg) const;

  // Cancels the stream (idempotent; nothing after OnDone).
  void Abort();
  // Ends the stream with `status`: nothing more is read, what is queued is
  // dropped (a write in flight ends first). Idempotent.
  void Refuse(const grpc::Status& status);

  // The peer id the client's certificate names ("" on the open network).
  const std::string& CertPeerId() const { return certPeerId_; }

  // The peer id the client introduced itself with ("" before that).
  std::string PeerId() const;
  void SetPeerId(std::string peerId);
  const std::string& PeerKey() const { return peerKey_; }
  const base::Context& LogContext() const { return logCtx_; }

  // (topic, peer id) pairs registered through this stream; guarded by the
  // owning server's registry mutex, never touched by the stream itself.
  std::set<std::pair<std::string, std::string>> registrations;

  // gRPC reactions.
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  // Runs `job` on the work queue, or here when the queue has stopped.
  void Dispatch(std::function<void()> job);
  void ReadNext();
  void EndReads();
  void StartNextWriteLocked();
  void FinishLocked(const grpc::Status& status);

  const std::string prefix_;
  const std::string peerKey_;
  const std::string certPeerId_;
  const QueueOptions options_;
  const base::Context logCtx_;
  WorkQueue& work_;
  const ServerStreamHandler handler_;

  mutable std::mutex mu_;
  std::condition_variable room_;
  grpc::CallbackServerContext* context_;  // guarded by mu_; null after OnDone
  std::string peerId_;                    // guarded by mu_
  Message in_;                            // guarded by mu_; filled by gRPC while a read is pending
  std::deque<MessagePtr> queue_;          // guarded by mu_; front is being written when writing_
  bool writing_ = false;                  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_: takes no more messages
  bool readsEnded_ = false;               // guarded by mu_: the handler's end step ran or runs
  bool draining_ = false;                 // guarded by mu_: finish once the queue is written
  bool cancelled_ = false;                // guarded by mu_
  bool finished_ = false;                 // guarded by mu_: Finish was called
  std::optional<grpc::Status> refusal_;   // guarded by mu_: the status Refuse chose
  std::unique_ptr<grpc::Alarm> drainAlarm_;  // guarded by mu_
  ServerStreamPtr self_;                     // guarded by mu_: keeps the stream alive until OnDone
};

}  // namespace velmor::pubsub
