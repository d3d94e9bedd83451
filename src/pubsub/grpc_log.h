// gRPC's own log lines, written through the node's log instead of stderr.
//
// A failed TLS handshake on the accepting side is known only to gRPC, which
// logs it at every attempt without the peer's address; the node logs each
// distinct reason once ("a peer's TLS handshake with this node failed").
//
// Thread-safety: RouteGrpcLogs may be called from any thread, any number of
// times; the routing is installed once for the process.
#pragma once

namespace velmor::pubsub {

void RouteGrpcLogs();

}  // namespace velmor::pubsub
