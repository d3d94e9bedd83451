// Opening the node's store, fixing its peer id and starting its overlay.
//
// Init opens the store in the data folder, fixes the peer id and starts the
// publish/subscribe node, reporting each feature's readiness ("RawStore",
// "GetPeerId", "Pubsub") through a hook, and hands back what it opened.
// Nothing is kept in this module: the caller owns the store and the
// overlay node, so several stores (each in its own folder) can be open in
// one process. What the store module needs from the environment (key
// maker, readiness registry, overlay creation) comes in through InitDeps so
// that this module does not depend on them.
//
// Key schema of database 0: "PeerId" (plain value), "user|" + user key
// (hash), "AllUsers" (set), "user|" + e-mail (set), "res|" + resource key
// (hash), "res|subs|" + parent key and "res|subs.trash|" + parent key
// (sets), "res|hash|" + digest (set), "tmp|..." (temporary sets of the
// replication). Database 1 is the replication cache.
//
// Thread-safety: the functions keep no state and may run on any thread;
// Init and OpenLedisDB run on the start-up path. The store and DB handles
// they answer may be used from any thread (store.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "db/store.h"
#include "pubsub/pubsub.h"

namespace velmor::db {

// What a store's start-up opened. Copies share the store and the overlay.
struct Opened {
  std::shared_ptr<Store> store;            // the open store (owner)
  DB raw;                                  // database 0: every record
  DB cache;                                // database 1: the replication cache
  std::string peer_id;                     // empty until fixed
  std::shared_ptr<pubsub::Pubsub> pubsub;  // null until started (or without a hook)
};

// Makes a new key (a version 1 UUID text), or fails.
using NewKeyFunc = std::function<std::pair<std::string, base::Error>()>;
// Sets a readiness feature's status ("initing", "ready").
using StatusFunc = std::function<void(std::string_view feature, std::string_view status)>;
// Creates the publish/subscribe node for `peer_id`, starts it (logs its
// settings, dials its own server and the seed peers, starts the local-peer
// discovery in the background) and answers it.
using StartPubsubFunc = std::function<std::shared_ptr<pubsub::Pubsub>(const base::Context& ctx,
                                                                      const std::string& peer_id)>;
// Receives what Init opened, before any feature reports ready.
using OpenedFunc = std::function<void(const Opened&)>;

// What Init needs from the environment. Empty hooks are skipped, except
// new_key, which GetPeerId needs when no peer id is stored yet.
struct InitDeps {
  base::Context ctx;             // context of the start-up's log lines
  std::string dir;               // the store folder (var/db_data)
  NewKeyFunc new_key;            // the key maker
  StatusFunc on_status;          // the readiness registry's ChangeStatus
  StartPubsubFunc start_pubsub;  // creates and starts the overlay node
  // Publishes what was opened (the application puts it into its node
  // handle here), so whoever waits for the features to be ready sees it.
  OpenedFunc on_opened;
};

// Opens the store in deps.dir, fixes the peer id and starts the overlay
// node, in that order, then hands the result to on_opened and answers it.
// Each of "RawStore", "GetPeerId", "Pubsub" is set to "initing" when its
// step begins and to "ready" when Init ends (also when it ends by an
// exception), in the order "Pubsub", "GetPeerId", "RawStore". Ends the
// process when the store cannot be opened (see OpenLedisDB).
Opened Init(const InitDeps& deps);

// Opens the store in `dir` (expiry sweep every second, compressed blocks)
// and selects databases 0 and 1; answers them with the store (peer_id and
// pubsub left empty). On failure logs "can't open leids" or "can't select
// ledis db(N)" with the field "error" and ends the process with exit code 1.
Opened OpenLedisDB(const base::Context& ctx, const std::string& dir);

// Closes `store` when it is not null; later operations on its DB handles
// answer "store is closed". Closing twice is harmless.
void CloseLedisDB(const std::shared_ptr<Store>& store);

// The node's peer id in `raw` (database 0): LoadOrMakePeerId, then logged
// as "local peerId: ID". Callers keep the answer (the node handle does).
// Throws std::logic_error when a new id is needed and `new_key` is empty.
std::string GetPeerId(const base::Context& ctx, const DB& raw, const NewKeyFunc& new_key);

// Reads "PeerId" from `store`; a stored value of at least 2 bytes is the
// peer id. Otherwise makes a new key (failure: fatal log "generate new key
// failed:E", the process ends) and stores it (failure: warning "save PeerId
// failed", the new key is used anyway).
std::string LoadOrMakePeerId(const base::Context& ctx, const DB& store, const NewKeyFunc& new_key);

}  // namespace velmor::db
