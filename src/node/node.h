// Node: the handle of one running node's parts (root context, settings,
// readiness registry, store, peer id, overlay node, upload manager).
//
// The application builds one Node at start-up and passes it down to every
// service, route and RPC method that needs the node's parts; nothing below
// the application keeps a process-wide copy of them, so several nodes can
// live in one process (each over its own store folder and ports).
//
// Ownership: the Node owns the store, the overlay node and the upload
// manager through shared pointers; whoever holds the handle keeps them
// alive. The settings and the readiness registry are not owned: they
// outlive every Node (in the node binary they are env::Config and
// env::Life).
//
// Thread-safety: the members are written during start-up only and are
// read-only afterwards; the objects they point to are themselves
// thread-safe. The web server starts before the store, so the members
// filled by the store's start-up (store, raw, cache, peer_id, pubsub) are
// written before their features ("RawStore", "GetPeerId", "Pubsub") report
// ready in `life`: code that may run during start-up reads them only after
// seeing the feature ready (the registry's lock orders the write before
// the read). Shutdown closes the parts but never rewrites the members.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "db/ledis.h"
#include "db/store.h"
#include "env/config.h"
#include "env/life.h"
#include "pubsub/pubsub.h"

// Modules above this one; the handle only carries their objects.
namespace velmor::biz {
class UploadManager;
class Accounts;
}  // namespace velmor::biz
namespace velmor::repair {
class repairMan;
}

namespace velmor::node {

// One node's parts (see the file comment for ownership and thread-safety).
struct Node {
  base::Context ctx;                            // root context, cancelled at shutdown
  const env::config* config = nullptr;          // settings; not owned
  env::life* life = nullptr;                    // readiness registry; not owned
  std::shared_ptr<db::Store> store;             // the open store (owner)
  db::DB raw;                                   // database 0: every record
  db::DB cache;                                 // database 1: the replication cache
  std::string peer_id;                          // this node's peer id, fixed at start
  std::shared_ptr<pubsub::Pubsub> pubsub;       // the overlay node (null until started)
  std::shared_ptr<biz::UploadManager> uploads;  // chunked uploads in progress
  // Verification codes, login guessing limits and token settings.
  std::shared_ptr<biz::Accounts> accounts;
  // The replication manager (null until the network bring-up). Weak: the
  // manager holds this handle, and the application owns the manager.
  std::weak_ptr<repair::repairMan> repair;
};

// The shared handle: routes and RPC methods that outlive a call keep one.
using NodePtr = std::shared_ptr<Node>;

// Copies what the store's start-up opened (db::Init) into the handle; the
// start-up calls it from Init's publishing hook, before the features report
// ready.
inline void SetStoreParts(Node& node, const db::Opened& opened) {
  node.store = opened.store;
  node.raw = opened.raw;
  node.cache = opened.cache;
  node.peer_id = opened.peer_id;
  node.pubsub = opened.pubsub;
}

}  // namespace velmor::node
