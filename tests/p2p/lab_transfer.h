// The file-transfer role of the NAT lab program: the node's Transfer on its
// overlay node, with the connections the node's peer punches. A holder only
// answers chunk requests; a fetcher copies one file from its holder over a
// direct connection (never through the overlay relay) and checks it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "io/runtime.h"
#include "p2p/peer.h"

namespace velmor::pubsub {
class Pubsub;
}

namespace velmor::p2p::lab {

class TransferRole {
 public:
  virtual ~TransferRole() = default;
  // The handler for PeerSlot::Init: files each punched connection with the
  // transfer.
  virtual ConnHandler Handler() = 0;
  // Copies the file that `what` names into the store and answers 0 when it
  // arrived whole and hashes to its name; `line` gets the result lines (see
  // lab_p2p.h). The sync is given up after `bound` or once `stopRequested`
  // answers true.
  virtual int Fetch(const base::Context& ctx, const std::string& what, std::chrono::seconds bound,
                    const std::function<bool()>& stopRequested,
                    const std::function<void(const std::string&)>& line) = 0;
  // Closes the transfer's connections and stops its caches; the role does
  // nothing after it.
  virtual void Close() = 0;
};

// The node's Transfer on store folder `store`; its direct connections are
// dialled with `slot`'s peer. An error when this build has no file
// transfer.
std::pair<std::unique_ptr<TransferRole>, base::Error> StartTransferRole(
    const std::string& store, const std::shared_ptr<pubsub::Pubsub>& ps,
    const io::RuntimePtr& runtime, const std::shared_ptr<PeerSlot>& slot);

}  // namespace velmor::p2p::lab
