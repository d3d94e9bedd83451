/*
 * Tests AskPublicIPByTracker both on a keyed and on an open network. The test builds
 * ScriptedTracker, a tracker written with raw POSIX sockets on its own thread, which answers one
 * connection from a script and records the requests it decodes. The tests cover these cases.
 * First, two peers querying a real Tracker learn each other's hole-punch port. Second, only a
 * second usable answer counts. Third, a silent tracker gives the PublicIP error once a manual
 * clock has moved past the wait. Fourth, a query with no reachable tracker ends without the clock
 * moving. A last test checks where CompleteJsonValue finds the end of a JSON value in a byte
 * stream.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "io/runtime.h"
#include "p2p/punch_socket.h"
#include "p2p/tracker_answer_reader.h"
#include "p2p/tracker_message.h"
#include "p2p/tracker_query.h"
#include "p2p/tracker_server.h"
#include "p2p/tracker_test_util.h"

namespace velmor::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::testing::Eventually;

// A 32-byte key used when the test parameter is true.
const std::string kKey(32, 'k');

tcp::endpoint LoopbackEndpoint(int port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

// A tracker on loopback that answers the requests of one connection from
// a script, one entry per request: the ExternalIP to answer, or the same
// prefixed with "!" for an answer that must not count (sealed under another
// key on a private network, of another kind on the open one). Past the
// script it falls silent and keeps the connection open.
class ScriptedTracker {
 public:
  ScriptedTracker(std::vector<std::string> script, std::string key)
      : script_(std::move(script)), key_(std::move(key)) {
    // A connection backlog of 4 is enough because Serve accepts only one connection.
    std::tie(listen_, port_) = testing::BoundLoopback(SOCK_STREAM);
    ::listen(listen_, 4);
    server_ = std::thread([this] { Serve(); });
  }
  ~ScriptedTracker() {
    ::shutdown(listen_, SHUT_RDWR);
    if (int conn = conn_.load(); conn >= 0) ::shutdown(conn, SHUT_RDWR);
    server_.join();
    ::close(listen_);
  }

  int Port() const { return port_; }
  std::vector<TrackerRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Whether the client closed the connection.
  bool Closed() const { return closed_.load(); }

 private:
  void Serve() {
    int conn = ::accept(listen_, nullptr, nullptr);
    if (conn < 0) return;
    conn_ = conn;
    // The receive bound lets a silent client end the serve loop instead of blocking the thread
    // forever.
    timeval bound{testing::kReceiveBoundSeconds, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::size_t next = 0;
    std::string buf(4096, '\0');
    for (;;) {
      ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) {
        // Only an orderly close by the peer (recv returning 0) counts as Closed. A timeout or an
        // error does not.
        closed_ = n == 0;
        break;
      }
      Record(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (next < script_.size()) {
        std::string answer = Answer(script_[next++]);
        ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    conn_ = -1;
    ::close(conn);
  }

  void Record(std::string_view data) {
    std::string envelope(data);
    // A message that fails to open becomes "", which fails to decode and so is not recorded.
    if (!key_.empty()) envelope = std::string(OpenTrackerMessage(key_, data).value_or(""));
    auto [decoded, err] = UnmarshalMessage(envelope);
    std::lock_guard lock(mu_);
    if (auto* req = std::get_if<TrackerRequest>(&decoded.body); req && !err) requests_.push_back(*req);
  }

  std::string Answer(const std::string& entry) {
    bool counts = entry.empty() || entry[0] != '!';
    std::string addr = counts ? entry : entry.substr(1);
    // A "!" entry is made not to count in two ways. On the open network it is sent with the
    // ShakeHand kind, which AnswerAddr rejects. On a keyed network it keeps the response kind but
    // is sealed under a different key, so the client cannot open it.
    int kind = counts || !key_.empty() ? kTrackerResponse : kShakeHand;
    std::string envelope = MarshalMessage(kind, TrackerResponse{"", "target", addr}).first;
    // Open answers are followed by a newline, so the client's reader must find where each JSON
    // value ends.
    if (key_.empty()) return envelope + "\n";
    return SealTrackerMessage(counts ? key_ : std::string(32, 'o'), envelope);
  }

  const std::vector<std::string> script_;
  const std::string key_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<TrackerRequest> requests_;  // guarded by mu_
  std::thread server_;
};

class TrackerQueryTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter selects the keyed run (true) or the open run (false).
  std::string Key() const { return GetParam() ? kKey : ""; }

  TrackerQuery Query(std::vector<tcp::endpoint> trackers) {
    TrackerQuery query;
    query.ownPeerId = "me";
    query.targetPeerId = "target";
    query.trackers = std::move(trackers);
    query.macKey = Key();
    return query;
  }

  // Runs the query on its own thread, moving `clock` on until it returns.
  TrackerAnswer AskDrivingClock(const std::shared_ptr<base::ManualClock>& clock,
                                const TrackerQuery& query) {
    std::atomic<bool> done{false};
    TrackerAnswer answer;
    std::thread asker([&] {
      answer = AskPublicIPByTracker(base::Context(), runtime_, clock, query);
      done = true;
    });
    bool ended = Eventually([&] {
      clock->Advance(std::chrono::milliseconds(100));
      return done.load();
    });
    asker.join();
    EXPECT_TRUE(ended);
    return answer;
  }

  io::RuntimePtr runtime_ = io::Runtime::Start({.threads = 2});
};

INSTANTIATE_TEST_SUITE_P(KeyAndOpen, TrackerQueryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Key" : "Open"; });

TEST_P(TrackerQueryTest, TwoPeersLearnEachOthersHolePunchPort) {
  TrackerOptions options;
  options.runtime = runtime_;
  options.listenAddr = "127.0.0.1";
  // The tracker listens on an OS-chosen TCP port, read back through TcpPort once Run has bound it.
  options.udpPort = -1;
  options.tcpPort = 0;
  options.macKey = Key();
  Tracker tracker(options);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread runner([&, ctx = ctx] { tracker.Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return tracker.TcpPort() > 0; }));

  // Each side asks from its hole-punch port, which the tracker must see.
  auto [portA, errA] = PunchListener::Open(*runtime_);
  auto [portB, errB] = PunchListener::Open(*runtime_);
  ASSERT_FALSE(errA || errB);
  TrackerQuery queryA = Query({LoopbackEndpoint(tracker.TcpPort())});
  queryA.ownPeerId = "A";
  queryA.targetPeerId = "B";
  queryA.local = portA->Local();
  TrackerQuery queryB = queryA;
  queryB.ownPeerId = "B";
  queryB.targetPeerId = "A";
  queryB.local = portB->Local();
  TrackerAnswer answerA;
  // Both queries run at once. Each one retries until it has a second address for the other side,
  // which covers the time before the other side's request has reached the tracker.
  std::thread askA([&] { answerA = AskPublicIPByTracker(base::Context(), runtime_, base::RealClock(), queryA); });
  TrackerAnswer answerB = AskPublicIPByTracker(base::Context(), runtime_, base::RealClock(), queryB);
  askA.join();
  EXPECT_FALSE(answerA.err) << answerA.err.Text();
  EXPECT_FALSE(answerB.err) << answerB.err.Text();
  // Each side expects the other side's punch port, which shows the tracker saw connections from
  // query.local and not from an ephemeral port.
  EXPECT_EQ(answerA.addr, "127.0.0.1:" + std::to_string(portB->Local().port()));
  EXPECT_EQ(answerB.addr, "127.0.0.1:" + std::to_string(portA->Local().port()));

  cancel();
  runner.join();
}

TEST_P(TrackerQueryTest, ATrackersAddressCountsFromItsSecondNonEmptyAnswer) {
  struct Case {
    std::vector<std::string> script;
    std::string want;
  };
  const Case cases[] = {
      {{"198.51.100.1:1", "198.51.100.2:2"}, "198.51.100.2:2"},
      {{"", "198.51.100.1:1", "", "198.51.100.2:2"}, "198.51.100.2:2"},
      {{"!198.51.100.9:9", "198.51.100.1:1", "not an address", "[2001:db8::2]:2"}, "[2001:db8::2]:2"},
  };
  for (const auto& c : cases) {
    ScriptedTracker fake(c.script, Key());
    TrackerAnswer answer = AskPublicIPByTracker(base::Context(), runtime_, base::RealClock(),
                                                Query({LoopbackEndpoint(fake.Port())}));
    EXPECT_FALSE(answer.err) << answer.err.Text();
    EXPECT_EQ(answer.addr, c.want);
    // Every attempt sent the same whole request in one write.
    auto requests = fake.Requests();
    // The query stops writing right after it hands an address over, so there is exactly one
    // request per script entry. All requests share one RequestId because the request is marshalled
    // once per query.
    ASSERT_EQ(requests.size(), c.script.size());
    for (const auto& req : requests) {
      EXPECT_EQ(req, (TrackerRequest{requests[0].RequestId, "me", "target"}));
      EXPECT_FALSE(req.RequestId.empty());
    }
    EXPECT_TRUE(Eventually([&] { return fake.Closed(); }));
  }
}

TEST_P(TrackerQueryTest, NoAddressWithinThreeSecondsIsThePublicIPError) {
  auto clock = std::make_shared<base::ManualClock>();
  // A tracker that answers once and then falls silent yields nothing.
  ScriptedTracker once({"198.51.100.1:1"}, Key());
  TrackerAnswer answer = AskDrivingClock(clock, Query({LoopbackEndpoint(once.Port())}));
  EXPECT_EQ(answer.addr, "");
  EXPECT_EQ(answer.errStep, "PublicIP");
  EXPECT_EQ(answer.err.Text(), "can't get PublicIP for target peer:target");
  // The connection is closed through the cancel hook when the query returns, even though the task
  // was still waiting for an answer.
  EXPECT_TRUE(Eventually([&] { return once.Closed(); }));  // the query closed its connection
}

TEST_P(TrackerQueryTest, WithNoTrackerToAskTheQueryEndsAtOnce) {
  // A bound port that does not listen refuses connections. The clock never
  // moves, so only the end of every tracker's task can end the wait.
  auto [bound, port] = testing::BoundLoopback(SOCK_STREAM);
  auto clock = std::make_shared<base::ManualClock>();
  // With no trackers, the caller's own share fires allEnded at once. With a refused port, the dial
  // fails and its task ends. Either way the wait ends through allEnded.
  for (const auto& trackers : {std::vector<tcp::endpoint>{}, std::vector{LoopbackEndpoint(port)}}) {
    TrackerAnswer answer = AskPublicIPByTracker(base::Context(), runtime_, clock, Query(trackers));
    EXPECT_EQ(answer.errStep, "PublicIP");
    EXPECT_EQ(answer.err.Text(), "can't get PublicIP for target peer:target");
  }
  ::close(bound);
}

TEST(AnswerReaderTest, FindsWhereAJsonValueEnds) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  // Expected results: the length of the first complete value is returned. A brace inside a string
  // with an escaped quote is not counted (12). Text after the first value is ignored (17). An
  // unfinished value or empty input gives 0. Text that is not JSON, or 17 nested arrays, gives
  // npos.
  const Case cases[] = {
      {R"({"Kind":1})", 10},
      {R"({"a":"}\"{"} tail)", 12},
      {R"({"a":[1,{"b":2}]}{"next":1})", 17},
      {R"({"a":"unfinished)", 0},
      {"", 0},
      {"garbage", std::string_view::npos},
      {std::string(17, '[') + std::string(17, ']'), std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(CompleteJsonValue(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velmor::p2p
