// Peer: hole punching between two nodes. The initiator (DialRetry) asks
// the target over the overlay topic "P2P_MakeHole" to take part; both
// sides bind an ephemeral port with address and port reuse, learn each
// other's public address from the trackers from that port and dial it from
// the same port (a TCP simultaneous open). The target hands its connection
// to the handler given to Init; the initiator returns its own.
//
// On a private network both ends run mutual TLS with the network's
// credentials over the punched connection before anyone gets it, and a
// connection whose certificate names another peer id than the one it was
// punched for is closed.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/node_clock.h"
#include "io/runtime.h"
#include "member/credentials.h"
#include "p2p/conn.h"

namespace velmor::pubsub {
class Pubsub;
}

namespace velmor::p2p {

// Receives every connection established on the target side.
using ConnHandler = std::function<void(const std::string& peerId, ConnPtr conn)>;

// What a peer runs on: the node's overlay, runtime, clock and membership.
struct PeerDeps {
  std::shared_ptr<pubsub::Pubsub> ps;
  io::RuntimePtr runtime;
  base::ClockPtr clock = base::RealClock();
  member::CredentialsPtr credentials;  // null: the open network
};

// The error DialRetry answers when its context ends: "cancel".
extern const base::Error ErrCancel;

// Target-side attempts running at once at most: any member may publish a
// request, so further requests are dropped (with a warning) while this
// many run.
inline constexpr int kMaxTargetRuns = 16;

class Peer;
using PeerPtr = std::shared_ptr<Peer>;
struct PeerCore;

// A node's one peer object: Init fills it once.
class PeerSlot {
 public:
  // Creates the peer on the first call: resolves the tracker addresses
  // ("invalid tracker udp address:%v", "invalid tracker tcp address:%v")
  // and subscribes "P2P_MakeHole" ("subscribe P2P_MakeHole failed:%v").
  // A later call changes nothing and succeeds.
  base::Error Init(const base::Context& ctx, PeerDeps deps,
                   const std::vector<std::string>& udpTrackers,
                   const std::vector<std::string>& tcpTrackers, ConnHandler handler);
  // The peer, or null before Init.
  PeerPtr Current() const;

 private:
  mutable std::mutex mu_;
  PeerPtr current_;  // guarded by mu_
};

class Peer {
 public:
  explicit Peer(std::shared_ptr<PeerCore> core);
  virtual ~Peer();
  const std::string& PeerId() const;
  // Opens a direct connection to `target`: one attempt after another, with
  // pauses of 1, 2, ... 30 s, then 0, 1, ... on the node's clock, until one
  // yields a connection; "exceed retry" once `retry` attempts failed (a
  // negative `retry`: no limit); ErrCancel when `ctx` ends.
  std::pair<ConnPtr, base::Error> DialRetry(const base::Context& ctx, const std::string& target,
                                            int retry);
  // Unsubscribes and closes what is still open; attempts in flight end
  // (target-side ones are awaited for a few seconds).
  void Close();

 private:
  std::shared_ptr<PeerCore> core_;  // shared with the subscription and the attempts
};

}  // namespace velmor::p2p
