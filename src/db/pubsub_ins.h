// PubsubIns: the node's publish/subscribe instance, held by the store
// module because the store's start-up creates it.
//
// Thread-safety: set once during start-up and cleared at shutdown; reading
// is safe from any thread (the handle is copied under a lock).
#pragma once

#include <memory>

#include "pubsub/pubsub.h"

namespace velmor::db {

// The running overlay node, or nullptr before start-up and after shutdown.
std::shared_ptr<pubsub::Pubsub> PubsubIns();
void SetPubsubIns(std::shared_ptr<pubsub::Pubsub> node);

}  // namespace velmor::db
