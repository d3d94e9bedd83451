// pubsubRouter: relayed transfer connections, one per remote peer, whose
// bytes travel as publications on "Transfer_ConnPubsub".
#pragma once

#include <string>

#include "transfer/peer_conns.h"

namespace velmor::transfer {

class Transfer;

class pubsubRouter {
 public:
  explicit pubsubRouter(Transfer* owner);
  // Subscribes "Transfer_ConnPubsub".
  void Setup();
  // Unsubscribes and closes every relayed connection.
  void Close();
  // The relayed connection to `remotePeerId`, made on first use.
  ConnPtr GetConn(const std::string& remotePeerId);

 private:
  Transfer* owner_;
};

}  // namespace velmor::transfer
