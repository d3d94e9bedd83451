/*
 * Asks every configured TCP tracker, at the same time, for a target peer's public address.
 * AskPublicIPByTracker encodes and, on a keyed network, seals one request. It starts an AskTracker
 * task per tracker on a shared QueryRun, then waits up to 3 s for the first address, its context's
 * end, or the end of every task. Each task dials from the query's local address and runs
 * RunAttempts, which hands an address over the unbuffered channel only after its second non-empty
 * answer. When the wait ends, the context is cancelled so every connection closes, and the
 * function waits briefly for the tasks to finish.
 */
#include "p2p/tracker_query.h"

#include "p2p/endpoint_text.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <optional>

#include "base/chan.h"
#include "base/go.h"
#include "base/select.h"
#include "base/signal.h"
#include "log/log.h"
#include "p2p/punch_conn.h"
#include "p2p/punch_socket.h"
#include "p2p/tracker_answer_reader.h"
#include "p2p/tracker_book.h"
#include "p2p/tracker_core.h"
#include "p2p/tracker_message.h"

namespace velmor::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The longest AskPublicIPByTracker waits on `clock` for a handed-over address.
constexpr base::Duration kAnswerWait = std::chrono::seconds(3);
// One deadline per tracker that covers both the dial and every attempt.
constexpr base::Duration kTrackerDeadline = std::chrono::seconds(5);
constexpr int kAttempts = 10;
// The pause after attempt i (counting from 0) is kPauseStep*(i+1): 100 ms, 200 ms, and so on. All
// ten pauses together would need 5.5 s, so kTrackerDeadline ends the attempts first.
constexpr base::Duration kPauseStep = std::chrono::milliseconds(100);
// How long a task offers its address on the unbuffered channel. Once the query has taken one
// address or stopped receiving, other senders give up after this.
constexpr base::Duration kHandOver = std::chrono::milliseconds(100);
// How long the query waits for its cancelled tasks to close their sockets.
constexpr auto kTasksEndBound = std::chrono::seconds(2);

// What a query shares with its per-tracker tasks.
struct QueryRun {
  // Held through a shared_ptr, so tasks still running after kTasksEndBound keep this state alive.
  base::Context ctx;  // cancelled when the query returns
  io::RuntimePtr runtime;
  base::ClockPtr clock;
  TrackerQuery query;
  std::string request;               // the encoded (and sealed) request
  // Capacity 0: a send succeeds only while the select in AskPublicIPByTracker is receiving, so at
  // most one address is taken.
  base::Chan<std::string> answers{0};  // hand-over point: the first address only
  // Starts at the number of trackers plus one. The extra share is released by the caller once
  // every task is launched, so allEnded cannot fire while tasks are still being started.
  std::atomic<int> running{0};
  base::Signal allEnded;

  void TaskEnded() {
    if (--running == 0) allEnded.Fire();
  }
};

// The address in one decoded answer, "" when it holds none.
std::string AnswerAddr(const base::Context& ctx, const Decoded& msg, const base::Error& err,
                       const std::string& tracker) {
  // A failed read leaves msg at its default kind (a request), so it is rejected here with a
  // warning.
  if (msg.kind != kTrackerResponse) {
    log::C(ctx, {{"tracker", tracker}})
        .Warnf("waiting for tracker response, but receive: {}", KindName(msg.kind));
    return "";
  }
  const auto* response = std::get_if<TrackerResponse>(&msg.body);
  // A response whose body failed to decode is left as monostate, so the decode error is logged
  // instead.
  if (response == nullptr) {
    log::C(ctx, {{"tracker", tracker}}).Warnf("unmarshal tracker response data failed:{}", err);
    return "";
  }
  // An empty ExternalIP comes back as "", which the caller does not count. A value that is not an
  // endpoint is treated the same way, and only its first 64 characters are logged.
  if (!response->ExternalIP.empty() && !ParseEndpoint(response->ExternalIP)) {
    log::C(ctx, {{"tracker", tracker}, {"addr", response->ExternalIP.substr(0, 64)}})
        .Warnf("tracker response holds no usable address");
    return "";
  }
  return response->ExternalIP;
}

// Runs the attempts against one connected tracker; hands over the address
// of its second non-empty answer.
void RunAttempts(QueryRun& run, Conn& conn, const std::string& tracker, base::TimePoint deadline) {
  // One reader for the whole connection, bounded by the tracker's deadline, so bytes left over
  // from one read stay available for the next answer.
  AnswerReader reader(conn, run.query.macKey, run.clock, deadline);
  int nonEmpty = 0;
  for (int i = 0; i < kAttempts && !run.ctx.Done(); i++) {
    auto left = deadline - run.clock->Now();
    // Each write and read may use only the time left before the deadline. When none is left, a
    // local "i/o timeout" error ends the attempts without writing.
    if (left > base::Duration::zero()) conn.SetTimeout(left);
    auto [written, writeErr] =
        left > base::Duration::zero() ? conn.Write(run.request)
                                      : std::pair<std::size_t, base::Error>{0, base::Error("i/o timeout")};
    if (writeErr) {
      log::C(run.ctx, {{"error", writeErr}, {"tracker", tracker}}).Warnf("send request to tracker failed");
      return;
    }
    Decoded msg;
    base::Error err("decode tracker response failed");
    auto envelope = reader.Next();
    if (envelope) std::tie(msg, err) = UnmarshalMessage(*envelope);
    log::C(run.ctx, {{"msg.Kind", std::string(KindName(msg.kind))},
               {"msg.Data", envelope ? envelope->substr(0, 256) : std::string()},
               {"error", err},
               {"tracker", tracker}})
        .Infof("tracker response");
    std::string addr = AnswerAddr(run.ctx, msg, err, tracker);
    // Only usable addresses are counted. With answers "", A, "", B, the count reaches 2 at the
    // fourth attempt and B is handed over. The second address is sent even when it differs from
    // the first. The task returns whether or not SendFor delivered.
    if (!addr.empty() && ++nonEmpty >= 2) {
      run.answers.SendFor(addr, kHandOver);
      return;
    }
    if (!addr.empty()) log::C(run.ctx, {{"tracker", tracker}}).Infof("remote peer addr:{}", addr);
    // Returns when the query's context ends during the pause.
    if (!run.clock->SleepFor(run.ctx, kPauseStep * (i + 1))) return;
  }
}

// One tracker's task: connects from the query's local address and runs
// the attempts; the connection is closed on every path.
void AskTracker(const std::shared_ptr<QueryRun>& run, const tcp::endpoint& endpoint) {
  const std::string tracker = EndpointText(endpoint.address(), endpoint.port());
  const auto deadline = run->clock->Now() + kTrackerDeadline;
  auto strand = run->runtime->MakeStrand();
  // Dialing from query.local lets the tracker see the hole-punch port's public mapping and not a
  // fresh ephemeral port.
  auto [socket, dialErr] = DialFrom(run->ctx, *run->runtime, *run->clock, strand, run->query.local,
                                    endpoint, kTrackerDeadline);
  if (!socket) {
    log::C(run->ctx, {{"error", dialErr}, {"tracker", tracker}}).Warnf("dial to tracker failed");
    return;
  }
  ConnPtr conn = NewPlainConn(run->runtime, run->clock, strand, std::move(*socket));
  // The query's end ends the waits of this connection at once.
  auto cancelId = run->ctx.OnCancel([conn] { conn->Close(); });
  RunAttempts(*run, *conn, tracker, deadline);
  // The cancel hook is removed before the explicit Close below, so the hook cannot act on this
  // connection after RunAttempts has returned.
  run->ctx.RemoveOnCancel(cancelId);
  log::C(run->ctx, {{"tracker", tracker}}).Infof("close conn with tracker");
  if (auto err = conn->Close()) {
    log::C(run->ctx, {{"error", err}, {"tracker", tracker}}).Warnf("close conn with tracker failed");
  }
}

}  // namespace

TrackerAnswer AskPublicIPByTracker(const base::Context& ctx, const io::RuntimePtr& runtime,
                                   const base::ClockPtr& clock, const TrackerQuery& query) {
  TrackerAnswer out;
  auto [request, err] = MarshalMessage(
      kTrackerRequest, TrackerRequest{makeGUID(), query.ownPeerId, query.targetPeerId});
  if (err) {
    out.errStep = "make tracker request";
    out.err = err;
    return out;
  }
  // Cancelling queryCtx, and not the caller's ctx, ends only this query's tasks.
  auto [queryCtx, cancel] = base::WithCancel(ctx);
  auto run = std::make_shared<QueryRun>();
  run->ctx = queryCtx;
  run->runtime = runtime;
  run->clock = clock;
  run->query = query;
  // With an empty key the request is sent as plain JSON. Otherwise the same sealed bytes are
  // written on every attempt.
  run->request = query.macKey.empty() ? request : SealTrackerMessage(query.macKey, request);
  run->running = static_cast<int>(query.trackers.size()) + 1;
  for (const auto& tracker : query.trackers) {
    // A null runtime or a failed base::Go starts no task, so its share is released at once to keep
    // the count correct.
    bool started = runtime && base::Go([run, tracker] {
      AskTracker(run, tracker);
      run->TaskEnded();
    });
    if (!started) run->TaskEnded();
  }
  run->TaskEnded();  // the count's own share: fires at once without trackers

  std::optional<std::string> addr;
  base::Select sel;
  sel.Recv<std::string>(run->answers, [&](std::optional<std::string> a) { addr = std::move(a); });
  sel.Done(queryCtx);
  // Without this line, a query whose tasks all failed, or that had no trackers, would always wait
  // the full kAnswerWait.
  sel.Fired(run->allEnded);  // no tracker left that could answer
  clock->WaitFor(sel, kAnswerWait);
  // Cancelling closes every open tracker connection through the hooks set in AskTracker. allEnded
  // is then waited on for at most kTasksEndBound.
  cancel();
  run->allEnded.WaitFor(kTasksEndBound);

  // addr stays unset when the wait timed out, the context ended, or every task ended without
  // handing over an address.
  if (!addr) {
    log::C(ctx).Warnf("wait tracker response remote addr timeout");
    out.errStep = "PublicIP";
    out.err = base::Errorf("can't get PublicIP for target peer:{}", query.targetPeerId);
    return out;
  }
  log::C(ctx, {{"targetAddr", *addr}}).Infof("target peer addr");
  out.addr = std::move(*addr);
  return out;
}

}  // namespace velmor::p2p
