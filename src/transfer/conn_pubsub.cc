#include "transfer/conn_pubsub.h"

namespace velmor::transfer {

pubsubRouter::pubsubRouter(Transfer* owner) : owner_(owner) {}

void pubsubRouter::Setup() {}

void pubsubRouter::Close() {}

ConnPtr pubsubRouter::GetConn(const std::string&) { return nullptr; }

}  // namespace velmor::transfer
