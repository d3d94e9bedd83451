/*
 * Receives and publishes repair units on per-user pubsub topics of the form "user|<key>". The
 * Announce calls load a user, an e-mail binding or a resource with its children. They strip
 * LastModifyTime from resource units and skip units whose exact encoding is still in the node's
 * hold-back cache. The rest go out whole, or split into payloads no larger than max_payload. A
 * received message goes to a worker pool, where onRead decodes and checks its units and runs the
 * user or resource repair flow for each under a fresh RepairScope. It then publishes the merged
 * answer on the same topic and resumes units waiting for records that are now known. The record
 * locks, waiting table and new-user quota are shared by all concurrent handlers.
 */
#include "conduct/repair/repair_man.h"

#include <algorithm>

#include "conduct/repair/repair_flows.h"
#include "conduct/repair/unit_check.h"
#include "conduct/repair/unit_owner.h"
#include "conduct/repair/unit_store.h"
#include "db/field_names.h"
#include "db/resource_store.h"
#include "db/user_home.h"
#include "db/user_store.h"
#include "log/log.h"

namespace velmor::repair {

namespace {

// Leaves LastModifyTime out of the resource units (and their children),
// dropping a resource unit that is left with no field and no child.
void ExcludeAnnounceFields(std::vector<Unit>* units) {
  // The loop walks backwards so that erasing index i does not shift the units still to visit.
  for (auto i = units->size(); i-- > 0;) {
    Unit& u = (*units)[i];
    if (u.Name != kResourceKind) continue;
    std::erase_if(u.Fields,
                  [](const UnitField& f) { return f.Name == db::fields::kLastModifyTime; });
    // Children are stripped first, so a parent whose children were all dropped and that has no
    // field left is dropped as well.
    if (u.Subs) ExcludeAnnounceFields(&*u.Subs);
    // A user unit is never dropped here, because the loop skips units of other kinds.
    if (u.Fields.empty() && (!u.Subs || u.Subs->empty())) units->erase(units->begin() + i);
  }
}

// The log rendering of a received message, its units' passwords left out.
// Long payloads are not rendered at all (the rendering shows "..."), so
// only short ones are decoded for it.
std::string MessageLogText(const pubsub::Message& msg) {
  // At or above kLogDataLimit the payload is rendered as it is, since the renderer elides it
  // anyway.
  if (msg.data().size() >= pubsub::kLogDataLimit) return pubsub::MessageText(&msg);
  pubsub::Message shown = msg;
  auto [units, err] = UnitsFromJson(msg.data());
  // Data that cannot be decoded is shown only by its size, never as raw bytes.
  shown.set_data(err ? fmt::format("<{} bytes>", msg.data().size()) : UnitsToJson(units, true));
  return pubsub::MessageText(&shown);
}

// The hold-back key of a unit whose JSON text is `text`. The text covers
// every field value and LMT and every child, so a changed record gets a new
// key while a repeat of the same copy does not.
std::string HoldBackKeyOf(const Unit& unit, std::string_view text) {
  // For example, unit key "r" with digest 0x1a gives "r|000000000000001a"; the digest is padded to
  // at least 16 hex digits.
  std::size_t digest = std::hash<std::string_view>{}(text);
  return fmt::format("{}|{:016x}", unit.Key, digest);
}

// The JSON array of `units`, or nullopt (logged as `what`) when a text in
// them is not UTF-8 and cannot be encoded.
std::optional<std::string> MarshalUnits(const base::Context& ctx, const std::vector<Unit>& units,
                                        const char* what) {
  // A failure to encode becomes nullopt, so the caller skips the publication instead of unwinding.
  try {
    return UnitsToJson(units);
  } catch (const std::exception& e) {
    log::C(ctx, {{"error", e.what()}, {"units", units.size()}}).Errorf("{}", what);
    return std::nullopt;
  }
}

}  // namespace

std::string HoldBackKey(const Unit& unit) {
  // This uses the same EncodeUnit text that Announce hashes, so the keys match the ones Announce
  // stores.
  return HoldBackKeyOf(unit, EncodeUnit(unit).text);
}

std::string UserTopic(std::string_view key) {
  return "user|" + std::string(key);
}

std::shared_ptr<repairMan> repairMan::New(node::NodePtr node, Options options) {
  // The object is always owned by a shared_ptr, which onMessage's weak_from_this requires.
  return std::shared_ptr<repairMan>(new repairMan(std::move(node), options));
}

// waiting_ and newUsers_ read the options_ member, so options_ must be declared before them.
repairMan::repairMan(node::NodePtr node, Options options)
    : node_(std::move(node)),
      options_(std::move(options)),
      waiting_(options_.waiting, options_.now),
      newUsers_(options_.new_users_per_peer_hour, options_.tracked_peers, options_.now),
      pool_(options_.pool) {}

repairMan::~repairMan() {
  // Tasks reach this object through a raw pointer, so the pool is drained (up to 5 s) before any
  // member goes away.
  pool_.Drain(std::chrono::seconds(5));
}

bool repairMan::Stop(std::chrono::milliseconds bound) {
  return pool_.Drain(bound);
}

void repairMan::SetHandleSetResourceAsTrash(db::OnTrashedFunc fn) {
  std::lock_guard lock(mu_);
  onTrashed_ = std::move(fn);
}

// A copy is returned under the lock, so a concurrent SetHandleSetResourceAsTrash cannot change it
// during a run.
db::OnTrashedFunc repairMan::trashHandler() const {
  std::lock_guard lock(mu_);
  return onTrashed_;
}

std::function<void(const pubsub::Message&)> repairMan::onMessage() {
  std::weak_ptr<repairMan> weak = weak_from_this();
  return [weak](const pubsub::Message& msg) {
    auto self = weak.lock();
    // Messages that arrive after the manager is gone are ignored.
    if (!self) return;
    // The message is copied to the heap so the queued task owns it after this callback returns.
    auto copy = std::make_shared<const pubsub::Message>(msg);
    // The task holds no reference: the destructor drains the pool before
    // anything the task uses goes away.
    repairMan* man = self.get();
    // A refused submission drops the whole message with a warning; nothing retries it.
    if (!self->pool_.Submit([man, copy] { man->onRead(*copy); })) {
      log::C(log::NewContext(self->node_->ctx), {{"topic", copy->topic()}})
          .Warnf("repairMan busy, received units dropped");
    }
  };
}

void repairMan::WatchUser(const base::Context& ctx, std::string_view key) {
  base::Error err;
  if (!node_->pubsub) {
    err = base::Error("pubsub is not started");
  } else {
    err = node_->pubsub->Subscribe(ctx, UserTopic(key), onMessage());
  }
  if (err) {
    log::C(ctx, {{"error", err}, {"userFlag", std::string(key)}})
        .Errorf("repairMan watch user failed");
  }
}

void repairMan::WatchUsers(const base::Context& ctx, const std::vector<std::string>& keys) {
  // An empty list makes no subscription call and logs nothing.
  if (keys.empty()) return;
  base::Error err;
  if (!node_->pubsub) {
    err = base::Error("pubsub is not started");
  } else {
    std::vector<std::string> topics;
    topics.reserve(keys.size());
    for (const auto& key : keys) topics.push_back(UserTopic(key));
    // A single call subscribes all topics; a failure is logged once, naming the first key and the
    // count.
    err = node_->pubsub->SubscribeMany(ctx, topics, onMessage());
  }
  if (err) {
    log::C(ctx, {{"error", err}, {"userFlag", keys.front()}, {"userFlags", keys.size()}})
        .Errorf("repairMan watch user failed");
  }
}

void repairMan::UnwatchUser(const base::Context& ctx, std::string_view key) {
  // Without pubsub there is nothing to leave; the result of Unsubscribe is not checked.
  if (node_->pubsub) node_->pubsub->Unsubscribe(ctx, UserTopic(key));
}

std::vector<Unit> repairMan::AnnounceUser(const base::Context& ctx, std::string_view user_key,
                                          int expire) {
  Unit u = NewUserUnit(user_key);
  // Only a read error stops the announce; a user that is not found is still announced as the bare
  // unit.
  if (auto [found, err] = LoadUserToUnit(ctx, node_->raw, &u); err) {
    log::C(ctx, {{"error", err}, {"userKey", std::string(user_key)}})
        .Errorf("repairMan.AnnounceUser load user data failed");
    return {};
  }
  return Announce(ctx, user_key, {std::move(u)}, expire);
}

std::vector<Unit> repairMan::AnnounceEmail(const base::Context& ctx, std::string_view email,
                                           int expire) {
  auto [users, err] = db::ListEmailBindUsers(node_->raw, email);
  if (err) {
    log::C(ctx, {{"error", err}, {"email", std::string(email)}})
        .Errorf("AnnounceEmail list bind users failed");
    return {};
  }
  // An empty binding list still announces the address unit.
  return Announce(ctx, email, {NewEmailUnit(email, users)}, expire);
}

std::vector<Unit> repairMan::AnnounceResource(const base::Context& ctx, std::string_view user_key,
                                              std::string_view res_key, int expire) {
  Unit u = NewResourceUnit(res_key);
  // Subs is engaged before loading, so the announced unit states its children even when there are
  // none.
  u.Subs.emplace();
  if (auto [found, err] = LoadFullResourceToUnit(ctx, node_->raw, &u); err) {
    log::C(ctx, {{"error", err}, {"userFlag", std::string(user_key)}})
        .Errorf("repairMan.AnnounceResource load resource data failed");
    return {};
  }
  return Announce(ctx, user_key, {std::move(u)}, expire);
}

std::vector<Unit> repairMan::Announce(const base::Context& ctx, std::string_view user_key,
                                      std::vector<Unit> units, int expire) {
  units = MergeUnits(std::move(units));
  ExcludeAnnounceFields(&units);
  // Merging and stripping can leave nothing to announce.
  if (units.empty()) return {};
  if (expire <= 0) expire = CacheExpireDuration;
  // For example, expire 0 becomes CacheExpireDuration, and any value is then capped at
  // kMaxCacheExpire.
  expire = std::min(expire, kMaxCacheExpire);

  // Each unit is encoded once: its text gives the hold-back key and goes
  // into the published array as it is.
  std::vector<UnitText> encoded;
  encoded.reserve(units.size());
  try {
    for (const auto& u : units) encoded.push_back(EncodeUnit(u));
  } catch (const std::exception& e) {
    log::C(ctx, {{"error", e.what()}, {"units", units.size()}})
        .Errorf("repairMan marshal units failed");
    // After an encoding failure the units are returned but neither cached nor published.
    return units;
  }
  std::vector<Unit> kept;
  std::vector<UnitText> keptTexts;
  bool secrets = false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    Unit& u = units[i];
    std::string cache_key = HoldBackKeyOf(u, encoded[i].text);
    // A cache read error is treated as a miss, so the unit is published rather than lost.
    auto [cached, err] = node_->cache.Exists(cache_key);
    if (err) {
      log::C(ctx, {{"error", err}, {"unit.Key", u.Key}})
          .Warnf("check unit exists in repair cache failed");
    } else if (cached) {
      // The same key is still cached, meaning this exact copy went out within its expiry, so it is
      // skipped.
      continue;
    }
    // The key is set before publishing; a failed set is only logged, and the unit is still
    // published.
    if (auto set_err = node_->cache.SetEx(cache_key, expire, "")) {
      log::C(ctx, {{"error", set_err}, {"unit.Key", u.Key}})
          .Warnf("add unit to repair cache failed");
    }
    secrets = secrets || HasSecrets(u);
    kept.push_back(std::move(u));
    keptTexts.push_back(std::move(encoded[i]));
  }
  // The texts of kept units were moved out; clearing drops the rest early.
  encoded.clear();
  if (kept.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(keptTexts.size());
  for (const auto& t : keptTexts) texts.push_back(t.text);
  std::string json = JoinUnitsJson(texts);
  texts.clear();
  // The published bytes are logged as they are unless they carry a password
  // digest (user units only, which are small).
  if (secrets) {
    log::C(ctx).Infof("Announce data:{}", UnitsToJson(kept, true));
  } else {
    log::C(ctx).Infof("Announce data:{}", json);
  }
  if (json.size() <= options_.max_payload) {
    publish(ctx, UserTopic(user_key), json);
  } else {
    publishPacked(ctx, UserTopic(user_key), keptTexts);
  }
  // The result lists only the units actually published, not the whole input.
  return kept;
}

void repairMan::publish(const base::Context& ctx, const std::string& topic,
                        const std::string& json) {
  if (!node_->pubsub) return;
  // A seed has no seeds to hand its publication to; the nodes that use it
  // as their seed subscribe on its own server, which forwards to them.
  int second = node_->pubsub->IsSeedPeer() ? pubsub::kCategorySelf : pubsub::kCategorySeed;
  // One message carries the same bytes to both routes.
  node_->pubsub->Publish2Categories(ctx, topic, json, {pubsub::kCategoryLocalArea, second});
}

void repairMan::publishUnits(const base::Context& ctx, const std::string& topic,
                             const std::vector<Unit>& units) {
  auto json = MarshalUnits(ctx, units, "repairMan marshal diff units failed");
  if (!json) return;
  if (json->size() <= options_.max_payload) {
    publish(ctx, topic, *json);
    return;
  }
  // The oversized text is freed before the units are encoded again.
  json.reset();
  // Rare (an answer with thousands of units): encoded again, in parts.
  std::vector<UnitText> encoded;
  encoded.reserve(units.size());
  for (const auto& u : units) encoded.push_back(EncodeUnit(u));
  publishPacked(ctx, topic, encoded);
}

void repairMan::publishPacked(const base::Context& ctx, const std::string& topic,
                              const std::vector<UnitText>& units) {
  std::size_t dropped = 0;
  // PackUnits fills payloads up to max_payload; `dropped` counts the units it could not place,
  // which are logged as too long.
  auto payloads = PackUnits(units, options_.max_payload, &dropped);
  log::Fields fields{{"topic", topic},
                     {"units", units.size()},
                     {"publications", payloads.size()},
                     {"dropped", dropped}};
  if (dropped > 0) {
    log::C(ctx, fields).Errorf("repairMan units too long to publish were dropped");
  } else {
    log::C(ctx, fields).Infof("repairMan split units over several publications");
  }
  for (const auto& payload : payloads) publish(ctx, topic, payload);
}

void repairMan::onRead(const pubsub::Message& msg) {
  base::Context ctx = log::NewContext(node_->ctx);
  // A message from this node itself is logged and then ignored.
  bool samePeer = msg.peerid() == node_->peer_id;
  log::C(ctx, {{"msg", MessageLogText(msg)}, {"samePeer", samePeer}}).Infof("repairMan onRead");
  if (samePeer) return;
  if (!msg.error().empty()) {
    log::C(ctx, {{"error", msg.error()}, {"msg", MessageLogText(msg)}})
        .Errorf("repairMan read data from other peer failed");
    return;
  }
  auto [units, err] = UnitsFromJson(msg.data());
  if (err) {
    log::C(ctx, {{"error", err}, {"data", fmt::format("<{} bytes>", msg.data().size())}})
        .Errorf("repairMan unmarshal data which from other peer failed");
    return;
  }
  // The prefix is "user|", the form UserTopic builds.
  const std::string prefix = UserTopic("");
  if (!msg.topic().starts_with(prefix)) {
    log::C(ctx, {{"topic", msg.topic()}, {"remotePeerId", msg.peerid()}})
        .Warnf("repairMan ignore units on a topic that is not a user's");
    return;
  }
  ReviseUnitsValueType(ctx, &units);
  units = CheckReceivedUnits(ctx, std::move(units), msg.peerid(), base::Time::Now(),
                             options_.max_future_lmt);
  log::C(ctx, {{"len", units.size()}}).Infof("repairMan recv units");
  // The scope's topic key is the topic minus its prefix; for example, "user|u1" gives "u1".
  RepairScope scope = NewScope(msg.topic().substr(prefix.size()), msg.peerid());
  auto answer = handleAnnounce(ctx, node_->raw, units, scope);
  // The answer goes back on the topic the units came on.
  if (!answer.empty()) publishUnits(ctx, msg.topic(), answer);
  // This runs even with an empty answer, because these repairs may have put units aside or made
  // records known.
  resumeWaiting(ctx, scope);
}

RepairScope repairMan::NewScope(std::string topic_key, std::string peer_id) {
  RepairScope scope;
  scope.topic_key = std::move(topic_key);
  scope.peer_id = std::move(peer_id);
  scope.locks = &locks_;
  scope.lock_wait = options_.record_lock_wait;
  // Each call takes one addition from the sender's hourly quota; the peer id is captured by value.
  scope.admit_new_user = [this, peer = scope.peer_id] { return newUsers_.Take(peer); };
  return scope;
}

bool repairMan::isKnownHere(const std::string& awaited) const {
  // A key built by AwaitedHomeOf names a user's home; any other key names a resource.
  const std::string user_prefix = AwaitedHomeOf("");
  if (awaited.starts_with(user_prefix)) {
    // A user counts as known once a home is recorded for it.
    return !db::RecordedUserHome(node_->raw, awaited.substr(user_prefix.size())).first.empty();
  }
  // A resource counts as known when its hash has a non-empty Key field.
  return !node_->raw.HGet(db::ResourceHashKey(awaited), db::fields::kKey).first.empty();
}

void repairMan::resumeWaiting(const base::Context& ctx, RepairScope& scope) {
  // Bounds the rounds whatever the repairs make known.
  constexpr std::size_t kMaxResumedKeys = 4096;
  std::vector<std::string> known;
  // settle collects the keys a scope made known and parks that scope's waiting units in waiting_.
  auto settle = [&](RepairScope& s) {
    for (auto& key : s.known) known.push_back(std::move(key));
    s.known.clear();
    for (auto& [awaited, unit] : s.waiting) {
      std::string key = unit.Key;
      // A Put refused by a bound loses the unit; only a warning records it.
      if (!waiting_.Put(awaited, s.topic_key, s.peer_id, std::move(unit))) {
        log::C(ctx, {{"unit", key}, {"remotePeerId", s.peer_id}})
            .Warnf("repair unit dropped, too many units wait");
        continue;
      }
      // The record may have arrived meanwhile through a publication that
      // has already looked for the units waiting for it.
      if (isKnownHere(awaited)) known.push_back(awaited);
    }
    s.waiting.clear();
  };
  settle(scope);
  // `known` grows while it is walked, as resumed repairs settle; the cap stops after 4096 keys
  // even when each repair makes another key known.
  for (std::size_t i = 0; i < known.size() && i < kMaxResumedKeys; ++i) {
    // Take removes the units, so each parked unit is resumed at most once.
    for (auto& w : waiting_.Take(known[i])) {
      RepairScope resumed = NewScope(w.topic_key, w.peer_id);
      // A resumed unit may be put aside again by its own admission, and settle then parks it once
      // more.
      auto answer = handleAnnounce(ctx, node_->raw, {w.unit}, resumed);
      // Answers go out on the topic the parked unit first arrived on.
      if (!answer.empty()) publishUnits(ctx, UserTopic(w.topic_key), answer);
      settle(resumed);
    }
  }
}

std::vector<Unit> repairMan::handleAnnounce(const base::Context& ctx, const db::DB& store,
                                            const std::vector<Unit>& units, RepairScope& scope) {
  std::vector<Unit> answer;
  // The handler is read once, so every unit of this message uses the same one.
  db::OnTrashedFunc on_trashed = trashHandler();
  for (const auto& u : units) {
    std::pair<std::vector<Unit>, base::Error> result;
    if (u.Name == kUserKind) {
      result = doForRepairUser(ctx, store, u, scope);
    } else if (u.Name == kResourceKind) {
      result = doForRepairResource(ctx, store, u, on_trashed, scope);
    } else {
      // Units of any other kind are skipped.
      continue;
    }
    // A failed flow adds nothing to the answer; the remaining units still run.
    if (result.second) continue;
    for (auto& a : result.first) answer.push_back(std::move(a));
  }
  // The answers of all units are merged into one list before publishing.
  return MergeUnits(std::move(answer));
}

}  // namespace velmor::repair
