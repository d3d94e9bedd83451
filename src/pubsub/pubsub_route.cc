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
  const std::set<std::string>& Pending() const { return pending_; }

 private:
  const bool hasTargets_;
  std::set<std::string> pending_;
};

namespace {

// Whether `msg` names exactly the peers of `targets` (in any order).
bool HasTargets(const Message& msg, const std::set<std::string>& targets) {
  if (static_cast<std::size_t>(msg.pubtargetpeers_size()) < targets.size()) return false;
  return std::set<std::string>(msg.pubtargetpeers().begin(), msg.pubtargetpeers().end()) == targets;
}

// `msg` with its target list replaced by `targets`: the message itself when
// it names them already, so that the payload is shared rather than copied.
MessagePtr WithTargets(const MessagePtr& msg, const std::set<std::string>& targets) {
  if (HasTargets(*msg, targets)) return msg;
  auto copy = std::make_shared<Message>(*msg);
  copy->clear_pubtargetpeers();
  for (const auto& peer : targets) copy->add_pubtargetpeers(peer);
  return copy;
}

// The message for a direct hand-over to `peer`: with targets, it names that
// peer alone; without, it goes out as it is.
MessagePtr DirectCopy(const MessagePtr& msg, bool hasTargets, const std::string& peer) {
  if (!hasTargets) return msg;
  return WithTargets(msg, {peer});
}

}  // namespace

void Pubsub::Publish(const base::Context& ctx, const std::string& topic, std::string_view data) {
  Publish2Target(ctx, topic, data);
}

void Pubsub::Publish2Target(const base::Context& ctx, const std::string& topic,
                            std::string_view data, const std::vector<std::string>& targets) {
  // Built once and shared by every hand-over that carries the same target
  // list: the payload is copied here and nowhere else on this node.
  auto built = std::make_shared<Message>(NewMessage(::proto::Publish, peerId_, topic, data));
  SetTargets(*built, targets);
  MessagePtr msg = std::move(built);
  log::C(ctx, {{"msg", LogMsg{msg}}, {"target", targets}}).Debugf("{}, publish message", prefix_);
  // Every receiver would drop it; an oversize one would also end the stream.
  if (auto err = CheckMessage(*msg)) {
    log::C(ctx, {{"topic", topic}, {"error", err}}).Errorf("{}, publish message dropped", prefix_);
    return;
  }
  TargetCheck check(targets);
  pub2Self(ctx, msg, check);
  pub2LocalArea(ctx, msg, check);
  if (check.AllReached()) return;
  pub2SeedPeer(ctx, WithTargets(msg, check.Pending()));
}

void Pubsub::Publish2Category(const base::Context& ctx, const std::string& topic,
                              std::string_view data, int category) {
  Publish2Categories(ctx, topic, data, {category});
}

void Pubsub::Publish2Categories(const base::Context& ctx, const std::string& topic,
                                std::string_view data, const std::vector<int>& categories) {
  // One message for every route: the payload is copied once, here.
  MessagePtr msg = std::make_shared<const Message>(NewMessage(::proto::Publish, peerId_, topic, data));
  for (int category : categories) {
    log::C(ctx, {{"msg", LogMsg{msg}}, {"category", category}})
        .Infof("{}, publish to category message", prefix_);
    if (auto err = CheckMessage(*msg)) {
      log::C(ctx, {{"topic", topic}, {"error", err}})
          .Errorf("{}, publish message dropped", prefix_);
      continue;
    }
    pub2Category(ctx, msg, category);
  }
}

void Pubsub::pub2Category(const base::Context& ctx, const MessagePtr& msg, int category) {
  TargetCheck everyone({});
  switch (category) {
    case kCategorySelf:
      pub2Self(ctx, msg, everyone);
      break;
    case kCategoryLocalArea:
      pub2LocalArea(ctx, msg, everyone);
      break;
    case kCategorySeed:
      pub2SeedPeer(ctx, msg);
      break;
    default:
      log::C(ctx, {{"category", category}}).Errorf("{}, publish to unknown category", prefix_);
  }
}

void Pubsub::pub2Self(const base::Context& ctx, const MessagePtr& msg, TargetCheck& check) {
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
    out = msg;
  } else if (accepted) {
    out = DirectCopy(msg, check.HasTargets(), peerId_);
  } else {
    return;
  }
  auto result = stream->Send(out);
  if (result != StreamSender::Result::kOk) {
    log::C(ctx, {{"topic", msg->topic()}, {"error", EnqueueErrorText(result)}})
        .Errorf("{}, publish msg to self grpc server failed", prefix_);
  }
}

void Pubsub::pub2LocalArea(const base::Context& ctx, const MessagePtr& msg, TargetCheck& check) {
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
      log::C(ctx, {{"topic", msg->topic()}, {"error", EnqueueErrorText(result)}, {"addr", addr}})
          .Errorf("{}, publish msg to local area peer grpc server failed", prefix_);
    }
  }
  // A seed reaches its server's clients through its own server already.
  if (IsSeedPeer()) return;
  for (const auto& [peer, stream] : server_->LocalAreaStreams()) {
    if (peer == msg->peerid() || !check.Accept(peer)) continue;
    stream->Send(DirectCopy(msg, check.HasTargets(), peer));
  }
}

void Pubsub::pub2SeedPeer(const base::Context& ctx, MessagePtr msg) {
  if (msg->pubtargetpeers_size() == 0) {
    // The local-area peers were served directly.
    std::vector<std::string> excluded = server_->LocalAreaPeerIds();
    {
      std::lock_guard lock(mu_);
      for (const auto& [addr, peer] : localAreaPeers_) excluded.push_back(peer);
    }
    if (!excluded.empty()) {
      auto copy = std::make_shared<Message>(*msg);
      for (auto& peer : excluded) copy->add_pubexcludepeers(std::move(peer));
      msg = std::move(copy);
    }
    log::C(ctx, {{"msg", LogMsg{msg}}}).Infof("{}, publish to seed peer, add exclude peers", prefix_);
  }
  for (const auto& seed : seedClients()) {
    auto stream = seed->Stream();
    if (!stream) continue;
    auto result = stream->Send(msg);
    if (result != StreamSender::Result::kOk) {
      log::C(ctx,
             {{"topic", msg->topic()}, {"error", EnqueueErrorText(result)}, {"addr", seed->Addr()}})
          .Errorf("{}, publish msg to seed peer grpc server failed", prefix_);
    }
  }
}

}  // namespace velmor::pubsub
