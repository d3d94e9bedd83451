// Several overlay nodes in one process, on loopback, with explicit
// configuration: a seed S, two ordinary nodes A and B, and a pair of
// local-area peers L1 and L2 (L1 dialled L2).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pubsub/addr.h"
#include "pubsub/pubsub.h"
#include "test_util.h"

namespace velmor::pubsub {
namespace {

using testing::Contains;
using testing::Ctx;
using testing::LogCapture;
using testing::Loopback;
using testing::NoDiscovery;
using testing::RawPeer;
using testing::Recorder;
using testing::Settle;
using testing::StartNode;
using testing::WaitUntil;

// Every fixture node subscribes to this one topic in SetUp, so each test tells its deliveries
// apart by payload rather than by topic.
constexpr char kTopic[] = "T";

// The fixture starts a seed, four ordinary nodes that name it as their seed, and a local-area link
// from L1 to L2, then subscribes all five nodes to kTopic, each with its own recorder.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_["S"] = StartNode("seed-000001", {});
    ASSERT_TRUE(nodes_["S"]);
    // The seed's port is read back after start and kept, so SeedAddr still works after a test
    // destroys S and while it restarts it on the same address.
    seedPort_ = nodes_["S"]->Server().Port();
    std::string seed = "127.0.0.1:" + std::to_string(seedPort_);
    // A names the seed by IP and B (next line) by host name, so cases that route through the seed
    // cover both forms of a seed address.
    nodes_["A"] = StartNode("node-aaaaaa", {seed});
    // B names its seed by host name.
    nodes_["B"] = StartNode("node-bbbbbb", {"localhost:" + std::to_string(seedPort_)});
    nodes_["L1"] = StartNode("node-local1", {seed});
    nodes_["L2"] = StartNode("node-local2", {seed});
    for (const auto& [name, node] : nodes_) ASSERT_TRUE(node) << name;
    // Only L1 dials; L2 learns of L1 through the stream L1 opens on its server.
    L1().Dial2LocalPeers(Ctx(), {Loopback(L2())});
    // Local-area registration is asynchronous and runs in both directions, so the wait covers both
    // sides before any test publishes over the link.
    ASSERT_TRUE(WaitUntil([&] {
      return Contains(L1().AllLocalAreaPeers(), "node-local2") &&
             Contains(L2().AllLocalAreaPeers(), "node-local1");
    }));
    // operator[] creates the recorder here, so recorders_ ends up with exactly the five node names
    // that later loops iterate over.
    for (const auto& [name, node] : nodes_) {
      ASSERT_FALSE(node->Subscribe(Ctx(), kTopic, recorders_[name].Fn())) << name;
    }
  }

  Pubsub& N(const std::string& name) { return *nodes_.at(name); }
  Pubsub& S() { return N("S"); }
  Pubsub& A() { return N("A"); }
  Pubsub& L1() { return N("L1"); }
  Pubsub& L2() { return N("L2"); }
  // Built from the stored port, not from S(), because N("S") throws while the seed is erased.
  std::string SeedAddr() const { return "127.0.0.1:" + std::to_string(seedPort_); }

  // Declared before the nodes, so they outlive every callback and log line.
  LogCapture logs_;
  std::map<std::string, Recorder> recorders_;  // node name -> its kTopic callback
  std::map<std::string, Recorder> extra_;      // further callbacks of single tests
  std::map<std::string, std::unique_ptr<Pubsub>> nodes_;
  // Zero until SetUp has started the seed.
  int seedPort_ = 0;
};

// Each case publishes one fresh payload, waits for its expected deliveries, then checks exact
// counts on every node, so duplicates and stray deliveries show up as well as missing ones.
TEST_F(OverlayTest, EachRouteDeliversExactlyOnce) {
  struct Case {
    std::string name;
    std::string from;
    int category;  // -1: Publish2Target with `targets`
    std::vector<std::string> targets;
    std::map<std::string, int> want;  // node -> deliveries; others get none
  };
  // Expected result of a plain publication: one delivery on each of the five nodes.
  const std::map<std::string, int> everyone{{"S", 1}, {"A", 1}, {"B", 1}, {"L1", 1}, {"L2", 1}};
  const Case cases[] = {
      {"plain from an ordinary node reaches all", "A", -1, {}, everyone},
      {"own server only", "A", kCategorySelf, {}, {{"A", 1}}},
      {"local area over the client connection", "L1", kCategoryLocalArea, {}, {{"L2", 1}}},
      {"local area over the server stream", "L2", kCategoryLocalArea, {}, {{"L1", 1}}},
      {"through the seed, local-area peer excluded",
       "L1",
       kCategorySeed,
       {},
       {{"S", 1}, {"A", 1}, {"B", 1}}},
      {"plain from a local-area peer: direct and once", "L1", -1, {}, everyone},
      {"target reached directly skips the seeds", "L1", -1, {"node-local2"}, {{"L2", 1}}},
      {"target reached through the seed", "L1", -1, {"node-bbbbbb"}, {{"B", 1}}},
      {"target is the publisher itself", "L1", -1, {"node-local1"}, {{"L1", 1}}},
      {"direct and seed targets together",
       "L1",
       -1,
       {"node-local2", "node-bbbbbb"},
       {{"L2", 1}, {"B", 1}}},
      {"seed passes targets through its own server", "S", -1, {"node-bbbbbb"}, {{"B", 1}}},
      {"seed targets itself and others",
       "S",
       -1,
       {"seed-000001", "node-bbbbbb"},
       {{"S", 1}, {"B", 1}}},
      {"plain from the seed", "S", -1, {}, everyone},
      {"target over the server stream", "L2", -1, {"node-local1"}, {{"L1", 1}}},
      {"target subscribed nowhere", "A", -1, {"node-nobody"}, {}},
  };
  // The counter gives every case its own payload ("msg-0", "msg-1", ...), so deliveries left over
  // from an earlier case never count toward a later one.
  int n = 0;
  for (const auto& c : cases) {
    std::string data = "msg-" + std::to_string(n++);
    // With an empty target list, Publish2Target is what the "plain" cases use, and they expect
    // delivery to every node.
    if (c.category < 0) {
      N(c.from).Publish2Target(Ctx(), kTopic, data, c.targets);
    } else {
      N(c.from).Publish2Category(Ctx(), kTopic, data, c.category);
    }
    // Waiting first lets asynchronous deliveries land; a case with an empty want map, such as the
    // unknown target, skips this and relies on Settle alone.
    for (const auto& [node, count] : c.want) {
      EXPECT_TRUE(recorders_[node].WaitCount(data, count)) << c.name << ": " << node;
    }
    // The exact check comes only after settling, so a duplicate that arrives after the first copy
    // is still counted.
    Settle();
    for (const auto& [node, recorder] : recorders_) {
      // count() is used because at() throws for nodes missing from the want map, and those must
      // show zero.
      int want = c.want.count(node) ? c.want.at(node) : 0;
      EXPECT_EQ(recorder.Count(data), want) << c.name << ": " << node;
    }
  }
}

// A raw stream subscribed on the seed sees the routing fields of the publications that the seed
// forwards.
TEST_F(OverlayTest, SeedBroadcastExcludesLocalAreaPeersOfBothDirections) {
  // A raw client of the seed sees the exclude list the seed received.
  RawPeer raw(SeedAddr());
  raw.Send(NewMessage(::proto::ExchangePeerId, "raw-watcher", ""));
  raw.Send(NewMessage(::proto::Subscribe, "raw-watcher", kTopic));
  // The two answers are consumed in order, so the next Next() in the loop returns a forwarded
  // publication.
  ASSERT_TRUE(raw.Next());  // introduction answer
  ASSERT_TRUE(raw.Next());  // subscribe acknowledgement
  for (const char* from : {"L1", "L2"}) {
    N(from).Publish2Category(Ctx(), kTopic, std::string("excl-") + from, kCategorySeed);
    auto got = raw.Next();
    ASSERT_TRUE(got) << from;
    // A seed-category publication carries no targets, only the exclusions.
    EXPECT_EQ(got->pubtargetpeers_size(), 0);
    std::vector<std::string> excluded(got->pubexcludepeers().begin(), got->pubexcludepeers().end());
    // L1 learnt L2 through its client connection, L2 learnt L1 through its server stream.
    EXPECT_EQ(excluded,
              std::vector<std::string>{from == std::string("L1") ? "node-local2" : "node-local1"});
  }
  // A targeted publication goes to the seed with just the missing target.
  L1().Publish2Target(Ctx(), kTopic, "to-raw", {"node-local2", "raw-watcher"});
  // node-local2 is reached over the local link, so only raw-watcher is left for the seed to
  // deliver, and no exclusion is needed.
  auto got = raw.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data(), "to-raw");
  EXPECT_EQ(std::vector<std::string>(got->pubtargetpeers().begin(), got->pubtargetpeers().end()),
            std::vector<std::string>{"raw-watcher"});
  EXPECT_EQ(got->pubexcludepeers_size(), 0);
}

// Acknowledgements are kept per connection address: each node's self connection uses its own
// loopback address, and each seed connection uses the address string as it was configured.
TEST_F(OverlayTest, SubscriptionsAreAcknowledgedOnEveryConnection) {
  for (const char* name : {"A", "B", "L1", "L2"}) {
    EXPECT_TRUE(N(name).SubscribeAcked(kTopic, Loopback(N(name)))) << name;
  }
  EXPECT_TRUE(N("A").SubscribeAcked(kTopic, SeedAddr()));
  // B's seed connection is looked up by the host-name form it was configured with, not by
  // 127.0.0.1.
  EXPECT_TRUE(N("B").SubscribeAcked(kTopic, "localhost:" + std::to_string(seedPort_)));
  EXPECT_TRUE(S().SubscribeAcked(kTopic, Loopback(S())));
  // No subscription fell back to the timeout path on any connection.
  EXPECT_EQ(logs_.Count({"subscribe timeout"}), 0);
  auto subscribers = S().Server().Subscribers(kTopic);
  for (const char* id :
       {"seed-000001", "node-aaaaaa", "node-bbbbbb", "node-local1", "node-local2"}) {
    EXPECT_TRUE(Contains(subscribers, id)) << id;
  }
  // Local-area connections carry no subscriptions.
  EXPECT_FALSE(Contains(L2().Server().Subscribers(kTopic), "node-local1"));
}

// Covers the empty-topic error, whose message names the peer id in a shortened form, a second
// subscription to a topic that is already held, and unsubscribing topics that have no
// subscription.
TEST_F(OverlayTest, SubscribeRules) {
  EXPECT_EQ(A().Subscribe(Ctx(), "", nullptr),
            base::Error("peer:node-aaa*, invalid subscribe topic, it must be not empty"));
  Recorder& second = extra_["second"];
  // The second Subscribe reports no error, yet as the next lines check, the first callback stays
  // the one that is called.
  EXPECT_FALSE(A().Subscribe(Ctx(), kTopic, second.Fn()));
  // Self category goes only through A's own server, so only A's callbacks can fire.
  A().Publish2Category(Ctx(), kTopic, "first-keeps", kCategorySelf);
  EXPECT_TRUE(recorders_["A"].WaitCount("first-keeps", 1));
  Settle();
  EXPECT_EQ(second.Total(), 0);
  // Neither call is followed by a check; they only have to return without affecting the fixture.
  A().Unsubscribe(Ctx(), "");
  A().Unsubscribe(Ctx(), "never-subscribed");
}

TEST_F(OverlayTest, UnsubscribeStopsDeliveryAndRemovesTheTopic) {
  Recorder& u = extra_["U"];
  ASSERT_FALSE(A().Subscribe(Ctx(), "U", u.Fn()));
  ASSERT_TRUE(Contains(S().Server().Subscribers("U"), "node-aaaaaa"));
  // Unsubscribing removes A from both its own server and the seed, and since A was the only
  // subscriber of "U", the topic itself disappears from both.
  A().Unsubscribe(Ctx(), "U");
  // The last subscriber took the topic with it.
  EXPECT_FALSE(A().Server().HasTopic("U"));
  EXPECT_FALSE(S().Server().HasTopic("U"));
  // One success line per server side, A's own server and the seed's.
  EXPECT_EQ(logs_.Count({"peer:node-aaa*, unsubscribe success on grpc server side"}), 2);

  // Publishing from the seed and from A covers both routes back to A.
  S().Publish(Ctx(), "U", "after-unsubscribe");
  A().Publish(Ctx(), "U", "after-unsubscribe");
  Settle();
  EXPECT_EQ(u.Total(), 0);
}

// L2 pushes over the local link a topic that no node subscribes to; L1 logs the drop with the
// topic, and no recorder fires.
TEST_F(OverlayTest, PublicationForATopicNotSubscribedIsDropped) {
  L2().Publish2Category(Ctx(), "not-subscribed", "x", kCategoryLocalArea);
  EXPECT_TRUE(logs_.Wait({"peer:node-loc*, receive message without subscribe", "not-subscribed"}));
  for (const auto& [name, recorder] : recorders_) EXPECT_EQ(recorder.Total(), 0) << name;
}

// 3 matches no category, so the publication is logged once and sent nowhere.
TEST_F(OverlayTest, UnknownCategorySendsNothing) {
  A().Publish2Category(Ctx(), kTopic, "cat-3", 3);
  EXPECT_EQ(logs_.Count({"peer:node-aaa*, publish to unknown category"}), 1);
  Settle();
  for (const auto& [name, recorder] : recorders_) EXPECT_EQ(recorder.Count("cat-3"), 0) << name;
}

// A raw stream on A's server sends four malformed messages and then one good one, and checks that
// the server drops each bad message, logs it, and keeps the stream usable.
TEST_F(OverlayTest, ServerDropsMalformedMessagesAndKeepsTheStream) {
  RawPeer raw(Loopback(A()));
  raw.Send(NewMessage(::proto::ExchangePeerId, "raw-peer-01", ""));
  auto answer = raw.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->operation(), ::proto::ExchangePeerId);
  // The introduction answer carries the server's own peer id and echoes the empty data field.
  EXPECT_EQ(answer->peerid(), "node-aaaaaa");
  EXPECT_EQ(answer->data(), "");

  // A subscription to kTopic whose operation is then changed to an unknown value, so it must not
  // register raw-peer-01 (checked below).
  Message unknown = NewMessage(::proto::Subscribe, "raw-peer-01", kTopic);
  unknown.set_operation(static_cast<::proto::PubsubOp>(7));
  raw.Send(unknown);
  raw.Send(NewMessage(::proto::Subscribe, "raw-peer-01", ""));
  raw.Send(NewMessage(::proto::Publish, "raw-peer-01", "", "no topic"));
  // One byte over kMaxDataSize makes the payload oversized.
  raw.Send(NewMessage(::proto::Publish, "raw-peer-01", kTopic, std::string(kMaxDataSize + 1, 'x')));
  raw.Send(NewMessage(::proto::Subscribe, "raw-peer-01", "good"));
  // The first answer after the bad messages is the good subscription's.
  auto ack = raw.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->operation(), ::proto::Subscribe);
  EXPECT_EQ(ack->topic(), "good");
  // Shows that the message with the unknown operation was not handled as the subscription it
  // started from.
  EXPECT_FALSE(Contains(A().Server().Subscribers(kTopic), "raw-peer-01"));
  // Four drop lines: unknown operation, subscribe without topic, publish without topic, and
  // oversize payload.
  EXPECT_EQ(logs_.Count({"as grpc server side drop malformed message"}), 4);
  Settle();
  // The oversize publication on kTopic reached no subscriber on A.
  EXPECT_EQ(recorders_["A"].Total(), 0);
  // Publishing an oversize payload is refused before it leaves the node.
  A().Publish(Ctx(), kTopic, std::string(kMaxDataSize + 1, 'y'));
  EXPECT_EQ(logs_.Count({"peer:node-aaa*, publish message dropped"}), 1);
}

// The introduction's data field marks a local-area peer only when it equals "LocalAreaNet"
// exactly; a different case or a trailing character leaves the stream an ordinary one.
TEST_F(OverlayTest, IntroductionMarkerMustBeExact) {
  struct Case {
    std::string id, data;
    bool local;
  };
  const Case cases[] = {{"raw-local-1", "LocalAreaNet", true},
                        {"raw-local-2", "localareanet", false},
                        {"raw-local-3", "LocalAreaNet!", false}};
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (const auto& c : cases) {
    peers.push_back(std::make_unique<RawPeer>(Loopback(A())));
    // The topic is left empty and the marker goes in the data field.
    peers.back()->Send(NewMessage(::proto::ExchangePeerId, c.id, "", c.data));
    auto answer = peers.back()->Next();
    ASSERT_TRUE(answer) << c.id;
    EXPECT_EQ(answer->data(), c.data) << c.id;  // echoed unchanged
    // Local-area registration is checked right after the answer arrives, with no further waiting.
    EXPECT_EQ(Contains(A().AllLocalAreaPeers(), c.id), c.local) << c.id;
  }
  // A node pushes its local-area publications over the marked stream only.
  A().Publish2Category(Ctx(), kTopic, "push", kCategoryLocalArea);
  // Only the correctly marked stream (peers[0]) receives the local-area push.
  auto pushed = peers[0]->Next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->data(), "push");
  // The lowercase marker gets nothing within 300 ms; peers[2] is not checked.
  EXPECT_FALSE(peers[1]->Next(std::chrono::milliseconds(300)));
}

// A node configured without seeds reports itself as a seed; such a node registers a marked stream
// as local-area but never pushes local-area or targeted publications down a server stream.
TEST_F(OverlayTest, SeedNeverPushesOverServerStreams) {
  EXPECT_TRUE(S().IsSeedPeer());
  EXPECT_FALSE(A().IsSeedPeer());
  RawPeer raw(SeedAddr());
  // kLocalAreaNet is the marker whose exact form the previous test checked.
  raw.Send(NewMessage(::proto::ExchangePeerId, "raw-near-seed", "", kLocalAreaNet));
  ASSERT_TRUE(raw.Next());
  ASSERT_TRUE(WaitUntil([&] { return Contains(S().AllLocalAreaPeers(), "raw-near-seed"); }));
  S().Publish2Category(Ctx(), kTopic, "seed-local", kCategoryLocalArea);
  S().Publish2Target(Ctx(), kTopic, "seed-target", {"raw-near-seed"});
  // Neither publication arrives within 400 ms.
  EXPECT_FALSE(raw.Next(std::chrono::milliseconds(400)));
}

// Closing a stream takes its subscriptions and its local-area entry off the server, while the
// topic stays because other subscribers remain.
TEST_F(OverlayTest, ServerForgetsEverythingAStreamRegistered) {
  auto raw = std::make_unique<RawPeer>(SeedAddr());
  raw->Send(NewMessage(::proto::ExchangePeerId, "raw-leaver", "", kLocalAreaNet));
  raw->Send(NewMessage(::proto::Subscribe, "raw-leaver", kTopic));
  ASSERT_TRUE(raw->Next());
  ASSERT_TRUE(raw->Next());
  EXPECT_TRUE(Contains(S().Server().Subscribers(kTopic), "raw-leaver"));
  EXPECT_TRUE(Contains(S().AllLocalAreaPeers(), "raw-leaver"));
  raw->Close();
  EXPECT_TRUE(WaitUntil([&] {
    return !Contains(S().Server().Subscribers(kTopic), "raw-leaver") &&
           !Contains(S().AllLocalAreaPeers(), "raw-leaver");
  }));
  // The other fixture nodes still hold kTopic on the seed.
  EXPECT_TRUE(S().Server().HasTopic(kTopic));
  raw.reset();
  // Routing through the seed still works after the departure: A's publication reaches B.
  A().Publish(Ctx(), kTopic, "after-leave");
  EXPECT_TRUE(recorders_["B"].WaitCount("after-leave", 1));
}

// Two streams register the same peer id; when the older one ends, the registration made by the
// newer one survives and keeps receiving.
TEST_F(OverlayTest, OldStreamEndingKeepsANewerRegistration) {
  auto oldStream = std::make_unique<RawPeer>(SeedAddr());
  oldStream->Send(NewMessage(::proto::ExchangePeerId, "raw-twice", ""));
  oldStream->Send(NewMessage(::proto::Subscribe, "raw-twice", kTopic));
  ASSERT_TRUE(oldStream->Next());
  ASSERT_TRUE(oldStream->Next());
  RawPeer newStream(SeedAddr());
  newStream.Send(NewMessage(::proto::ExchangePeerId, "raw-twice", ""));
  newStream.Send(NewMessage(::proto::Subscribe, "raw-twice", kTopic));
  ASSERT_TRUE(newStream.Next());
  ASSERT_TRUE(newStream.Next());
  oldStream->Close();
  oldStream.reset();
  // Matched against the log text exactly as the server writes it.
  EXPECT_TRUE(logs_.Wait({"as grpc server side lost connectoin with client", "raw-twice"}));
  EXPECT_TRUE(Contains(S().Server().Subscribers(kTopic), "raw-twice"));
  A().Publish(Ctx(), kTopic, "to-newer");
  auto got = newStream.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data(), "to-newer");
}

// Destroying L2 must make L1 drop both the local-area peer and the client connection, and leave
// L1's other routes working.
TEST_F(OverlayTest, LocalAreaPeerLeaving) {
  std::string l2Addr = Loopback(L2());
  ASSERT_TRUE(Contains(L1().OpenClientAddrs(), l2Addr));
  // Erasing the map entry destroys the node, which closes its server.
  nodes_.erase("L2");
  EXPECT_TRUE(WaitUntil([&] {
    return L1().AllLocalAreaPeers().empty() && !Contains(L1().OpenClientAddrs(), l2Addr);
  }));
  // After L2 leaves, L1's plain publication still reaches A through the seed and L1 through its
  // own server.
  L1().Publish(Ctx(), kTopic, "after-l2");
  EXPECT_TRUE(recorders_["A"].WaitCount("after-l2", 1));
  EXPECT_TRUE(recorders_["L1"].WaitCount("after-l2", 1));
}

// After the seed restarts, nodes restore their subscriptions on it: kTopic for all four nodes and
// T3 for A, but not T2, which A dropped while the seed was down.
TEST_F(OverlayTest, RestartedSeedGetsEveryTopicBack) {
  ASSERT_FALSE(A().Subscribe(Ctx(), "T2", extra_["T2"].Fn()));
  ASSERT_FALSE(A().Subscribe(Ctx(), "T3", extra_["T3"].Fn()));
  // Destroying the seed while A holds three topics on it.
  nodes_.erase("S");
  // Unsubscribed while the seed is away: must not come back.
  A().Unsubscribe(Ctx(), "T2");

  // The new seed keeps the same id and listens on the old address, so the seed addresses the other
  // nodes were configured with still reach it.
  nodes_["S"] = StartNode("seed-000001", {}, SeedAddr());
  ASSERT_TRUE(nodes_["S"]);
  // The restarted node is a new object, so it subscribes itself again; it reuses the old recorder,
  // and the fresh payload below keeps the counts apart.
  ASSERT_FALSE(S().Subscribe(Ctx(), kTopic, recorders_["S"].Fn()));
  // Reconnecting can take a while, hence the 40 s bound.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto subscribers = S().Server().Subscribers(kTopic);
        return Contains(subscribers, "node-aaaaaa") && Contains(subscribers, "node-bbbbbb") &&
               Contains(subscribers, "node-local1") && Contains(subscribers, "node-local2");
      },
      std::chrono::seconds(40)));
  EXPECT_TRUE(WaitUntil([&] { return Contains(S().Server().Subscribers("T3"), "node-aaaaaa"); }));
  EXPECT_FALSE(Contains(S().Server().Subscribers("T2"), "node-aaaaaa"));
  // At least four stream set-ups for clients are logged in all.
  EXPECT_TRUE(logs_.Count({"init pubsub stream for client:"}) >= 4);

  N("B").Publish(Ctx(), kTopic, "after-restart");
  EXPECT_TRUE(recorders_["A"].WaitCount("after-restart", 1));
  EXPECT_TRUE(recorders_["S"].WaitCount("after-restart", 1));
}

// A subscriber that never reads fills its bounded send queue; the server then gives up on it and
// drops its subscription, while the node's own subscriber still receives every message.
TEST(PubsubNodeTest, StuckSubscriberIsCutOffWithoutBlockingOthers) {
  LogCapture logs;
  PubsubOptions options = NoDiscovery();
  // Capacity 4 with a 1 s server wait cuts off the stuck stream quickly; the longer client wait
  // keeps the node's own connection from giving up first.
  options.queue.capacity = 4;
  options.queue.serverWait = std::chrono::seconds(1);
  options.queue.clientWait = std::chrono::seconds(10);
  Recorder got;  // outlives the node and its callbacks
  // ":0" listens on every address and dials itself over loopback.
  auto node = StartNode("node-stuck-test", {}, ":0", options);
  ASSERT_TRUE(node);
  ASSERT_FALSE(node->Subscribe(Ctx(), "big", got.Fn()));
  // The self connection keeps the configured form of the address.
  ASSERT_TRUE(node->SubscribeAcked("big", ":" + std::to_string(node->Server().Port())));

  // read=false: the raw peer never reads, so data queued for it is never drained.
  RawPeer stuck(Loopback(*node), /*read=*/false);
  stuck.Send(NewMessage(::proto::ExchangePeerId, "raw-stuck", ""));
  stuck.Send(NewMessage(::proto::Subscribe, "raw-stuck", "big"));
  // Publishing starts only once the stuck stream is registered as a subscriber of "big".
  ASSERT_TRUE(WaitUntil([&] { return Contains(node->Server().Subscribers("big"), "raw-stuck"); }));

  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; i++) {
    // 60 payloads of 256 KiB plus the index prefix, about 15 MiB in all.
    node->Publish(Ctx(), "big", std::to_string(i) + std::string(256 * 1024, 'b'));
  }
  // All 60 reach the node's own callback, so the stuck stream did not hold up delivery to others.
  EXPECT_TRUE(WaitUntil([&] { return got.Total() == kMessages; }, std::chrono::seconds(60)))
      << got.Total();
  EXPECT_TRUE(WaitUntil([&] { return !Contains(node->Server().Subscribers("big"), "raw-stuck"); }));
  // The cut-off is logged with the reason "send queue full".
  EXPECT_GE(logs.Count({"as grpc server side publish message failed", "send queue full"}), 1);
}

// Listening fails on an address that another node already holds, and on an address without a port;
// both errors start with "failed to listen: ".
TEST(PubsubNodeTest, StartFailures) {
  auto first = StartNode("node-port-owner", {});
  ASSERT_TRUE(first);
  auto [second, err] = NewPubsub("node-port-thief", Loopback(*first), {}, 0, NoDiscovery());
  EXPECT_FALSE(second);
  // rfind at position 0 is a prefix test: it finds the text only if the error starts with it.
  EXPECT_EQ(err.Text().rfind("failed to listen: ", 0), 0u) << err.Text();
  auto [bad, badErr] = NewPubsub("node-bad-addr", "no-port-here", {}, 0, NoDiscovery());
  EXPECT_FALSE(bad);
  EXPECT_EQ(badErr.Text().rfind("failed to listen: ", 0), 0u) << badErr.Text();
}

// Local-peer addresses are tried in the given order: a closed port, an unparsable address, and a
// listener that never speaks all fail, and only the last address connects.
TEST(PubsubNodeTest, LocalPeerAddressesTriedInOrder) {
  auto target = StartNode("node-target-1", {});
  auto dialer = StartNode("node-dialer-1", {});
  ASSERT_TRUE(target && dialer);
  // A port nobody listens on: taken from a server that is gone again.
  std::string deadAddr;
  {
    auto gone = StartNode("node-gone-001", {});
    // The scope ends right after, destroying the node and freeing its port.
    deadAddr = Loopback(*gone);
  }
  // A listener that accepts connections but never speaks: no stream
  // within the wait.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port; getsockname below reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // The backlog makes the kernel accept connections, but no gRPC server ever answers on them.
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  // ntohs turns the port from network byte order back into a number.
  std::string silentAddr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // The silent listener is closed only after this call returns.
  dialer->Dial2LocalPeers(Ctx(), {deadAddr, "bad address", silentAddr, Loopback(*target)});
  ::close(silent);
  // Checked without waiting: the list holds only the self connection and the target, in that
  // order.
  EXPECT_EQ(dialer->OpenClientAddrs(),
            (std::vector<std::string>{Loopback(*dialer), Loopback(*target)}));
  EXPECT_TRUE(WaitUntil(
      [&] { return dialer->AllLocalAreaPeers() == std::vector<std::string>{"node-target-1"}; }));
  // Dialling the same peer again keeps the existing connection.
  dialer->Dial2LocalPeers(Ctx(), {Loopback(*target)});
  // The target still counts exactly one local-area peer after the second dial.
  EXPECT_TRUE(WaitUntil([&] { return target->AllLocalAreaPeers().size() == 1; }));
}

// Many topics at once: subscribed in batches of at most the configured
// size, each batch acknowledged on every connection before SubscribeMany
// returns; a batch larger than a stream's queue still goes through.
TEST(PubsubBatchTest, EveryTopicOfEveryBatchIsSubscribedEverywhere) {
  // Declared before the nodes, so the recorders outlive their callbacks.
  LogCapture logs;
  Recorder got, second;  // outlive the nodes and their callbacks
  auto seed = StartNode("seed-batch01", {});
  ASSERT_TRUE(seed);
  PubsubOptions options = NoDiscovery();
  // A batch of 4 against a queue capacity of 2, so a batch larger than a stream's queue still has
  // to go through.
  options.subscribeBatch = 4;
  options.queue.capacity = 2;
  auto node = StartNode("node-batch01", {Loopback(*seed)}, "127.0.0.1:0", options);
  auto publisher = StartNode("node-publish", {Loopback(*seed)});
  ASSERT_TRUE(node && publisher);

  std::vector<std::string> topics;
  for (int i = 0; i < 10; i++) topics.push_back("batch-" + std::to_string(i));
  // SubscribeMany returns only after every batch is acknowledged, so the checks below need no
  // waiting.
  ASSERT_FALSE(node->SubscribeMany(Ctx(), topics, got.Fn()));
  for (const auto& t : topics) {
    EXPECT_TRUE(Contains(node->Server().Subscribers(t), "node-batch01")) << t;
    EXPECT_TRUE(Contains(seed->Server().Subscribers(t), "node-batch01")) << t;
    EXPECT_TRUE(node->SubscribeAcked(t, Loopback(*seed))) << t;
  }
  // Ten topics in batches of at most four: 4, 4 and 2, each acknowledged
  // together on both connections.
  EXPECT_EQ(logs.Count({"peer:node-bat*, subscribe success", "topics:4"}), 4);
  // The 2-topic batch is logged once per connection, on the own server and on the seed.
  EXPECT_EQ(logs.Count({"peer:node-bat*, subscribe success", "topics:2"}), 2);
  EXPECT_EQ(logs.Count({"subscribe timeout"}), 0);
  // An empty topic is reported; the others of its batch are subscribed.
  EXPECT_EQ(node->SubscribeMany(Ctx(), {"", "batch-extra"}, got.Fn()),
            base::Error("peer:node-bat*, invalid subscribe topic, it must be not empty"));
  // The empty topic failed, but batch-extra in the same call was still subscribed on the seed.
  EXPECT_TRUE(Contains(seed->Server().Subscribers("batch-extra"), "node-batch01"));

  // Every topic delivers: through the own server and through the seed.
  for (const auto& t : topics) {
    // The self category exercises the node's own server.
    node->Publish2Category(Ctx(), t, "own-" + t, kCategorySelf);
    // The publisher has no route to the node except through the seed.
    publisher->Publish(Ctx(), t, "seed-" + t);
  }
  // Every topic is delivered on both routes.
  for (const auto& t : topics) {
    EXPECT_TRUE(got.WaitCount("own-" + t, 1)) << t;
    EXPECT_TRUE(got.WaitCount("seed-" + t, 1)) << t;
  }

  // One topic of a batch unsubscribed: gone everywhere, the others stay.
  node->Unsubscribe(Ctx(), "batch-3");
  // Unsubscribing batch-3 removes the topic from the node's own server and from the seed, since
  // the node was its only subscriber.
  EXPECT_FALSE(node->Server().HasTopic("batch-3"));
  EXPECT_FALSE(seed->Server().HasTopic("batch-3"));
  EXPECT_TRUE(Contains(seed->Server().Subscribers("batch-2"), "node-batch01"));
  publisher->Publish(Ctx(), "batch-3", "after-unsubscribe");
  // batch-2, from the same batch, still delivers.
  publisher->Publish(Ctx(), "batch-2", "still-subscribed");
  EXPECT_TRUE(got.WaitCount("still-subscribed", 1));
  Settle();
  EXPECT_EQ(got.Count("after-unsubscribe"), 0);
  // A topic subscribed again in a later batch keeps its first callback.
  ASSERT_FALSE(node->SubscribeMany(Ctx(), {"batch-2", "batch-3"}, second.Fn()));
  // batch-2 was still subscribed, so it keeps the callback got; batch-3 had been dropped and takes
  // the callback second.
  publisher->Publish(Ctx(), "batch-2", "first-keeps");
  publisher->Publish(Ctx(), "batch-3", "resubscribed");
  EXPECT_TRUE(got.WaitCount("first-keeps", 1));
  EXPECT_TRUE(second.WaitCount("resubscribed", 1));
  node->Stop(Ctx());
  publisher->Stop(Ctx());
}

// The node's own watches all land in its own server's registry, however
// many; other streams, and seeds, keep their per-stream bound, and a
// seed's refusals are reported once per batch.
TEST(PubsubBatchTest, OwnServerTakesEveryOwnTopicWhileOthersStayBounded) {
  // The seed and the node each allow at most 3 topics per stream on their servers.
  LogCapture logs;
  Recorder got;
  PubsubOptions limited = NoDiscovery();
  limited.server.topicsPerStream = 3;
  auto seed = StartNode("seed-bound01", {}, "127.0.0.1:0", limited);
  ASSERT_TRUE(seed);
  auto node = StartNode("node-bound01", {Loopback(*seed)}, "127.0.0.1:0", limited);
  ASSERT_TRUE(node);
  std::vector<std::string> topics;
  for (int i = 0; i < 8; i++) topics.push_back("own-" + std::to_string(i));
  // Eight topics: the node's own server takes all eight, while the seed takes 3 and refuses 8 − 3
  // = 5.
  ASSERT_FALSE(node->SubscribeMany(Ctx(), topics, got.Fn()));

  int onSeed = 0;
  for (const auto& t : topics) {
    EXPECT_TRUE(Contains(node->Server().Subscribers(t), "node-bound01")) << t;
    onSeed += Contains(seed->Server().Subscribers(t), "node-bound01") ? 1 : 0;
  }
  // Exactly the bound of 3 reached the seed.
  EXPECT_EQ(onSeed, 3);
  // The five refusals come back as one log line for the batch, giving the count and the limit.
  EXPECT_EQ(logs.Count({"peer:node-bou*, subscribe refused on grpc server side", "refused:5",
                        "too many topics on this stream (limit 3)"}),
            1);
  // No other refusal was logged anywhere.
  EXPECT_EQ(logs.Count({"subscribe refused"}), 1);

  // A separate stream on the node's own server is still held to the per-stream bound.
  RawPeer raw(Loopback(*node));
  raw.Send(NewMessage(::proto::ExchangePeerId, "raw-bound", ""));
  ASSERT_TRUE(raw.Next());
  // Each subscription is sent alone and answered in turn; a refusal is an acknowledgement whose
  // error field is not empty.
  int refused = 0;
  for (const auto& t : topics) {
    raw.Send(NewMessage(::proto::Subscribe, "raw-bound", t));
    auto ack = raw.Next();
    ASSERT_TRUE(ack) << t;
    refused += ack->error().empty() ? 0 : 1;
  }
  // As on the seed, 3 of the 8 are accepted and 5 refused.
  EXPECT_EQ(refused, 5);
  node->Stop(Ctx());
}

}  // namespace
}  // namespace velmor::pubsub
