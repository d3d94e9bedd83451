// Building direct connections: the initiator dials one (flow
// "TryBuildP2PConn"), the target is handed one by the hole-punching layer
// (flow "AddP2PConn"); either way it is filed in PeerConns and listened to.
#include "flow/flow.h"
#include "log/log.h"
#include "p2p/peer.h"
#include "transfer/conn_p2p.h"
#include "transfer/conn_pubsub.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

namespace {

// One run of either flow. The Waterfall steps share these fields, and each step returns early once
// an earlier one has marked an error.
struct buildP2PConnFlow : flow::Flow {
  std::shared_ptr<Transfer> transfer;
  std::string srcPeerId;
  std::string dstPeerId;
  // A negative value means the configured P2PDialRetry. Only tryBuildP2PConn runs DialRetry.
  int dialRetry = 0;
  p2p::ConnPtr rawConn;
  std::shared_ptr<ConnP2P> wrapConn;

  void DialRetry(const base::Context& ctx) {
    if (HasError()) return;
    const auto& dial = transfer->Deps().dial;
    if (!dial) return;  // this node dials no direct connections
    int retry = dialRetry < 0 ? transfer->DefaultConfig().P2PDialRetry : dialRetry;
    auto [conn, err] = dial(ctx, dstPeerId, retry);
    // A cancelled dial ends the flow quietly: rawConn stays null, so the later steps do nothing
    // and no error is recorded.
    if (err == p2p::ErrCancel) return;
    if (err) {
      MarkError("dial", err);
      return;
    }
    log::C(ctx, {{"srcPeerId", srcPeerId}, {"dstPeerId", dstPeerId}})
        .Infof("p2p.DialRetry success");
    rawConn = std::move(conn);
  }

  void CacheConn(const base::Context& ctx) {
    if (HasError() || !rawConn) return;
    // The broken-connection callback holds only a weak reference to the Transfer. A connection
    // that outlives it therefore skips the removal instead of keeping it alive.
    std::weak_ptr<Transfer> weak = transfer;
    auto logCtx = ctx;
    wrapConn = std::make_shared<ConnP2P>(srcPeerId, dstPeerId, rawConn, [weak, logCtx](Conn& c) {
      log::C(logCtx, {{"remotePeerId", c.RemotePeerId()}})
          .Infof("conn is broken, remove from cache");
      if (auto t = weak.lock()) t->conns.Remove(c.RemotePeerId(), c.ConnId());
    });
    if (!transfer->conns.Add(wrapConn)) {
      // Too many connections to this peer or in all: refuse this one.
      log::C(ctx, {{"remotePeerId", dstPeerId}}).Warnf("too many peer-connections, conn closed");
      // The refused connection is filed nowhere, so it is closed here; clearing wrapConn keeps
      // ListenConn from starting on it.
      wrapConn->Close();
      wrapConn = nullptr;
      return;
    }
    log::C(ctx, {{"remotePeerId", dstPeerId}}).Infof("add conn to cache");
  }

  void ListenConn(const base::Context& ctx) {
    if (HasError() || !wrapConn) return;
    std::weak_ptr<Transfer> weak = transfer;
    // Listen is started on a spawned task that holds its own reference to the wrapper, so the flow
    // does not wait on it.
    base::Spawn([conn = wrapConn, ctx, weak] {
      conn->Listen(ctx, [ctx, weak](ConnPtr c, message& msg) {
        if (auto t = weak.lock()) t->handleConnMsg(ctx, c, msg);
      });
    });
  }

  void ReportError(const base::Context& ctx) { PrintErrors(ctx); }
};

}  // namespace

void Transfer::AddP2PConn(const std::string& remotePeerId, p2p::ConnPtr conn) {
  // The connection arrives already made, so this flow skips DialRetry. It also starts from a new
  // logging context rather than a caller's.
  auto [f, fctx] = flow::New<buildP2PConnFlow>(log::NewContext(base::Context()));
  f->transfer = shared_from_this();
  f->srcPeerId = PeerId();
  f->dstPeerId = remotePeerId;
  f->rawConn = std::move(conn);
  f->Waterfall(fctx, "AddP2PConn",
               {FLOW_STEP(f, CacheConn), FLOW_STEP(f, ListenConn), FLOW_STEP(f, ReportError)});
}

void Transfer::tryBuildP2PConn(const base::Context& ctx, const std::string& remotePeerId,
                               int retry) {
  auto [f, fctx] = flow::New<buildP2PConnFlow>(ctx);
  f->transfer = shared_from_this();
  f->srcPeerId = PeerId();
  f->dstPeerId = remotePeerId;
  f->dialRetry = retry;
  f->Waterfall(fctx, "TryBuildP2PConn",
               {FLOW_STEP(f, DialRetry), FLOW_STEP(f, CacheConn), FLOW_STEP(f, ListenConn),
                FLOW_STEP(f, ReportError)});
}

ConnPtr Transfer::NewConnPubsub(const std::string& remotePeerId) {
  // Null when no router is set.
  return router_ ? router_->GetConn(remotePeerId) : nullptr;
}

}  // namespace velmor::transfer
