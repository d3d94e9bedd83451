// Own subscriptions of a node: subscribe and unsubscribe with their
// acknowledgement waits, and re-subscription of a revived connection.
#include <algorithm>
#include <utility>

#include "log/log.h"
#include "pubsub/pubsub.h"

namespace velmor::pubsub {

namespace {

// Bounds one subscribe batch's single wait over all its connections, and each unsubscribe's wait
// per connection, so an unsubscribe through self and two seeds can take up to 9 seconds.
constexpr auto kAckWait = std::chrono::seconds(3);

}  // namespace

// Records the server's answer once: an empty `why` means accepted. A repeated acknowledgement
// returns false and does not count the group down again. `*late` reports whether the waiter had
// already sealed this info; the answer is still recorded then.
bool Pubsub::SubscribeInfo::Acknowledge(const std::string& why, bool* late) {
  {
    std::lock_guard lock(mu);
    *late = sealed;
    if (ack.Fired()) return false;
    refusal = why;
    ack.Fire();
  }
  // Counted down outside `mu`. The group is null for infos renewed by doUnsubscribe.
  if (group) group->Done();
  return true;
}

// Ends the wait for this info: it reports whether the acknowledgement arrived and the refusal
// text. From here on, Acknowledge reports its answer as late.
std::pair<bool, std::string> Pubsub::SubscribeInfo::Seal() {
  std::lock_guard lock(mu);
  sealed = true;
  return {ack.Fired(), refusal};
}

// Replaces any earlier info for `addr`, so Find and SubscribeAcked see only the latest request to
// that address.
std::shared_ptr<Pubsub::SubscribeInfo> Pubsub::TopicEntity::Renew(const std::string& addr,
                                                                  std::shared_ptr<AckGroup> group) {
  auto info = std::make_shared<SubscribeInfo>(std::move(group));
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

// False for an unknown topic, an address never subscribed through, or an acknowledgement still
// outstanding.
bool Pubsub::SubscribeAcked(const std::string& topic, const std::string& addr) const {
  EntityPtr entity = findTopic(topic);
  if (!entity) return false;
  auto info = entity->Find(addr);
  return info && info->ack.Fired();
}

base::Error Pubsub::Subscribe(const base::Context& ctx, const std::string& topic,
                              Callback callback) {
  return SubscribeMany(ctx, {topic}, std::move(callback));
}

base::Error Pubsub::SubscribeMany(const base::Context& ctx, const std::vector<std::string>& topics,
                                  Callback callback) {
  base::Error err;
  // Kept at least 1 so that a zero option cannot stall the loop at `begin += 0`. With 5 topics and
  // a batch of 2, the ranges are [0,2), [2,4) and [4,5).
  const std::size_t batch = std::max<std::size_t>(options_.subscribeBatch, 1);
  for (std::size_t begin = 0; begin < topics.size(); begin += batch) {
    const std::size_t end = std::min(topics.size(), begin + batch);
    std::vector<EntityPtr> added;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = begin; i < end; ++i) {
        // An empty topic is skipped while the rest are still subscribed; only the last such error
        // is returned.
        if (topics[i].empty()) {
          err = base::Errorf("{}, invalid subscribe topic, it must be not empty", prefix_);
          continue;
        }
        auto entity = std::make_shared<TopicEntity>();
        entity->topic = topics[i];
        entity->callback = callback;
        // The first subscription of a topic keeps its callback.
        if (topics_.emplace(topics[i], entity).second) added.push_back(std::move(entity));
      }
    }
    // A batch whose topics were all empty or already subscribed sends nothing.
    if (added.empty()) continue;
    log::C(ctx, {{"topic", added.front()->topic}, {"topics", added.size()}})
        .Debugf("{}, subscribe topic", prefix_);
    std::vector<CallerPtr> callers = seedClients();
    // Self goes first and may be null; doSubscribe then skips it with a warning.
    callers.insert(callers.begin(), selfClient());
    doSubscribe(ctx, added, callers);
  }
  return err;
}

void Pubsub::doSubscribe(const base::Context& ctx, const std::vector<EntityPtr>& entities,
                         const std::vector<CallerPtr>& callers) {
  struct Sent {
    CallerPtr caller;
    std::vector<std::shared_ptr<SubscribeInfo>> infos;  // parallel to `entities`
  };
  // Only callers that have a stream now take part in the batch and in the group count.
  std::vector<std::pair<CallerPtr, std::shared_ptr<ClientStream>>> open;
  for (const auto& caller : callers) {
    auto stream = caller ? caller->Stream() : nullptr;
    if (!stream) {
      log::C(ctx, {{"topicEntity", entities.front()->topic},
                   {"topics", entities.size()},
                   {"grpcCaller", caller ? caller->Describe() : std::string("<nil>")}})
          .Warnf("{}, invalid topicEntity or grpcCaller for subscribe", prefix_);
      continue;
    }
    open.emplace_back(caller, std::move(stream));
  }
  if (open.empty()) return;
  // Every acknowledgement of the batch, on every connection, counts down
  // one group: the whole batch is awaited with a single wait.
  auto group = std::make_shared<AckGroup>(entities.size() * open.size());
  // The group counts entities times open connections. For example, 4 topics over self and 2 seeds
  // count down from 12.
  std::vector<Sent> sent;
  for (const auto& [caller, stream] : open) {
    Sent s{caller, {}};
    s.infos.reserve(entities.size());
    StreamSender::Result failed = StreamSender::Result::kOk;
    for (const auto& entity : entities) {
      // Renewed before sending so that an early acknowledgement is not lost.
      auto info = entity->Renew(caller->Addr(), group);
      s.infos.push_back(info);
      auto result = stream->Send(
          std::make_shared<const Message>(NewMessage(::proto::Subscribe, peerId_, entity->topic)));
      // A message that did not go out is never acknowledged.
      if (result != StreamSender::Result::kOk) {
        failed = result;
        // A message that failed to send is counted off at once, so the wait is not held for the
        // full kAckWait on its account.
        group->Done();
      }
    }
    log::C(ctx, {{"addr", caller->Addr()},
                 {"err", EnqueueErrorText(failed)},
                 {"topic", entities.front()->topic},
                 {"topics", entities.size()}})
        .Debugf("{}, subscribe topic", prefix_);
    sent.push_back(std::move(s));
  }
  // Returns when every acknowledgement arrived or kAckWait passed, whichever comes first.
  options_.clock->WaitFired(group->all, kAckWait);
  for (const auto& s : sent) {
    std::size_t acked = 0;
    std::size_t refused = 0;
    std::string firstMissing, firstRefused, refusal;
    for (std::size_t i = 0; i < entities.size(); ++i) {
      // Sealing here makes any acknowledgement that arrives later report itself as late.
      auto [arrived, why] = s.infos[i]->Seal();
      if (!arrived) {
        if (firstMissing.empty()) firstMissing = entities[i]->topic;
        continue;
      }
      acked++;
      if (why.empty()) continue;
      // Counts every refusal, but keeps only the first refused topic and its reason for the single
      // log line.
      if (refused++ == 0) {
        firstRefused = entities[i]->topic;
        refusal = std::move(why);
      }
    }
    const std::string& addr = s.caller->Addr();
    if (refused > 0) {
      // The server is over its subscription limits: one line per batch.
      log::C(
          ctx,
          {{"topic", firstRefused}, {"remoteAddr", addr}, {"error", refusal}, {"refused", refused}})
          .Warnf("{}, subscribe refused on grpc server side", prefix_);
    }
    // `acked` includes refused topics, so a timeout is logged only for answers that never came.
    if (acked < entities.size()) {
      log::C(ctx, {{"addr", addr}, {"topic", firstMissing}, {"notAcked", entities.size() - acked}})
          .Warnf("{}, subscribe timeout", prefix_);
    } else {
      log::C(ctx, {{"addr", addr}, {"topic", entities.front()->topic}, {"topics", acked}})
          .Debugf("{}, subscribe success", prefix_);
    }
  }
}

void Pubsub::reSubscribes(const base::Context& ctx, const CallerPtr& caller) {
  // A caller without a stream is skipped entirely, with no log.
  if (!caller || !caller->Stream()) return;
  std::vector<EntityPtr> entities;
  {
    std::lock_guard lock(mu_);
    // Taken as a snapshot under `mu_` so that the acknowledgement waits below run without holding
    // the lock.
    for (const auto& [topic, entity] : topics_) entities.push_back(entity);
  }
  const std::size_t batch = std::max<std::size_t>(options_.subscribeBatch, 1);
  for (std::size_t begin = 0; begin < entities.size(); begin += batch) {
    std::vector<EntityPtr> part(entities.begin() + begin,
                                entities.begin() + std::min(entities.size(), begin + batch));
    // Each batch goes to this caller alone, and each waits in turn for up to kAckWait.
    doSubscribe(ctx, part, {caller});
  }
}

void Pubsub::Unsubscribe(const base::Context& ctx, const std::string& topic) {
  // An empty topic is ignored silently.
  if (topic.empty()) return;
  log::C(ctx, {{"topic", topic}}).Infof("{}, unsubscribe topic", prefix_);
  EntityPtr entity = findTopic(topic);
  if (!entity) return;
  auto msg =
      std::make_shared<const Message>(NewMessage(::proto::Unsubscribe, peerId_, entity->topic));
  // Self and then each seed are handled one after another, and each may wait up to kAckWait.
  doUnsubscribe(ctx, entity, selfClient(), msg);
  for (const auto& seed : seedClients()) doUnsubscribe(ctx, entity, seed, msg);
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  // Erased only if the entry is still the entity unsubscribed above; an entity that replaced it in
  // the meantime is kept.
  if (it != topics_.end() && it->second == entity) topics_.erase(it);
}

void Pubsub::doUnsubscribe(const base::Context& ctx, const EntityPtr& entity,
                           const CallerPtr& caller, const MessagePtr& msg) {
  auto stream = caller ? caller->Stream() : nullptr;
  if (!stream || !entity) return;
  // Renewed before sending so that an early acknowledgement is not lost.
  std::shared_ptr<SubscribeInfo> info;
  // An acknowledgement is awaited only where this address has subscribe info; this renewed info
  // has no group.
  if (entity->Find(caller->Addr())) info = entity->Renew(caller->Addr());
  auto result = stream->Send(msg);
  log::C(ctx,
         {{"addr", caller->Addr()}, {"err", EnqueueErrorText(result)}, {"topic", entity->topic}})
      .Infof("{}, unsubscribe topic", prefix_);
  // No info was renewed for this address, so the message is sent without waiting for an answer.
  if (!info) return;
  options_.clock->WaitFired(info->ack, kAckWait);
  log::C(ctx, {{"addr", caller->Addr()}, {"topic", entity->topic}})
      .Infof("{}, unsubscribe topic", prefix_);
}

}  // namespace velmor::pubsub
