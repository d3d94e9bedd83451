// Node: the handle of one running node's parts that the modules below the
// drive services provide: root context, settings, readiness registry, the
// node's clock and folders, the I/O runtime, the mail sender, the store
// with its databases, the peer id, the overlay node, the hole-punching
// peer and the file transfer.
//
// The application builds one handle at start-up (biz::Drive, which adds the
// drive services on top of this one) and passes it down to every service,
// route and RPC method that needs the node's parts; nothing keeps a
// process-wide copy of them, so several nodes can live in one process (each
// over its own folders and ports, each with its own clock).
//
// Ownership: the Node owns the store, the overlay node and the I/O runtime
// through shared pointers; whoever holds the handle keeps them alive. The
// application starts the runtime before the web server and stops it at
// shutdown after everything that uses it. The settings and the
// readiness registry are not owned: they outlive every Node (in the node
// binary they are env::Config and env::Life).
//
// Thread-safety: the members are written during start-up only and are
// read-only afterwards; the objects they point to are themselves
// thread-safe. The web server starts before the store, so the members
// filled by the store's start-up (store, raw, cache, peer_id, pubsub) are
// written while request threads already run: they are written before the
// start-up features report ready in `life`, and every request that reads
// them checks first that the node is ready (the registry's lock orders the
// write before the read). Background tasks started after a step see what
// it wrote. Shutdown closes the parts but never rewrites the members.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/node_clock.h"
#include "db/ledis.h"
#include "db/store.h"
#include "env/config.h"
#include "env/email.h"
#include "env/life.h"
#include "env/paths.h"
#include "io/runtime.h"
#include "member/credentials.h"
#include "p2p/peer.h"
#include "pubsub/pubsub.h"

namespace velmor::transfer {
class Transfer;
}

namespace velmor::node {

// One node's parts (see the file comment for ownership and thread-safety).
struct Node {
  base::Context ctx;                       // root context, cancelled at shutdown
  const env::config* config = nullptr;     // settings; not owned
  env::life* life = nullptr;               // readiness registry; not owned
  base::ClockPtr clock = base::RealClock();  // what the node's waits measure
  env::Folders folders;                    // the application folder and those under it
  // The one I/O runtime of the node's sockets (web server, tracker, hole
  // punching, transfers); null where a test starts none (each server then
  // runs its own).
  io::RuntimePtr io;
  // Sends the verification mails; null when no mail server is configured.
  std::shared_ptr<const env::emailSender> mail;
  std::shared_ptr<db::Store> store;        // the open store (owner)
  db::DB raw;                              // database 0: every record
  db::DB cache;                            // database 1: the replication cache
  std::string peer_id;                     // this node's peer id, fixed at start
  std::shared_ptr<pubsub::Pubsub> pubsub;  // the overlay node (null until started)
  // This node's membership of its network (null: the open network); set
  // with the overlay, used by every link to another node.
  member::CredentialsPtr credentials;
  // The hole-punching peer (direct connections to other nodes); null until
  // the network bring-up makes it.
  std::shared_ptr<p2p::PeerSlot> p2p;
  // The file transfer (finding, serving and syncing content with other
  // nodes); null until the network bring-up makes it.
  std::shared_ptr<transfer::Transfer> transfer;
};

// The shared handle.
using NodePtr = std::shared_ptr<Node>;

// Copies what the store's start-up opened (db::Init) into the handle; the
// start-up calls it from Init's publishing hook, before the features report
// ready. The overlay node is the application's to start and set.
inline void SetStoreParts(Node& node, const db::Opened& opened) {
  node.store = opened.store;
  node.raw = opened.raw;
  node.cache = opened.cache;
  node.peer_id = opened.peer_id;
}

// Whether every start-up feature of the node reports ready (a handle
// without a readiness registry always is). Code that may run during
// start-up, on another thread than the start-up's, calls it before reading
// the members the start-up fills, and reads none of them when it answers
// false.
inline bool Ready(const Node& node) { return node.life == nullptr || node.life->IsReady().first; }

}  // namespace velmor::node
