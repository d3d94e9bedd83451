// The node's direct-connection services: its own tracker (the rendezvous
// other nodes ask for each other's public address) and its hole-punching
// peer, which answers other nodes' requests for a direct connection.
//
// Thread-safety: Start and Stop are called by the start-up and the
// shutdown, one after the other.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/signal.h"
#include "biz/drive.h"
#include "p2p/tracker_server.h"

namespace velmor::app {

class Connectivity {
 public:
  // Starts the tracker in the background on the node's runtime, unless both
  // of its ports are below 1 (then it says so), and makes the node's peer
  // (node->p2p): its tracker lists resolved, "P2P_MakeHole" subscribed.
  // Failures are logged; the node runs on without them.
  void Start(const biz::DrivePtr& node);
  // Closes the peer and the tracker, waiting at most `bound` for the
  // tracker's steps to end.
  void Stop(const biz::DrivePtr& node, std::chrono::milliseconds bound);

 private:
  std::shared_ptr<p2p::Tracker> tracker_;
  base::CancelFunc stopTracker_;
  std::shared_ptr<base::Signal> trackerDone_;
};

}  // namespace velmor::app
