/*
 * Builds a node's hole-punching peer and runs its retry and shutdown logic. PeerSlot::Init creates
 * one PeerCore, shared by the Peer, the make-hole subscription and every target-side run. Each
 * request on the topic runs on its own task and is counted in targetRuns under runsMu. DialRetry
 * repeats DialOnce with growing pauses until it connects, hits its limit or is cancelled. Close
 * unsubscribes, cancels the core's life context and waits for the count to fall to zero.
 */
#include "p2p/peer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/go.h"
#include "log/log.h"
#include "p2p/endpoint_text.h"
#include "p2p/make_hole.h"
#include "pubsub/pubsub.h"

namespace velmor::p2p {

namespace asio = boost::asio;

// DialRetry starts with this as its result, so it is what comes back when the loop ends because
// its context is done.
const base::Error ErrCancel("cancel");

namespace {

// The longest pause between two attempts of DialRetry, in seconds; the
// sequence starts over at 0 after it.
constexpr int kMaxPauseSeconds = 30;
// How long Close waits for target-side runs to end after cancelling them.
constexpr std::chrono::seconds kCloseWait(5);

// The first endpoint of "host:port", IPv4 preferred (the hole-punch port
// is an IPv4 one); the error names the address and the cause.
template <typename Protocol>
std::pair<typename Protocol::endpoint, base::Error> Resolve(io::Runtime& runtime,
                                                            const std::string& addr) {
  auto parts = SplitHostPort(addr);
  if (!parts) return {{}, base::Errorf("address {}: missing port in address", addr)};
  typename Protocol::resolver resolver(runtime.Io());
  boost::system::error_code ec;
  auto results = resolver.resolve(parts->first, parts->second, ec);
  if (ec || results.empty()) {
    return {{}, base::Errorf("address {}: {}", addr, ec ? ec.message() : "no address")};
  }
  for (const auto& r : results) {
    // An IPv4 result wins even if IPv6 ones come first; with no IPv4 result, the first one is
    // used.
    if (r.endpoint().address().is_v4()) return {r.endpoint(), {}};
  }
  return {results.begin()->endpoint(), {}};
}

// Runs one target-side attempt on a task of its own, within the bound on
// runs at once.
void OnMakeHoleRequest(const std::shared_ptr<PeerCore>& core, const pubsub::Message& msg) {
  {
    std::lock_guard lock(core->runsMu);
    // Checked under the same lock Close waits on: a request that gets past this check before
    // stop() has already raised targetRuns, so Close waits for it.
    if (core->life.Done()) return;
    if (core->targetRuns >= kMaxTargetRuns) {
      log::With({{"from", msg.peerid()}, {"running", core->targetRuns}})
          .Warnf("too many make hole requests at once, request dropped");
      return;
    }
    core->targetRuns++;
  }
  // Runs once per reserved slot, either at the end of the task or when the task could not start,
  // and wakes Close's wait.
  auto finish = [core] {
    std::lock_guard lock(core->runsMu);
    core->targetRuns--;
    core->runsDone.notify_all();
  };
  bool started = base::Go([core, sender = msg.peerid(), payload = msg.data(), finish] {
    MakeHoleByTargetPeer(log::NewContext(core->life), core, sender, payload);
    finish();
  });
  // Without releasing the slot here, the count would never drop and Close would wait the full
  // kCloseWait.
  if (!started) {
    log::With({{"from", msg.peerid()}}).Warnf("make hole request dropped: node busy");
    finish();
  }
}

}  // namespace

base::Error PeerSlot::Init(const base::Context& ctx, PeerDeps deps,
                           const std::vector<std::string>& udpTrackers,
                           const std::vector<std::string>& tcpTrackers, ConnHandler handler) {
  std::lock_guard lock(mu_);
  // A second call returns success and ignores its deps and handler. current_ is set before the
  // trackers resolve, so an Init that fails still leaves this peer in the slot.
  if (current_) return {};
  if (!deps.ps || !deps.runtime || !deps.clock) {
    return base::Error("p2p peer needs a pubsub node, a runtime and a clock");
  }
  auto core = std::make_shared<PeerCore>();
  core->deps = std::move(deps);
  core->peerId = core->deps.ps->PeerId();
  core->handler = std::move(handler);
  // The life context is not derived from ctx, so the peer outlives the context passed to Init.
  std::tie(core->life, core->stop) = base::WithCancel(base::Context());
  // The runtime's stop ends the attempts as Close does.
  core->deps.runtime->StopContext().OnCancel([stop = core->stop] { stop(); });
  current_ = std::make_shared<Peer>(core);

  for (const auto& addr : udpTrackers) {
    auto [ep, err] = Resolve<asio::ip::udp>(*core->deps.runtime, addr);
    if (err) return base::Errorf("invalid tracker udp address:{}", err.Text());
    core->udpTrackers.push_back(ep);
  }
  for (const auto& addr : tcpTrackers) {
    auto [ep, err] = Resolve<asio::ip::tcp>(*core->deps.runtime, addr);
    if (err) return base::Errorf("invalid tracker tcp address:{}", err.Text());
    core->tcpTrackers.push_back(ep);
  }
  // A weak reference means the subscription does not keep the core alive; after the core is freed,
  // messages are ignored.
  std::weak_ptr<PeerCore> weak = core;
  auto err = core->deps.ps->Subscribe(base::Context(), std::string(kMakeHoleTopic),
                                      [weak](const pubsub::Message& msg) {
                                        if (auto c = weak.lock()) OnMakeHoleRequest(c, msg);
                                      });
  if (err) return base::Errorf("subscribe P2P_MakeHole failed:{}", err.Text());
  core->subscribed = true;
  log::C(ctx, {{"udpTrackers", udpTrackers.size()}, {"tcpTrackers", tcpTrackers.size()}})
      .Infof("p2p peer ready");
  return {};
}

PeerPtr PeerSlot::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Peer::Peer(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}

Peer::~Peer() {
  Close();
}

const std::string& Peer::PeerId() const {
  return core_->peerId;
}

std::pair<ConnPtr, base::Error> Peer::DialRetry(const base::Context& ctx, const std::string& target,
                                                int retry) {
  // The attempts end when the caller's context does, or the peer closes.
  auto [dialCtx, cancel] = base::WithCancel(ctx);
  // Close cancels life, which now cancels this dial too. The hook is removed at the end so
  // finished dials leave no callbacks behind.
  auto onClose = core_->life.OnCancel(cancel);
  int n = 0;
  int pause = 0;
  std::pair<ConnPtr, base::Error> result{nullptr, ErrCancel};
  while (!dialCtx.Done()) {
    n++;
    log::C(ctx).Infof("dial num:{}", n);
    // retry 0 fails on the first pass without any attempt; retry 3 allows attempts 1 to 3 and
    // stops on pass 4.
    if (retry >= 0 && n > retry) {
      result = {nullptr, base::Error("exceed retry")};
      break;
    }
    auto [conn, err] = DialOnce(dialCtx, core_, target);
    if (conn) {
      result = {conn, {}};
      break;
    }
    // Pauses go 1, 2, … 30; after 30 the next value would be 31, so it resets to 0, then 1 again.
    pause = pause + 1 > kMaxPauseSeconds ? 0 : pause + 1;
    log::C(ctx).Infof("dial sleep {}s and retry", pause);
    // Sleeping on dialCtx lets a cancel cut the pause short; the loop condition then ends the
    // loop.
    core_->deps.clock->SleepFor(dialCtx, std::chrono::seconds(pause));
  }
  core_->life.RemoveOnCancel(onClose);
  cancel();
  return result;
}

void Peer::Close() {
  // exchange makes the unsubscribe happen once, even when Close runs both directly and from the
  // destructor.
  if (core_->subscribed.exchange(false)) {
    core_->deps.ps->Unsubscribe(base::Context(), std::string(kMakeHoleTopic));
  }
  core_->stop();
  std::unique_lock lock(core_->runsMu);
  // Waits at most kCloseWait; target runs still going after that are left running.
  core_->runsDone.wait_for(lock, kCloseWait, [&] { return core_->targetRuns == 0; });
}

}  // namespace velmor::p2p
