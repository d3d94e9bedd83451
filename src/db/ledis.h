// Opening the node's store and fixing its peer id.
//
// Init opens the store in the data folder and fixes the peer id, reporting
// each feature's readiness ("RawStore", "GetPeerId") through a hook, and
// hands back what it opened. Nothing is kept in this module: the caller
// owns the store, so several stores (each in its own folder) can be open in
// one process. What the store module needs from the environment (key
// maker, readiness registry) comes in through InitDeps so that this module
// does not depend on them; the overlay node is started by the application
// from the publishing hook, with the peer id fixed here.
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

namespace velmor::db {

// What a store's start-up opened. Copies share the store.
struct Opened {
  std::shared_ptr<Store> store;  // the open store (owner)
  DB raw;                        // database 0: every record
  DB cache;                      // database 1: the replication cache
  std::string peer_id;           // empty until fixed
};

// Makes a new key (a version 1 UUID text), or fails.
using NewKeyFunc = std::function<std::pair<std::string, base::Error>()>;
// Sets a readiness feature's status ("initing", "ready").
using StatusFunc = std::function<void(std::string_view feature, std::string_view status)>;
// Receives what Init opened, before any feature reports ready.
using OpenedFunc = std::function<void(const Opened&)>;

// What Init needs from the environment. Empty hooks are skipped, except
// new_key, which GetPeerId needs when no peer id is stored yet.
struct InitDeps {
  base::Context ctx;             // context of the start-up's log lines
  std::string dir;               // the store folder (var/db_data)
  NewKeyFunc new_key;            // the key maker
  StatusFunc on_status;          // the readiness registry's ChangeStatus
  // Continues the start-up with what was opened, before "GetPeerId" and
  // "RawStore" report ready: the application starts the overlay node here
  // (reporting "Pubsub" itself) and puts everything into its node handle,
  // so whoever waits for the features to be ready sees it.
  OpenedFunc on_opened;
};

// Opens the store in deps.dir and fixes the peer id, in that order, then
// hands the result to on_opened and answers it. Each of "RawStore" and
// "GetPeerId" is set to "initing" when its step begins and to "ready" when
// Init ends (also when it ends by an exception), in the order "GetPeerId",
// "RawStore", after on_opened returned. Ends the process when the store
// cannot be opened (see OpenLedisDB).
Opened Init(const InitDeps& deps);

// Opens the store in `dir` (expiry sweep every second, compressed blocks)
// and selects databases 0 and 1; answers them with the store (peer_id left
// empty). On failure logs "can't open leids" or "can't select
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
