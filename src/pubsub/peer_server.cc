#include "pubsub/peer_server.h"

#include <chrono>
#include <set>
#include <utility>

#include "log/log.h"
#include "pubsub/addr.h"

namespace velmor::pubsub {

namespace {

constexpr int kMinPingIntervalMs = 300 * 1000;

}  // namespace

void ConfigureServer(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kMinPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A port in use must fail the start instead of being shared silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

ServerStream::ServerStream(std::string prefix, QueueOptions options, grpc::ServerContext* context,
                           grpc::ServerReaderWriter<Message, Message>* stream)
    : prefix_(std::move(prefix)),
      sender_(
          options, options.serverWait, [stream](const Message& m) { return stream->Write(m); },
          [context] { context->TryCancel(); }, nullptr,
          [prefix = prefix_](const MessagePtr& msg) {
            log::With({{"error", "stream write failed"}, {"msg", LogMsg{msg}}})
                .Warnf("{}, as grpc server side publish message failed", prefix);
          }) {}

bool ServerStream::Send(const MessagePtr& msg) {
  auto result = sender_.Enqueue(msg);
  if (result == StreamSender::Result::kOk) return true;
  log::With({{"error", EnqueueErrorText(result)}, {"targetPeer", PeerId()}, {"msg", LogMsg{msg}}})
      .Warnf("{}, as grpc server side publish message failed", prefix_);
  return false;
}

std::string ServerStream::PeerId() const {
  std::lock_guard lock(mu_);
  return peerId_;
}

void ServerStream::SetPeerId(std::string peerId) {
  std::lock_guard lock(mu_);
  peerId_ = std::move(peerId);
}

PeerSvr::PeerSvr(std::string peerId, QueueOptions options)
    : peerId_(std::move(peerId)), prefix_(LogPrefix(peerId_)), options_(options) {}

PeerSvr::~PeerSvr() {
  Stop();
}

base::Error PeerSvr::Start(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Errorf("failed to listen: listen tcp {}: missing or bad port", addr);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(ListenTarget(*hp), grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(this);
  ConfigureServer(builder);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    return base::Errorf("failed to listen: listen tcp {}: cannot bind the address", addr);
  }
  std::string actual = JoinHostPort(hp->host.empty() ? "::" : hp->host, port);
  {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
    addr_ = actual;
    port_ = port;
  }
  log::Infof("{}, grpc server listen at: {}", prefix_, actual);
  return {};
}

void PeerSvr::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (!server) return;
  // Cancels every open stream at once; each handler then cleans up.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
}

std::string PeerSvr::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

int PeerSvr::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::vector<std::string> PeerSvr::LocalAreaPeerIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [peer, stream] : localAreaPubStreams_) out.push_back(peer);
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<ServerStream>>> PeerSvr::LocalAreaStreams()
    const {
  std::lock_guard lock(mu_);
  return {localAreaPubStreams_.begin(), localAreaPubStreams_.end()};
}

std::vector<std::string> PeerSvr::Subscribers(const std::string& topic) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto it = subscribeTopics_.find(topic);
  if (it == subscribeTopics_.end()) return out;
  for (const auto& [peer, stream] : it->second) out.push_back(peer);
  return out;
}

bool PeerSvr::HasTopic(const std::string& topic) const {
  std::lock_guard lock(mu_);
  return subscribeTopics_.count(topic) > 0;
}

grpc::Status PeerSvr::Pubsub(grpc::ServerContext* context,
                             grpc::ServerReaderWriter<Message, Message>* rw) {
  auto ctx = log::NewContext(base::Context::Background());
  log::C(ctx).Infof("{}, grpc-pubsub server side begin...", prefix_);
  auto stream = std::make_shared<ServerStream>(prefix_, options_, context, rw);
  stream->sender().Start();

  Message in;
  while (rw->Read(&in)) {
    auto msg = std::make_shared<const Message>(std::move(in));
    in = Message();
    log::C(ctx, {{"in", LogMsg{msg}}, {"error", base::Error()}})
        .Debugf("{}, as grpc server side receive pubsub message", prefix_);
    if (auto err = CheckMessage(*msg)) {
      log::C(ctx, {{"in", LogMsg{msg}}, {"error", err}})
          .Warnf("{}, as grpc server side drop malformed message", prefix_);
      continue;
    }
    switch (msg->operation()) {
      case ::proto::ExchangePeerId:
        HandleIntroduction(stream, msg);
        break;
      case ::proto::Subscribe:
        HandleSubscribe(stream, msg);
        break;
      case ::proto::Unsubscribe:
        HandleUnsubscribe(stream, msg);
        break;
      case ::proto::Publish:
        Forward(msg);
        break;
      default:
        break;
    }
  }
  Cleanup(stream);
  log::C(ctx).Debugf("{}, as grpc server recv EOF, exit now", prefix_);
  return grpc::Status::OK;
}

void PeerSvr::HandleIntroduction(const std::shared_ptr<ServerStream>& stream,
                                 const MessagePtr& msg) {
  stream->SetPeerId(msg->peerid());
  if (IsLocalAreaMarker(msg->data())) {
    std::lock_guard lock(mu_);
    localAreaPubStreams_[msg->peerid()] = stream;
  }
  auto answer = std::make_shared<Message>(*msg);
  answer->set_peerid(peerId_);
  stream->Send(answer);
  log::With({{"sourcePeer", msg->peerid()}, {"thisPeer", peerId_}})
      .Debugf("{}, pubsub init", prefix_);
}

void PeerSvr::HandleSubscribe(const std::shared_ptr<ServerStream>& stream, const MessagePtr& msg) {
  {
    std::lock_guard lock(mu_);
    // A re-subscription through a newer stream replaces the older one.
    subscribeTopics_[msg->topic()][msg->peerid()] = stream;
  }
  stream->Send(msg);
  log::With({{"topic", msg->topic()}, {"sourcePeer", msg->peerid()}})
      .Debugf("{}, subscribe topic", prefix_);
}

void PeerSvr::HandleUnsubscribe(const std::shared_ptr<ServerStream>& stream,
                                const MessagePtr& msg) {
  {
    std::lock_guard lock(mu_);
    auto it = subscribeTopics_.find(msg->topic());
    if (it != subscribeTopics_.end()) it->second.erase(msg->peerid());
  }
  stream->Send(msg);
  log::With({{"topic", msg->topic()}, {"sourcePeer", msg->peerid()}})
      .Debugf("{}, unsubscribe topic", prefix_);
}

void PeerSvr::Forward(const MessagePtr& msg) {
  std::map<std::string, std::shared_ptr<ServerStream>> subscribers;
  {
    std::lock_guard lock(mu_);
    auto it = subscribeTopics_.find(msg->topic());
    if (it == subscribeTopics_.end()) return;
    subscribers = it->second;
  }
  // Never back to the originator, unless the originator is this node
  // publishing to its own subscription.
  auto isOriginator = [&](const std::string& peer) {
    return peer == msg->peerid() && msg->peerid() != peerId_;
  };
  if (msg->pubtargetpeers_size() == 0) {
    std::set<std::string> excluded(msg->pubexcludepeers().begin(), msg->pubexcludepeers().end());
    for (const auto& [peer, stream] : subscribers) {
      if (isOriginator(peer) || excluded.count(peer) > 0) continue;
      stream->Send(msg);
      log::With({{"targetPeer", peer}, {"in", LogMsg{msg}}})
          .Debugf("{}, 2 grpc server side transfer message done", prefix_);
    }
    return;
  }
  for (const auto& target : msg->pubtargetpeers()) {
    if (isOriginator(target)) continue;
    auto it = subscribers.find(target);
    if (it == subscribers.end()) continue;
    it->second->Send(msg);
    log::With({{"targetPeer", target}, {"in", LogMsg{msg}}})
        .Debugf("{}, 1 grpc server side transfer message done", prefix_);
  }
}

void PeerSvr::Cleanup(const std::shared_ptr<ServerStream>& stream) {
  std::string clientPeerId = stream->PeerId();
  if (!clientPeerId.empty()) {
    log::With({{"clientPeerId", clientPeerId}})
        .Debugf("{}, as grpc server side lost connectoin with client", prefix_);
  }
  std::vector<std::pair<std::string, std::string>> cleared;  // topic, peer
  {
    std::lock_guard lock(mu_);
    // Only registrations made through this stream go: the same peer may
    // already have subscribed again through a newer stream.
    for (auto& [topic, subscribers] : subscribeTopics_) {
      for (auto it = subscribers.begin(); it != subscribers.end();) {
        if (it->second == stream) {
          cleared.emplace_back(topic, it->first);
          it = subscribers.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto it = localAreaPubStreams_.begin(); it != localAreaPubStreams_.end();) {
      it = it->second == stream ? localAreaPubStreams_.erase(it) : std::next(it);
    }
  }
  for (const auto& [topic, peer] : cleared) {
    log::With({{"topic", topic}, {"clientPeerId", peer}})
        .Debugf("{}, as grpc server side clear client subscribe topics", prefix_);
  }
  stream->sender().CloseAndWait();
}

}  // namespace velmor::pubsub
