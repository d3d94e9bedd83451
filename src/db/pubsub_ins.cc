/*
 * Keeps the shared pubsub handle behind one mutex; each reader gets its own shared_ptr copy, which
 * stays valid after a later reset.
 */
#include "db/pubsub_ins.h"

#include <mutex>

namespace velmor::db {

namespace {
std::mutex g_mu;
std::shared_ptr<pubsub::Pubsub> g_node;  // guarded by g_mu
}  // namespace

std::shared_ptr<pubsub::Pubsub> PubsubIns() {
  std::lock_guard lock(g_mu);
  return g_node;
}

void SetPubsubIns(std::shared_ptr<pubsub::Pubsub> node) {
  std::lock_guard lock(g_mu);
  g_node = std::move(node);
}

}  // namespace velmor::db
