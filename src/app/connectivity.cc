/*
 * Starts and stops the node's direct-connection services: an optional tracker, run on a spawned
 * task under a cancellable child of the node's context, and the hole-punching peer kept in
 * node->p2p. Start stores the tracker, its cancel function and a completion signal, which Stop
 * later uses. Stop closes the peer first, then cancels the tracker and waits up to the bound for
 * its task to end.
 */
#include "app/connectivity.h"

#include "base/go.h"
#include "log/log.h"
#include "p2p/peer.h"

namespace velmor::app {

namespace {

// Takes the connections other nodes punch to this one. Nothing on this
// node reads them yet, so each is closed at once.
void CloseUnclaimedConn(const std::string& peerId, const p2p::ConnPtr& conn) {
  log::With({{"peer", peerId}, {"remoteAddr", conn->RemoteAddr()}})
      .Infof("direct connection from a peer closed: nothing on this node takes it yet");
  conn->Close();
}

// A node without credentials gives an empty key.
std::string DatagramKey(const node::Node& node) {
  return node.credentials ? node.credentials->datagram_key : std::string();
}

}  // namespace

void Connectivity::Start(const biz::DrivePtr& node) {
  const env::config& c = *node->config;
  // The tracker is skipped only when both ports are below 1; one usable port is enough to start
  // it.
  if (c.TrackerServerUDPPort < 1 && c.TrackerServerTCPPort < 1) {
    log::C(node->ctx).Infof("tracker is off: TrackerServerUDPPort and TrackerServerTCPPort are below 1");
  } else {
    p2p::TrackerOptions options;
    options.runtime = node->io;
    options.clock = node->clock;
    options.listenAddr = c.TrackerListenAddr;
    options.udpPort = c.TrackerServerUDPPort;
    options.tcpPort = c.TrackerServerTCPPort;
    options.macKey = DatagramKey(*node);
    tracker_ = std::make_shared<p2p::Tracker>(std::move(options));
    // Stop calls this cancel to end Run, and the signal fired after Run returns is what Stop waits
    // on.
    auto [ctx, cancel] = base::WithCancel(node->ctx);
    stopTracker_ = cancel;
    trackerDone_ = std::make_shared<base::Signal>();
    base::Spawn([tracker = tracker_, ctx = ctx, done = trackerDone_] {
      tracker->Run(ctx);
      done->Fire();
    });
  }

  node->p2p = std::make_shared<p2p::PeerSlot>();
  p2p::PeerDeps deps;
  deps.ps = node->pubsub;
  deps.runtime = node->io;
  deps.clock = node->clock;
  deps.credentials = node->credentials;
  // A failed Init is only logged, and node->p2p stays set, so Stop still asks it for a current
  // peer.
  if (auto err = node->p2p->Init(node->ctx, std::move(deps), c.RemoteTrackerUDPAddrs,
                                 c.RemoteTrackerTCPAddrs, CloseUnclaimedConn)) {
    log::C(node->ctx).WithError(err).Warnf("p2p init failed");
  }
}

void Connectivity::Stop(const biz::DrivePtr& node, std::chrono::milliseconds bound) {
  if (node->p2p) {
    if (auto peer = node->p2p->Current()) peer->Close();
  }
  if (stopTracker_) stopTracker_();
  // Even after a timeout the tracker pointer is dropped; the spawned task holds its own reference
  // until Run returns.
  if (trackerDone_ && !trackerDone_->WaitFor(bound)) {
    log::C(node->ctx).Warnf("tracker did not stop in time");
  }
  tracker_.reset();
}

}  // namespace velmor::app
