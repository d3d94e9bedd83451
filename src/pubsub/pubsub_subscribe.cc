// Own subscriptions of a node: subscribe and unsubscribe with their
// acknowledgement waits, and re-subscription of a revived connection.
#include <utility>

#include "log/log.h"
#include "pubsub/pubsub.h"

namespace velmor::pubsub {

namespace {

constexpr auto kAckWait = std::chrono::seconds(3);

}  // namespace

std::shared_ptr<Pubsub::SubscribeInfo> Pubsub::TopicEntity::Renew(const std::string& addr) {
  auto info = std::make_shared<SubscribeInfo>();
  std::lock_guard lock(mu);
  subInfos[addr] = info;
  return info;
}

std::shared_ptr<Pubsub::SubscribeInfo> Pubsub::TopicEntity::Find(const std::string& addr) const {
  std::lock_guard lock(mu);
  auto it = subInfos.find(addr);
  return it == subInfos.end() ? nullptr : it->second;
}

Pubsub::EntityPtr Pubsub::findTopic(const std::string& topic) const {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  return it == topics_.end() ? nullptr : it->second;
}

bool Pubsub::SubscribeAcked(const std::string& topic, const std::string& addr) const {
  EntityPtr entity = findTopic(topic);
  if (!entity) return false;
  auto info = entity->Find(addr);
  return info && info->ack.Fired();
}

base::Error Pubsub::Subscribe(const base::Context& ctx, const std::string& topic,
                              Callback callback) {
  if (topic.empty()) {
    return base::Errorf("{}, invalid subscribe topic, it must be not empty", prefix_);
  }
  auto entity = std::make_shared<TopicEntity>();
  entity->topic = topic;
  entity->callback = std::move(callback);
  {
    std::lock_guard lock(mu_);
    // The first subscription of a topic keeps its callback.
    if (!topics_.emplace(topic, entity).second) return {};
  }
  log::C(ctx, {{"topic", topic}}).Debugf("{}, subscribe topic", prefix_);
  doSubscribe(ctx, entity, selfClient());
  for (const auto& seed : seedClients()) doSubscribe(ctx, entity, seed);
  return {};
}

void Pubsub::doSubscribe(const base::Context& ctx, const EntityPtr& entity,
                         const CallerPtr& caller) {
  auto stream = caller ? caller->Stream() : nullptr;
  if (!entity || !stream) {
    log::C(ctx, {{"topicEntity", entity ? entity->topic : std::string("<nil>")},
                 {"grpcCaller", caller ? caller->Describe() : std::string("<nil>")}})
        .Warnf("{}, invalid topicEntity or grpcCaller for subscribe", prefix_);
    return;
  }
  auto info = entity->Renew(caller->Addr());
  auto result = stream->Send(
      std::make_shared<const Message>(NewMessage(::proto::Subscribe, peerId_, entity->topic)));
  log::C(ctx,
         {{"addr", caller->Addr()}, {"err", EnqueueErrorText(result)}, {"topic", entity->topic}})
      .Debugf("{}, subscribe topic", prefix_);
  log::Fields fields{{"addr", caller->Addr()}, {"topic", entity->topic}};
  if (options_.clock->WaitFired(info->ack, kAckWait)) {
    log::C(ctx, fields).Debugf("{}, subscribe success", prefix_);
  } else {
    log::C(ctx, fields).Warnf("{}, subscribe timeout", prefix_);
  }
}

void Pubsub::reSubscribes(const base::Context& ctx, const CallerPtr& caller) {
  if (!caller || !caller->Stream()) return;
  std::vector<EntityPtr> entities;
  {
    std::lock_guard lock(mu_);
    for (const auto& [topic, entity] : topics_) entities.push_back(entity);
  }
  for (const auto& entity : entities) doSubscribe(ctx, entity, caller);
}

void Pubsub::Unsubscribe(const base::Context& ctx, const std::string& topic) {
  if (topic.empty()) return;
  log::C(ctx, {{"topic", topic}}).Infof("{}, unsubscribe topic", prefix_);
  EntityPtr entity = findTopic(topic);
  if (!entity) return;
  auto msg =
      std::make_shared<const Message>(NewMessage(::proto::Unsubscribe, peerId_, entity->topic));
  doUnsubscribe(ctx, entity, selfClient(), msg);
  for (const auto& seed : seedClients()) doUnsubscribe(ctx, entity, seed, msg);
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it != topics_.end() && it->second == entity) topics_.erase(it);
}

void Pubsub::doUnsubscribe(const base::Context& ctx, const EntityPtr& entity,
                           const CallerPtr& caller, const MessagePtr& msg) {
  auto stream = caller ? caller->Stream() : nullptr;
  if (!stream || !entity) return;
  // Renewed before sending so that an early acknowledgement is not lost.
  std::shared_ptr<SubscribeInfo> info;
  if (entity->Find(caller->Addr())) info = entity->Renew(caller->Addr());
  auto result = stream->Send(msg);
  log::C(ctx,
         {{"addr", caller->Addr()}, {"err", EnqueueErrorText(result)}, {"topic", entity->topic}})
      .Infof("{}, unsubscribe topic", prefix_);
  if (!info) return;
  options_.clock->WaitFired(info->ack, kAckWait);
  log::C(ctx, {{"addr", caller->Addr()}, {"topic", entity->topic}})
      .Infof("{}, unsubscribe topic", prefix_);
}

}  // namespace velmor::pubsub
