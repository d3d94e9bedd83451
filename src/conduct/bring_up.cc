#include "conduct/bring_up.h"

#include "env/life.h"
#include "log/log.h"
#include "transfer/transfer.h"

namespace velmor::conduct {

void initFlow::InitRepair(const base::Context&) {
  // "Repair" reports ready when the step ends, whatever happened in it.
  env::FeatureInitScope ready(*node->life, std::string(env::kFeatureRepair));
  repair::Options options;
  options.max_future_lmt = std::chrono::seconds(node->config->RepairMaxFutureLMT);
  network->repair_ = repair::repairMan::New(node, options);
  node->repair = network->repair_;
}

void initFlow::InitTransfer(const base::Context&) {
  transfer::TransferDeps deps;
  deps.peerId = node->peer_id;
  deps.storePath = node->folders.upload;
  deps.ps = node->pubsub;
  deps.runtime = node->io;
  deps.clock = node->clock;
  // The peer is made by the next step; a dial before that, or after its
  // start failed, finds no peer and the transfer goes through the relay.
  deps.dial = [node = std::weak_ptr<biz::Drive>(node)](
                  const base::Context& ctx, const std::string& target,
                  int retry) -> std::pair<p2p::ConnPtr, base::Error> {
    auto n = node.lock();
    p2p::PeerPtr peer = n && n->p2p ? n->p2p->Current() : nullptr;
    if (!peer) return {nullptr, base::Error("direct connections are not available")};
    return peer->DialRetry(ctx, target, retry);
  };
  node->transfer = transfer::Transfer::NewTransfer(std::move(deps));
}

void initFlow::InitP2P(const base::Context& ctx) {
  const env::config& c = *node->config;
  log::C(ctx, {{"udpTrackers", c.RemoteTrackerUDPAddrs}, {"tcpTrackers", c.RemoteTrackerTCPAddrs}})
      .Infof("remote trackers");
  std::weak_ptr<transfer::Transfer> weak = node->transfer;
  auto handler = [weak](const std::string& peerId, p2p::ConnPtr conn) {
    if (auto t = weak.lock()) {
      t->AddP2PConn(peerId, std::move(conn));
    } else {
      conn->Close();
    }
  };
  if (base::Error err = network->connectivity_.JoinP2P(*node, handler)) {
    log::C(ctx).Errorf("Init p2p failed:{}", err);
  }
  log::C(ctx, {{"udpTrackerPort", c.TrackerServerUDPPort}, {"tcpTrackerPort", c.TrackerServerTCPPort}})
      .Infof("play as trackers");
  if (c.TrackerServerUDPPort >= 1 || c.TrackerServerTCPPort >= 1) {
    network->connectivity_.StartTracker(*node);
  } else {
    log::C(ctx).Infof("tracker is off: TrackerServerUDPPort and TrackerServerTCPPort are below 1");
  }
}

void Network::Init(const biz::DrivePtr& node) {
  base::Context ctx = log::NewContext(node->ctx);
  auto [f, fctx] = flow::New<initFlow>(ctx);
  f->node = node;
  f->network = this;
  f->Waterfall(fctx, "conduct.Init",
               {FLOW_STEP(f, InitRepair), FLOW_STEP(f, InitTransfer), FLOW_STEP(f, InitP2P)});
}

void Network::Stop(const biz::DrivePtr& node, std::chrono::milliseconds bound) {
  connectivity_.Stop(*node, bound);
  if (node->transfer) node->transfer->Close();
  if (repair_) repair_->Stop(std::chrono::seconds(2));
  // The manager holds the node handle; letting go of it lets the node's
  // parts (and their background tasks) end before the pool is drained.
  repair_.reset();
}

}  // namespace velmor::conduct
