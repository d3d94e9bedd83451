// The client side of the tracker: asks every TCP tracker, from the local
// address of a hole-punch port, for the public address of a target peer.
// One task per tracker; a tracker's address counts from its second
// non-empty answer; the first address handed over within 3 s wins.
//
// Thread-safety: AskPublicIPByTracker may run on many tasks at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/node_clock.h"
#include "io/runtime.h"

namespace velmor::p2p {

struct TrackerQuery {
  std::string ownPeerId;
  std::string targetPeerId;
  boost::asio::ip::tcp::endpoint local;  // the hole-punch listener's local address
  std::vector<boost::asio::ip::tcp::endpoint> trackers;
  std::string macKey;  // the network's datagram key; empty on the open network
};

// The target's address ("host:port"), or an error with the name of the
// step it is marked under: "make tracker request" (the request could not
// be encoded) or "PublicIP" ("can't get PublicIP for target peer:<id>").
struct TrackerAnswer {
  std::string addr;
  std::string errStep;
  base::Error err;
};

// Waits on `clock` (3 s for an answer; 5 s per tracker connection; the
// pauses between attempts) and returns early when `ctx` ends.
TrackerAnswer AskPublicIPByTracker(const base::Context& ctx, const io::RuntimePtr& runtime,
                                   const base::ClockPtr& clock, const TrackerQuery& query);

}  // namespace velmor::p2p
