// repairMan: the node's replication manager. It watches per-user topics on
// the overlay, announces changed or wanted records there as units, and
// repairs the local store from the units other nodes publish, answering
// with the fields this node holds newer.
//
// All repair traffic of user U travels on the topic "user|" + U (an e-mail
// binding on "user|" + address). Every publication goes to the local-area
// peers (category 1) and then to the seed peers (category 2); a node that
// is itself a seed publishes through its own server (category 0) instead,
// which forwards to the nodes subscribed there. A copy of a unit that was
// announced in the last few seconds is not announced again (the
// announcement cache in database 1 keeps HoldBackKey of each announced
// unit), so repeated reads of one record do not flood the peers; a changed
// record is a different copy and goes out at once.
//
// An announcement or answer longer than the overlay's payload limit goes out
// in several publications (unit_pack.h).
//
// Received publications are handled on the manager's own small task pool:
// at most `Options::pool.max_threads` repair runs at once, further ones
// wait in a queue of at most `pool.max_queued`, and beyond that a
// publication is dropped with a warning (the next announcement of the same
// record repeats the exchange).
//
// A publication on "user|" + T may change only the records of user T (see
// unit_owner.h); other units are dropped with a warning naming the peer. A
// unit that needs a record not here yet (its parent, the user's home) waits
// for it, bounded in number and time, and is repaired when a later
// publication brings that record. The repairs of one record run one at a
// time. Each peer may add only so many users to "AllUsers" per hour.
//
// Ownership: made with the node handle, whose store, cache database,
// overlay node and peer id it uses; keep it in a shared pointer (topic
// callbacks hold it weakly). Stop, or the destructor, drains its pool.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "conduct/repair/peer_bounds.h"
#include "conduct/repair/record_locks.h"
#include "conduct/repair/repair_scope.h"
#include "conduct/repair/unit.h"
#include "conduct/repair/unit_pack.h"
#include "db/resource.h"
#include "db/store.h"
#include "node/node.h"
#include "pubsub/message.h"

namespace velmor::repair {

// Expiry, in seconds, of an announcement cache entry; the default of the
// announce operations.
inline constexpr int CacheExpireDuration = 3;
// Longest expiry an announcement may ask for, in seconds.
inline constexpr int kMaxCacheExpire = 30;

// The announcement cache's key of `unit`: its key and a digest of its
// content ("<key>|<16 hex digits>").
std::string HoldBackKey(const Unit& unit);

// The topic of a user key or e-mail address: "user|" + key.
std::string UserTopic(std::string_view key);

// Settings of a manager.
struct Options {
  // Fields of received units whose LMT lies further ahead of this node's
  // clock are refused (setting RepairMaxFutureLMT).
  std::chrono::seconds max_future_lmt{600};
  // The pool that handles received publications.
  base::PoolLimits pool{4, 256, std::chrono::milliseconds(30000)};
  // Units waiting for a record not here yet.
  WaitingUnits::Limits waiting{};
  // Users one peer may add to "AllUsers" per hour; peers tracked at most.
  std::size_t new_users_per_peer_hour = 64;
  std::size_t tracked_peers = 4096;
  // Longest wait for a record another repair is working on.
  std::chrono::milliseconds record_lock_wait{10000};
  // The clock of the waiting units and the hourly quota.
  ClockFunc now = base::Now;
  // Longest payload of one publication (the overlay's limit); longer unit
  // lists are split over several publications (unit_pack.h).
  std::size_t max_payload = pubsub::kMaxDataSize;
};

class repairMan : public std::enable_shared_from_this<repairMan> {
 public:
  // A manager over `node`'s main store (raw), cache (database 1), overlay
  // node and peer id.
  static std::shared_ptr<repairMan> New(node::NodePtr node, Options options = {});
  ~repairMan();
  repairMan(const repairMan&) = delete;
  repairMan& operator=(const repairMan&) = delete;

  // Subscribes the topic of `key` (user key or e-mail) with onRead. A
  // failure is logged "repairMan watch user failed".
  void WatchUser(const base::Context& ctx, std::string_view key);
  // Subscribes the topics of all `keys` at once (in the overlay's batches),
  // as WatchUser does each. A failure is logged as by WatchUser.
  void WatchUsers(const base::Context& ctx, const std::vector<std::string>& keys);
  // Unsubscribes the topic of `key` (nothing when it is not watched).
  void UnwatchUser(const base::Context& ctx, std::string_view key);

  // Loads user `user_key` and announces it (a user missing here is
  // announced as a want). Answers the units published.
  std::vector<Unit> AnnounceUser(const base::Context& ctx, std::string_view user_key,
                                 int expire = CacheExpireDuration);
  // Announces the e-mail unit of `email` (the keys bound to it here) on the
  // address's topic.
  std::vector<Unit> AnnounceEmail(const base::Context& ctx, std::string_view email,
                                  int expire = CacheExpireDuration);
  // Loads resource `res_key` with its children and announces it on the
  // topic of `user_key` (a want when missing here).
  std::vector<Unit> AnnounceResource(const base::Context& ctx, std::string_view user_key,
                                     std::string_view res_key, int expire = CacheExpireDuration);
  // Announces `units` on the topic of `user_key`: duplicates merged, the
  // resource units' LastModifyTime left out, units whose identical copy was
  // announced within the last `expire` seconds (0 or less: 3; at most 30)
  // held back. Answers the units published (empty when none).
  std::vector<Unit> Announce(const base::Context& ctx, std::string_view user_key,
                             std::vector<Unit> units, int expire = CacheExpireDuration);

  // Handles one received publication: ignores this node's own and failed
  // messages, decodes and checks the units, repairs the store and publishes
  // the answer on the message's topic. Runs on the caller's thread.
  void onRead(const pubsub::Message& msg);
  // Runs the repair flow of each unit, received in `scope`, against
  // `store` and answers their merged answer units; a failing flow
  // contributes nothing.
  std::vector<Unit> handleAnnounce(const base::Context& ctx, const db::DB& store,
                                   const std::vector<Unit>& units, RepairScope& scope);

  // The scope of a publication from `peer_id` on the topic of `topic_key`.
  RepairScope NewScope(std::string topic_key, std::string peer_id);

  // How many received units wait for a record not here yet.
  std::size_t WaitingCount() { return waiting_.Size(); }

  // Sets the callback the store's trash operation calls for each resource
  // repair moves to the trash.
  void SetHandleSetResourceAsTrash(db::OnTrashedFunc fn);

  // Closes the pool to new publications and waits up to `bound` for the
  // running and queued ones; answers whether they all ended.
  bool Stop(std::chrono::milliseconds bound);

 private:
  repairMan(node::NodePtr node, Options options);

  // The topic callback of the watched users: hands a publication to the pool.
  std::function<void(const pubsub::Message&)> onMessage();
  // Publishes the JSON array `json` on `topic` to categories 1 then 2.
  void publish(const base::Context& ctx, const std::string& topic, const std::string& json);
  // Publishes `units` on `topic`, split over several publications when
  // their JSON is longer than Options::max_payload.
  void publishUnits(const base::Context& ctx, const std::string& topic,
                    const std::vector<Unit>& units);
  // Publishes the encoded units split into payloads that fit.
  void publishPacked(const base::Context& ctx, const std::string& topic,
                     const std::vector<UnitText>& units);
  db::OnTrashedFunc trashHandler() const;
  // Puts aside the units `scope` left waiting, then repairs the units that
  // waited for a key that is known now (also those its repairs make known),
  // publishing their answers on their own topics.
  void resumeWaiting(const base::Context& ctx, RepairScope& scope);
  // Whether the awaited key (a resource, or a user's home) is here.
  bool isKnownHere(const std::string& awaited) const;

  const node::NodePtr node_;
  const Options options_;
  mutable std::mutex mu_;
  db::OnTrashedFunc onTrashed_;  // guarded by mu_
  RecordLocks locks_;
  WaitingUnits waiting_;
  NewUserQuota newUsers_;
  // Last, so that it is destroyed (its threads joined) before the members
  // its tasks use.
  base::TaskPool pool_;
};

}  // namespace velmor::repair
