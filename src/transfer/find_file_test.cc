/*
 * Tests the find-file search at three levels: the JSON codecs of question and answer, a holder's
 * answer rule and the hub's bound on waiting searches, and whole searches between overlay nodes on
 * loopback. In the fixture each node's Transfer waits on a ManualClock, so a test moves time
 * forward with Advance instead of sleeping. A search is known to be waiting when the clock's
 * Waiting() count is one above the idle count measured in AddNode. Searches run in std::async
 * futures, and Search's destructor drives the clock so a stuck search still ends.
 */
#include "transfer/find_file.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/node_clock.h"
#include "base/test_util.h"
#include "io/runtime.h"
#include "log/log.h"
#include "log/test_util.h"
#include "pubsub/pubsub.h"

namespace velmor::transfer {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// A fresh logging context on Background, the default for every search and overlay call below.
base::Context Ctx() {
  return log::NewContext(base::Context::Background());
}

// Every key is written even when empty, in field order; 9000000000 is larger than 32 bits, so Size
// must be kept as a 64-bit number.
TEST(FindFileMessageTest, EncodesEveryKeyInOrder) {
  EXPECT_EQ(EncodeFindFileMessage({"r1", "peer-a", "ab/cd"}).first,
            R"({"RequestId":"r1","FromPeerId":"peer-a","DstFile":"ab/cd"})");
  EXPECT_EQ(EncodeFindFileMessage({}).first, R"({"RequestId":"","FromPeerId":"","DstFile":""})");
  EXPECT_EQ(EncodeLocatedFileMessage({"r1", "peer-b", "ab/cd", 9000000000}).first,
            R"({"RequestId":"r1","TargetPeerId":"peer-b","DstFile":"ab/cd","Size":9000000000})");
  EXPECT_EQ(EncodeLocatedFileMessage({}).first,
            R"({"RequestId":"","TargetPeerId":"","DstFile":"","Size":0})");
  // "\xff" alone is not valid UTF-8, so the dump throws and the pair carries an error.
  EXPECT_TRUE(EncodeFindFileMessage({"r1", "peer-a", "\xff"}).second);
}

TEST(FindFileMessageTest, DecodesHostilePayloadsSafely) {
  struct Case {
    std::string payload;
    bool ok;
    locatedFileMessage want;
  };
  // Unknown keys are ignored and key order does not matter; null leaves a field empty;
  // 9223372036854775808 is one past the int64 maximum and fails the unsigned fits check; the last
  // payload is over kMaxFindPayload bytes.
  const Case cases[] = {
      {R"({"Size":12,"DstFile":"f","TargetPeerId":"b","RequestId":"r","Extra":[1]})",
       true,
       {"r", "b", "f", 12}},
      {R"({"RequestId":null,"Size":null})", true, {}},
      {"{}", true, {}},
      {"not json", false, {}},
      {R"(["r","b"])", false, {}},
      {R"({"RequestId":7})", false, {}},
      {R"({"Size":"12"})", false, {}},
      {R"({"Size":1.5})", false, {}},
      {R"({"Size":9223372036854775808})", false, {}},
      {R"({"RequestId":")" + std::string(kMaxFindPayload, 'x') + R"("})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 80));
    auto [msg, err] = DecodeLocatedFileMessage(c.payload);
    // An error converts to true, so !err is true exactly for a successful decode.
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) EXPECT_EQ(msg, c.want);
  }
  auto [question, err] =
      DecodeFindFileMessage(R"({"RequestId":"r","FromPeerId":"a","DstFile":"f"})");
  EXPECT_FALSE(err);
  EXPECT_EQ(question, (findFileMessage{"r", "a", "f"}));
  // A DstFile that is an array and not a text is refused.
  EXPECT_TRUE(DecodeFindFileMessage(R"({"DstFile":["f"]})").second);
}

// Without an overlay node only the store folder is searched.
TEST(FindFileLocalTest, FindsOnlyRegularFilesInTheStore) {
  // store/sub/file (5 bytes) lies inside the store, secret lies beside it, and folder is a
  // directory inside.
  base::testing::TempDir root("velmor-find-");
  root.Write("store/sub/file", "12345");
  root.Write("secret", "outside");
  std::filesystem::create_directories(root.File("store/folder"));
  auto t = Transfer::NewTransfer({.peerId = "peer-a", .storePath = root.File("store")});
  struct Case {
    std::string dst;
    uint8_t place;
    int64_t size;
  };
  const Case cases[] = {
      {"sub/file", Local, 5},   {"sub\\file", Local, 5},    {"folder", NotFound, 0},
      {"missing", NotFound, 0}, {"../secret", NotFound, 0}, {root.File("secret"), NotFound, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    auto found = t->FindFile(Ctx(), c.dst);
    EXPECT_FALSE(found.err) << found.err.Text();
    EXPECT_EQ(found.place, c.place);
    EXPECT_EQ(found.size, c.size);
    // The peer id is this node's own only when the file was found locally; otherwise it stays
    // empty.
    EXPECT_EQ(found.peerId, c.place == Local ? "peer-a" : "");
  }
}

// The answering node is always peer-b with its own store; the cases vary the question and who
// published it.
TEST(FindFileAnswerTest, AnswersOnlyItsSenderAboutRegularFilesInTheStore) {
  base::testing::TempDir root("velmor-find-");
  std::string store = root.File("store");
  root.Write("store/ab/cd", "0123");
  std::string secret = root.Write("secret", "outside");
  std::filesystem::create_directories(root.File("store/folder"));
  // A link inside the store pointing at secret outside it; the case using it expects silence.
  std::filesystem::create_symlink(secret, root.File("store/link"));
  struct Case {
    std::string name;
    findFileMessage question;
    std::string sender;
    bool answered;
  };
  const Case cases[] = {
      {"held file", {"r1", "peer-a", "ab/cd"}, "peer-a", true},
      {"missing file", {"r1", "peer-a", "ab/ce"}, "peer-a", false},
      {"folder", {"r1", "peer-a", "folder"}, "peer-a", false},
      {"dot-dot out of the store", {"r1", "peer-a", "../secret"}, "peer-a", false},
      {"dot-dot inside then out", {"r1", "peer-a", "ab/../../secret"}, "peer-a", false},
      {"absolute path", {"r1", "peer-a", secret}, "peer-a", false},
      {"link out of the store", {"r1", "peer-a", "link"}, "peer-a", false},
      {"backslashes", {"r1", "peer-a", "ab\\cd"}, "peer-a", false},
      {"asker other than sender", {"r1", "peer-c", "ab/cd"}, "peer-a", false},
      {"no asker", {"r1", "", "ab/cd"}, "", false},
      {"own question", {"r1", "peer-b", "ab/cd"}, "peer-b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With peerId "peer-b", the "own question" case has sender equal to peerId and is ignored.
    auto answer = AnswerFindFile(c.question, c.sender, "peer-b", store);
    ASSERT_EQ(answer.has_value(), c.answered);
    if (c.answered) EXPECT_EQ(*answer, (locatedFileMessage{"r1", "peer-b", "ab/cd", 4}));
  }
}

// Fills findRequests to exactly kMaxFindRequests; AddRequest then returns null until one is
// removed.
TEST(FindFileHubTest, BoundsTheSearchesWaitingForAnswers) {
  base::testing::TempDir root("velmor-find-");
  auto t = Transfer::NewTransfer({.peerId = "peer-a", .storePath = root.File("store")});
  findFileHub hub(t.get());
  std::vector<findFileHub::AnswerQueue> queues;
  for (std::size_t i = 0; i < kMaxFindRequests; i++) {
    queues.push_back(hub.AddRequest("r" + std::to_string(i), "f"));
    ASSERT_TRUE(queues.back()) << i;
  }
  EXPECT_FALSE(hub.AddRequest("one-too-many", "f"));
  hub.RemoveRequest("r0");
  EXPECT_TRUE(hub.AddRequest("in-its-place", "f"));
  // Closing ends every waiting search and takes no more.
  hub.Close();
  std::optional<locatedFileMessage> answer;
  // Close closed every waiting queue, so receiving reports kClosed and not an empty queue.
  EXPECT_EQ(queues[1]->TryRecv(answer), base::ChanStatus::kClosed);
  EXPECT_FALSE(hub.AddRequest("after-close", "f"));
}

// Overlay nodes on loopback, each with a Transfer whose waits run on a
// clock of the test's.
class FindFileTest : public ::testing::Test {
 protected:
  // One overlay node with its own temporary folder, clock and, optionally, Transfer.
  struct Node {
    std::string id;
    base::testing::TempDir dir{"velmor-find-"};
    std::shared_ptr<pubsub::Pubsub> ps;
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
    TransferPtr t;
    std::size_t idleWaits = 0;  // waits on `clock` with no search running
    std::string Store() const { return dir.File("store"); }
  };

  // The runtime every node's Transfer is given; it is stopped last in TearDown.
  void SetUp() override { runtime_ = io::Runtime::Start({2, "find-test"}); }

  // Transfers are closed before any overlay stops, since their hubs unsubscribe through it; the
  // runtime stops after all nodes are gone.
  void TearDown() override {
    for (auto& n : nodes_) {
      if (n->t) n->t->Close();
    }
    for (auto& n : nodes_) n->ps->Stop(Ctx());
    nodes_.clear();
    runtime_->Stop();
  }

  // A started node `id`, seeded by `seed` when given; with a Transfer, once
  // both topics are subscribed on its own server and its seed.
  Node& AddNode(const std::string& id, Node* seed = nullptr, bool withTransfer = true) {
    auto node = std::make_unique<Node>();
    node->id = id;
    std::vector<std::string> seeds;
    // The seed listens on port 0, so its real port is read back from its server.
    if (seed) seeds.push_back("127.0.0.1:" + std::to_string(seed->ps->Server().Port()));
    pubsub::PubsubOptions options;
    options.discoveryEnable = false;
    auto [ps, err] = pubsub::NewPubsub(id, "127.0.0.1:0", seeds, 0, options);
    EXPECT_FALSE(err) << err.Text();
    node->ps = std::move(ps);
    // The node dials its own server and its seed; the wait below expects one open client address
    // for each.
    node->ps->Dial2SelfServer(Ctx());
    node->ps->Dial2SeedPeer(Ctx());
    if (withTransfer) {
      node->t = Transfer::NewTransfer({.peerId = id,
                                       .storePath = node->Store(),
                                       .ps = node->ps,
                                       .runtime = runtime_,
                                       .clock = node->clock});
    }
    std::vector<std::string> addrs = node->ps->OpenClientAddrs();
    EXPECT_TRUE(Eventually([&] {
      addrs = node->ps->OpenClientAddrs();
      return addrs.size() == 1 + seeds.size();
    }));
    // For a node with a Transfer, wait until both topics are acknowledged on every address, so a
    // search starts only once questions and answers can be delivered.
    for (const auto& addr : withTransfer ? addrs : std::vector<std::string>{}) {
      for (auto topic : {kFindFileTopic, kLocatedFileTopic}) {
        EXPECT_TRUE(Eventually([&] { return node->ps->SubscribeAcked(std::string(topic), addr); }))
            << topic << " on " << addr;
      }
    }
    // The transfer's sweeps wait on the clock too: count them once they
    // have all started (the count holds still for a while).
    int still = 0;
    // Poll until the waiter count stays the same for 25 polls in a row; that count becomes
    // idleWaits, the baseline SearchWaits compares against.
    EXPECT_TRUE(Eventually([&] {
      std::size_t now = node->clock->Waiting();
      still = now == node->idleWaits ? still + 1 : 0;
      node->idleWaits = now;
      return still >= 25;
    }));
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  // FindFile running on `asker` in the background.
  struct Search {
    Node& asker;
    std::future<FoundFile> result;
    // A test that failed midway leaves the search waiting: run its waits out.
    ~Search() {
      for (int i = 0;
           i < 100 && result.valid() && result.wait_for(10ms) != std::future_status::ready; i++) {
        asker.clock->Advance(kFindOnNetWait);
      }
    }
    std::future_status wait_for(base::Duration d) const { return result.wait_for(d); }
    FoundFile get() { return result.get(); }
  };
  Search StartFind(Node& asker, const std::string& dst, base::Context ctx = Ctx()) {
    // The task keeps a reference to the node; nodes_ holds it by unique_ptr, so the address stays
    // valid while the search runs.
    return {asker, std::async(std::launch::async,
                              [&asker, dst, ctx] { return asker.t->FindFile(ctx, dst); })};
  }

  // Lets the search on `asker` pass its local-area wait once it waits
  // (without local-area peers it has none: this moves into the network
  // wait, whose bound is longer).
  void PassLocalAreaWait(Node& asker) {
    ASSERT_TRUE(SearchWaits(asker));
    asker.clock->Advance(kFindOnLocalAreaWait);
  }

  // Whether a search of `asker` comes to wait on its clock, beside the
  // transfer's own sweeps.
  bool SearchWaits(Node& asker) {
    // Exactly one waiter beyond the sweeps' count means the search has reached a wait.
    return Eventually([&] { return asker.clock->Waiting() == asker.idleWaits + 1; });
  }

  io::RuntimePtr runtime_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(FindFileTest, LocalFileIsFoundWithoutAskingTheNetwork) {
  log::testing::LogCapture logs;
  Node& seed = AddNode("node-b");
  Node& a = AddNode("node-a", &seed);
  a.dir.Write("store/abc", "xyz");
  auto found = a.t->FindFile(Ctx(), "abc");
  EXPECT_EQ(found.place, Local);
  EXPECT_EQ(found.peerId, "node-a");
  EXPECT_EQ(found.size, 3);
  // No question was published, so the flow ended at FindOnLocal.
  EXPECT_EQ(logs.Count({"publish to category message", "Transfer_FindFile"}), 0);
}

TEST_F(FindFileTest, FileHeldByTheSeedIsFoundOnTheNet) {
  Node& b = AddNode("node-b");
  Node& a = AddNode("node-a", &b);
  b.dir.Write("store/ab/cd", "0123456789");
  // The backslash form is turned into "ab/cd" before the question is sent, so the seed finds its
  // file.
  auto pending = StartFind(a, "ab\\cd");
  PassLocalAreaWait(a);
  // The seed's answer ends the second wait without the clock moving on.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto found = pending.get();
  EXPECT_FALSE(found.err) << found.err.Text();
  EXPECT_EQ(found.place, Net);
  EXPECT_EQ(found.peerId, "node-b");
  EXPECT_EQ(found.size, 10);
}

// Without local-area peers the search asks the network at once.
TEST_F(FindFileTest, FileFoundNowhereIsPlaceZeroAfterTheNetworkWait) {
  log::testing::LogCapture logs;
  Node& b = AddNode("node-b");
  Node& a = AddNode("node-a", &b);
  auto pending = StartFind(a, "missing");
  ASSERT_TRUE(SearchWaits(a));
  // Before the clock moves, the search is still waiting; it ends only after the full network wait.
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  a.clock->Advance(kFindOnNetWait);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto found = pending.get();
  EXPECT_FALSE(found.err) << found.err.Text();
  EXPECT_EQ(found.place, NotFound);
  EXPECT_EQ(found.peerId, "");
  EXPECT_EQ(found.size, 0);
  EXPECT_EQ(logs.Count({"FindFile no local area peers, skip local area net", "missing"}), 1);
  EXPECT_EQ(logs.Count({"FindFile on local area net timeout", "missing"}), 0);
  EXPECT_EQ(logs.Count({"FindFile on network timeout", "missing"}), 1);
}

TEST_F(FindFileTest, CancelledCallerEndsTheSearchWithItsError) {
  Node& b = AddNode("node-b");
  Node& a = AddNode("node-a", &b);
  // Cancelling while the search waits ends the select through Done(ctx); ask then records
  // ctx.Err() as the flow's error.
  auto [ctx, cancel] = base::WithCancel(Ctx());
  auto pending = StartFind(a, "missing", ctx);
  ASSERT_TRUE(SearchWaits(a));
  cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto found = pending.get();
  EXPECT_EQ(found.place, NotFound);
  EXPECT_EQ(found.err.Text(), base::kContextCanceled);
}

// The holder answers only for files inside its store; the same file named
// through a way out of the store gets no answer.
TEST_F(FindFileTest, NamesLeavingTheStoreGetNoAnswer) {
  log::testing::LogCapture logs;
  Node& b = AddNode("node-b");
  Node& a = AddNode("node-a", &b);
  b.dir.Write("store/inside", "in");
  std::string secret = b.dir.Write("secret", "outside");
  struct Case {
    std::string dst;
    uint8_t place;
  };
  // "inside" is answered; the other three names reach the holder's file only by leaving its store.
  const Case cases[] = {
      {"inside", Net}, {"../secret", NotFound}, {"x/../../secret", NotFound}, {secret, NotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    auto pending = StartFind(a, c.dst);
    PassLocalAreaWait(a);
    if (c.place == NotFound) {
      // The holder has looked at the question before the search gives up.
      std::string asked = R"("DstFile":")" + c.dst + R"("})";
      ASSERT_TRUE(Eventually([&] {
        return logs.Count({"doFindFile check on local.", asked}) > 0;
      }));
      ASSERT_TRUE(SearchWaits(a));
      a.clock->Advance(kFindOnNetWait);
    }
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get().place, c.place);
  }
}

// Both b and c hold "f" with different sizes; c reaches a through b, and either answer may arrive
// first.
TEST_F(FindFileTest, FirstAnswerWinsAndTheSecondIsDropped) {
  log::testing::LogCapture logs;
  Node& b = AddNode("node-b");
  Node& a = AddNode("node-a", &b);
  Node& c = AddNode("node-c", &b);
  b.dir.Write("store/f", "bb");
  c.dir.Write("store/f", "ccc");
  auto pending = StartFind(a, "f");
  PassLocalAreaWait(a);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto found = pending.get();
  EXPECT_EQ(found.place, Net);
  // The size must match the holder the winning answer came from: 2 bytes for b, 3 for c.
  EXPECT_EQ(found.size, found.peerId == "node-b" ? 2 : 3) << found.peerId;
  // Both answers reach the asker; the later one finds no search waiting.
  for (auto holder : {"PeerId:node-b", "PeerId:node-c"}) {
    EXPECT_TRUE(Eventually([&] {
      return logs.Count({"receive located file", holder, "Transfer_LocatedFile"}) > 0;
    })) << holder;
  }
  // The later answer finds no search in findRequests and returns before SendFor, so no hand-over
  // timeout is logged.
  EXPECT_EQ(logs.Count("doLocatedFile notify findFileFlow timeout"), 0);
}

// A fake holder that answers by hand: an answer that points at a node
// other than its sender, names another file or a negative size does not
// end the search; the holder's own answer does.
TEST_F(FindFileTest, OnlyAnAnswerFromTheHolderAboutTheFileCounts) {
  log::testing::LogCapture logs;
  // b has no Transfer, so nobody answers for it; the test reads questions from its own
  // subscription and answers by hand.
  Node& b = AddNode("node-b", nullptr, /*withTransfer=*/false);
  base::Chan<findFileMessage> questions(16);
  ASSERT_FALSE(b.ps->Subscribe(Ctx(), std::string(kFindFileTopic), [&](const pubsub::Message& m) {
    // TrySend never blocks the delivery task; past 16 waiting questions, one would be dropped.
    questions.TrySend(DecodeFindFileMessage(m.data()).first);
  }));
  Node& a = AddNode("node-a", &b);
  auto pending = StartFind(a, "f");
  PassLocalAreaWait(a);
  std::optional<findFileMessage> question;
  ASSERT_EQ(questions.RecvFor(question, 20s), base::ChanStatus::kOk);
  EXPECT_EQ(question->FromPeerId, "node-a");
  EXPECT_EQ(question->DstFile, "f");
  // Each answer is sent to node-a only, under the question's RequestId.
  auto answer = [&](std::string target, std::string dst, int64_t size) {
    auto data = EncodeLocatedFileMessage({question->RequestId, target, dst, size}).first;
    b.ps->Publish2Target(Ctx(), std::string(kLocatedFileTopic), data, {"node-a"});
  };
  // A holder other than the sender, another file, and a negative size: each is refused by
  // doLocatedFile.
  answer("node-c", "f", 1);
  answer("node-b", "g", 2);
  answer("node-b", "f", -3);
  // All three refused answers have been received from node-b before the check that the search is
  // still waiting.
  ASSERT_TRUE(Eventually([&] {
    return logs.Count({"receive located file", "PeerId:node-b", "Transfer_LocatedFile"}) == 3;
  }));
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  // The one answer that names its sender, the asked file and a non-negative size ends the search.
  answer("node-b", "f", 4);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto found = pending.get();
  EXPECT_EQ(found.place, Net);
  EXPECT_EQ(found.peerId, "node-b");
  EXPECT_EQ(found.size, 4);
}

}  // namespace
}  // namespace velmor::transfer
