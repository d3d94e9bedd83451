/*
 * Runs one hole-punch attempt as nested flows. DialOnce clears the connection map, publishes a
 * JSON request to the target on kMakeHoleTopic, then runs TCPMakeHole. MakeHoleByTargetPeer
 * instead decodes and checks the received request, runs the same TCPMakeHole, and passes the
 * result to the core's handler. TCPMakeHole runs an inner waterfall: listen on a port, ask the
 * trackers for the peer's address, dial from that same port, secure the connection, and store it.
 * The inner flow reaches the outer one through its owner pointer and writes into finalConns under
 * connsMu. Steps that begin with HasError do nothing once an earlier step has failed.
 */
#include "p2p/make_hole.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "flow/flow.h"
#include "log/log.h"
#include "p2p/endpoint_text.h"
#include "p2p/punch_conn.h"
#include "p2p/punch_socket.h"
#include "p2p/tls_conn.h"
#include "p2p/tracker_message.h"
#include "p2p/tracker_query.h"
#include "pubsub/pubsub.h"

namespace velmor::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Context;

namespace {

// A request is two ids: anything longer is not one.
constexpr std::size_t kMaxRequestBytes = 1024;
// Each attempt makes at most two dials of up to ten seconds each, with a tenth-of-a-second pause
// after every failed try, the last one included.
constexpr int kDialTries = 2;
constexpr base::Duration kDialTimeout = std::chrono::seconds(10);
constexpr base::Duration kDialPause = std::chrono::milliseconds(100);
// An attempt that learns no address ends this long after it asked, also
// when no tracker could be asked at all (the query then ends at once): the
// pace of DialRetry does not depend on how fast the trackers fail.
constexpr base::Duration kTrackerWait = std::chrono::seconds(3);

// One attempt on either side.
struct makeHoleFlow : flow::Flow {
  // The shared per-peer state: dependencies, own id, trackers and handler.
  std::shared_ptr<PeerCore> fromPeer;
  std::string targetPeerId;
  std::string psNotifyMsg;  // target side: the received payload
  std::string psSender;     // target side: the overlay node it came from

  mutable std::shared_mutex connsMu;
  // Keyed by connection kind; only "tcp" is ever stored in this file.
  std::map<std::string, ConnPtr> finalConns;  // guarded by connsMu

  // The step "Init" (Flow::Init prepares the flow itself).
  void InitConns(const Context&) {
    // Starting each run from an empty map means that TakeConn can only return a connection made
    // during this run.
    std::unique_lock lock(connsMu);
    finalConns.clear();
  }
  void NotifyTarget(const Context& ctx);
  void ResolveMakeHoleRequest(const Context& ctx);
  void TCPMakeHole(const Context& ctx);
  void HandleP2PConn(const Context& ctx);

  void Store(const std::string& kind, ConnPtr conn) {
    std::unique_lock lock(connsMu);
    finalConns[kind] = std::move(conn);
  }
  // The "tcp" connection, else any; taken out of the flow.
  ConnPtr TakeConn() {
    std::unique_lock lock(connsMu);
    auto it = finalConns.find("tcp");
    // With no "tcp" entry, this falls back to the first key in map order.
    if (it == finalConns.end()) it = finalConns.begin();
    if (it == finalConns.end()) return nullptr;
    ConnPtr conn = std::move(it->second);
    finalConns.erase(it);
    return conn;
  }
};

// The TCP part of one attempt.
struct makeHoleTCPFlow : flow::Flow {
  // Set by TCPMakeHole, which runs this flow to completion before it returns, so the owner
  // outlives it.
  makeHoleFlow* owner = nullptr;
  std::unique_ptr<PunchListener> listener;
  std::string targetAddr;
  // Made in Dial2RemotePeer and used again by SecureConn, so the dialled socket and its connection
  // share one strand.
  std::optional<io::Strand> strand;  // of the dialled connection
  std::optional<tcp::socket> dialSocket;
  ConnPtr dialConn;

  void ListenTCP(const Context& ctx);
  void AskPublicIPByTracker(const Context& ctx);
  void Dial2RemotePeer(const Context& ctx);
  void SecureConn(const Context& ctx);
  void StoreTCPConn2Owner(const Context& ctx);
};

void makeHoleFlow::NotifyTarget(const Context& ctx) {
  MakeHoleRequest req{makeGUID(), fromPeer->peerId};
  std::string payload = EncodeMakeHoleRequest(req);
  // EncodeMakeHoleRequest returns an empty string when JSON serialisation throws.
  if (payload.empty()) {
    MarkError("NotifyTarget", base::Error("encode make hole request failed"));
    return;
  }
  // Only targetPeerId is named as the receiver of this publish.
  fromPeer->deps.ps->Publish2Target(ctx, std::string(kMakeHoleTopic), payload, {targetPeerId});
}

void makeHoleFlow::ResolveMakeHoleRequest(const Context&) {
  auto [req, err] = DecodeMakeHoleRequest(psNotifyMsg);
  if (err) {
    MarkError("resolve pubsub make hole request", err);
    return;
  }
  if (req.FromPeerId.empty()) {
    MarkError("bad pubsub make hole request",
              base::Error("P2P_MakeHole topic receive message with empty FromPeerId"));
    return;
  }
  // Without this check, any overlay node could send this peer punching towards a third party by
  // naming that party in the request.
  if (req.FromPeerId != psSender) {
    MarkError("bad pubsub make hole request",
              base::Errorf("P2P_MakeHole request from {} names another peer: {}", psSender,
                           req.FromPeerId));
    return;
  }
  // On the target side, the requester becomes targetPeerId; the TLS peer check and the handler
  // both use it later.
  targetPeerId = req.FromPeerId;
}

void makeHoleFlow::TCPMakeHole(const Context& ctx) {
  // If ResolveMakeHoleRequest or NotifyTarget failed, no port is opened.
  if (HasError()) return;
  auto [f, fctx] = flow::New<makeHoleTCPFlow>(ctx);
  f->owner = this;
  f->Waterfall(
      fctx, "tcp make hole flow",
      {FLOW_STEP(f, ListenTCP), FLOW_STEP(f, AskPublicIPByTracker), FLOW_STEP(f, Dial2RemotePeer),
       FLOW_STEP(f, SecureConn), FLOW_STEP(f, StoreTCPConn2Owner)});
  // The port is held for this attempt only.
  if (f->listener) f->listener->Close();
  // The inner flow's errors are printed here, and its connection (if any) is already in the
  // owner's map.
  if (f->HasError()) f->PrintErrors(fctx);
}

void makeHoleFlow::HandleP2PConn(const Context&) {
  ConnPtr conn = TakeConn();
  if (!conn) return;
  // Closes the connection rather than dropping it when the run failed or no handler is set.
  if (HasError() || !fromPeer->handler) {
    conn->Close();
    return;
  }
  fromPeer->handler(targetPeerId, std::move(conn));
}

void makeHoleTCPFlow::ListenTCP(const Context&) {
  // Opens a listener on a port that the later dial reuses as its local address.
  auto [l, err] = PunchListener::Open(*owner->fromPeer->deps.runtime);
  if (err) {
    MarkError("ListenTCP", err);
    return;
  }
  listener = std::move(l);
}

void makeHoleTCPFlow::AskPublicIPByTracker(const Context& ctx) {
  if (HasError()) return;
  const PeerCore& core = *owner->fromPeer;
  TrackerQuery query;
  query.ownPeerId = core.peerId;
  query.targetPeerId = owner->targetPeerId;
  query.local = listener->Local();
  query.trackers = core.tcpTrackers;
  if (core.deps.credentials) query.macKey = core.deps.credentials->datagram_key;
  // The time is taken before asking so that a failure is padded to kTrackerWait. For example, a
  // tracker that fails after one second leads to a further sleep of two seconds.
  const base::TimePoint asked = core.deps.clock->Now();
  TrackerAnswer answer = p2p::AskPublicIPByTracker(ctx, core.deps.runtime, core.deps.clock, query);
  if (answer.err) {
    core.deps.clock->SleepFor(ctx, asked + kTrackerWait - core.deps.clock->Now());
    // Uses "PublicIP" as the step name when the answer does not name a failing step.
    MarkError(answer.errStep.empty() ? "PublicIP" : answer.errStep, answer.err);
    return;
  }
  targetAddr = answer.addr;
}

void makeHoleTCPFlow::Dial2RemotePeer(const Context& ctx) {
  if (HasError()) return;
  const PeerCore& core = *owner->fromPeer;
  // If the address text does not parse, the loop never runs and the step fails with the error
  // below.
  auto remote = ParseEndpoint(targetAddr);
  strand.emplace(core.deps.runtime->MakeStrand());
  // Each try stops early once the context is cancelled.
  for (int retry = 0; remote && retry < kDialTries && !ctx.Done(); retry++) {
    log::C(ctx, {{"retry", retry}, {"remoteAddr", targetAddr}}).Infof("try dial to remote peer");
    auto [sock, err] = DialFrom(ctx, *core.deps.runtime, *core.deps.clock, *strand,
                                listener->Local(), *remote, kDialTimeout);
    // The other side's dial may have reached this port first, where no NAT
    // stood in between: the kernel then completed that connection here.
    if (!sock) sock = listener->TakeFrom(*remote, *strand);
    if (sock) {
      dialSocket = std::move(sock);
      log::C(ctx, {{"retry", retry}, {"remoteAddr", targetAddr}})
          .Infof("dial to remote peer success");
      return;
    }
    log::C(ctx, {{"error", err}, {"retry", retry}, {"remoteAddr", targetAddr}})
        .Infof("dial to remote peer failed");
    core.deps.clock->SleepFor(ctx, kDialPause);
  }
  MarkError("Dial2RemotePeer", base::Error("can't establish tcp-udp connection"));
}

void makeHoleTCPFlow::SecureConn(const Context& ctx) {
  if (HasError()) return;
  const PeerCore& core = *owner->fromPeer;
  // Without credentials, the raw socket becomes a plain connection with no peer check.
  if (!core.deps.credentials) {
    dialConn = NewPlainConn(core.deps.runtime, core.deps.clock, *strand, std::move(*dialSocket));
    return;
  }
  // Mutual TLS over the dialled socket, checked against the expected peer id.
  auto [conn, err] =
      p2p::SecureConn(ctx, core.deps.runtime, core.deps.clock, *strand, std::move(*dialSocket),
                      *core.deps.credentials, owner->targetPeerId);
  if (err) {
    log::C(ctx, {{"error", err}, {"remotePeerId", owner->targetPeerId}})
        .Warnf("p2p connection refused");
    MarkError("SecureConn", err);
    return;
  }
  dialConn = std::move(conn);
}

void makeHoleTCPFlow::StoreTCPConn2Owner(const Context&) {
  if (HasError()) return;
  // Stored under "tcp", the kind that TakeConn looks for first.
  owner->Store("tcp", std::move(dialConn));
}

}  // namespace

std::string EncodeMakeHoleRequest(const MakeHoleRequest& req) {
  // ordered_json keeps RequestId before FromPeerId in the output text.
  nlohmann::ordered_json j;
  j["RequestId"] = req.RequestId;
  j["FromPeerId"] = req.FromPeerId;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // an id that is not UTF-8
  }
}

std::pair<MakeHoleRequest, base::Error> DecodeMakeHoleRequest(std::string_view payload) {
  // The size limit is checked before parsing, so an oversized payload is never parsed.
  if (payload.size() > kMaxRequestBytes) return {{}, base::Error("make hole request too long")};
  // Parsing runs with exceptions off; bad input yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return {{}, base::Error("make hole request is not a JSON object")};
  }
  MakeHoleRequest req;
  for (auto [key, field] :
       {std::pair{"RequestId", &req.RequestId}, std::pair{"FromPeerId", &req.FromPeerId}}) {
    auto it = j.find(key);
    // A missing or null key leaves its field empty rather than failing.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return {{}, base::Errorf("make hole request: {} is not a text", key)};
    *field = it->get<std::string>();
  }
  return {req, {}};
}

std::pair<ConnPtr, base::Error> DialOnce(const Context& ctx, const std::shared_ptr<PeerCore>& core,
                                         const std::string& target) {
  auto [f, fctx] = flow::New<makeHoleFlow>(ctx);
  f->fromPeer = core;
  f->targetPeerId = target;
  f->Waterfall(fctx, "p2p.Dial",
               {flow::Bind(f, &makeHoleFlow::InitConns, "Init"), FLOW_STEP(f, NotifyTarget),
                flow::SubParallel("parallel make hole use udp and tcp at client side",
                                  {FLOW_STEP(f, TCPMakeHole)})});
  if (f->HasError()) f->PrintErrors(fctx);
  // TakeConn removes the connection from the map, so the caller ends up as its only holder.
  if (ConnPtr conn = f->TakeConn()) return {conn, {}};
  return {nullptr, base::Error("no available p2p nat connection")};
}

void MakeHoleByTargetPeer(const Context& ctx, const std::shared_ptr<PeerCore>& core,
                          const std::string& sender, const std::string& payload) {
  auto [f, fctx] = flow::New<makeHoleFlow>(ctx);
  f->fromPeer = core;
  f->psSender = sender;
  f->psNotifyMsg = payload;
  f->Waterfall(
      fctx, "p2p.MakeHoleByTargetPeer",
      {flow::Bind(f, &makeHoleFlow::InitConns, "Init"), FLOW_STEP(f, ResolveMakeHoleRequest),
       flow::SubParallel("parallel make hole use udp and tcp at peer side",
                         {FLOW_STEP(f, TCPMakeHole)}),
       FLOW_STEP(f, HandleP2PConn)});
  // A failed target-side run only logs its errors, since there is no caller to return them to.
  if (f->HasError()) f->PrintErrors(fctx);
  // A connection left over (the flow was cancelled before the hand-over)
  // is nobody's: close it.
  if (ConnPtr conn = f->TakeConn()) conn->Close();
}

}  // namespace velmor::p2p
