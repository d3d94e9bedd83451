// PeerSvr: the server side of a pubsub node.
//
// It serves the bidirectional stream "/proto.FPeer/Pubsub". Each client
// stream introduces its peer id (ExchangePeerId, optionally with the
// "LocalAreaNet" marker), subscribes and unsubscribes topics (each
// acknowledged by echoing the message) and publishes; the server forwards
// each publication to the topic's subscribers, honouring the target and
// exclude lists, and never back to its originator unless the originator is
// this node. Everything a stream registered is removed when it ends.
//
// Each stream has one sending task fed by a bounded queue (StreamSender);
// a peer that stops reading is cut off instead of blocking the others.
//
// Thread-safety: all public members may be called concurrently. The
// registries are guarded by one mutex that is never held while sending.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pubsub/message.h"
#include "pubsub/proto/peer.grpc.pb.h"
#include "pubsub/stream_sender.h"

namespace velmor::pubsub {

// One open server stream: its outgoing queue and the client it belongs to.
class ServerStream {
 public:
  ServerStream(std::string prefix, QueueOptions options, grpc::ServerContext* context,
               grpc::ServerReaderWriter<Message, Message>* stream);

  // Queues `msg` for this stream's client; false (logged) when the stream
  // is closed or its queue stayed full, in which case the stream is cut.
  bool Send(const MessagePtr& msg);

  // The peer id the client introduced itself with ("" before that).
  std::string PeerId() const;
  void SetPeerId(std::string peerId);

  StreamSender& sender() { return sender_; }

 private:
  const std::string prefix_;
  mutable std::mutex mu_;
  std::string peerId_;  // guarded by mu_
  StreamSender sender_;
};

class PeerSvr final : public ::proto::FPeer::Service {
 public:
  PeerSvr(std::string peerId, QueueOptions options);
  ~PeerSvr() override;

  // Listens at `addr` (":port" listens on every address; port 0 picks a
  // free one) and serves in the background. Fails with "failed to listen:
  // ..." when the address is malformed or cannot be bound.
  base::Error Start(const std::string& addr);

  // Stops serving: open streams are cancelled and their registrations
  // dropped. Idempotent.
  void Stop();

  // The actual listen address ("[::]:14159", "127.0.0.1:40123").
  std::string Addr() const;
  // The bound port (0 before Start).
  int Port() const;

  // Peer ids of the clients that introduced themselves as local-area peers
  // and whose streams are open.
  std::vector<std::string> LocalAreaPeerIds() const;
  // Their streams, for the node's direct pushes.
  std::vector<std::pair<std::string, std::shared_ptr<ServerStream>>> LocalAreaStreams() const;
  // Subscriber peer ids of `topic`, and whether the topic has a subscriber
  // map at all (a topic whose subscribers all left keeps an empty one).
  std::vector<std::string> Subscribers(const std::string& topic) const;
  bool HasTopic(const std::string& topic) const;

  // The stream handler (called by gRPC, one call per client stream).
  grpc::Status Pubsub(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<Message, Message>* stream) override;

 private:
  void HandleIntroduction(const std::shared_ptr<ServerStream>& stream, const MessagePtr& msg);
  void HandleSubscribe(const std::shared_ptr<ServerStream>& stream, const MessagePtr& msg);
  void HandleUnsubscribe(const std::shared_ptr<ServerStream>& stream, const MessagePtr& msg);
  void Forward(const MessagePtr& msg);
  void Cleanup(const std::shared_ptr<ServerStream>& stream);

  const std::string peerId_;
  const std::string prefix_;
  const QueueOptions options_;

  mutable std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;  // guarded by mu_; null before Start and after Stop
  std::string addr_;                      // guarded by mu_
  int port_ = 0;                          // guarded by mu_
  // local-area client peer id -> its stream
  std::map<std::string, std::shared_ptr<ServerStream>> localAreaPubStreams_;  // guarded by mu_
  // topic -> (subscriber peer id -> stream)
  std::map<std::string, std::map<std::string, std::shared_ptr<ServerStream>>>
      subscribeTopics_;  // guarded by mu_
};

// Applies the server side of the overlay's transport settings: keepalive
// enforcement (pings at most every 300 s, also without streams) and an
// exclusive port.
void ConfigureServer(grpc::ServerBuilder& builder);

}  // namespace velmor::pubsub
