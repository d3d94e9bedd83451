// The node's direct-connection services: its own tracker (the rendezvous
// other nodes ask for each other's public address) and its hole-punching
// peer, which opens direct connections to other nodes and answers their
// requests for one.
//
// Thread-safety: the calls come from the bring-up and the shutdown, one
// after the other.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "node/node.h"
#include "p2p/peer.h"
#include "p2p/tracker_server.h"

namespace velmor::conduct {

class Connectivity {
 public:
  // Makes the node's peer (node.p2p): its tracker lists resolved,
  // "P2P_MakeHole" subscribed, every direct connection it establishes
  // handed to `handler`. The peer slot is set even when this fails.
  base::Error JoinP2P(node::Node& node, p2p::ConnHandler handler);
  // Starts the tracker in the background on the node's runtime.
  void StartTracker(const node::Node& node);
  // Closes the peer and the tracker, waiting at most `bound` for the
  // tracker's steps to end.
  void Stop(const node::Node& node, std::chrono::milliseconds bound);

 private:
  std::shared_ptr<p2p::Tracker> tracker_;
  base::CancelFunc stopTracker_;
  std::shared_ptr<base::Signal> trackerDone_;
};

}  // namespace velmor::conduct
