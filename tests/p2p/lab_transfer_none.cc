// The file-transfer role in a build without the transfer module.
#include "lab_transfer.h"

namespace velmor::p2p::lab {

std::pair<std::unique_ptr<TransferRole>, base::Error> StartTransferRole(
    const std::string&, const std::shared_ptr<pubsub::Pubsub>&, const io::RuntimePtr&,
    const std::shared_ptr<PeerSlot>&) {
  return {nullptr, base::Error("this build has no file transfer")};
}

}  // namespace velmor::p2p::lab
