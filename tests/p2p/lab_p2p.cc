#include "lab_p2p.h"

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "base/context.h"
#include "base/test_util.h"
#include "io/runtime.h"
#include "lab_transfer.h"
#include "log/log.h"
#include "member/credentials.h"
#include "member/network_key.h"
#include "p2p/peer.h"
#include "p2p/tracker_server.h"
#include "pubsub/pubsub.h"

namespace velmor::p2p::lab {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bound of every read and write of the greeting lines.
constexpr auto kLineTimeout = 5s;

// The program's result lines, one whole line per write.
class Out {
 public:
  explicit Out(const std::string& path)
      : file_(path.empty() ? stdout : std::fopen(path.c_str(), "a")) {}
  ~Out() {
    if (file_ && file_ != stdout) std::fclose(file_);
  }
  bool Ok() const { return file_ != nullptr; }
  void Line(const std::string& line) {
    std::lock_guard lock(mu_);
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }

 private:
  std::mutex mu_;
  std::FILE* file_;
};

// The open descriptors: number -> what it refers to.
std::map<std::string, std::string> OpenFds() {
  std::error_code ec;
  std::map<std::string, std::string> fds;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkEc;
    fds[it->path().filename().string()] =
        std::filesystem::read_symlink(it->path(), linkEc).string();
  }
  return fds;
}

// The descriptors of `now` that `before` did not have, for the log.
std::string NewFds(const std::map<std::string, std::string>& before,
                   const std::map<std::string, std::string>& now) {
  std::string out;
  for (const auto& [fd, target] : now) {
    if (!before.count(fd)) out += " " + fd + "=" + target;
  }
  return out;
}

long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reads one line (without its line feed), at most 256 bytes.
std::pair<std::string, base::Error> ReadLine(Conn& conn) {
  std::string line;
  char buf[64];
  while (line.size() < 256) {
    auto [n, err] = conn.Read(std::span<char>(buf, sizeof buf));
    if (err) return {line, err};
    line.append(buf, n);
    auto lf = line.find('\n');
    if (lf != std::string::npos) return {line.substr(0, lf), {}};
  }
  return {line, base::Error("line too long")};
}

// Proves a punched connection carries data both ways: the initiator sends
// "hello from <id>", the target answers "hello back from <id>".
base::Error Greet(Conn& conn, const std::string& own, const std::string& remote) {
  conn.SetTimeout(kLineTimeout);
  if (auto [n, err] = conn.Write("hello from " + own + "\n"); err) return err;
  auto [line, err] = ReadLine(conn);
  if (err) return err;
  if (line != "hello back from " + remote) return base::Error("unexpected answer: " + line);
  return {};
}

void Answer(Out& out, const std::string& own, const std::string& remote, ConnPtr conn) {
  conn->SetTimeout(kLineTimeout);
  auto [line, err] = ReadLine(*conn);
  if (!err && line == "hello from " + remote) {
    out.Line("ACCEPTED from=" + remote + " remote=" + conn->RemoteAddr());
    conn->Write("hello back from " + own + "\n");
  } else {
    out.Line("ACCEPTED-BAD from=" + remote + " error=" + err.Text() + " line=" + line);
  }
  conn->Close();
}

void Dial(Out& out, Peer& peer, const base::Context& ctx, const std::string& target, int attempts) {
  auto fdsBefore = OpenFds();
  for (int i = 0; i < attempts && !ctx.Cancelled(); i++) {
    auto start = Clock::now();
    auto [conn, err] = peer.DialRetry(ctx, target, 1);
    long ms = MsSince(start);
    std::string remoteAddr;
    if (!err) {
      remoteAddr = conn->RemoteAddr();
      err = Greet(*conn, peer.PeerId(), target);
    }
    if (conn) conn->Close();
    if (err) {
      out.Line("PUNCH fail error=" + err.Text() + " ms=" + std::to_string(ms));
    } else {
      out.Line("PUNCH ok ms=" + std::to_string(ms) + " remote=" + remoteAddr);
    }
  }
  // The target's side of the last attempt may still be winding down.
  base::testing::Eventually([&] { return OpenFds().size() <= fdsBefore.size(); }, 15s);
  auto fdsAfter = OpenFds();
  out.Line("FDS before=" + std::to_string(fdsBefore.size()) +
           " after=" + std::to_string(fdsAfter.size()) + NewFds(fdsBefore, fdsAfter));
}

// Blocks until SIGTERM or SIGINT, or `bound`.
void AwaitStopSignal(const sigset_t& signals, std::chrono::seconds bound) {
  timespec limit{static_cast<time_t>(bound.count()), 0};
  sigtimedwait(&signals, nullptr, &limit);
}

// Whether one of `signals` (blocked) is waiting to be taken.
bool StopSignalPending(const sigset_t& signals) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig : {SIGTERM, SIGINT}) {
    if (sigismember(&signals, sig) && sigismember(&pending, sig)) return true;
  }
  return false;
}

// What one lab process runs; the destructor stops it all, in order.
struct Roles {
  base::Context ctx = log::NewContext(base::Context::Background());
  base::Context runCtx;
  base::CancelFunc cancel;
  io::RuntimePtr runtime = io::Runtime::Start({});
  std::unique_ptr<Tracker> tracker;
  std::thread trackerThread;
  std::shared_ptr<pubsub::Pubsub> ps;
  std::shared_ptr<PeerSlot> slot = std::make_shared<PeerSlot>();
  std::unique_ptr<TransferRole> transfer;

  Roles() {
    std::tie(runCtx, cancel) = base::WithCancel(ctx);
    // The runtime makes its reactor (three descriptors) with its first
    // socket; a node's web server does that at start. Here the first punch
    // would, and count as a leak.
    boost::asio::ip::tcp::socket first(runtime->Io());
    boost::system::error_code ignored;
    first.open(boost::asio::ip::tcp::v4(), ignored);
  }
  ~Roles() {
    cancel();
    if (transfer) transfer->Close();
    if (auto peer = slot->Current()) peer->Close();
    if (ps) ps->Stop(ctx);
    if (trackerThread.joinable()) trackerThread.join();
    runtime->Stop();
  }

  // --tracker-ports, --tracker-listen.
  base::Error StartTracker(const Flags& flags, const member::CredentialsPtr& credentials) {
    auto ports = SplitList(flags.Get("tracker-ports"));
    TrackerOptions options;
    options.runtime = runtime;
    options.listenAddr = flags.Get("tracker-listen");
    options.udpPort = ports.size() == 2 ? std::atoi(ports[0].c_str()) : -1;
    options.tcpPort = ports.size() == 2 ? std::atoi(ports[1].c_str()) : -1;
    if (credentials) options.macKey = credentials->datagram_key;
    tracker = std::make_unique<Tracker>(options);
    trackerThread = std::thread([this] { tracker->Run(runCtx); });
    bool listening = base::testing::Eventually(
        [&] { return tracker->UdpPort() > 0 && tracker->TcpPort() > 0; }, 10s);
    return listening ? base::Error() : base::Error("the tracker did not listen");
  }

  // --id, --listen, --seed.
  base::Error StartNode(const Flags& flags, const member::CredentialsPtr& credentials) {
    pubsub::PubsubOptions options;
    options.discoveryEnable = false;  // each private LAN holds one node
    options.credentials = credentials;
    std::vector<std::string> seeds;
    if (flags.Has("seed")) seeds.push_back(flags.Get("seed"));
    auto [node, err] =
        pubsub::NewPubsub(flags.Get("id"), flags.Get("listen", ":14159"), seeds, 0, options);
    if (err) return err;
    ps = std::move(node);
    ps->Dial2SelfServer(ctx);
    ps->Dial2SeedPeer(ctx);
    return {};
  }

  // --store: the node's file transfer, which then takes the punched
  // connections.
  base::Error StartTransfer(const Flags& flags) {
    auto [role, err] = StartTransferRole(flags.Get("store"), ps, runtime, slot);
    transfer = std::move(role);
    return err;
  }

  // --trackers, --udp-trackers: the node's peer, answering what it is handed
  // (or handing it to the transfer).
  base::Error StartPeer(const Flags& flags, const member::CredentialsPtr& credentials, Out& out) {
    PeerDeps deps{ps, runtime, base::RealClock(), credentials};
    ConnHandler handler = [&out, id = ps->PeerId()](const std::string& remote, ConnPtr conn) {
      Answer(out, id, remote, std::move(conn));
    };
    std::vector<std::string> topics{"P2P_MakeHole"};
    if (transfer) {
      handler = transfer->Handler();
      topics.insert(topics.end(), {"Transfer_FindFile", "Transfer_LocatedFile"});
    }
    auto err = slot->Init(ctx, deps, SplitList(flags.Get("udp-trackers")),
                          SplitList(flags.Get("trackers")), handler);
    if (err) return err;
    // A publication reaches this node only once the seed holds its
    // subscription.
    const std::string seed = flags.Get("seed");
    for (const auto& topic : topics) {
      if (!seed.empty() &&
          !base::testing::Eventually([&] { return ps->SubscribeAcked(topic, seed); }, 20s)) {
        return base::Error("the seed did not take the subscription " + topic);
      }
    }
    return {};
  }
};

}  // namespace

int RunNode(const Flags& flags) {
  // Blocked before any thread starts, so that only AwaitStopSignal takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Out out(flags.Get("out"));
  if (!out.Ok()) return 2;
  const std::string id = flags.Get("id");
  member::CredentialsPtr credentials;
  if (flags.Has("key")) {
    auto [key, keyErr] = member::ParseNetworkKey(flags.Get("key"));
    // The tracker role needs only the datagram key; any id names its cert.
    auto [creds, credsErr] =
        member::MakeCredentials(key, member::NewNodeKeyPem(), id.empty() ? "lab-tracker" : id);
    if (keyErr || credsErr) {
      std::fprintf(stderr, "bad network key\n");
      return 2;
    }
    credentials = std::move(creds);
  }

  Roles roles;
  base::Error err;
  if (flags.Has("tracker-ports")) err = roles.StartTracker(flags, credentials);
  if (!err && !id.empty()) err = roles.StartNode(flags, credentials);
  if (!err && roles.ps && flags.Has("store")) err = roles.StartTransfer(flags);
  if (!err && roles.ps && flags.Has("trackers")) err = roles.StartPeer(flags, credentials, out);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  out.Line("READY");

  if (auto peer = roles.slot->Current(); peer && flags.Has("dial")) {
    Dial(out, *peer, roles.runCtx, flags.Get("dial"), flags.GetInt("attempts", 1));
  }
  if (roles.transfer && flags.Has("fetch")) {
    return roles.transfer->Fetch(
        roles.runCtx, flags.Get("fetch"), std::chrono::seconds(flags.GetInt("fetch-seconds", 120)),
        [&] { return StopSignalPending(signals); }, [&](const std::string& l) { out.Line(l); });
  }
  AwaitStopSignal(signals, std::chrono::seconds(flags.GetInt("max-seconds", 600)));
  return 0;
}

}  // namespace velmor::p2p::lab
