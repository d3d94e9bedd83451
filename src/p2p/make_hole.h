// One hole-punch attempt, on either side, as flows: the initiator's
// "p2p.Dial", the target's "p2p.MakeHoleByTargetPeer", and the
// "tcp make hole flow" both run (listen on a reusable port, learn the other
// side's public address from the trackers, dial it from the same port,
// then on a private network run mutual TLS and check the peer id).
//
// Thread-safety: attempts run concurrently; each owns its flow objects.
// PeerCore is shared by them; its fields are set before the first attempt
// and not changed afterwards, except those marked otherwise.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "p2p/peer.h"

namespace velmor::p2p {

// The topic a target is asked on.
inline constexpr std::string_view kMakeHoleTopic = "P2P_MakeHole";

// What a peer's attempts share.
struct PeerCore {
  PeerDeps deps;
  std::string peerId;
  std::vector<boost::asio::ip::udp::endpoint> udpTrackers;  // resolved and kept, not queried
  std::vector<boost::asio::ip::tcp::endpoint> tcpTrackers;
  ConnHandler handler;
  // Cancelled by Peer::Close and when the runtime stops: attempts end.
  base::Context life;
  base::CancelFunc stop;
  std::atomic<bool> subscribed{false};

  // Target-side runs in flight.
  std::mutex runsMu;
  std::condition_variable runsDone;
  int targetRuns = 0;  // guarded by runsMu
};

// The payload of "P2P_MakeHole": {"RequestId":..,"FromPeerId":..}.
struct MakeHoleRequest {
  std::string RequestId;
  std::string FromPeerId;
};
std::string EncodeMakeHoleRequest(const MakeHoleRequest& req);
// The request in `payload`, or an error for anything but a JSON object of
// bounded size whose present keys hold texts (a missing key reads empty).
std::pair<MakeHoleRequest, base::Error> DecodeMakeHoleRequest(std::string_view payload);

// One initiator attempt ("p2p.Dial") towards `target`: the connection, or
// "no available p2p nat connection".
std::pair<ConnPtr, base::Error> DialOnce(const base::Context& ctx,
                                         const std::shared_ptr<PeerCore>& core,
                                         const std::string& target);

// One target-side run ("p2p.MakeHoleByTargetPeer") for a payload received
// from the overlay node `sender`; a connection goes to the core's handler.
// A request must name its sender as FromPeerId: a node cannot send this one
// punching towards a third.
void MakeHoleByTargetPeer(const base::Context& ctx, const std::shared_ptr<PeerCore>& core,
                          const std::string& sender, const std::string& payload);

}  // namespace velmor::p2p
