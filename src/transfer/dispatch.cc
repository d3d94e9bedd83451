// The dispatcher of every message received on a transfer connection.
#include "log/log.h"
#include "transfer/batch_conn.h"
#include "transfer/conn_p2p.h"
#include "transfer/paths.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

void Transfer::handleConnMsg(const base::Context& ctx, const ConnPtr& conn, message& msg) {
  switch (msg.Kind) {
    case slice: {
      // One index after the other, in the order asked, the file named once
      // for all of them; on a direct connection the answers leave in large
      // writes.
      const ResolvedDst dst = ResolveDstFile(StorePath(), msg.DstFile);
      if (!dynamic_cast<ConnP2P*>(conn.get())) {
        for (int64_t idx : msg.ChunkIdx) handleMsgSlice(ctx, conn, msg, idx, &dst);
        return;
      }
      auto batch = std::make_shared<batchConn>(conn);
      for (int64_t idx : msg.ChunkIdx) handleMsgSlice(ctx, batch, msg, idx, &dst);
      if (auto err = batch->Flush()) {
        log::C(ctx, {{"error", err}}).Infof("send slice_data response failed");
      }
      return;
    }
    case slice_data:
      handleMsgSliceData(ctx, conn, msg);
      return;
    default:
      return;
  }
}

}  // namespace velmor::transfer
