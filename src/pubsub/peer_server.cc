#include "pubsub/peer_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "pubsub/addr.h"
#include "pubsub/transport_security.h"

namespace velmor::pubsub {

namespace {

constexpr int kMinPingIntervalMs = 300 * 1000;
// Refusals are logged at most this often; the line counts the others.
constexpr auto kRefusalLogEvery = std::chrono::seconds(1);

// Hands `msg` to `stream` when there is room now; otherwise answers the
// bounded wait for room as the continuation.
Continuation Reply(const ServerStreamPtr& stream, const MessagePtr& msg) {
  if (stream->TryEnqueue(msg)) return {};
  return [stream, msg] { stream->Send(msg); };
}

// A stream refused on arrival: it ends with `status` at once and frees
// itself when gRPC is done with it.
class RefusedStream final : public grpc::ServerBidiReactor<Message, Message> {
 public:
  explicit RefusedStream(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

// Undoes the %XX escapes gRPC may use in peer texts ("%5B::1%5D").
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
        std::isxdigit(text[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

void ConfigureServer(grpc::ServerBuilder& builder, const ServerLimits& limits) {
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kMinPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A port in use must fail the start instead of being shared silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits.streamsPerConnection);
  auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(limits.idleConnection);
  auto handshakeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.handshakeTimeout);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(std::max<long long>(1, handshakeMs.count())));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(std::max<long long>(1, idleMs.count())));
}

std::string PeerHost(const std::string& grpcPeer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (grpcPeer.rfind(scheme, 0) != 0) continue;
    auto hp = SplitHostPort(PercentDecoded(std::string_view(grpcPeer).substr(scheme.size())));
    if (hp) return hp->host;
  }
  return grpcPeer;
}

PeerSvr::PeerSvr(std::string peerId, QueueOptions options, ServerLimits limits,
                 member::CredentialsPtr credentials)
    : peerId_(std::move(peerId)),
      prefix_(LogPrefix(peerId_)),
      options_(options),
      limits_(limits),
      credentials_(std::move(credentials)),
      handler_{
          [this](const ServerStreamPtr& s, const MessagePtr& m) { return HandleMessage(s, m); },
          [this](const ServerStreamPtr& s) { Cleanup(s); },
          [this](const ServerStreamPtr& s) { Released(s); }},
      work_(limits.workers) {}

PeerSvr::~PeerSvr() {
  Stop();
}

base::Error PeerSvr::Start(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Errorf("failed to listen: listen tcp {}: missing or bad port", addr);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(ListenTarget(*hp), ServerTransport(credentials_), &port);
  builder.RegisterService(this);
  ConfigureServer(builder, limits_);
  work_.Start();
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    work_.Stop();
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
    stopping_ = true;
    server = std::move(server_);
  }
  if (server) {
    // Cancels every open stream at once and waits until gRPC is done with
    // each; their end steps may still be queued for the workers.
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  }
  work_.Stop();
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

std::vector<std::pair<std::string, ServerStreamPtr>> PeerSvr::LocalAreaStreams() const {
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

std::size_t PeerSvr::TopicCount() const {
  std::lock_guard lock(mu_);
  return subscribeTopics_.size();
}

std::size_t PeerSvr::SubscriptionCount() const {
  std::lock_guard lock(mu_);
  return subscriptions_;
}

std::size_t PeerSvr::OpenStreams() const {
  std::lock_guard lock(mu_);
  return openStreams_;
}

grpc::ServerBidiReactor<Message, Message>* PeerSvr::Pubsub(grpc::CallbackServerContext* context) {
  std::string peerKey = PeerHost(context->peer());
  if (auto err = Admit(peerKey)) {
    LogRefusal(context->peer(), err, "stream");
    return new RefusedStream(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Text()));
  }
  // With TLS required, every accepted call has a verified client
  // certificate; its common name is the only peer id the stream may claim.
  std::string certPeerId = credentials_ ? CertificatePeerId(context->auth_context().get()) : "";
  auto stream = std::make_shared<ServerStream>(prefix_, peerKey, options_, context, work_,
                                               handler_, std::move(certPeerId));
  log::C(stream->LogContext()).Infof("{}, grpc-pubsub server side begin...", prefix_);
  stream->Begin();
  return stream.get();
}

base::Error PeerSvr::Admit(const std::string& peerKey) {
  std::lock_guard lock(mu_);
  if (stopping_) return base::Error("pubsub server is stopping");
  if (openStreams_ >= limits_.streams) {
    return base::Errorf("too many pubsub streams (limit {})", limits_.streams);
  }
  auto it = streamsByPeer_.find(peerKey);
  if (it != streamsByPeer_.end() && it->second >= limits_.streamsPerPeer) {
    return base::Errorf("too many pubsub streams from {} (limit {})", peerKey,
                        limits_.streamsPerPeer);
  }
  streamsByPeer_[peerKey]++;
  openStreams_++;
  return {};
}

void PeerSvr::Released(const ServerStreamPtr& stream) {
  std::lock_guard lock(mu_);
  openStreams_--;
  auto it = streamsByPeer_.find(stream->PeerKey());
  if (it != streamsByPeer_.end() && --it->second == 0) streamsByPeer_.erase(it);
}

void PeerSvr::LogRefusal(const std::string& peer, const base::Error& why, std::string_view what) {
  std::size_t alsoRefused = 0;
  {
    std::lock_guard lock(mu_);
    auto now = base::Now();
    if (lastRefusalLog_ != base::TimePoint() && now - lastRefusalLog_ < kRefusalLogEvery) {
      refusedUnlogged_++;
      return;
    }
    lastRefusalLog_ = now;
    alsoRefused = std::exchange(refusedUnlogged_, 0);
  }
  log::With({{"remoteAddr", peer},
             {"error", why},
             {"alsoRefusedSinceLastLine", static_cast<long long>(alsoRefused)}})
      .Warnf("{}, grpc-pubsub server side refuse {}", prefix_, what);
}

Continuation PeerSvr::HandleMessage(const ServerStreamPtr& stream, const MessagePtr& msg) {
  const auto& ctx = stream->LogContext();
  log::C(ctx, {{"in", LogMsg{msg}}, {"error", base::Error()}})
      .Debugf("{}, as grpc server side receive pubsub message", prefix_);
  if (auto err = CheckMessage(*msg)) {
    log::C(ctx, {{"in", LogMsg{msg}}, {"error", err}})
        .Warnf("{}, as grpc server side drop malformed message", prefix_);
    return {};
  }
  if (!ClaimMatchesCertificate(stream, msg)) return {};
  switch (msg->operation()) {
    case ::proto::ExchangePeerId:
      return HandleIntroduction(stream, msg);
    case ::proto::Subscribe:
      return HandleSubscribe(stream, msg);
    case ::proto::Unsubscribe:
      return HandleUnsubscribe(stream, msg);
    case ::proto::Publish:
      return Forward(msg);
    default:
      return {};
  }
}

bool PeerSvr::ClaimMatchesCertificate(const ServerStreamPtr& stream, const MessagePtr& msg) {
  // Every message a client sends carries its own peer id: its introduction,
  // its subscriptions and the publications it originates.
  if (!credentials_ || msg->peerid() == stream->CertPeerId()) return true;
  auto why = fmt::format("peer id \"{}\" claimed on a stream whose certificate names \"{}\"",
                         msg->peerid(), stream->CertPeerId());
  log::C(stream->LogContext(), {{"in", LogMsg{msg}}, {"error", why}})
      .Warnf("{}, grpc-pubsub server side refuse stream", prefix_);
  stream->Refuse(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why));
  return false;
}

Continuation PeerSvr::HandleIntroduction(const ServerStreamPtr& stream, const MessagePtr& msg) {
  stream->SetPeerId(msg->peerid());
  if (IsLocalAreaMarker(msg->data())) {
    std::lock_guard lock(mu_);
    localAreaPubStreams_[msg->peerid()] = stream;
  }
  auto answer = std::make_shared<Message>(*msg);
  answer->set_peerid(peerId_);
  log::With({{"sourcePeer", msg->peerid()}, {"thisPeer", peerId_}})
      .Debugf("{}, pubsub init", prefix_);
  return Reply(stream, answer);
}

base::Error PeerSvr::CheckSubscriptionLocked(const ServerStream& stream, const Message& msg) const {
  if (msg.topic().size() > limits_.topicBytes) {
    return base::Errorf("topic of {} bytes is longer than {} bytes", msg.topic().size(),
                        limits_.topicBytes);
  }
  if (msg.peerid().size() > limits_.peerIdBytes) {
    return base::Errorf("peer id of {} bytes is longer than {} bytes", msg.peerid().size(),
                        limits_.peerIdBytes);
  }
  // The node's own subscriptions all live in this registry (one per watched
  // user and address, many thousands on a busy node): its own stream is
  // bounded by the server's total alone.
  if (msg.peerid() != peerId_ && stream.registrations.size() >= limits_.topicsPerStream) {
    return base::Errorf("too many topics on this stream (limit {})", limits_.topicsPerStream);
  }
  // Taking over another stream's subscription of the same peer adds none.
  auto topic = subscribeTopics_.find(msg.topic());
  bool taken_over = topic != subscribeTopics_.end() && topic->second.count(msg.peerid()) > 0;
  if (!taken_over && subscriptions_ >= limits_.topics) {
    return base::Errorf("too many topics on this server (limit {})", limits_.topics);
  }
  return {};
}

Continuation PeerSvr::HandleSubscribe(const ServerStreamPtr& stream, const MessagePtr& msg) {
  base::Error refused;
  {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(msg->topic(), msg->peerid());
    if (stream->registrations.count(key) == 0) refused = CheckSubscriptionLocked(*stream, *msg);
    if (!refused) {
      auto [entry, added] = subscribeTopics_[msg->topic()].try_emplace(msg->peerid());
      if (added) subscriptions_++;
      auto& slot = entry->second;
      // A re-subscription through a newer stream replaces the older one.
      if (slot && slot != stream) slot->registrations.erase(key);
      slot = stream;
      stream->registrations.insert(std::move(key));
    }
  }
  if (refused) {
    LogRefusal(stream->PeerKey(), refused, "subscribe topic");
    auto answer = std::make_shared<Message>(*msg);
    answer->set_error(refused.Text());
    return Reply(stream, answer);
  }
  log::With({{"topic", msg->topic()}, {"sourcePeer", msg->peerid()}})
      .Debugf("{}, subscribe topic", prefix_);
  return Reply(stream, msg);
}

Continuation PeerSvr::HandleUnsubscribe(const ServerStreamPtr& stream, const MessagePtr& msg) {
  {
    std::lock_guard lock(mu_);
    auto topic = subscribeTopics_.find(msg->topic());
    if (topic != subscribeTopics_.end()) {
      auto peer = topic->second.find(msg->peerid());
      if (peer != topic->second.end()) {
        peer->second->registrations.erase({msg->topic(), msg->peerid()});
        topic->second.erase(peer);
        subscriptions_--;
      }
      // Checked under the same lock as every subscribe, so a concurrent
      // subscribe either came first (the map is not empty) or creates the
      // topic afresh.
      if (topic->second.empty()) subscribeTopics_.erase(topic);
    }
  }
  log::With({{"topic", msg->topic()}, {"sourcePeer", msg->peerid()}})
      .Debugf("{}, unsubscribe topic", prefix_);
  return Reply(stream, msg);
}

Continuation PeerSvr::Forward(const MessagePtr& msg) {
  // Never back to the originator, unless the originator is this node
  // publishing to its own subscription.
  auto isOriginator = [&](const std::string& peer) {
    return peer == msg->peerid() && msg->peerid() != peerId_;
  };
  const bool targeted = msg->pubtargetpeers_size() > 0;
  std::set<std::string> excluded;
  if (!targeted) excluded.insert(msg->pubexcludepeers().begin(), msg->pubexcludepeers().end());
  // Picked under the lock, so that a publication copies no part of the
  // registry; the hand-overs below run without it.
  std::vector<std::pair<std::string, ServerStreamPtr>> receivers;
  {
    std::lock_guard lock(mu_);
    auto it = subscribeTopics_.find(msg->topic());
    if (it == subscribeTopics_.end()) return {};
    const auto& subscribers = it->second;
    if (!targeted) {
      for (const auto& [peer, stream] : subscribers) {
        if (isOriginator(peer) || excluded.count(peer) > 0) continue;
        receivers.emplace_back(peer, stream);
      }
    } else {
      for (const auto& target : msg->pubtargetpeers()) {
        if (isOriginator(target)) continue;
        auto found = subscribers.find(target);
        if (found != subscribers.end()) receivers.emplace_back(target, found->second);
      }
    }
  }
  auto logDone = [prefix = prefix_, msg, targeted](const std::string& peer) {
    auto entry = log::With({{"targetPeer", peer}, {"in", LogMsg{msg}}});
    if (targeted) {
      entry.Debugf("{}, 1 grpc server side transfer message done", prefix);
    } else {
      entry.Debugf("{}, 2 grpc server side transfer message done", prefix);
    }
  };
  // Every receiver with room gets the message at once; the others share
  // one wait, so a crowd of stuck subscribers holds a forward up for one
  // server wait, not one each.
  std::vector<std::pair<std::string, ServerStreamPtr>> full;
  for (const auto& [peer, stream] : receivers) {
    if (stream->TryEnqueue(msg)) {
      logDone(peer);
    } else {
      full.emplace_back(peer, stream);
    }
  }
  if (full.empty()) return {};
  auto until = base::Now() + options_.serverWait;
  return [full = std::move(full), msg, until, logDone] {
    for (const auto& [peer, stream] : full) {
      auto result = stream->Enqueue(msg, until);
      if (result != ServerStream::Result::kOk) stream->LogSendFailure(result, msg);
      logDone(peer);
    }
  };
}

void PeerSvr::Cleanup(const ServerStreamPtr& stream) {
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
    for (const auto& [topicName, peerId] : stream->registrations) {
      auto topic = subscribeTopics_.find(topicName);
      if (topic == subscribeTopics_.end()) continue;
      auto peer = topic->second.find(peerId);
      if (peer != topic->second.end() && peer->second == stream) {
        topic->second.erase(peer);
        subscriptions_--;
        cleared.emplace_back(topicName, peerId);
      }
      if (topic->second.empty()) subscribeTopics_.erase(topic);
    }
    stream->registrations.clear();
    for (auto it = localAreaPubStreams_.begin(); it != localAreaPubStreams_.end();) {
      it = it->second == stream ? localAreaPubStreams_.erase(it) : std::next(it);
    }
  }
  for (const auto& [topic, peer] : cleared) {
    log::With({{"topic", topic}, {"clientPeerId", peer}})
        .Debugf("{}, as grpc server side clear client subscribe topics", prefix_);
  }
  log::C(stream->LogContext()).Debugf("{}, as grpc server recv EOF, exit now", prefix_);
}

}  // namespace velmor::pubsub
