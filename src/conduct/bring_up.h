// The network bring-up: after the store and the overlay node are up, the
// flow "conduct.Init" starts replication ("InitRepair"), makes the file
// transfer ("InitTransfer", node.transfer) and joins the hole-punching
// layer with the transfer's AddP2PConn as its connection handler, starting
// this node's own tracker when one of its ports is set ("InitP2P").
//
// Ownership: Network owns what the bring-up started (the replication
// manager, the tracker, the peer's and the transfer's life) and stops it,
// in reverse order, at shutdown. The node handle points at the transfer and
// the peer; the drive handle holds a weak pointer to the replication
// manager.
//
// Thread-safety: Init and Stop are called by the start-up and the
// shutdown, one after the other.
#pragma once

#include <chrono>
#include <memory>

#include "biz/drive.h"
#include "conduct/connectivity.h"
#include "conduct/repair/repair_man.h"
#include "flow/flow.h"

namespace velmor::conduct {

class Network {
 public:
  // Runs "conduct.Init"; returns when it has run. No step marks an error:
  // failures are logged and the node runs on without the part that failed.
  void Init(const biz::DrivePtr& node);
  // Closes the peer, the tracker, the transfer and the replication, each
  // within its own bound (`bound` for the tracker's steps).
  void Stop(const biz::DrivePtr& node, std::chrono::milliseconds bound);

  // The replication manager (null before Init).
  std::shared_ptr<repair::repairMan> Repair() const { return repair_; }

 private:
  friend struct initFlow;
  std::shared_ptr<repair::repairMan> repair_;
  Connectivity connectivity_;
};

// The bring-up flow; its steps are those of "conduct.Init".
struct initFlow : flow::Flow {
  biz::DrivePtr node;
  Network* network = nullptr;

  void InitRepair(const base::Context& ctx);
  void InitTransfer(const base::Context& ctx);
  void InitP2P(const base::Context& ctx);
};

}  // namespace velmor::conduct
