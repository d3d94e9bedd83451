// DiscoveryHost: LAN discovery of pubsub peers over UDP broadcast.
//
// Every node answers discovery requests on a fixed UDP port (the
// listener): a request is the fixed 57-byte text kDiscoveryRequest, and the
// answer, sent back to the requester's address, is this node's
// DiscoveryResponse as compact JSON: {"PeerId":"...","GrpcServerAddrs":[...]}.
// A discovery pass sends the request from every local IPv4 address to the
// broadcast address and collects the answers for 5 seconds.
//
// Keyed forms (DiscoveryOptions::macKey set, a network with a key): each
// pass socket makes a fresh nonce of kDiscoveryNonceBytes random
// characters; the request is that nonce followed by its HMAC under the key
// (48 bytes), and the answer is the HMAC of nonce + JSON followed by the
// JSON. A keyed listener answers only a datagram of exactly the request's
// size with a valid tag and a nonce it has not answered lately, and sends
// no answer longer than kMacBytes + kDiscoveryAnswerLimit; a requester
// drops an answer whose tag does not match the nonce it sent from that
// socket. Keyed and plain nodes never answer each other: a keyed request
// is not the plain text, and a plain request has no valid tag.
//
// The listen address, the broadcast address and the local address list
// are options so that tests can keep every datagram on loopback or inside
// network namespaces of their own.
//
// Thread-safety: the endpoint's fields are fixed at creation; Listen,
// Discovery and Stop may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/go.h"

namespace velmor::pubsub {

// The request datagram: the same 57 ASCII bytes on every node.
inline constexpr std::string_view kDiscoveryRequest =
    "velmor-pubsub-discovery/1: which pubsub servers are near?";
static_assert(kDiscoveryRequest.size() == 57);

// Bytes of an answer a requester reads at most.
inline constexpr std::size_t kDiscoveryAnswerLimit = 256;

// Keyed forms: the nonce's size, and the labels of the two tags.
inline constexpr std::size_t kDiscoveryNonceBytes = 16;
inline constexpr std::string_view kDiscoveryRequestLabel = "velmor discovery request";
inline constexpr std::string_view kDiscoveryAnswerLabel = "velmor discovery answer";

// The keyed request: `nonce` followed by its tag under `key`.
std::string SealDiscoveryRequest(std::string_view key, std::string_view nonce);
// The nonce of a keyed request, or nullopt unless `datagram` is exactly a
// nonce and its valid tag.
std::optional<std::string_view> OpenDiscoveryRequest(std::string_view key,
                                                     std::string_view datagram);
// The keyed answer to `nonce`: the tag of nonce + `json`, then `json`.
std::string SealDiscoveryAnswer(std::string_view key, std::string_view nonce,
                                std::string_view json);
// The JSON of a keyed answer to `nonce`, or nullopt when its tag is not
// valid for that nonce.
std::optional<std::string_view> OpenDiscoveryAnswer(std::string_view key, std::string_view nonce,
                                                    std::string_view datagram);

// An answer: the responder's peer id and its pubsub server addresses.
struct DiscoveryResponse {
  std::string PeerId;
  std::vector<std::string> GrpcServerAddrs;

  bool operator==(const DiscoveryResponse&) const = default;
  auto Fields() const {
    return std::make_tuple(base::Field("PeerId", PeerId),
                           base::Field("GrpcServerAddrs", GrpcServerAddrs));
  }
};

// {"PeerId":"...","GrpcServerAddrs":[...]}: exactly these keys, in this
// order, without spaces.
std::string EncodeDiscoveryResponse(const DiscoveryResponse& resp);
// Decodes an answer: keys match without regard to letter case, other keys
// are ignored; anything but a JSON object of that shape is an error.
std::pair<DiscoveryResponse, base::Error> DecodeDiscoveryResponse(std::string_view data);

struct DiscoveryOptions {
  // The listener's address (any-address in production).
  std::string listenIp = "0.0.0.0";
  // Where a pass sends its requests.
  std::string broadcastIp = "255.255.255.255";
  // This node's IPv4 addresses; unset means the interfaces' addresses.
  std::optional<std::vector<std::string>> localIps;
  // How long a pass collects answers (on the steady clock: it bounds a
  // socket's poll).
  base::Duration passWait = std::chrono::seconds(5);
  // The network's datagram key (member::Credentials::datagram_key): with
  // one, requests and answers carry an HMAC under it and datagrams without
  // a valid one are dropped. Empty: the open network's plain datagrams.
  std::string macKey;
};

// The IPv4 addresses of this machine's interfaces (loopback included).
std::pair<std::vector<std::string>, base::Error> InterfaceIPv4s();

class DiscoveryHost {
 public:
  // Collects the local addresses and builds this node's answer from
  // `svrAddr` (":port" announces every local address but 127.0.0.1).
  DiscoveryHost(std::string peerId, int port, const std::string& svrAddr,
                DiscoveryOptions options = {});
  // Stops and waits for the listener and passes.
  ~DiscoveryHost();
  DiscoveryHost(const DiscoveryHost&) = delete;
  DiscoveryHost& operator=(const DiscoveryHost&) = delete;

  // Answers requests until a read fails, `ctx` is cancelled or Stop is
  // called. Fails only when the port cannot be bound:
  // "<prefix>, discovery server listen at port <port> failed: <cause>".
  base::Error Listen(const base::Context& ctx);

  // Starts one pass in the background and answers its queue (hand-over)
  // at once; the queue is closed when the pass is over.
  std::shared_ptr<base::Chan<DiscoveryResponse>> Discovery(const base::Context& ctx);

  // Ends the listener and any pass early and waits for them.
  void Stop();

  const std::set<std::string>& LocalIps() const { return localIps_; }
  const DiscoveryResponse& Response() const { return resp_; }
  const std::string& ResponseData() const { return respData_; }

 private:
  void BuildResponse(const std::string& svrAddr);
  void FindOnIp(const std::string& localIp,
                const std::shared_ptr<base::Chan<DiscoveryResponse>>& out,
                const base::Context& ctx);
  bool Stopping(const base::Context& ctx) const { return stop_ || ctx.Cancelled(); }

  const std::string prefix_;
  const int port_;
  const DiscoveryOptions options_;
  std::set<std::string> localIps_;  // fixed at creation
  DiscoveryResponse resp_;          // fixed at creation
  std::string respData_;            // fixed at creation
  std::atomic<bool> stop_{false};
  base::WaitGroup running_;  // listener and passes in flight
};

}  // namespace velmor::pubsub
