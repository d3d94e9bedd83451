// PeerSvr: the server side of a pubsub node.
//
// It serves the bidirectional stream "/proto.FPeer/Pubsub". Each client
// stream introduces its peer id (ExchangePeerId, optionally with the
// "LocalAreaNet" marker), subscribes and unsubscribes topics (each
// acknowledged by echoing the message) and publishes; the server forwards
// each publication to the topic's subscribers, honouring the target and
// exclude lists, and never back to its originator unless the originator is
// this node. Everything a stream registered is removed when it ends, and a
// topic leaves the registry with its last subscriber. Subscriptions are
// bounded per stream and in all (ServerLimits).
//
// Streams run on gRPC's callback API (ServerStream): no thread is tied to
// a stream. A received message is handled on the gRPC thread that read it,
// as far as that needs no waiting; waits for room in a slow client's queue
// run on a fixed set of worker threads (ServerLimits::workers). One message
// per stream is handled at a time. Open streams
// are counted per client address and in all; a stream over either limit
// is refused at once with RESOURCE_EXHAUSTED.
//
// Thread-safety: all public members may be called concurrently. The
// registries and counters are guarded by one mutex that is never held
// while sending.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "member/credentials.h"
#include "pubsub/message.h"
#include "pubsub/proto/peer.grpc.pb.h"
#include "pubsub/server_stream.h"
#include "pubsub/stream_sender.h"
#include "pubsub/work_queue.h"

namespace velmor::pubsub {

// Bounds of a server against a crowd of hostile streams.
struct ServerLimits {
  // Open streams from one client address (IP, without the port).
  std::size_t streamsPerPeer = 64;
  // Open streams in all.
  std::size_t streams = 1024;
  // Concurrent streams on one HTTP/2 connection (an overlay client opens
  // one; more wait on the client's side).
  int streamsPerConnection = 8;
  // Threads that finish the handling of received messages that has to
  // wait for room in a slow client's queue.
  std::size_t workers = 8;
  // A connection without a stream for this long is closed, so that clients
  // whose streams were refused or ended do not hold descriptors for good
  // (an overlay client always keeps its stream open).
  base::Duration idleConnection = std::chrono::minutes(5);
  // A connection must finish its set-up (TLS and HTTP/2 handshakes) within
  // this time, so that silent connections do not hold descriptors.
  base::Duration handshakeTimeout = std::chrono::seconds(10);
  // Subscriptions (a topic with a subscriber peer id) one stream may
  // register, and all streams together. A subscription past either, or
  // with a longer topic or peer id than below, is refused: not registered,
  // and acknowledged with the reason in the message's Error. Subscriptions
  // in this server's own peer id (the node's own watches) are not bounded
  // per stream, only in all.
  std::size_t topicsPerStream = 4096;
  std::size_t topics = 65536;
  std::size_t topicBytes = 512;
  std::size_t peerIdBytes = 128;
};

class PeerSvr final : public ::proto::FPeer::CallbackService {
 public:
  // With `credentials`, the server runs mutual TLS with the network's
  // authority as the only root, and a stream whose messages claim another
  // peer id than its client certificate names is ended with
  // PERMISSION_DENIED. Null: plain connections.
  PeerSvr(std::string peerId, QueueOptions options, ServerLimits limits = {},
          member::CredentialsPtr credentials = nullptr);
  ~PeerSvr() override;

  // Listens at `addr` (":port" listens on every address; port 0 picks a
  // free one) and serves in the background. Fails with "failed to listen:
  // ..." when the address is malformed or cannot be bound.
  base::Error Start(const std::string& addr);

  // Stops serving: open streams are cancelled, their registrations
  // dropped, and every handler has returned when Stop does. Idempotent.
  void Stop();

  // The actual listen address ("[::]:14159", "127.0.0.1:40123").
  std::string Addr() const;
  // The bound port (0 before Start).
  int Port() const;

  // Peer ids of the clients that introduced themselves as local-area peers
  // and whose streams are open.
  std::vector<std::string> LocalAreaPeerIds() const;
  // Their streams, for the node's direct pushes.
  std::vector<std::pair<std::string, ServerStreamPtr>> LocalAreaStreams() const;
  // Subscriber peer ids of `topic`; whether the registry holds `topic`
  // (only while it has a subscriber); how many topics it holds.
  std::vector<std::string> Subscribers(const std::string& topic) const;
  bool HasTopic(const std::string& topic) const;
  std::size_t TopicCount() const;
  // Subscriptions registered now, by all streams (a topic with a
  // subscriber peer id counts once).
  std::size_t SubscriptionCount() const;
  // Streams accepted and not yet released by gRPC.
  std::size_t OpenStreams() const;

  // The stream handler (called by gRPC, once per client stream).
  grpc::ServerBidiReactor<Message, Message>* Pubsub(grpc::CallbackServerContext* context) override;

 private:
  // Counts a new stream from `peerKey`; fails, counting nothing, when a
  // limit is reached or the server is stopping.
  base::Error Admit(const std::string& peerKey);
  // Logs a refused `what` ("stream", "subscribe topic"), at most one line a
  // second; the line counts the refusals it stands for.
  void LogRefusal(const std::string& peer, const base::Error& why, std::string_view what);
  // Why `msg`, a subscription `stream` does not hold yet, must be refused;
  // no error when it fits the limits. Needs mu_.
  base::Error CheckSubscriptionLocked(const ServerStream& stream, const Message& msg) const;

  // Message handling: done at once where nothing has to wait; the rest is
  // answered as a Continuation for the work queue.
  Continuation HandleMessage(const ServerStreamPtr& stream, const MessagePtr& msg);
  // Whether `msg` claims the peer id of `stream`'s certificate; ends the
  // stream when not. Always true on the open network.
  bool ClaimMatchesCertificate(const ServerStreamPtr& stream, const MessagePtr& msg);
  Continuation HandleIntroduction(const ServerStreamPtr& stream, const MessagePtr& msg);
  Continuation HandleSubscribe(const ServerStreamPtr& stream, const MessagePtr& msg);
  Continuation HandleUnsubscribe(const ServerStreamPtr& stream, const MessagePtr& msg);
  Continuation Forward(const MessagePtr& msg);
  void Cleanup(const ServerStreamPtr& stream);
  void Released(const ServerStreamPtr& stream);

  const std::string peerId_;
  const std::string prefix_;
  const QueueOptions options_;
  const ServerLimits limits_;
  const member::CredentialsPtr credentials_;
  const ServerStreamHandler handler_;
  WorkQueue work_;

  mutable std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;  // guarded by mu_; null before Start and after Stop
  bool stopping_ = false;                 // guarded by mu_
  std::string addr_;                      // guarded by mu_
  int port_ = 0;                          // guarded by mu_
  std::size_t openStreams_ = 0;           // guarded by mu_
  std::map<std::string, std::size_t> streamsByPeer_;  // guarded by mu_: client address -> open
  std::size_t refusedUnlogged_ = 0;                   // guarded by mu_
  base::TimePoint lastRefusalLog_;                    // guarded by mu_
  // local-area client peer id -> its stream
  std::map<std::string, ServerStreamPtr> localAreaPubStreams_;  // guarded by mu_
  // topic -> (subscriber peer id -> stream); no topic without subscribers
  std::map<std::string, std::map<std::string, ServerStreamPtr>> subscribeTopics_;  // guarded by mu_
  std::size_t subscriptions_ = 0;  // guarded by mu_: entries of the inner maps above
};

// Applies the server side of the overlay's transport settings: keepalive
// enforcement (pings at most every 300 s, also without streams), an
// exclusive port, and the per-connection bounds of `limits`.
void ConfigureServer(grpc::ServerBuilder& builder, const ServerLimits& limits);

// The client address (IP without port) of a gRPC peer text such as
// "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000"; the whole text otherwise.
std::string PeerHost(const std::string& grpcPeer);

}  // namespace velmor::pubsub
