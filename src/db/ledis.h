// The process-wide store, its database 0 and the node's peer id.
//
// Init opens the store in the data folder, fixes the peer id and starts the
// publish/subscribe node, reporting each feature's readiness ("RawStore",
// "GetPeerId", "Pubsub") through a hook. What the store module needs from
// the environment (key maker, readiness registry, overlay creation) comes in
// through InitDeps so that this module does not depend on them.
//
// Key schema of database 0: "PeerId" (plain value), "user|" + user key
// (hash), "AllUsers" (set), "user|" + e-mail (set), "res|" + resource key
// (hash), "res|subs|" + parent key and "res|subs.trash|" + parent key
// (sets), "res|hash|" + digest (set), "tmp|..." (temporary sets of the
// replication). Database 1 is the replication cache.
//
// Thread-safety: Init, OpenLedisDB and CloseLedisDB run on the start-up and
// shutdown path; LedisIns, RawStore and GetPeerId may be called from any
// thread at any time (the handles and the peer id cache are guarded).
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

// Makes a new key (a version 1 UUID text), or fails.
using NewKeyFunc = std::function<std::pair<std::string, base::Error>()>;
// Sets a readiness feature's status ("initing", "ready").
using StatusFunc = std::function<void(std::string_view feature, std::string_view status)>;
// Creates the publish/subscribe node for `peer_id` and starts it: logs its
// settings, keeps the instance, dials its own server and the seed peers and
// starts the local-peer discovery in the background.
using StartPubsubFunc = std::function<void(const base::Context& ctx, const std::string& peer_id)>;

// What Init needs from the environment. Empty hooks are skipped, except
// new_key, which GetPeerId needs when no peer id is stored yet.
struct InitDeps {
  base::Context ctx;             // context of the start-up's log lines
  std::string dir;               // the store folder (var/db_data)
  NewKeyFunc new_key;            // the key maker
  StatusFunc on_status;          // the readiness registry's ChangeStatus
  StartPubsubFunc start_pubsub;  // creates and starts the overlay node
};

// Opens the store in deps.dir, fixes the peer id and starts the overlay
// node, in that order. Each of "RawStore", "GetPeerId", "Pubsub" is set to
// "initing" when its step begins and to "ready" when Init ends (also when it
// ends by an exception), in the order "Pubsub", "GetPeerId", "RawStore".
// Ends the process when the store cannot be opened (see OpenLedisDB).
void Init(const InitDeps& deps);

// Opens the store in `dir` (expiry sweep every second, compressed blocks)
// and selects database 0 as RawStore. On failure logs "can't open leids" or
// "can't select ledis db(0)" with the field "error" and ends the process
// with exit code 1. Must not be called while a store is open.
void OpenLedisDB(const std::string& dir);

// Closes the store if open and clears LedisIns and RawStore; later
// operations on copies of the old handles answer "store is closed".
void CloseLedisDB();

// The opened store, or null when none is open.
std::shared_ptr<Store> LedisIns();

// Database 0 of the opened store; a handle bound to nothing (every
// operation answers "store is closed") when none is open.
DB RawStore();

// The node's peer id: the cached one, else LoadOrMakePeerId on RawStore with
// Init's key maker, cached and logged as "local peerId: ID". Throws
// std::logic_error when a new id is needed and Init gave no key maker.
std::string GetPeerId();

// Reads "PeerId" from `store`; a stored value of at least 2 bytes is the
// peer id. Otherwise makes a new key (failure: fatal log "generate new key
// failed:E", the process ends) and stores it (failure: warning "save PeerId
// failed", the new key is used anyway).
std::string LoadOrMakePeerId(const base::Context& ctx, const DB& store, const NewKeyFunc& new_key);

}  // namespace velmor::db
