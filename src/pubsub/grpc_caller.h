// GrpcCaller: one client connection of a pubsub node (to its own server, a
// seed peer or a local-area peer) and the stream open on it.
//
// The channel is created once and re-connected by gRPC. A ClientStream is
// one "/proto.FPeer/Pubsub" call on it; its writes go through a
// StreamSender (one writer, bounded queue) and its reads are done by the
// node's receive task alone.
//
// Thread-safety: all members may be called concurrently; the stream and
// channel pointers are guarded by the caller's mutex, the flags are atomic.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "member/credentials.h"
#include "pubsub/message.h"
#include "pubsub/proto/peer.grpc.pb.h"
#include "pubsub/stream_sender.h"

namespace velmor::pubsub {

// One open stream of a client connection.
class ClientStream {
 public:
  using ReaderWriter = grpc::ClientReaderWriter<Message, Message>;

  // Cancels the call (before or after it started); blocked reads and
  // writes on it return at once.
  void Cancel() { context.TryCancel(); }

  // Queues `msg`; answers the queue's result (see StreamSender::Enqueue).
  StreamSender::Result Send(const MessagePtr& msg) {
    if (!sender) return StreamSender::Result::kClosed;
    return sender->Enqueue(msg);
  }

  grpc::ClientContext context;
  std::unique_ptr<ReaderWriter> rw;      // set by the stream task before use
  std::unique_ptr<StreamSender> sender;  // set by the stream task before use
  std::atomic<bool> ended{false};        // the server's side of the stream has ended
};

class GrpcCaller {
 public:
  GrpcCaller(std::string addr, bool isLocalArea, std::shared_ptr<grpc::Channel> channel);

  // The address dialled, exactly as configured or announced.
  const std::string& Addr() const { return addr_; }
  bool IsLocalArea() const { return isLocalArea_; }

  // The channel, or null once the connection was closed.
  std::shared_ptr<grpc::Channel> Channel() const;
  // The open stream, or null.
  std::shared_ptr<ClientStream> Stream() const;
  // Installs the open stream; false (nothing installed) once closed.
  bool SetStream(std::shared_ptr<ClientStream> stream);
  // Drops `stream` when it is still the current one.
  void ClearStream(const ClientStream* stream);
  // The stream being set up (so that closing can cancel it), or null.
  void SetPending(std::shared_ptr<ClientStream> stream);

  // Marks the connection closed, cancels its streams and releases the
  // channel. Answers the stream that was open, if any.
  std::shared_ptr<ClientStream> Close();
  bool Closed() const { return closed_; }

  // True from creation until the first stream attempt fails or the stream
  // ends; while true the connection watcher does not re-open the stream.
  std::atomic<bool> isFirstStream{true};
  // True while a stream task (set-up and receive loop) runs.
  std::atomic<bool> streamTaskRunning{false};

  // "{addr:..., isLocalArea:...}" for log lines.
  std::string Describe() const;

 private:
  const std::string addr_;
  const bool isLocalArea_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;  // guarded by mu_
  std::shared_ptr<ClientStream> stream_;    // guarded by mu_
  std::shared_ptr<ClientStream> pending_;   // guarded by mu_
};

// A channel to `target` with the overlay's client transport settings:
// keepalive ping after 600 s idle with a 20 s answer wait, also
// without open calls, and a connection of its own (not shared with other
// channels to the same address).
// With `credentials`, the channel runs mutual TLS as this node (see
// transport_security.h); null: plain.
std::shared_ptr<grpc::Channel> NewPeerChannel(const std::string& target,
                                              const member::CredentialsPtr& credentials = nullptr);

}  // namespace velmor::pubsub
