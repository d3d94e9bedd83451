// The dispatcher of every message received on a transfer connection.
#include "transfer/transfer.h"

namespace velmor::transfer {

void Transfer::handleConnMsg(const base::Context& ctx, const ConnPtr& conn, const message& msg) {
  switch (msg.Kind) {
    case slice:
      // One index after the other, in the order asked.
      for (int64_t idx : msg.ChunkIdx) handleMsgSlice(ctx, conn, msg, idx);
      return;
    case slice_data:
      handleMsgSliceData(ctx, conn, msg);
      return;
    default:
      return;
  }
}

}  // namespace velmor::transfer
