// LAN discovery, kept on loopback: the listener binds 127.0.0.1 and passes
// "broadcast" to 127.0.0.1, with the node's address list given explicitly.
#include "pubsub/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"

namespace velmor::pubsub {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 (port 0 picks one).
class Udp {
 public:
  // A failed bind is reported as a test failure, not thrown; port 0 lets the kernel choose the
  // port.
  explicit Udp(int port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa = Addr(port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  ~Udp() { ::close(fd_); }
  int Port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  void SendTo(int port, std::string_view data) {
    sockaddr_in sa = Addr(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  // The next datagram within `limit` and its sender's port, or nullopt.
  std::optional<std::pair<std::string, int>> Recv(base::Duration limit = 500ms) {
    // Waits at most `limit` with poll; a timeout or a poll error gives nullopt. The 2048-byte
    // buffer holds every answer these tests send.
    pollfd pfd{fd_, POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (::poll(&pfd, 1, static_cast<int>(ms)) <= 0) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    // The sender's port is returned, so a responder can answer the exact socket that asked.
    return std::make_pair(std::string(buf, n), static_cast<int>(ntohs(from.sin_port)));
  }

 private:
  static sockaddr_in Addr(int port) { return base::testing::LoopbackV4(port); }
  int fd_;
};

int FreeUdpPort() {
  // The socket closes on return, so the port is free again but not reserved until the listener
  // binds it.
  return Udp().Port();
}

// Waits until a socket is bound to the loopback UDP `port`. A datagram to
// a port nobody holds is refused at once on loopback (the error shows on
// the sending socket); binding the port to find out could make the
// listener's own bind fail.
bool WaitUntilListening(int port) {
  // Repeats the probe until it is held or Eventually gives up.
  return base::testing::Eventually([port] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting the UDP socket makes a refusal for this port show up as ECONNREFUSED on this
    // socket's later calls.
    bool held = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
                ::send(fd, "probe", 5, 0) == 5;
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 20);  // a refusal is usually there before send returns
    char buf[1];
    // The port counts as held only when the send worked and the nonblocking recv fails with
    // something other than a refusal. The 5-byte probe is answered neither by a plain listener nor
    // by a keyed one.
    held = held && ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno != ECONNREFUSED;
    ::close(fd);
    return held;
  });
}

// Keeps every datagram on loopback and shortens a pass to one second, so each pass test ends about
// a second after it starts.
DiscoveryOptions Loopback(std::vector<std::string> localIps, std::string macKey = "") {
  DiscoveryOptions options;
  options.listenIp = "127.0.0.1";
  options.broadcastIp = "127.0.0.1";
  options.localIps = std::move(localIps);
  options.passWait = 1s;
  options.macKey = std::move(macKey);
  return options;
}

// Two network keys (datagram keys are 32 bytes).
const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');

// `s` with its byte at `at` changed.
std::string Flipped(std::string s, std::size_t at) {
  // XOR with 1 always changes the byte, so the result differs from `s` in exactly one position.
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST(DiscoveryAnswerTest, AnnouncesTheServerAddresses) {
  struct Case {
    std::string svrAddr;
    std::vector<std::string> localIps;
    std::set<std::string> want;
  };
  const std::vector<std::string> ips{"127.0.0.1", "192.168.1.5", "10.0.0.7"};
  const Case cases[] = {
      {":14159", ips, {"192.168.1.5:14159", "10.0.0.7:14159"}},
      {"192.168.1.5:14159", ips, {"192.168.1.5:14159"}},
      // Every-address forms are not dialable from elsewhere.
      {"0.0.0.0:14159", ips, {"192.168.1.5:14159", "10.0.0.7:14159"}},
      {"[::]:14159", ips, {"192.168.1.5:14159", "10.0.0.7:14159"}},
      {":14159", {"127.0.0.1"}, {}},
  };
  for (const auto& c : cases) {
    DiscoveryHost host("peer-1", 12050, c.svrAddr, Loopback(c.localIps));
    const auto& got = host.Response().GrpcServerAddrs;
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.want) << c.svrAddr;
    EXPECT_EQ(host.Response().PeerId, "peer-1");
  }
  // An empty list still encodes as [], in the fixed key order.
  DiscoveryHost lonely("p", 12050, ":14159", Loopback({"127.0.0.1"}));
  EXPECT_EQ(lonely.ResponseData(), R"({"PeerId":"p","GrpcServerAddrs":[]})");
  // With no port, BuildResponse gives up and the encoded answer stays empty.
  DiscoveryHost unresolved("p", 12050, "no-port", Loopback({"127.0.0.1"}));
  EXPECT_EQ(unresolved.ResponseData(), "");
}

TEST(DiscoveryAnswerTest, DecodesLeniently) {
  struct Case {
    std::string json;
    bool ok;
    DiscoveryResponse want;
  };
  // Exact keys, other letter cases with an extra key ignored, and absent keys left empty all
  // decode. Truncated JSON, non-JSON, empty text, a non-object and wrong value types are each an
  // error.
  const Case cases[] = {
      {R"({"PeerId":"a","GrpcServerAddrs":["1.2.3.4:5"]})", true, {"a", {"1.2.3.4:5"}}},
      {R"({"peerid":"a","GRPCSERVERADDRS":["x:1","y:2"],"extra":1})", true, {"a", {"x:1", "y:2"}}},
      {R"({"PeerId":"a"})", true, {"a", {}}},
      {R"({})", true, {}},
      {R"({"PeerId":"a","GrpcServerAddrs":[)", false, {}},
      {"not json", false, {}},
      {"", false, {}},
      {R"(["PeerId"])", false, {}},
      {R"({"PeerId":5})", false, {}},
      {R"({"GrpcServerAddrs":"x:1"})", false, {}},
      {R"({"GrpcServerAddrs":[1]})", false, {}},
  };
  for (const auto& c : cases) {
    auto [resp, err] = DecodeDiscoveryResponse(c.json);
    EXPECT_EQ(err.Ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(resp, c.want) << c.json;
    }
  }
  DiscoveryResponse resp{"id", {"10.0.0.1:1", "10.0.0.2:1"}};
  // Encoding and then decoding gives the same response back.
  EXPECT_EQ(DecodeDiscoveryResponse(EncodeDiscoveryResponse(resp)).first, resp);
}

TEST(DiscoverySealTest, OpensOnlyUntouchedDatagramsUnderTheKey) {
  const std::string nonce = "0123456789abcdef";
  const std::string request = SealDiscoveryRequest(kKey, nonce);
  // 16 nonce bytes plus the tag make the 48-byte keyed request.
  ASSERT_EQ(request.size(), 48u);
  EXPECT_EQ(OpenDiscoveryRequest(kKey, request), nonce);
  struct RequestCase {
    std::string name, datagram;
  };
  // Byte 3 lies in the nonce and byte 40 in the tag. A wrong size, the plain text and a tag under
  // the answer's label all fail as well.
  const RequestCase badRequests[] = {
      {"other key", SealDiscoveryRequest(kOtherKey, nonce)},
      {"nonce changed", Flipped(request, 3)},
      {"tag changed", Flipped(request, 40)},
      {"one byte short", request.substr(0, 47)},
      {"one byte more", request + "x"},
      {"plain request", std::string(kDiscoveryRequest)},
      {"an answer's tag", SealDiscoveryAnswer(kKey, nonce, "")},
  };
  for (const auto& c : badRequests) {
    EXPECT_FALSE(OpenDiscoveryRequest(kKey, c.datagram)) << c.name;
  }

  const std::string json = R"({"PeerId":"p","GrpcServerAddrs":[]})";
  const std::string answer = SealDiscoveryAnswer(kKey, nonce, json);
  EXPECT_EQ(OpenDiscoveryAnswer(kKey, nonce, answer), json);
  struct AnswerCase {
    std::string name, nonce, datagram;
  };
  // An answer is its tag then its JSON: byte 0 lies in the tag and byte 40 in the JSON, and the
  // 31-byte prefix is shorter than a tag.
  const AnswerCase badAnswers[] = {
      {"answer to another request", "fedcba9876543210", answer},
      {"other key", nonce, SealDiscoveryAnswer(kOtherKey, nonce, json)},
      {"JSON changed", nonce, Flipped(answer, 40)},
      {"tag changed", nonce, Flipped(answer, 0)},
      {"plain answer", nonce, json},
      {"shorter than a tag", nonce, answer.substr(0, 31)},
      {"the request itself", nonce, request},
  };
  for (const auto& c : badAnswers) {
    EXPECT_FALSE(OpenDiscoveryAnswer(kKey, c.nonce, c.datagram)) << c.name;
  }
}

class ListenerTest : public ::testing::Test {
 protected:
  void StartListener(std::vector<std::string> localIps, std::string macKey = "",
                     const std::string& svrAddr = "10.1.1.1:14159") {
    // A fresh port per test, so the listeners of different tests do not collide.
    port_ = FreeUdpPort();
    host_ = std::make_unique<DiscoveryHost>("listener-peer", port_, svrAddr,
                                            Loopback(std::move(localIps), std::move(macKey)));
    // Listen runs until TearDown stops it; its error is checked there.
    listener_ = std::thread([this] { listenErr_ = host_->Listen(base::Context()); });
    // Waiting for the bind keeps the first request from being refused.
    ASSERT_TRUE(WaitUntilListening(port_)) << "listener did not answer";
  }
  // The listener's answer to `request` sent from a fresh socket, if any.
  std::optional<std::string> Ask(const std::string& request) {
    // A new socket per question gives each request its own source port, so answers cannot cross
    // between cases. An unanswered case costs Recv's 500 ms.
    Udp requester;
    requester.SendTo(port_, request);
    auto answer = requester.Recv();
    if (!answer) return std::nullopt;
    return answer->first;
  }
  void TearDown() override {
    // Stop makes Listen return, so the join cannot hang; Listen must then have returned no error.
    if (host_) host_->Stop();
    if (listener_.joinable()) listener_.join();
    EXPECT_TRUE(listenErr_.Ok()) << listenErr_.Text();
  }

  int port_ = 0;
  std::unique_ptr<DiscoveryHost> host_;
  std::thread listener_;
  base::Error listenErr_;
};

TEST_F(ListenerTest, AnswersOnlyTheExactRequest) {
  StartListener({"10.1.1.1"});
  std::string upper(kDiscoveryRequest);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, request;
    bool answered;
  };
  // A longer datagram is cut to the 57-byte buffer and still matches; a shorter or differently
  // cased one does not.
  const Case cases[] = {
      {"exact", std::string(kDiscoveryRequest), true},
      {"longer: only 57 bytes count", std::string(kDiscoveryRequest) + "trailing", true},
      {"one byte short", std::string(kDiscoveryRequest.substr(0, 56)), false},
      {"other letter case", upper, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto answer = Ask(c.request);
    EXPECT_EQ(answer.has_value(), c.answered) << c.name;
    if (answer) {
      EXPECT_EQ(*answer, host_->ResponseData()) << c.name;
    }
  }
}

TEST_F(ListenerTest, KeyedAnswersOnlyAFreshRequestUnderItsKey) {
  StartListener({"10.1.1.1"}, kKey);
  // A 16-character nonce, the size a keyed request carries.
  const std::string request = SealDiscoveryRequest(kKey, "nonce-0123456789");
  struct Case {
    std::string name, request;
    bool answered;
  };
  // In order: the second "valid" case repeats the first one's request.
  const Case cases[] = {
      {"plain request", std::string(kDiscoveryRequest), false},
      {"other key", SealDiscoveryRequest(kOtherKey, "nonce-0123456789"), false},
      {"tag changed", Flipped(request, 20), false},
      {"one byte more", request + "x", false},
      {"valid", request, true},
      {"the same request again", request, false},
      {"valid with another nonce", SealDiscoveryRequest(kKey, "nonce-abcdefghij"), true},
  };
  // The cases run in order against one listener. Rejected requests with the same nonce are dropped
  // before the nonce is remembered, so "valid" is still answered, and the repeat after it is not.
  for (const auto& c : cases) {
    auto answer = Ask(c.request);
    EXPECT_EQ(answer.has_value(), c.answered) << c.name;
    if (answer) {
      // The answer must open with the nonce of the request sent, which is its first 16 bytes.
      auto json = OpenDiscoveryAnswer(kKey, c.request.substr(0, kDiscoveryNonceBytes), *answer);
      ASSERT_TRUE(json) << c.name;
      EXPECT_EQ(*json, host_->ResponseData()) << c.name;
    }
  }
}

TEST_F(ListenerTest, KeyedSendsNoAnswerLongerThanARequesterReads) {
  std::vector<std::string> ips;
  // Twenty announced addresses of 16 or 17 characters push the JSON past 256 bytes, which the
  // ASSERT confirms.
  for (int i = 1; i <= 20; ++i) ips.push_back("10.20.30." + std::to_string(i));
  StartListener(ips, kKey, ":14159");
  ASSERT_GT(host_->ResponseData().size(), kDiscoveryAnswerLimit);
  // The request is valid, so only the answer's size keeps it unanswered.
  EXPECT_FALSE(Ask(SealDiscoveryRequest(kKey, "nonce-0123456789")));
}

TEST_F(ListenerTest, IgnoresItsOwnAddresses) {
  StartListener({"127.0.0.1"});
  Udp requester;
  requester.SendTo(port_, kDiscoveryRequest);
  EXPECT_FALSE(requester.Recv());
}

TEST_F(ListenerTest, PortInUseFailsTheListener) {
  StartListener({"10.1.1.1"});
  // The first listener still holds the port, so this bind fails with EADDRINUSE and Listen returns
  // at once, without adding to running_.
  DiscoveryHost second("second-peer-id", port_, ":1", Loopback({"10.1.1.2"}));
  base::Error err = second.Listen(base::Context());
  // The expected text carries the prefix made from the peer id, the port and strerror's text.
  EXPECT_EQ(err.Text(), "peer:second-p*, discovery server listen at port " + std::to_string(port_) +
                            " failed: Address already in use");
}

TEST(DiscoveryPassTest, CollectsAnswersAndSkipsBadOnes) {
  // A responder that answers each request with a bad answer, an oversize
  // one and then a good one.
  Udp responder;
  std::string good = EncodeDiscoveryResponse({"peer-x", {"10.0.0.9:14159"}});
  // A 300-character peer id pushes this answer past 256 bytes, so the seeker treats it as too
  // long.
  std::string oversize = EncodeDiscoveryResponse({std::string(300, 'p'), {"10.0.0.9:14159"}});
  std::thread answer([&] {
    auto request = responder.Recv(5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, kDiscoveryRequest);
    // All three answers go to the seeker's socket; only the last both decodes and fits.
    for (const std::string& a : {std::string("{not json"), oversize, good}) {
      responder.SendTo(request->second, a);
    }
  });

  // 192.0.2.1 is not an address of this machine: binding it fails and the
  // pass goes on with the others.
  DiscoveryHost host("seeker-peer", responder.Port(), ":1", Loopback({"127.0.0.1", "192.0.2.1"}));
  auto answers = host.Discovery(base::Context());
  std::vector<DiscoveryResponse> got;
  while (auto resp = answers->Recv()) got.push_back(*resp);  // ends when the pass closes it
  answer.join();
  // The answers loop ends only when the one-second pass closes the channel, so exactly the good
  // answer arrived.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].PeerId, "peer-x");
  EXPECT_EQ(got[0].GrpcServerAddrs, std::vector<std::string>{"10.0.0.9:14159"});
}

TEST(DiscoveryPassTest, KeyedDropsAnswersWithoutAValidTag) {
  Udp responder;
  std::string good = EncodeDiscoveryResponse({"peer-x", {"10.0.0.9:14159"}});
  std::thread answer([&] {
    auto request = responder.Recv(5s);
    ASSERT_TRUE(request);
    // The seeker's request must be keyed; its nonce lets the responder seal one correct answer.
    auto nonce = OpenDiscoveryRequest(kKey, request->first);
    ASSERT_TRUE(nonce);
    const std::string oversize(kDiscoveryAnswerLimit + 1, ' ');
    // In order: a tag for another nonce, another key, a changed JSON byte, a plain answer, an
    // answer longer than 256 bytes plus the tag, and the only valid one.
    for (const std::string& a : {
             SealDiscoveryAnswer(kKey, "fedcba9876543210", good),  // replayed from another pass
             SealDiscoveryAnswer(kOtherKey, *nonce, good),
             Flipped(SealDiscoveryAnswer(kKey, *nonce, good), 50),
             good,  // plain
             SealDiscoveryAnswer(kKey, *nonce, oversize + good),
             SealDiscoveryAnswer(kKey, *nonce, good),
         }) {
      responder.SendTo(request->second, a);
    }
  });

  DiscoveryHost host("seeker-peer", responder.Port(), ":1", Loopback({"127.0.0.1"}, kKey));
  auto answers = host.Discovery(base::Context());
  std::vector<DiscoveryResponse> got;
  while (auto resp = answers->Recv()) got.push_back(*resp);
  answer.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].PeerId, "peer-x");
}

TEST(DiscoveryPassTest, FindsOnlyListenersWithTheSameKey) {
  struct Case {
    std::string name, seekerKey, listenerKey;
    bool found;
  };
  // Only matching keys find each other: a keyed request is not the plain text, and a plain request
  // has no valid tag.
  const Case cases[] = {
      {"one key", kKey, kKey, true},
      {"different keys", kKey, kOtherKey, false},
      {"keyed seeker, open listener", kKey, "", false},
      {"open seeker, keyed listener", "", kKey, false},
  };
  for (const auto& c : cases) {
    int port = FreeUdpPort();
    DiscoveryHost listener("listener-3", port, "10.3.3.3:14159",
                           Loopback({"10.3.3.3"}, c.listenerKey));
    // Listen's result is not checked here; Stop below ends it.
    std::thread listening([&] { listener.Listen(base::Context()); });
    EXPECT_TRUE(WaitUntilListening(port)) << c.name;
    DiscoveryHost seeker("seeker-3", port, ":1", Loopback({"127.0.0.1"}, c.seekerKey));
    auto answers = seeker.Discovery(base::Context());
    std::vector<DiscoveryResponse> got;
    while (auto resp = answers->Recv()) got.push_back(*resp);
    // Stop comes before join; otherwise the join would wait on a listener that never returns.
    listener.Stop();
    listening.join();
    if (c.found) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].PeerId, "listener-3");
      EXPECT_EQ(got[0].GrpcServerAddrs, std::vector<std::string>{"10.3.3.3:14159"});
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST(DiscoveryPassTest, FindsAListenerAndStopEndsEverything) {
  int port = FreeUdpPort();
  DiscoveryHost listener("listener-2", port, "10.3.3.3:14159", Loopback({"10.3.3.3"}));
  std::thread listening([&] { listener.Listen(base::Context()); });
  EXPECT_TRUE(WaitUntilListening(port));
  DiscoveryHost seeker("seeker-2", port, ":1", Loopback({"127.0.0.1"}));
  auto answers = seeker.Discovery(base::Context());
  // The first answer arrives well before the one-second pass ends.
  auto first = answers->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PeerId, "listener-2");
  EXPECT_EQ(first->GrpcServerAddrs, std::vector<std::string>{"10.3.3.3:14159"});
  listener.Stop();
  listening.join();
  // Stopping the seeker ends its pass early: the search sees stop_ and the channel is closed; Stop
  // returns once the pass thread is done.
  seeker.Stop();
  // The closed channel now gives nullopt.
  EXPECT_FALSE(answers->Recv());
}

}  // namespace
}  // namespace velmor::pubsub
