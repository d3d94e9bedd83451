// Hole punching between overlay nodes in one process, on loopback: the
// retry loop and its pauses on a manual clock, hostile target-side
// requests, punched connections (plain and under mutual TLS) handed to
// both ends, and the resources failed punches leave behind.
#include "p2p/peer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/go.h"
#include "base/node_clock.h"
#include "base/signal.h"
#include "base/test_util.h"
#include "io/runtime.h"
#include "log/log.h"
#include "log/test_util.h"
#include "member/credentials.h"
#include "member/network_key.h"
#include "p2p/make_hole.h"
#include "p2p/punch_conn.h"
#include "p2p/punch_socket.h"
#include "p2p/tracker_server.h"
#include "pubsub/pubsub.h"

namespace velmor::p2p {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// Peer ids chosen so that "peer-a" takes the TLS server role towards both.
constexpr char kA[] = "peer-a";
constexpr char kB[] = "peer-b";
constexpr char kMallory[] = "peer-m";

base::Context Ctx() {
  return log::NewContext(base::Context());
}

// Moves a manual clock on by `step` whenever something waits on it, at
// most one step per `pace` of real time: long pauses pass about 50 times
// faster than real time, while socket operations (far shorter than their
// bounds) still complete before those bounds run out on the clock. The
// pacing is a bounded wait on the pump's own stop signal, so stopping it
// is immediate.
class ClockPump {
 public:
  explicit ClockPump(std::shared_ptr<base::ManualClock> clock, base::Duration step = 100ms,
                     base::Duration pace = 2ms)
      : clock_(std::move(clock)), thread_([this, step, pace] {
          while (!stop_.WaitFor(pace)) {
            if (clock_->Waiting() > 0) clock_->Advance(step);
          }
        }) {}
  ~ClockPump() {
    stop_.Fire();
    thread_.join();
  }

 private:
  std::shared_ptr<base::ManualClock> clock_;
  base::Signal stop_;
  std::thread thread_;
};

// Connections a handler received.
struct Received {
  std::mutex mu;
  std::vector<std::pair<std::string, ConnPtr>> conns;  // guarded by mu

  ConnHandler Fn() {
    return [this](const std::string& peerId, ConnPtr conn) {
      std::lock_guard lock(mu);
      conns.emplace_back(peerId, std::move(conn));
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

// One overlay node with its peer slot.
struct Side {
  std::shared_ptr<pubsub::Pubsub> ps;
  PeerSlot slot;
  PeerPtr Peer() const { return slot.Current(); }
};

// Entries of a /proc/self folder (descriptors, threads).
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(d);
  }
  return n;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = io::Runtime::Start({2, "p2p-test"}); }

  // A plain connected pair on loopback: the first end waits on `clock`,
  // the second on the real one. Both null when the dial failed.
  std::pair<ConnPtr, ConnPtr> PlainPair(base::ClockPtr clock) {
    boost::asio::ip::tcp::acceptor acceptor(runtime_->Io(),
                                            {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto strand = runtime_->MakeStrand();
    auto [socket, err] = DialFrom(Ctx(), *runtime_, *base::RealClock(), strand,
                                  {boost::asio::ip::tcp::v4(), 0}, acceptor.local_endpoint(), 5s);
    if (!socket) {
      ADD_FAILURE() << err.Text();
      return {};
    }
    auto theirStrand = runtime_->MakeStrand();
    boost::asio::ip::tcp::socket accepted(theirStrand);
    acceptor.accept(accepted);
    return {NewPlainConn(runtime_, std::move(clock), strand, std::move(*socket)),
            NewPlainConn(runtime_, base::RealClock(), theirStrand, std::move(accepted))};
  }

  void TearDown() override {
    for (auto& s : sides_) {
      if (auto p = s->Peer()) p->Close();
    }
    sides_.clear();
    if (tracker_) {
      stopTracker_();
      trackerThread_.join();
      tracker_.reset();
    }
    runtime_->Stop();
  }

  // Credentials of `id` on the test's network; null on the open network.
  member::CredentialsPtr Creds(bool keyed, const std::string& id) {
    if (!keyed) return nullptr;
    if (networkKey_.empty()) networkKey_ = member::NewNetworkKey().first;
    auto [creds, err] = member::MakeCredentials(networkKey_, member::NewNodeKeyPem(), id);
    EXPECT_FALSE(err) << err.Text();
    return creds;
  }

  // Starts a tracker on loopback; answers its "host:port".
  std::string StartTracker(bool keyed) {
    TrackerOptions options;
    options.runtime = runtime_;
    options.listenAddr = "127.0.0.1";
    options.udpPort = 0;
    options.tcpPort = 0;
    if (keyed) options.macKey = Creds(true, "tracker")->datagram_key;
    tracker_ = std::make_unique<Tracker>(options);
    base::Context ctx;
    std::tie(ctx, stopTracker_) = base::WithCancel(base::Context());
    trackerThread_ = std::thread([this, ctx] { tracker_->Run(ctx); });
    EXPECT_TRUE(Eventually([&] { return tracker_->TcpPort() != 0; }));
    return "127.0.0.1:" + std::to_string(tracker_->TcpPort());
  }

  // An overlay node `id` (seeded by the first node made), its peer
  // initialised with `tcpTrackers`, `clock` and `peerCreds` (the
  // credentials its punched connections present; by default its own).
  Side& AddSide(const std::string& id, base::ClockPtr clock, std::vector<std::string> tcpTrackers,
                ConnHandler handler, bool keyed = false,
                member::CredentialsPtr peerCreds = nullptr) {
    pubsub::PubsubOptions options;
    options.discoveryEnable = false;
    options.credentials = Creds(keyed, id);
    std::vector<std::string> seeds;
    if (!sides_.empty())
      seeds.push_back("127.0.0.1:" + std::to_string(sides_[0]->ps->Server().Port()));
    auto [node, err] = pubsub::NewPubsub(id, "127.0.0.1:0", seeds, 0, options);
    EXPECT_FALSE(err) << err.Text();
    auto side = std::make_unique<Side>();
    side->ps = std::move(node);
    side->ps->Dial2SelfServer(Ctx());
    side->ps->Dial2SeedPeer(Ctx());
    PeerDeps deps{side->ps, runtime_, std::move(clock),
                  peerCreds ? peerCreds : options.credentials};
    EXPECT_FALSE(side->slot.Init(Ctx(), deps, {}, tcpTrackers, std::move(handler)));
    sides_.push_back(std::move(side));
    return *sides_.back();
  }

  io::RuntimePtr runtime_;
  std::string networkKey_;
  std::vector<std::unique_ptr<Side>> sides_;
  std::unique_ptr<Tracker> tracker_;
  base::CancelFunc stopTracker_;
  std::thread trackerThread_;
};

TEST_F(PeerTest, InitRefusesBadTrackerAddresses) {
  struct Case {
    std::vector<std::string> udp, tcp;
    std::string wantPrefix;
  };
  // Numeric hosts only: resolving them sends nothing.
  const Case cases[] = {
      {{"127.0.0.1"}, {}, "invalid tracker udp address:"},
      {{"127.0.0.1:12060"}, {"127.0.0.1:notaport"}, "invalid tracker tcp address:"},
  };
  Side& side = AddSide(kA, base::RealClock(), {}, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantPrefix);
    PeerSlot slot;
    PeerDeps deps{side.ps, runtime_, base::RealClock(), nullptr};
    auto err = slot.Init(Ctx(), deps, c.udp, c.tcp, nullptr);
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
    // The peer exists all the same, and a later Init changes nothing.
    PeerPtr peer = slot.Current();
    ASSERT_TRUE(peer);
    EXPECT_FALSE(slot.Init(Ctx(), deps, {}, {}, nullptr));
    EXPECT_EQ(slot.Current(), peer);
  }
}

TEST_F(PeerTest, DialRetryLimitsAndPauses) {
  // Without trackers every attempt fails; the clock jumps over each wait.
  auto clock = std::make_shared<base::ManualClock>();
  clock->SetAutoAdvance(true);
  Side& a = AddSide(kA, clock, {}, nullptr);
  log::testing::LogCapture logs;

  auto [none, zeroErr] = a.Peer()->DialRetry(Ctx(), "nobody", 0);
  EXPECT_FALSE(none);
  EXPECT_EQ(zeroErr.Text(), "exceed retry");
  EXPECT_EQ(logs.Count("try dial to remote peer") + logs.Count("dial sleep"), 0);
  EXPECT_EQ(clock->Now(), base::TimePoint{});

  auto [conn, err] = a.Peer()->DialRetry(Ctx(), "nobody", 33);
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.Text(), "exceed retry");
  // 1, 2, ... 30 s, then 0 s after the 31st failure, 1 s after the 32nd.
  std::vector<int> want;
  for (int p = 1; p <= 30; p++) want.push_back(p);
  want.insert(want.end(), {0, 1, 2});
  std::vector<int> got;
  for (const auto& line : logs.Lines()) {
    auto at = line.find("dial sleep ");
    if (at != std::string::npos) got.push_back(std::stoi(line.substr(at + 11)));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(logs.Count("dial num:34"), 1);
  EXPECT_EQ(logs.Count("dial num:35"), 0);
  // Each attempt waited its 3 s for the trackers, and every pause passed.
  EXPECT_GE(clock->Now() - base::TimePoint{}, 33 * 3s + 468s);
}

TEST_F(PeerTest, AnAttemptWithoutTrackersFailsAfterThreeSeconds) {
  auto clock = std::make_shared<base::ManualClock>();
  Side& a = AddSide(kA, clock, {}, nullptr);
  log::testing::LogCapture logs;
  std::pair<ConnPtr, base::Error> result;
  std::atomic<bool> done{false};
  std::thread dial([&] {
    result = a.Peer()->DialRetry(Ctx(), "nobody", 1);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return clock->Waiting() > 0; }));
  clock->Advance(2900ms);
  ASSERT_TRUE(Eventually([&] { return clock->Waiting() > 0; }));
  EXPECT_EQ(logs.Count("dial sleep"), 0);
  clock->Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return logs.Count("dial sleep 1s and retry") == 1; }));
  EXPECT_FALSE(done);
  ASSERT_TRUE(Eventually([&] { return clock->Waiting() > 0; }));
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  dial.join();
  EXPECT_EQ(result.second.Text(), "exceed retry");
}

TEST_F(PeerTest, UnlimitedDialRetryEndsWithCancel) {
  struct Case {
    std::string name;
    bool closePeer;  // end by closing the peer rather than the context
  };
  for (const Case& c : {Case{"context", false}, Case{"close", true}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<base::ManualClock>();
    Side& a = AddSide(c.closePeer ? "peer-close" : "peer-ctx", clock, {}, nullptr);
    auto [ctx, cancel] = base::WithCancel(Ctx());
    std::pair<ConnPtr, base::Error> result;
    std::atomic<bool> done{false};
    std::thread dial([&, ctx = ctx] {
      result = a.Peer()->DialRetry(ctx, "nobody", -1);
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return clock->Waiting() > 0; }));
    if (c.closePeer) {
      a.Peer()->Close();
    } else {
      cancel();
    }
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    dial.join();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, ErrCancel);
    EXPECT_EQ(result.second.Text(), "cancel");
    cancel();
  }
}

TEST_F(PeerTest, BadMakeHoleRequestsStartNoDialling) {
  auto clock = std::make_shared<base::ManualClock>();
  Side& a = AddSide(kA, clock, {}, nullptr);
  Side& b = AddSide(kB, clock, {}, nullptr);
  log::testing::LogCapture logs;
  struct Case {
    std::string payload;
    std::string wantStep;
  };
  const Case bad[] = {
      {R"({"RequestId":"r1"})", "bad pubsub make hole request"},
      {R"({"RequestId":"r2","FromPeerId":""})", "bad pubsub make hole request"},
      {R"({"RequestId":"r3","FromPeerId":null})", "bad pubsub make hole request"},
      {"not json", "resolve pubsub make hole request"},
      {R"({"RequestId":"r4","FromPeerId":7})", "resolve pubsub make hole request"},
      {R"(["peer-b"])", "resolve pubsub make hole request"},
      {R"({"FromPeerId":")" + std::string(2000, 'x') + R"("})", "resolve pubsub make hole request"},
      // Sent by b, naming a third peer: a would punch towards it for b.
      {EncodeMakeHoleRequest({"r6", "peer-c"}), "bad pubsub make hole request"},
  };
  for (const auto& c : bad) {
    b.ps->Publish2Target(Ctx(), "P2P_MakeHole", c.payload, {kA});
  }
  ASSERT_TRUE(Eventually([&] {
    return logs.Count("P2P_MakeHole topic receive message with empty FromPeerId") == 3 &&
           logs.Count("resolve pubsub make hole request") == 4 &&
           logs.Count("names another peer: peer-c") == 1;
  }));
  // A sound request, by contrast, starts an attempt: it waits on the clock
  // for the trackers, as none of the bad ones ever did.
  EXPECT_EQ(clock->Waiting(), 0u);
  b.ps->Publish2Target(Ctx(), "P2P_MakeHole", EncodeMakeHoleRequest({"r5", kB}), {kA});
  ASSERT_TRUE(Eventually([&] { return clock->Waiting() == 1; }));
  a.Peer()->Close();
  EXPECT_EQ(logs.Count("try dial to remote peer"), 0);
}

class PunchTest : public PeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PunchTest, PunchedConnectionsReachBothEnds) {
  const bool keyed = GetParam();
  std::string tracker = StartTracker(keyed);
  Received received;
  Side& a = AddSide(kA, base::RealClock(), {tracker}, received.Fn(), keyed);
  // A second Init changes nothing: the first handler stays.
  std::atomic<bool> secondCalled{false};
  EXPECT_FALSE(a.slot.Init(Ctx(), {a.ps, runtime_, base::RealClock(), nullptr}, {}, {},
                           [&](const std::string&, ConnPtr) { secondCalled = true; }));
  PeerPtr first = a.Peer();
  Side& b = AddSide(kB, base::RealClock(), {tracker}, nullptr, keyed);

  auto [conn, err] = b.Peer()->DialRetry(Ctx(), kA, 3);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Eventually([&] { return received.Count() == 1; }));
  EXPECT_FALSE(secondCalled);
  EXPECT_EQ(a.Peer(), first);
  ConnPtr theirs = received.conns[0].second;
  EXPECT_EQ(received.conns[0].first, kB);

  // Bytes both ways, more than one read holds.
  std::string big(200000, 'x');
  ASSERT_FALSE(conn->Write(big).second);
  std::string got;
  char buf[8192];
  while (got.size() < big.size()) {
    auto [n, rerr] = theirs->Read(buf);
    ASSERT_FALSE(rerr) << rerr.Text();
    got.append(buf, n);
  }
  EXPECT_EQ(got, big);
  ASSERT_FALSE(theirs->Write("pong").second);
  auto [n, rerr] = conn->Read(buf);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(std::string(buf, n), "pong");

  // Closing one end ends the other's read.
  conn->Close();
  EXPECT_TRUE(theirs->Read(buf).second);
  theirs->Close();
  EXPECT_EQ(conn->Read(buf).second.Text(), "use of closed network connection");
}

INSTANTIATE_TEST_SUITE_P(OpenAndKeyed, PunchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "keyed" : "open"; });

TEST_F(PeerTest, ReadsEndOnTimeOutOrCloseWithoutLosingBytes) {
  // A connected pair on loopback; `ours` waits on a manual clock.
  auto clock = std::make_shared<base::ManualClock>();
  auto [ours, theirs] = PlainPair(clock);
  ASSERT_TRUE(ours && theirs);

  char buf[16];
  std::atomic<bool> ended{false};
  std::pair<std::size_t, base::Error> got;
  auto readInBackground = [&] {
    ended = false;
    return std::thread([&] {
      got = ours->Read(buf);
      ended = true;
    });
  };

  std::thread reader = readInBackground();
  ASSERT_TRUE(Eventually([&] { return clock->Waiting() > 0; }));
  clock->Advance(kConnTimeout);
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  reader.join();
  EXPECT_EQ(got.second.Text(), "i/o timeout");

  // The read left pending takes what arrives next.
  ASSERT_FALSE(theirs->Write("late").second);
  reader = readInBackground();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  reader.join();
  ASSERT_FALSE(got.second) << got.second.Text();
  EXPECT_EQ(std::string(buf, got.first), "late");

  // Close from another thread ends a read that waits.
  reader = readInBackground();
  ASSERT_TRUE(Eventually([&] { return clock->Waiting() > 0; }));
  ours->Close();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  reader.join();
  EXPECT_EQ(got.second.Text(), "use of closed network connection");
  EXPECT_TRUE(theirs->Read(buf).second);  // the other end sees the close
}

TEST_F(PeerTest, LargeWritesArriveWholeAndStalledWritesEndOnTimeOut) {
  auto clock = std::make_shared<base::ManualClock>();
  auto [ours, theirs] = PlainPair(clock);
  ASSERT_TRUE(ours && theirs);

  // One write far larger than the socket buffers, read at the same time in
  // small pieces: every byte arrives, in order.
  std::string sent(24 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::pair<std::size_t, base::Error> wrote;
  std::thread writer([&] { wrote = ours->Write(sent); });
  std::string received;
  std::vector<char> buf(3000);
  while (received.size() < sent.size()) {
    auto [n, rerr] = theirs->Read(buf);
    ASSERT_FALSE(rerr) << rerr.Text();
    received.append(buf.data(), n);
  }
  writer.join();
  ASSERT_FALSE(wrote.second) << wrote.second.Text();
  EXPECT_EQ(wrote.first, sent.size());
  EXPECT_TRUE(received == sent);

  // Nobody reads: the write waits for room until its bound, then fails
  // and closes the connection.
  std::atomic<bool> ended{false};
  writer = std::thread([&] {
    wrote = ours->Write(sent);
    ended = true;
  });
  ASSERT_TRUE(Eventually([&] { return clock->Waiting() > 0; }));
  clock->Advance(kConnTimeout);
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  writer.join();
  EXPECT_EQ(wrote.second.Text(), "i/o timeout");
  EXPECT_LT(wrote.first, sent.size());
  EXPECT_EQ(ours->Write("x").second.Text(), "use of closed network connection");
}

TEST_F(PeerTest, CertificateNamingAnotherPeerIsRefused) {
  std::string tracker = StartTracker(true);
  log::testing::LogCapture logs;
  struct Case {
    std::string target, initiator;
    bool targetLies;    // the target's punched connections show `shown`'s certificate
    std::string shown;  // else the initiator's do
  };
  // Ids chosen so that both ends agree on the TLS roles.
  const Case cases[] = {
      {"peer-a", "peer-b", false, kMallory},
      {"peer-c", "peer-d", true, "peer-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Received received;
    Side& target = AddSide(c.target, base::RealClock(), {tracker}, received.Fn(), true,
                           c.targetLies ? Creds(true, c.shown) : nullptr);
    Side& initiator = AddSide(c.initiator, base::RealClock(), {tracker}, nullptr, true,
                              c.targetLies ? nullptr : Creds(true, c.shown));
    auto [conn, err] = initiator.Peer()->DialRetry(Ctx(), c.target, 1);
    // TLS lets the client finish before the server has refused it.
    if (conn) conn->Close();
    std::string liar = c.targetLies ? c.target : c.initiator;
    ASSERT_TRUE(Eventually([&] {
      return logs.Count({"p2p connection refused",
                         "peer certificate names " + c.shown + ", not " + liar}) > 0;
    }));
    if (c.targetLies) {
      EXPECT_FALSE(conn);  // the initiator checked the target's certificate itself
      EXPECT_EQ(err.Text(), "exceed retry");
    } else {
      target.Peer()->Close();
      EXPECT_EQ(received.Count(), 0u);
    }
  }
}

TEST_F(PeerTest, FailedPunchesLeaveNothingBehind) {
  // Idle pool threads end soon, so that the count can come back.
  base::SetPoolLimits({128, 4096, 100ms});
  std::string tracker = StartTracker(true);
  Received received;
  auto clock = std::make_shared<base::ManualClock>();
  ClockPump pump(clock);
  // Each punch to A runs both sides (listener, tracker queries, dials, TLS)
  // and fails at the certificate check; punches to "nobody" fail for want
  // of an address.
  AddSide(kA, clock, {tracker}, received.Fn(), true);
  Side& b = AddSide(kB, clock, {tracker}, nullptr, true, Creds(true, kMallory));
  auto punch = [&](int i) {
    auto [conn, err] = b.Peer()->DialRetry(Ctx(), i % 2 ? "nobody" : kA, 1);
    if (conn) conn->Close();  // B's end may complete before A refuses it
  };
  for (int i = 0; i < 4; i++) punch(i);  // first-use allocations
  int fds = CountEntries("/proc/self/fd");
  int threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 100; i++) punch(i);
  EXPECT_EQ(received.Count(), 0u);
  // The overlay's connections and gRPC's threads come and go on their own:
  // a small slack keeps the figures honest without counting them.
  constexpr int kSlack = 4;
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds + kSlack; }, 30s))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threads + kSlack; }, 30s))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
  base::SetPoolLimits({});
}

}  // namespace
}  // namespace velmor::p2p
