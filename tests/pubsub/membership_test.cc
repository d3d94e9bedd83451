// Overlay nodes of a private network next to strangers, on loopback: a
// keyed seed S with members M1 and M2, a node X of another network and a
// node O of the open network, both naming S as their seed, and an open
// seed OS that M1 also names. Members talk; nobody else exchanges a
// single message with them, and a member cannot claim another's peer id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "member/credentials.h"
#include "member/network_key.h"
#include "pubsub/pubsub.h"
#include "test_util.h"

namespace velmor::pubsub {
namespace {

using testing::Contains;
using testing::Ctx;
using testing::LogCapture;
using testing::Loopback;
using testing::RawPeer;
using testing::Recorder;
using testing::StartNode;
using testing::WaitUntil;

constexpr char kTopic[] = "user|U";
const std::string kNetwork(member::kNetworkKeyBytes, 'n');
const std::string kOtherNetwork(member::kNetworkKeyBytes, 'o');

member::CredentialsPtr Member(const std::string& network, const std::string& peerId) {
  auto [creds, err] = member::MakeCredentials(network, member::NewNodeKeyPem(), peerId);
  EXPECT_FALSE(err) << err.Text();
  return creds;
}

PubsubOptions Keyed(const std::string& network, const std::string& peerId) {
  PubsubOptions options = testing::NoDiscovery();
  if (!network.empty()) options.credentials = Member(network, peerId);
  return options;
}

std::unique_ptr<Pubsub> Start(const std::string& id, const std::string& network,
                              std::vector<std::string> seeds) {
  return StartNode(id, std::move(seeds), "127.0.0.1:0", Keyed(network, id));
}

class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_["S"] = Start("seed-00000001", kNetwork, {});
    nodes_["OS"] = Start("open-seed-001", "", {});
    ASSERT_TRUE(nodes_["S"] && nodes_["OS"]);
    nodes_["M1"] = Start("member-00001", kNetwork, {SeedAddr(), Loopback(N("OS"))});
    nodes_["M2"] = Start("member-00002", kNetwork, {SeedAddr()});
    nodes_["X"] = Start("stranger-0001", kOtherNetwork, {SeedAddr()});
    nodes_["O"] = Start("open-node-001", "", {SeedAddr()});
    for (const auto& [name, node] : nodes_) {
      ASSERT_TRUE(node) << name;
      ASSERT_FALSE(node->Subscribe(Ctx(), kTopic, recorders_[name].Fn())) << name;
    }
  }

  Pubsub& N(const std::string& name) { return *nodes_.at(name); }
  std::string SeedAddr() { return Loopback(N("S")); }
  int RefusedLines(const std::string& addr) const {
    return logs_.Count({"is not a member of this network", addr});
  }

  LogCapture logs_;
  std::map<std::string, Recorder> recorders_;
  std::map<std::string, std::unique_ptr<Pubsub>> nodes_;
};

TEST_F(MembershipTest, MembersTalkAndNoOtherNodeExchangesAMessage) {
  N("M1").Publish(Ctx(), kTopic, "change from M1");
  ASSERT_TRUE(recorders_["M2"].WaitCount("change from M1", 1));
  ASSERT_TRUE(recorders_["S"].WaitCount("change from M1", 1));

  // Each refused side logs why, naming the address it dialled.
  ASSERT_TRUE(WaitUntil([&] { return RefusedLines(SeedAddr()) >= 2; }));  // X and O
  ASSERT_TRUE(WaitUntil([&] { return RefusedLines(Loopback(N("OS"))) >= 1; }));  // M1

  // Strangers hold no stream to the seed and are nobody's subscribers.
  for (const char* name : {"X", "O"}) {
    EXPECT_FALSE(Contains(N(name).OpenClientAddrs(), SeedAddr())) << name;
    EXPECT_EQ(recorders_[name].Total(), 0) << name;
  }
  EXPECT_FALSE(Contains(N("M1").OpenClientAddrs(), Loopback(N("OS"))));
  auto subscribers = N("S").Server().Subscribers(kTopic);
  EXPECT_TRUE(Contains(subscribers, "member-00001"));
  EXPECT_TRUE(Contains(subscribers, "member-00002"));
  EXPECT_FALSE(Contains(subscribers, "stranger-0001"));
  EXPECT_FALSE(Contains(subscribers, "open-node-001"));
  EXPECT_FALSE(N("OS").Server().HasTopic(kTopic) &&
               Contains(N("OS").Server().Subscribers(kTopic), "member-00001"));

  // Publications of strangers reach no member.
  N("X").Publish(Ctx(), kTopic, "forged by X");
  N("O").Publish(Ctx(), kTopic, "forged by O");
  N("M2").Publish(Ctx(), kTopic, "marker");
  ASSERT_TRUE(recorders_["M1"].WaitCount("marker", 1));
  for (const char* name : {"S", "M1", "M2"}) {
    EXPECT_EQ(recorders_[name].Count("forged by X"), 0) << name;
    EXPECT_EQ(recorders_[name].Count("forged by O"), 0) << name;
  }

  // Dialling again fails again, and is not logged again.
  N("X").Dial2SeedPeer(Ctx());
  ASSERT_TRUE(WaitUntil([&] {
    return logs_.Count({"init pubsub stream failed", SeedAddr()}) >= 3;
  }));
  EXPECT_EQ(RefusedLines(SeedAddr()), 2);
}

// A hand-made client against the keyed seed: without the network's
// certificate it cannot open a stream, and with one it may claim only the
// peer id its certificate names.
TEST_F(MembershipTest, RogueStreamsAreRefused) {
  const std::string victim = "member-00002";
  auto intro = [](const std::string& id) { return NewMessage(::proto::ExchangePeerId, id, ""); };
  struct Case {
    std::string name;
    member::CredentialsPtr creds;  // null: plaintext
    std::vector<Message> sends;
    grpc::StatusCode want;
  };
  auto rogue = Member(kNetwork, "rogue-member");
  const Case cases[] = {
      {"plaintext client", nullptr, {intro("rogue")}, grpc::StatusCode::UNAVAILABLE},
      {"another network", Member(kOtherNetwork, "rogue"), {intro("rogue")},
       grpc::StatusCode::UNAVAILABLE},
      {"introduces itself as another node, then subscribes as itself", rogue,
       {intro(victim), NewMessage(::proto::Subscribe, "rogue-member", "rogue-topic")},
       grpc::StatusCode::PERMISSION_DENIED},
      {"subscribes as another node", rogue,
       {intro("rogue-member"), NewMessage(::proto::Subscribe, victim, kTopic)},
       grpc::StatusCode::PERMISSION_DENIED},
      {"unsubscribes another node", rogue,
       {intro("rogue-member"), NewMessage(::proto::Unsubscribe, victim, kTopic)},
       grpc::StatusCode::PERMISSION_DENIED},
      {"publishes as another node", rogue,
       {intro("rogue-member"), NewMessage(::proto::Publish, victim, kTopic, "forged")},
       grpc::StatusCode::PERMISSION_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(NewPeerChannel(SeedAddr(), c.creds), true);
    for (const auto& m : c.sends) peer.Send(m);
    // Whatever the server answered before it ended the stream (an
    // introduction's echo) never carries a publication.
    while (auto m = peer.Next(std::chrono::milliseconds(0))) {
      EXPECT_NE(m->operation(), ::proto::Publish);
    }
    grpc::Status status = peer.EndStatus();
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
  }
  // Nothing after a refusal is handled; the victim's subscription and
  // delivery are untouched.
  EXPECT_FALSE(N("S").Server().HasTopic("rogue-topic"));
  EXPECT_TRUE(Contains(N("S").Server().Subscribers(kTopic), victim));
  N("M1").Publish(Ctx(), kTopic, "after the rogues");
  EXPECT_TRUE(recorders_["M2"].WaitCount("after the rogues", 1));
  EXPECT_EQ(recorders_["M2"].Count("forged"), 0);
}

// A member whose own claim matches its certificate works like any node:
// introduction echoed, subscription acknowledged, publications delivered.
TEST_F(MembershipTest, HonestHandMadeMemberIsServed) {
  RawPeer peer(NewPeerChannel(SeedAddr(), Member(kNetwork, "hand-made-01")), true);
  ASSERT_TRUE(peer.Send(NewMessage(::proto::ExchangePeerId, "hand-made-01", "")));
  auto echo = peer.Next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->peerid(), "seed-00000001");
  ASSERT_TRUE(peer.Send(NewMessage(::proto::Subscribe, "hand-made-01", kTopic)));
  auto ack = peer.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->operation(), ::proto::Subscribe);
  N("M1").Publish(Ctx(), kTopic, "to everyone");
  auto got = peer.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data(), "to everyone");
}

// A server whose introduction names another peer than its certificate is
// dropped by the member that dialled it.
TEST(ServerClaimTest, MemberDropsAServerThatIntroducesItselfFalsely) {
  LogCapture logs;
  PeerSvr liar("liar-server-1", {}, {}, Member(kNetwork, "honest-name-1"));
  ASSERT_FALSE(liar.Start("127.0.0.1:0"));
  std::string addr = "127.0.0.1:" + std::to_string(liar.Port());
  auto node = Start("member-00009", kNetwork, {addr});
  ASSERT_TRUE(node);
  EXPECT_TRUE(logs.Wait({"is not a member of this network", "introduced itself as"}));
  EXPECT_TRUE(WaitUntil([&] { return !Contains(node->OpenClientAddrs(), addr); }));
}

// A connection that never finishes its set-up is closed after the bound,
// on the open network and on a private one.
TEST(HandshakeBoundTest, SilentConnectionIsClosed) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "open");
    ServerLimits limits;
    limits.handshakeTimeout = std::chrono::seconds(1);
    PeerSvr server("silent-test-1", {}, limits, keyed ? Member(kNetwork, "silent-test-1") : nullptr);
    ASSERT_FALSE(server.Start("127.0.0.1:0"));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Whatever the server sends first is read and dropped; the end counts.
    bool closed = WaitUntil([&] {
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
    ::close(fd);
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace velmor::pubsub
