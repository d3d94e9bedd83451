/*
 * Runs a tracker as three parallel flow steps: a periodic sweep loop, a UDP listener and a TCP
 * listener, all sharing one TrackerCore. Run ties the runtime's stop context to its own cancel and
 * waits for the steps. It then cancels and closes the TCP connections still open. While a listener
 * runs, its bound port is kept in an atomic that the port getters read.
 */
#include "p2p/tracker_server.h"

#include "base/select.h"
#include "flow/flow.h"
#include "log/log.h"
#include "p2p/tracker_core.h"
#include "p2p/tracker_listen.h"

namespace velmor::p2p {

namespace {

// How long stopping waits for a loop or the connections to see their end.
constexpr auto kCloseBound = std::chrono::seconds(2);

// Waits until `ctx` ends or `ended` fires.
void WaitRunning(const base::Context& ctx, base::Signal& ended) {
  base::Select sel;
  sel.Done(ctx).Fired(ended);
  sel.Wait();
}

struct ListenTexts {
  std::string_view failed;
  std::string_view listening;
};

// One listener step: opens the listener at `port` (a failure is logged and
// ends the step), shows its port in `bound` while it runs, and closes it
// once `ctx` ends.
template <typename Listener>
void Listen(const base::Context& ctx, const std::shared_ptr<TrackerCore>& core, int port,
            std::atomic<int>& bound, ListenTexts texts) {
  auto [listener, err] = Listener::Open(core, port);
  if (err) {
    log::C(ctx, {{"error", err}}).Warnf("{}", texts.failed);
    return;
  }
  // The port is set only after a successful open and is reset to 0 before Close, so a reader never
  // sees a closed listener's port.
  bound = listener->Port();
  log::C(ctx, {{"local addr", listener->LocalAddr()}}).Infof("{}", texts.listening);
  listener->Start();
  // This also returns when the listener ends by itself, so the step does not wait for ctx alone.
  WaitRunning(ctx, listener->Ended());
  bound = 0;
  listener->Close();
  listener->Ended().WaitFor(kCloseBound);
}

}  // namespace

Tracker::Tracker(TrackerOptions options)
    : core_(std::make_shared<TrackerCore>(std::move(options))) {}

Tracker::~Tracker() = default;

int Tracker::UdpPort() const { return udpPort_.load(); }
int Tracker::TcpPort() const { return tcpPort_.load(); }
std::size_t Tracker::OpenConnections() const { return core_->Connections(); }
TrackerBook& Tracker::Book() { return core_->Book(); }

void Tracker::Run(const base::Context& ctx) {
  const auto& runtime = core_->Options().runtime;
  if (!runtime) {
    log::C(ctx).Errorf("tracker needs an io runtime, not started");
    return;
  }
  auto [runCtx, cancel] = base::WithCancel(ctx);
  // The registration is removed once the steps return, so a later runtime stop no longer reaches
  // this run's cancel.
  auto stopId = runtime->StopContext().OnCancel(cancel);
  auto [f, fctx] = flow::New<flow::Flow>(runCtx, cancel);
  f->Parallel(fctx, "StartTracker",
              {flow::Bind(this, &Tracker::StartExpireLoop, "StartExpireLoop"),
               flow::Bind(this, &Tracker::ListenUDP, "ListenUDP"),
               flow::Bind(this, &Tracker::ListenTCP, "ListenTCP")});
  runtime->StopContext().RemoveOnCancel(stopId);
  // Cancels runCtx even if the flow returned on its own, then closes the leftover TCP connections,
  // waiting up to kCloseBound.
  cancel();
  core_->CloseConnections(kCloseBound);
}

void Tracker::StartExpireLoop(const base::Context& ctx) {
  const auto& options = core_->Options();
  // One sweep runs before the first sleep. The step ends when SleepFor returns false.
  do {
    core_->Sweep();
  } while (options.clock->SleepFor(ctx, options.sweepEvery));
}

void Tracker::ListenUDP(const base::Context& ctx) {
  Listen<UdpListener>(ctx, core_, core_->Options().udpPort, udpPort_,
                      {"tracker listen packet failed", "tracker listen udp begin"});
}

void Tracker::ListenTCP(const base::Context& ctx) {
  Listen<TcpListener>(ctx, core_, core_->Options().tcpPort, tcpPort_,
                      {"tracker listen tcp failed", "tracker listen tcp ok"});
}

void StartTracker(const base::Context& ctx, TrackerOptions options) {
  Tracker tracker(std::move(options));
  tracker.Run(ctx);
}

}  // namespace velmor::p2p
