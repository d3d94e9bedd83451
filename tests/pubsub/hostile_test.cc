// One overlay node under hostile load, in one process on loopback: many
// streams held open from several source addresses (127.0.0.x), the stream
// limits, clients that hold connections or stop reading, topic churn, and
// local-area peers announced twice at once or beyond the limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pubsub/pubsub.h"
#include "test_util.h"

namespace velmor::pubsub {
namespace {

using namespace std::chrono_literals;
using testing::ChannelFrom;
using testing::Ctx;
using testing::LogCapture;
using testing::Loopback;
using testing::ProcStatus;
using testing::RawPeer;
using testing::Recorder;
using testing::Settle;
using testing::StartNode;
using testing::WaitUntil;

TEST(HostileLoadTest, HeldStreamsKeepThreadsBoundedAndPeersServed) {
  Recorder got;
  auto node = StartNode("target-node-1", {});
  ASSERT_TRUE(node);
  auto peer = StartNode("served-peer-1", {Loopback(*node)});
  ASSERT_TRUE(peer);
  ASSERT_FALSE(node->Subscribe(Ctx(), "T", got.Fn()));
  const std::size_t streamsBefore = node->Server().OpenStreams();
  const long threadsBefore = ProcStatus("Threads");

  // Streams from six source addresses that are never read: half of them
  // introduce themselves and subscribe, the others send nothing at all.
  constexpr int kHeld = 300;
  std::vector<std::unique_ptr<RawPeer>> held;
  for (int i = 0; i < kHeld; i++) {
    std::string id = "held-" + std::to_string(i);
    auto channel = ChannelFrom("127.0.0." + std::to_string(2 + i % 6), node->Server().Port());
    ASSERT_TRUE(channel) << i;
    held.push_back(std::make_unique<RawPeer>(channel, /*read=*/false));
    if (i % 2 == 0) continue;
    held.back()->Send(NewMessage(::proto::ExchangePeerId, id, ""));
    held.back()->Send(NewMessage(::proto::Subscribe, id, "held-topic-" + std::to_string(i)));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return node->Server().OpenStreams() == streamsBefore + kHeld &&
           node->Server().TopicCount() == 1 + kHeld / 2;
  })) << node->Server().OpenStreams()
      << " streams, " << node->Server().TopicCount() << " topics";
  long threadsHeld = ProcStatus("Threads");
  EXPECT_LT(threadsHeld - threadsBefore, 50)
      << "threads before: " << threadsBefore << ", while held: " << threadsHeld;

  // A well-behaved peer still gets through.
  peer->Publish(Ctx(), "T", "still-served");
  EXPECT_TRUE(got.WaitCount("still-served", 1));

  // Peers that go away free what they held.
  held.clear();
  EXPECT_TRUE(WaitUntil([&] {
    return node->Server().OpenStreams() == streamsBefore && node->Server().TopicCount() == 1;
  })) << node->Server().OpenStreams()
      << " streams, " << node->Server().TopicCount() << " topics";
}

// A bare server with small limits, and raw streams from chosen addresses.
class StreamLimitsTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits, QueueOptions queue = {}) {
    server_ = std::make_unique<PeerSvr>("limit-node-1", queue, limits);
    ASSERT_FALSE(server_->Start("127.0.0.1:0"));
  }
  // A stream from `sourceIp` that introduced itself; null when the
  // connection failed.
  std::unique_ptr<RawPeer> Open(const std::string& sourceIp, bool read = true) {
    auto channel = ChannelFrom(sourceIp, server_->Port());
    if (!channel) return nullptr;
    auto peer = std::make_unique<RawPeer>(channel, read);
    peer->Send(NewMessage(::proto::ExchangePeerId, "raw-" + sourceIp, ""));
    return peer;
  }

  std::string ServerAddr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  std::unique_ptr<PeerSvr> server_;
};

TEST_F(StreamLimitsTest, StreamsOverALimitAreRefusedUntilOneEnds) {
  struct Case {
    std::string name;
    ServerLimits limits;
    std::vector<std::string> accepted;  // source of each stream that gets in
    std::string refused;                // source of the next stream
    std::string refusal;                // its status text
    std::string unaffected;             // a source still accepted ("" for none)
  };
  const std::vector<std::string> fromOne(3, "127.0.0.2");
  const Case cases[] = {
      {"per peer",
       {.streamsPerPeer = 3, .streams = 100},
       fromOne,
       "127.0.0.2",
       "too many pubsub streams from 127.0.0.2 (limit 3)",
       "127.0.0.9"},
      {"in all",
       {.streamsPerPeer = 10, .streams = 4},
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       "127.0.0.6",
       "too many pubsub streams (limit 4)",
       ""},
  };
  for (const auto& c : cases) {
    Start(c.limits);
    std::vector<std::unique_ptr<RawPeer>> open;
    for (const auto& source : c.accepted) {
      open.push_back(Open(source));
      ASSERT_TRUE(open.back() && open.back()->Next()) << c.name << ": " << source;
    }
    auto refused = Open(c.refused);
    ASSERT_TRUE(refused) << c.name;
    EXPECT_FALSE(refused->Next()) << c.name;
    auto status = refused->EndStatus();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << c.name;
    EXPECT_EQ(status.error_message(), c.refusal) << c.name;
    if (!c.unaffected.empty()) {
      open.push_back(Open(c.unaffected));
      EXPECT_TRUE(open.back() && open.back()->Next()) << c.name;
    }
    // A client that goes away frees its slot.
    open.front().reset();
    ASSERT_TRUE(WaitUntil([&] {
      return server_->OpenStreams() == c.accepted.size() - 1 + (c.unaffected.empty() ? 0 : 1);
    })) << c.name
        << ": " << server_->OpenStreams();
    auto again = Open(c.refused);
    EXPECT_TRUE(again && again->Next()) << c.name;
    server_->Stop();
    EXPECT_EQ(server_->OpenStreams(), 0u) << c.name;
  }
}

TEST_F(StreamLimitsTest, ConnectionWithoutAStreamIsClosedWhenIdle) {
  Start({.streamsPerPeer = 1, .idleConnection = std::chrono::seconds(1)});
  // Channels that report their connection's state (unlike those made from
  // a descriptor).
  auto keptChannel = NewPeerChannel(ServerAddr());
  auto refusedChannel = NewPeerChannel(ServerAddr());
  ASSERT_TRUE(keptChannel && refusedChannel);
  RawPeer kept(keptChannel, /*read=*/true);
  kept.Send(NewMessage(::proto::ExchangePeerId, "raw-kept", ""));
  ASSERT_TRUE(kept.Next());
  RawPeer refused(refusedChannel, /*read=*/true);
  EXPECT_EQ(refused.EndStatus().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(WaitUntil([&] { return refusedChannel->GetState(false) != GRPC_CHANNEL_READY; }));
  // The connection that carries a stream stays.
  EXPECT_EQ(keptChannel->GetState(false), GRPC_CHANNEL_READY);
  kept.Send(NewMessage(::proto::Subscribe, "raw-kept", "still-here"));
  EXPECT_TRUE(kept.Next());
}

TEST_F(StreamLimitsTest, HalfClosedClientThatNeverReadsIsCutAfterTheDrainWait) {
  QueueOptions queue;
  queue.serverWait = std::chrono::seconds(60);  // no overflow cut: the drain wait must act
  queue.drainWait = std::chrono::seconds(1);
  Start({}, queue);
  auto stuck = Open("127.0.0.2", /*read=*/false);
  ASSERT_TRUE(stuck);
  stuck->Send(NewMessage(::proto::Subscribe, "raw-stuck", "big"));
  ASSERT_TRUE(WaitUntil([&] { return server_->HasTopic("big"); }));
  auto publisher = Open("127.0.0.3");
  ASSERT_TRUE(publisher && publisher->Next());
  // Far more than the transport's windows hold: the writes stall.
  for (int i = 0; i < 40; i++) {
    publisher->Send(NewMessage(::proto::Publish, "raw-pub", "big", std::string(128 * 1024, 'b')));
  }
  // Everything is queued or in the transport once the next reply comes.
  publisher->Send(NewMessage(::proto::Subscribe, "raw-pub", "sync"));
  ASSERT_TRUE(publisher->Next());
  stuck->Close();
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenStreams() == 1; })) << server_->OpenStreams();
  EXPECT_FALSE(server_->HasTopic("big"));
}

// Subscriptions are bounded per stream and in all; a refused one is
// acknowledged with the reason and registers nothing, and what a stream
// held is free again once it ends or unsubscribes.
TEST_F(StreamLimitsTest, SubscriptionsPerStreamAndInAllAreBounded) {
  Start({.topicsPerStream = 5, .topics = 8, .topicBytes = 64, .peerIdBytes = 32});
  // Subscribes `topic` as `peer` and answers the acknowledgement's Error,
  // or "no answer".
  auto subscribe = [](RawPeer& raw, const std::string& peer, const std::string& topic) {
    raw.Send(NewMessage(::proto::Subscribe, peer, topic));
    auto ack = raw.Next();
    if (!ack || ack->operation() != ::proto::Subscribe || ack->topic() != topic) {
      return std::string("no answer");
    }
    return ack->error();
  };
  auto a = Open("127.0.0.2");
  auto b = Open("127.0.0.3");
  ASSERT_TRUE(a && a->Next() && b && b->Next());
  for (int i = 0; i < 5; i++) ASSERT_EQ(subscribe(*a, "raw-a", "a" + std::to_string(i)), "") << i;
  for (int i = 0; i < 3; i++) ASSERT_EQ(subscribe(*b, "raw-b", "b" + std::to_string(i)), "") << i;

  struct Case {
    std::string name;
    RawPeer* raw;
    std::string peer, topic, error;
  };
  const Case cases[] = {
      {"past the stream's bound", a.get(), "raw-a", "a5",
       "too many topics on this stream (limit 5)"},
      {"past the stream's bound as another peer id", a.get(), "other", "a6",
       "too many topics on this stream (limit 5)"},
      {"one the stream holds already", a.get(), "raw-a", "a0", ""},
      {"past the server's bound", b.get(), "raw-b", "b3",
       "too many topics on this server (limit 8)"},
      {"a topic too long", b.get(), "raw-b", std::string(65, 't'),
       "topic of 65 bytes is longer than 64 bytes"},
      {"a peer id too long", b.get(), std::string(33, 'p'), "b4",
       "peer id of 33 bytes is longer than 32 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscribe(*c.raw, c.peer, c.topic), c.error) << c.name;
    EXPECT_EQ(server_->HasTopic(c.topic), c.error.empty()) << c.name;
  }
  EXPECT_EQ(server_->SubscriptionCount(), 8u);

  // An unsubscription gives its place back at once...
  b->Send(NewMessage(::proto::Unsubscribe, "raw-b", "b0"));
  ASSERT_TRUE(b->Next());
  EXPECT_EQ(subscribe(*b, "raw-b", "b3"), "");
  EXPECT_EQ(subscribe(*b, "raw-b", "b4"), "too many topics on this server (limit 8)");
  // ...and a stream that ends gives back all it held.
  a->Close();
  a.reset();
  ASSERT_TRUE(WaitUntil([&] { return server_->SubscriptionCount() == 3; }))
      << server_->SubscriptionCount();
  EXPECT_EQ(server_->TopicCount(), 3u);
  for (int i = 4; i < 6; i++) EXPECT_EQ(subscribe(*b, "raw-b", "b" + std::to_string(i)), "") << i;
  EXPECT_EQ(server_->SubscriptionCount(), 5u);
}

TEST(TopicRegistryTest, EmptyTopicsAreRemoved) {
  struct Case {
    std::string name;
    bool unsubscribe;  // else the stream ends
  };
  const Case cases[] = {{"last subscriber unsubscribes", true},
                        {"last subscriber's stream ends", false}};
  auto node = StartNode("target-node-1", {});
  ASSERT_TRUE(node);
  constexpr int kTopics = 500;
  for (const auto& c : cases) {
    auto raw = std::make_unique<RawPeer>(Loopback(*node));
    raw->Send(NewMessage(::proto::ExchangePeerId, "churner", ""));
    ASSERT_TRUE(raw->Next()) << c.name;
    auto topic = [](int i) { return "churn-" + std::to_string(i); };
    for (int i = 0; i < kTopics; i++)
      raw->Send(NewMessage(::proto::Subscribe, "churner", topic(i)));
    for (int i = 0; i < kTopics; i++) ASSERT_TRUE(raw->Next()) << c.name << " " << i;
    ASSERT_TRUE(node->Server().HasTopic(topic(kTopics - 1))) << c.name;
    if (c.unsubscribe) {
      for (int i = 0; i < kTopics; i++) {
        raw->Send(NewMessage(::proto::Unsubscribe, "churner", topic(i)));
      }
      for (int i = 0; i < kTopics; i++) ASSERT_TRUE(raw->Next()) << c.name << " " << i;
    } else {
      raw->Close();
      raw.reset();
    }
    EXPECT_TRUE(WaitUntil([&] {
      for (int i = 0; i < kTopics; i++) {
        if (node->Server().HasTopic(topic(i))) return false;
      }
      return true;
    })) << c.name;
  }
}

TEST(TopicRegistryTest, RemovalNeverLosesAConcurrentSubscribe) {
  auto node = StartNode("target-node-1", {});
  ASSERT_TRUE(node);
  RawPeer a(Loopback(*node));
  RawPeer b(Loopback(*node));
  a.Send(NewMessage(::proto::ExchangePeerId, "churner-a", ""));
  b.Send(NewMessage(::proto::ExchangePeerId, "churner-b", ""));
  ASSERT_TRUE(a.Next() && b.Next());
  // Both keep emptying and refilling the same topic; b ends subscribed.
  constexpr int kRounds = 300;
  std::thread other([&] {
    for (int i = 0; i < kRounds; i++) {
      a.Send(NewMessage(::proto::Subscribe, "churner-a", "contended"));
      a.Send(NewMessage(::proto::Unsubscribe, "churner-a", "contended"));
    }
  });
  for (int i = 0; i < kRounds; i++) {
    b.Send(NewMessage(::proto::Unsubscribe, "churner-b", "contended"));
    b.Send(NewMessage(::proto::Subscribe, "churner-b", "contended"));
  }
  other.join();
  for (int i = 0; i < 2 * kRounds; i++) ASSERT_TRUE(a.Next() && b.Next()) << i;
  EXPECT_EQ(node->Server().Subscribers("contended"), std::vector<std::string>{"churner-b"});
  b.Send(NewMessage(::proto::Unsubscribe, "churner-b", "contended"));
  ASSERT_TRUE(b.Next());
  EXPECT_FALSE(node->Server().HasTopic("contended"));
}

// A UDP socket on 127.0.0.1 standing in for a local-area peer's discovery
// listener.
class FakeListener {
 public:
  FakeListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~FakeListener() { ::close(fd_); }
  int Port() const { return port_; }
  // Waits for one request and sends every answer back at once.
  bool AnswerNextRequest(const std::vector<std::string>& answers) {
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    if (::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
      return false;
    }
    for (const auto& answer : answers) {
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    return true;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(LocalAreaDialTest, EachAnsweringPeerIsDialledOnceWithinTheLimit) {
  struct Case {
    std::string name;
    std::vector<int> answers;  // index of the answering target, in arrival order
    std::size_t limit;         // PubsubOptions::localAreaAddrs
    std::vector<int> dialled;  // streams each target gets from the dialer
  };
  const Case cases[] = {
      {"one peer answering twice at once", {0, 0}, 64, {1, 0}},
      {"more peers than the limit", {0, 1}, 1, {1, 0}},
      {"two peers", {1, 0}, 64, {1, 1}},
  };
  LogCapture logs;
  std::vector<std::unique_ptr<Pubsub>> targets;
  for (const char* id : {"tgt0-node", "tgt1-node"}) {
    targets.push_back(StartNode(id, {}));
    ASSERT_TRUE(targets.back());
  }
  int n = 0;
  for (const auto& c : cases) {
    std::string dialerId = "dialer-" + std::to_string(n++);
    FakeListener listener;
    PubsubOptions options;
    options.discovery.listenIp = "127.0.0.1";
    options.discovery.broadcastIp = "127.0.0.1";
    options.discovery.localIps = std::vector<std::string>{"127.0.0.1"};
    options.discovery.passWait = 4s;
    options.localAreaAddrs = c.limit;
    // The dialer's own listener finds the port taken by the fake one; its
    // pass still runs and reaches the fake listener.
    auto [dialer, err] = NewPubsub(dialerId, "127.0.0.1:0", {}, listener.Port(), options);
    ASSERT_FALSE(err) << err.Text();
    dialer->Dial2SelfServer(Ctx());
    dialer->FindAndDial2LocalPeers(Ctx());
    std::vector<std::string> answers;
    for (int t : c.answers) {
      answers.push_back(EncodeDiscoveryResponse({targets[t]->PeerId(), {Loopback(*targets[t])}}));
    }
    ASSERT_TRUE(listener.AnswerNextRequest(answers)) << c.name;

    auto opened = [&](int t) {
      return logs.Count(
          {LogPrefix(targets[t]->PeerId()) + ", pubsub init", "sourcePeer:" + dialerId});
    };
    auto closed = [&](int t) {
      return logs.Count(
          {LogPrefix(targets[t]->PeerId()) + ", as grpc server side lost connectoin with client",
           "clientPeerId:" + dialerId});
    };
    ASSERT_TRUE(WaitUntil([&] { return opened(0) + opened(1) >= 1; })) << c.name;
    Settle();
    Settle();
    for (int t = 0; t < 2; t++) EXPECT_EQ(opened(t), c.dialled[t]) << c.name << ": target " << t;

    // Shutting the dialer down ends every stream it opened, within its bound.
    auto stopped = std::async(std::launch::async, [&dialer = dialer] { dialer.reset(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready)
        << c.name << ": the dialer's shutdown waits on a connection it lost track of";
    EXPECT_TRUE(WaitUntil([&] { return closed(0) == opened(0) && closed(1) == opened(1); }))
        << c.name;
    if (stopped.wait_for(0s) != std::future_status::ready) {
      for (auto& target : targets) target->Stop(Ctx());  // releases a stuck dialer
      return;
    }
  }
  EXPECT_EQ(logs.Count({"peer:dialer-1, too many local area peers"}), 1);
}

}  // namespace
}  // namespace velmor::pubsub
