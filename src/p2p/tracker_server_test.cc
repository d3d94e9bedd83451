#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/test_util.h"
#include "io/runtime.h"
#include "log/test_util.h"
#include "p2p/tracker_message.h"
#include "p2p/tracker_server.h"
#include "p2p/tracker_test_util.h"

namespace velmor::p2p {
namespace {

using base::testing::Eventually;
using testing::LoopbackSocket;

const std::string kKey(32, 'k');

// A tracker on loopback with a manual clock; the parameter says whether it
// runs with a network key (sealed messages) or open.
class TrackerServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { Stop(); }

  std::string Key() const { return GetParam() ? kKey : ""; }

  TrackerOptions Options() {
    TrackerOptions options;
    options.runtime = runtime_;
    options.clock = clock_;
    options.listenAddr = "127.0.0.1";
    options.udpPort = 0;
    options.tcpPort = 0;
    options.macKey = Key();
    return options;
  }

  // Runs a tracker until Stop; waits for the listeners that should open.
  void Start(TrackerOptions options) {
    bool udp = options.udpPort >= 0;
    bool tcp = options.tcpPort >= 0;
    tracker_ = std::make_unique<Tracker>(std::move(options));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    runner_ = std::thread([this] { tracker_->Run(ctx_); });
    ASSERT_TRUE(Eventually([&] {
      return (!udp || tracker_->UdpPort() > 0) && (!tcp || tracker_->TcpPort() > 0);
    }));
  }

  void Stop() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }

  // A request with a fresh RequestId unless `id` is given.
  std::string Request(const std::string& from, const std::string& want,
                      std::optional<std::string> id = std::nullopt) {
    if (!id) id = makeGUID();
    auto envelope = MarshalMessage(kTrackerRequest, TrackerRequest{*id, from, want}).first;
    return Key().empty() ? envelope : SealTrackerMessage(Key(), envelope);
  }

  // The response in an answer (opened under the key); fails the test when
  // the answer is missing or not a response.
  TrackerResponse Response(const std::optional<std::string>& answer) {
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    std::string envelope = *answer;
    if (!Key().empty()) {
      auto opened = OpenTrackerMessage(Key(), envelope);
      EXPECT_TRUE(opened.has_value());
      if (!opened) return {};
      envelope = std::string(*opened);
    }
    EXPECT_EQ(envelope.find("RequestId"), std::string::npos) << envelope;
    auto [decoded, err] = UnmarshalMessage(envelope);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(decoded.kind, kTrackerResponse);
    const auto* response = std::get_if<TrackerResponse>(&decoded.body);
    return response ? *response : TrackerResponse{};
  }

  // Asks over UDP from `client` and answers the response.
  TrackerResponse AskUdp(LoopbackSocket& client, const std::string& from, const std::string& want) {
    EXPECT_TRUE(client.SendTo(tracker_->UdpPort(), Request(from, want)));
    return Response(client.Receive());
  }
  TrackerResponse AskTcp(LoopbackSocket& client, const std::string& from, const std::string& want) {
    EXPECT_TRUE(client.Send(Request(from, want)));
    return Response(client.Receive());
  }

  io::RuntimePtr runtime_ = io::Runtime::Start({.threads = 2});
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::unique_ptr<Tracker> tracker_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
};

INSTANTIATE_TEST_SUITE_P(KeyAndOpen, TrackerServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Key" : "Open"; });

TEST_P(TrackerServerTest, HandsEachAddressOutOnceOverUdpAndTcp) {
  Start(Options());
  LoopbackSocket a(SOCK_DGRAM, 0);
  LoopbackSocket b(SOCK_STREAM, tracker_->TcpPort());
  LoopbackSocket c(SOCK_DGRAM, 0);
  ASSERT_TRUE(b.Connected());

  EXPECT_EQ(AskUdp(a, "A", "B"), (TrackerResponse{"", "B", ""}));
  EXPECT_EQ(AskTcp(b, "B", "A"), (TrackerResponse{"", "A", a.Addr()}));
  EXPECT_EQ(AskUdp(a, "A", "B").ExternalIP, b.Addr());
  // Handed out: a third asker gets nothing until B asks again.
  EXPECT_EQ(AskUdp(c, "C", "B").ExternalIP, "");
  AskTcp(b, "B", "X");
  EXPECT_EQ(AskUdp(c, "C", "B").ExternalIP, b.Addr());
}

TEST_P(TrackerServerTest, RecordsLiveTenSecondsAndDieAtTheThirtySecondSweep) {
  Start(Options());
  // The sweep ran once at start and sleeps on the clock now.
  ASSERT_TRUE(Eventually([&] { return clock_->Waiting() == 1; }));
  LoopbackSocket a(SOCK_DGRAM, 0);
  LoopbackSocket b(SOCK_DGRAM, 0);
  AskUdp(a, "A", "-");
  clock_->Advance(std::chrono::seconds(25));
  AskUdp(b, "B", "-");
  EXPECT_EQ(tracker_->Book().Size(), 2u);  // A is dead, not swept yet
  clock_->Advance(std::chrono::seconds(6));
  ASSERT_TRUE(Eventually([&] { return tracker_->Book().Size() == 1; }));
  EXPECT_EQ(AskUdp(a, "A", "B").ExternalIP, b.Addr());
  EXPECT_EQ(AskUdp(b, "B", "A").ExternalIP, a.Addr());  // A's re-recorded itself
}

TEST_P(TrackerServerTest, SplitOrOversizedTcpRequestIsNotAnsweredAndTheConnectionCloses) {
  Start(Options());
  const std::string whole = Request("A", "B");
  const std::string oversized = Request("A", "B", std::string(1100, 'r'));
  for (const std::string& sent : {whole.substr(0, whole.size() / 2), oversized}) {
    LoopbackSocket client(SOCK_STREAM, tracker_->TcpPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(sent));
    // Idle connections close once the clock passes the bound (advanced
    // until the server's timer, armed at accept, sees it).
    ASSERT_TRUE(Eventually([&] {
      clock_->Advance(std::chrono::seconds(11));
      return client.PeerClosed();
    })) << sent.size();
    EXPECT_EQ(client.Receive(), std::nullopt) << "answered a request of " << sent.size();
    EXPECT_TRUE(Eventually([&] { return tracker_->OpenConnections() == 0; }));
  }
  EXPECT_EQ(tracker_->Book().Size(), 0u);
}

TEST_P(TrackerServerTest, TcpConnectionsBeyondTheBoundAreClosedAtAccept) {
  // Every client here comes from one host: each bound applies.
  for (bool perHost : {false, true}) {
    TrackerOptions options = Options();
    (perHost ? options.maxConnectionsPerHost : options.maxConnections) = 2;
    Start(options);
    LoopbackSocket first(SOCK_STREAM, tracker_->TcpPort());
    LoopbackSocket second(SOCK_STREAM, tracker_->TcpPort());
    ASSERT_TRUE(Eventually([&] { return tracker_->OpenConnections() == 2; }));
    LoopbackSocket third(SOCK_STREAM, tracker_->TcpPort());
    EXPECT_TRUE(Eventually([&] { return third.PeerClosed(); })) << perHost;
    EXPECT_EQ(AskTcp(first, "A", "B").PeerId, "B");  // the open ones still work
    Stop();
  }
}

TEST_P(TrackerServerTest, StoppingClosesEverySocket) {
  Start(Options());
  int udpPort = tracker_->UdpPort();
  int tcpPort = tracker_->TcpPort();
  LoopbackSocket client(SOCK_STREAM, tcpPort);
  ASSERT_TRUE(Eventually([&] { return tracker_->OpenConnections() == 1; }));
  Stop();
  EXPECT_EQ(tracker_->OpenConnections(), 0u);
  EXPECT_TRUE(Eventually([&] { return client.PeerClosed(); }));
  // Both ports are free again.
  for (auto [type, port] : {std::pair{SOCK_DGRAM, udpPort}, std::pair{SOCK_STREAM, tcpPort}}) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr = testing::Loopback(port);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    ::close(fd);
  }
}

class TrackerKeyTest : public TrackerServerTest {};
INSTANTIATE_TEST_SUITE_P(Key, TrackerKeyTest, ::testing::Values(true));

TEST_P(TrackerKeyTest, UnsealedForgedAndReplayedRequestsAreDroppedUnanswered) {
  Start(Options());
  LoopbackSocket a(SOCK_DGRAM, 0);
  LoopbackSocket b(SOCK_DGRAM, 0);
  auto plain = MarshalMessage(kTrackerRequest, TrackerRequest{"r-x", "A", "B"}).first;
  const std::string dropped[] = {plain, SealTrackerMessage(std::string(32, 'o'), plain),
                                 Request("A", "B", "")};
  for (const auto& bad : dropped) ASSERT_TRUE(b.SendTo(tracker_->UdpPort(), bad));
  // Datagrams from one socket are handled in order: the first answer B
  // gets is the one to its valid request, and nothing was recorded for A.
  EXPECT_EQ(AskUdp(b, "B", "A"), (TrackerResponse{"", "A", ""}));

  // A's request, captured and replayed from B's address, does not move A.
  const std::string captured = Request("A", "-", "req-a");
  ASSERT_TRUE(a.SendTo(tracker_->UdpPort(), captured));
  ASSERT_TRUE(a.Receive());
  ASSERT_TRUE(b.SendTo(tracker_->UdpPort(), captured));
  EXPECT_EQ(AskUdp(b, "B", "A").ExternalIP, a.Addr());
}

class TrackerLogTest : public TrackerServerTest {
 protected:
  void SetUp() override { log::SetOutput({captured_.Output()}); }
  void TearDown() override {
    Stop();
    log::SetOutput({log::Stdout});
  }
  bool Logged(const std::string& text) {
    for (const auto& line : captured_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  log::testing::Captured captured_;
};
INSTANTIATE_TEST_SUITE_P(Open, TrackerLogTest, ::testing::Values(false));

TEST_P(TrackerLogTest, ANegativePortFailsOnlyItsListener) {
  for (bool udpFails : {true, false}) {
    TrackerOptions options = Options();
    (udpFails ? options.udpPort : options.tcpPort) = -1;
    Start(options);
    EXPECT_TRUE(Eventually(
        [&] { return Logged(udpFails ? "tracker listen packet failed" : "tracker listen tcp failed"); }));
    LoopbackSocket udp(SOCK_DGRAM, 0);
    LoopbackSocket tcp(SOCK_STREAM, tracker_->TcpPort());
    if (udpFails) {
      EXPECT_EQ(tracker_->UdpPort(), 0);
      EXPECT_EQ(AskTcp(tcp, "A", "B").PeerId, "B");
    } else {
      EXPECT_EQ(tracker_->TcpPort(), 0);
      EXPECT_EQ(AskUdp(udp, "A", "B").PeerId, "B");
    }
    Stop();
  }
}

}  // namespace
}  // namespace velmor::p2p
