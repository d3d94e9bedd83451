/*
 * Builds and tears down the node's direct-connection services. JoinP2P puts a new peer slot in
 * node.p2p, wired to the node's pubsub, runtime, clock and credentials. StartTracker runs a
 * tracker on a spawned task under a cancellable child of node.ctx. Stop closes the current peer,
 * cancels that context and waits on the tracker's done signal. When StartTracker never ran,
 * stopTracker_ and trackerDone_ are empty and Stop only closes the peer.
 */
#include "conduct/connectivity.h"

#include "base/go.h"
#include "log/log.h"

namespace velmor::conduct {

namespace {

// A node without credentials gives an empty key, which StartTracker then uses as the tracker's MAC
// key.
std::string DatagramKey(const node::Node& node) {
  return node.credentials ? node.credentials->datagram_key : std::string();
}

}  // namespace

base::Error Connectivity::JoinP2P(node::Node& node, p2p::ConnHandler handler) {
  const env::config& c = *node.config;
  // Any slot already in node.p2p is replaced, not reused.
  node.p2p = std::make_shared<p2p::PeerSlot>();
  p2p::PeerDeps deps;
  deps.ps = node.pubsub;
  deps.runtime = node.io;
  deps.clock = node.clock;
  deps.credentials = node.credentials;
  return node.p2p->Init(node.ctx, std::move(deps), c.RemoteTrackerUDPAddrs,
                        c.RemoteTrackerTCPAddrs, std::move(handler));
}

void Connectivity::StartTracker(const node::Node& node) {
  const env::config& c = *node.config;
  p2p::TrackerOptions options;
  options.runtime = node.io;
  options.clock = node.clock;
  options.listenAddr = c.TrackerListenAddr;
  options.udpPort = c.TrackerServerUDPPort;
  options.tcpPort = c.TrackerServerTCPPort;
  options.macKey = DatagramKey(node);
  tracker_ = std::make_shared<p2p::Tracker>(std::move(options));
  auto [ctx, cancel] = base::WithCancel(node.ctx);
  stopTracker_ = cancel;
  trackerDone_ = std::make_shared<base::Signal>();
  // The task holds its own shared_ptr copies, so tracker_.reset() in Stop does not destroy the
  // tracker or the signal while Run is still going.
  base::Spawn([tracker = tracker_, ctx = ctx, done = trackerDone_] {
    tracker->Run(ctx);
    done->Fire();
  });
}

void Connectivity::Stop(const node::Node& node, std::chrono::milliseconds bound) {
  if (node.p2p) {
    if (auto peer = node.p2p->Current()) peer->Close();
  }
  if (stopTracker_) stopTracker_();
  // A timeout is only logged; the tracker is released from this object either way.
  if (trackerDone_ && !trackerDone_->WaitFor(bound)) {
    log::C(node.ctx).Warnf("tracker did not stop in time");
  }
  tracker_.reset();
}

}  // namespace velmor::conduct
