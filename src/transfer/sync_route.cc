// The routing flow of a chunk answer ("handle msg_slice_data"): finds the
// sync of the answer's file and hands the answer to its task.
#include "flow/flow.h"
#include "log/log.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

using base::Context;

namespace {

constexpr base::Duration kHandOverWait = std::chrono::milliseconds(500);

struct recvSliceDataFlow : flow::Flow {
  Transfer* transfer = nullptr;
  ConnPtr conn;
  std::shared_ptr<message> msg;
  RunningSyncPtr sync;

  void FindFileChan(const Context& ctx) {
    sync = transfer->GetSync(msg->DstFile);
    log::C(ctx, {{"peer1", transfer->PeerId()}, {"peer2", msg->FromPeerId}, {"ok", sync != nullptr}})
        .Infof("recv slice_data, find file chan");
    if (!sync) {
      MarkError("FindFileChan", base::Errorf("can't get file chan for dstFile:{}", msg->DstFile));
    }
  }
  void SendMsg2FileChan(const Context& ctx) {
    if (HasError()) return;
    // The sender is the peer the connection vouches for, not the one the
    // message names: the sync takes chunks only from its holder.
    msg->FromPeerId = conn ? conn->RemotePeerId() : std::string();
    // Not taken in time (no pass is waiting): dropped, asked again later.
    sync->HandChunk(ctx, msg, kHandOverWait);
  }
  void ReportError(const Context& ctx) {
    if (HasError()) PrintErrors(ctx);
  }
};

}  // namespace

void Transfer::handleMsgSliceData(const Context& ctx, const ConnPtr& conn, message& msg) {
  auto [f, fctx] = flow::New<recvSliceDataFlow>(ctx);
  f->transfer = this;
  f->conn = conn;
  f->msg = std::make_shared<message>(std::move(msg));
  f->Waterfall(fctx, "handle msg_slice_data",
               {FLOW_STEP(f, FindFileChan), FLOW_STEP(f, SendMsg2FileChan),
                FLOW_STEP(f, ReportError)});
}

}  // namespace velmor::transfer
