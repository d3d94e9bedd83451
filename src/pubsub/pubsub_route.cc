// Routing of a node's own publications: to its own server, directly to
// local-area peers, and through the seed peers.
#include <set>
#include <utility>

#include "log/log.h"
#include "pubsub/pubsub.h"

namespace velmor::pubsub {

// Decides which peers a publication may be handed to directly. Without
// targets it accepts everyone; with targets it accepts each pending target
// once and remembers which are still to be reached.
class Pubsub::TargetCheck {
 public:
  explicit TargetCheck(const std::vector<std::string>& targets)
      : hasTargets_(!targets.empty()), pending_(targets.begin(), targets.end()) {}

  bool Accept(const std::string& peer) {
    if (!hasTargets_) return true;
    return pending_.erase(peer) > 0;
  }
  bool HasTargets() const { return hasTargets_; }
  bool AllReached() const { return hasTargets_ && pending_.empty(); }
  std::vector<std::string> Pending() const { return {pending_.begin(), pending_.end()}; }

 private:
  const bool hasTargets_;
  std::set<std::string> pending_;
};

namespace {

// The message for a direct hand-over to `peer`: with targets, it names that
// peer alone; without, it goes out as it is.
MessagePtr DirectCopy(const Message& msg, bool hasTargets, const std::string& peer) {
  auto copy = std::make_shared<Message>(msg);
  if (hasTargets) SetTargets(*copy, {peer});
  return copy;
}

}  // namespace

void Pubsub::Publish(const base::Context& ctx, const std::string& topic, std::string_view data) {
  Publish2Target(ctx, topic, data);
}

void Pubsub::Publish2Target(const base::Context& ctx, const std::string& topic,
                            std::string_view data, const std::vector<std::string>& targets) {
  Message msg = NewMessage(::proto::Publish, peerId_, topic, data);
  SetTargets(msg, targets);
  log::C(ctx, {{"msg", LogMsg{std::make_shared<const Message>(msg)}}, {"target", targets}})
      .Debugf("{}, publish message", prefix_);
  // Every receiver would drop it; an oversize one would also end the stream.
  if (auto err = CheckMessage(msg)) {
    log::C(ctx, {{"topic", topic}, {"error", err}}).Errorf("{}, publish message dropped", prefix_);
    return;
  }
  TargetCheck check(targets);
  pub2Self(ctx, msg, check);
  pub2LocalArea(ctx, msg, check);
  if (check.AllReached()) return;
  SetTargets(msg, check.Pending());
  pub2SeedPeer(ctx, std::move(msg));
}

void Pubsub::Publish2Category(const base::Context& ctx, const std::string& topic,
                              std::string_view data, int category) {
  Message msg = NewMessage(::proto::Publish, peerId_, topic, data);
  log::C(ctx, {{"msg", LogMsg{std::make_shared<const Message>(msg)}}, {"category", category}})
      .Infof("{}, publish to category message", prefix_);
  if (auto err = CheckMessage(msg)) {
    log::C(ctx, {{"topic", topic}, {"error", err}}).Errorf("{}, publish message dropped", prefix_);
    return;
  }
  TargetCheck everyone({});
  switch (category) {
    case kCategorySelf:
      pub2Self(ctx, msg, everyone);
      break;
    case kCategoryLocalArea:
      pub2LocalArea(ctx, msg, everyone);
      break;
    case kCategorySeed:
      pub2SeedPeer(ctx, std::move(msg));
      break;
    default:
      log::C(ctx, {{"category", category}}).Errorf("{}, publish to unknown category", prefix_);
  }
}

void Pubsub::pub2Self(const base::Context& ctx, const Message& msg, TargetCheck& check) {
  CallerPtr self = selfClient();
  auto stream = self ? self->Stream() : nullptr;
  if (!stream) return;
  bool accepted = check.Accept(peerId_);
  MessagePtr out;
  if (IsSeedPeer()) {
    // A seed always passes its publications through its own server, which
    // forwards them to every subscriber connected to it. It keeps the whole
    // target list: narrowing it to the seed itself would lose the other
    // targets, which a seed can reach only through its own server.
    out = std::make_shared<const Message>(msg);
  } else if (accepted) {
    out = DirectCopy(msg, check.HasTargets(), peerId_);
  } else {
    return;
  }
  auto result = stream->Send(out);
  if (result != StreamSender::Result::kOk) {
    log::C(ctx, {{"topic", msg.topic()}, {"error", EnqueueErrorText(result)}})
        .Errorf("{}, publish msg to self grpc server failed", prefix_);
  }
}

void Pubsub::pub2LocalArea(const base::Context& ctx, const Message& msg, TargetCheck& check) {
  std::vector<std::tuple<std::string, CallerPtr, std::string>> clients;  // addr, caller, peer
  {
    std::lock_guard lock(mu_);
    for (const auto& [addr, caller] : localAreaClients_) {
      auto peer = localAreaPeers_.find(addr);
      if (peer != localAreaPeers_.end()) clients.emplace_back(addr, caller, peer->second);
    }
  }
  for (const auto& [addr, caller, peer] : clients) {
    auto stream = caller->Stream();
    if (!stream || !check.Accept(peer)) continue;
    auto result = stream->Send(DirectCopy(msg, check.HasTargets(), peer));
    if (result != StreamSender::Result::kOk) {
      log::C(ctx, {{"topic", msg.topic()}, {"error", EnqueueErrorText(result)}, {"addr", addr}})
          .Errorf("{}, publish msg to local area peer grpc server failed", prefix_);
    }
  }
  // A seed reaches its server's clients through its own server already.
  if (IsSeedPeer()) return;
  for (const auto& [peer, stream] : server_->LocalAreaStreams()) {
    if (peer == msg.peerid() || !check.Accept(peer)) continue;
    stream->Send(DirectCopy(msg, check.HasTargets(), peer));
  }
}

void Pubsub::pub2SeedPeer(const base::Context& ctx, Message msg) {
  if (msg.pubtargetpeers_size() == 0) {
    // The local-area peers were served directly.
    for (const auto& peer : server_->LocalAreaPeerIds()) msg.add_pubexcludepeers(peer);
    {
      std::lock_guard lock(mu_);
      for (const auto& [addr, peer] : localAreaPeers_) msg.add_pubexcludepeers(peer);
    }
    log::C(ctx, {{"msg", LogMsg{std::make_shared<const Message>(msg)}}})
        .Infof("{}, publish to seed peer, add exclude peers", prefix_);
  }
  auto out = std::make_shared<const Message>(std::move(msg));
  for (const auto& seed : seedClients()) {
    auto stream = seed->Stream();
    if (!stream) continue;
    auto result = stream->Send(out);
    if (result != StreamSender::Result::kOk) {
      log::C(ctx,
             {{"topic", out->topic()}, {"error", EnqueueErrorText(result)}, {"addr", seed->Addr()}})
          .Errorf("{}, publish msg to seed peer grpc server failed", prefix_);
    }
  }
}

}  // namespace velmor::pubsub
