// Transfer connections: direct ones over a fake punched connection, the
// flows that file them, and relayed ones between two overlay nodes on
// loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/node_clock.h"
#include "base/test_util.h"
#include "log/log.h"
#include "log/test_util.h"
#include "p2p/peer.h"
#include "pubsub/pubsub.h"
#include "transfer/conn_listen.h"
#include "transfer/conn_p2p.h"
#include "transfer/conn_pubsub.h"
#include "transfer/message_stream.h"
#include "transfer/transfer.h"

namespace velmor::transfer {
namespace {

using base::testing::Eventually;
using namespace std::chrono_literals;

// kRemote is also the FromPeerId of every message built by Msg.
constexpr char kLocal[] = "peer-local";
constexpr char kRemote[] = "peer-remote";

// One direction of an in-memory duplex: bytes written as they were, read
// in blocks of any size.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  // Reads take bytes from the front, so one write may be read in several pieces and several writes
  // may be read in one.
  std::string bytes;    // guarded by mu
  bool closed = false;  // guarded by mu
};

// One end of an in-memory duplex standing in for a punched connection.
// Closing either end closes both directions, as a TCP reset would.
class FakeRawConn : public p2p::Conn {
 public:
  // Each end reads one pipe and writes the other; RawPair crosses them.
  FakeRawConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  std::pair<std::size_t, base::Error> Read(std::span<char> buf) override {
    std::unique_lock lock(in_->mu);
    // Waits up to 20 s for bytes or a close. Bytes still buffered are read even after a close;
    // only an empty closed pipe answers EOF.
    if (!in_->cv.wait_for(lock, 20s, [&] { return !in_->bytes.empty() || in_->closed; }))
      return {0, base::Error("i/o timeout")};
    if (in_->bytes.empty()) return {0, base::Error("EOF")};
    std::size_t n = std::min(buf.size(), in_->bytes.size());
    std::copy_n(in_->bytes.data(), n, buf.data());
    in_->bytes.erase(0, n);
    in_->cv.notify_all();
    return {n, {}};
  }
  std::pair<std::size_t, base::Error> Write(std::string_view data) override {
    std::lock_guard lock(out_->mu);
    // Writing into a closed pipe fails, so after either end's Close all writes fail.
    if (out_->closed) return {0, base::Error("closed")};
    out_->bytes.append(data);
    out_->cv.notify_all();
    return {data.size(), {}};
  }
  base::Error Close() override {
    // Both directions are closed, so readers on either end wake and fail.
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard lock(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
    return {};
  }
  void SetTimeout(base::Duration) override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }

  // Waits until the other end has read everything written to it.
  bool Drained() {
    // Only the outgoing pipe is checked: true means the peer has taken every byte written from
    // this end, not that it has decoded them.
    std::lock_guard lock(out_->mu);
    return out_->bytes.empty();
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

std::pair<std::shared_ptr<FakeRawConn>, std::shared_ptr<FakeRawConn>> RawPair() {
  auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
  // The first end reads ba and writes ab and the second does the reverse, so what one end writes
  // the other reads.
  return {std::make_shared<FakeRawConn>(ba, ab), std::make_shared<FakeRawConn>(ab, ba)};
}

// Reads framed messages from a raw end until one arrives (or it fails).
std::optional<message> ReadMessage(FakeRawConn& raw, MessageDecoder& decoder) {
  std::vector<char> buf(4096);
  while (true) {
    // Messages already buffered in the decoder are answered before more is read; a decode or read
    // error yields nullopt.
    if (auto next = decoder.Next()) {
      if (next->second) return std::nullopt;
      return next->first;
    }
    auto [n, err] = raw.Read(buf);
    if (err) return std::nullopt;
    decoder.Feed(std::string_view(buf.data(), n));
  }
}

message Msg(uint8_t kind, std::string requestId) {
  message m;
  m.RequestId = std::move(requestId);
  m.FromPeerId = kRemote;
  m.Kind = kind;
  return m;
}

// A ConnP2P listened to on a background task, recording what its handler
// gets.
class ConnP2PTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(local_, remote_) = RawPair();
    // The callback counts calls, so tests can check that onClosed ran exactly once.
    conn_ = std::make_shared<ConnP2P>(kLocal, kRemote, local_, [this](Conn&) { ++closed_; });
    // Listen blocks on its own task until the connection ends; done fires when it returns, and
    // TearDown waits for that.
    base::Spawn([conn = conn_, got = got_, done = done_] {
      conn->Listen(log::NewContext(base::Context()),
                   [got](ConnPtr, const message& m) { got->Send(m.RequestId); });
      done->Fire();
    });
  }
  void TearDown() override {
    // Close cancels Listen's context and closes the raw connection, which ends the blocked Read so
    // that done fires.
    conn_->Close();
    EXPECT_TRUE(done_->WaitFor(20s));
  }
  std::vector<std::string> Received(std::size_t n) {
    std::vector<std::string> ids;
    while (ids.size() < n) {
      std::optional<std::string> id;
      // Gives up after 20 s without a message, so a failing comparison sees fewer ids instead of
      // hanging.
      if (got_->RecvFor(id, 20s) != base::ChanStatus::kOk) break;
      ids.push_back(*id);
    }
    return ids;
  }

  std::shared_ptr<FakeRawConn> local_, remote_;
  std::shared_ptr<ConnP2P> conn_;
  std::shared_ptr<base::Chan<std::string>> got_ = std::make_shared<base::Chan<std::string>>(64);
  std::shared_ptr<base::Signal> done_ = std::make_shared<base::Signal>();
  std::atomic<int> closed_{0};
};

TEST_F(ConnP2PTest, DecodesMessagesWrittenTogetherOrSplit) {
  // Two messages in one write.
  remote_->Write(FrameMessage(Msg(slice, "a")) + FrameMessage(Msg(slice_data, "b")));
  auto first = Received(2);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), (std::set<std::string>{"a", "b"}));
  // One message split across two reads.
  std::string framed = FrameMessage(Msg(slice, "c"));
  // Waiting for Drained makes the first 7 bytes be read alone before the rest is written, so the
  // decoder has to join a message split across reads.
  remote_->Write(framed.substr(0, 7));
  ASSERT_TRUE(Eventually([&] { return remote_->Drained(); }));
  remote_->Write(framed.substr(7));
  EXPECT_EQ(Received(1), std::vector<std::string>{"c"});
}

TEST_F(ConnP2PTest, IgnoresKindsZeroAndOne) {
  remote_->Write(FrameMessage(Msg(0, "zero")) + FrameMessage(Msg(heartbeat, "beat")) +
                 FrameMessage(Msg(slice, "last")));
  EXPECT_EQ(Received(1), std::vector<std::string>{"last"});
  std::optional<std::string> more;
  // Kinds 0 and heartbeat are skipped before dispatch, so once "last" arrives nothing else is
  // queued.
  EXPECT_NE(got_->TryRecv(more), base::ChanStatus::kOk) << *more;
}

TEST_F(ConnP2PTest, BadBytesCloseTheConnection) {
  // A Kind given as a string fails to decode. That ends Listen, whose final Close runs onClosed
  // and closes the raw connection.
  remote_->Write("{\"Kind\":\"two\"}\n");
  EXPECT_TRUE(done_->WaitFor(20s));
  EXPECT_EQ(closed_, 1);
  std::vector<char> buf(16);
  // second is the Read's error; it is set because the other end was closed.
  EXPECT_TRUE(remote_->Read(buf).second);  // the raw connection is closed too
}

TEST_F(ConnP2PTest, ConnIdIsMadeOnceAndCloseForgetsOnce) {
  std::string id = conn_->ConnId();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(conn_->ConnId(), id);
  conn_->Close();
  // The second Close finds closed_ already set; TearDown's Close is a third call, and onClosed
  // still counts one.
  conn_->Close();
  EXPECT_TRUE(done_->WaitFor(20s));
  EXPECT_EQ(closed_, 1);
}

TEST(ConnP2PHandlers, AtMostSixtyFourRunAtOnce) {
  auto [local, remote] = RawPair();
  // No onClosed is given: Close checks onClosed_ before calling it.
  auto conn = std::make_shared<ConnP2P>(kLocal, kRemote, local, nullptr);
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, maxRunning = 0, done = 0;  // guarded by mu
    bool open = false;                          // guarded by mu
  };
  auto gate = std::make_shared<Gate>();
  auto listenDone = std::make_shared<base::Signal>();
  base::Spawn([conn, gate, listenDone] {
    conn->Listen(log::NewContext(base::Context()), [gate](ConnPtr, const message&) {
      std::unique_lock lock(gate->mu);
      // maxRunning keeps the largest number of handlers running at the same moment.
      gate->maxRunning = std::max(gate->maxRunning, ++gate->running);
      // Handlers hold their slot until the gate opens, so the listener fills all 64 slots and then
      // waits in TakeSlot while the other 36 messages are not yet dispatched.
      gate->cv.wait_for(lock, 20s, [&] { return gate->open; });
      --gate->running;
      ++gate->done;
    });
    listenDone->Fire();
  });
  // That is 100 messages, 36 more than the limit.
  constexpr int kSent = connListener::kMaxHandlersInFlight + 36;
  std::string all;
  for (int i = 0; i < kSent; ++i) all += FrameMessage(Msg(slice, std::to_string(i)));
  remote->Write(all);
  auto count = [&](int Gate::*field) {
    std::lock_guard lock(gate->mu);
    return (*gate).*field;
  };
  // Once 64 handlers are running, no more may start until the gate opens; maxRunning at the end
  // shows the count never went past 64.
  ASSERT_TRUE(Eventually([&] { return count(&Gate::running) == connListener::kMaxHandlersInFlight; }));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  // All 100 must finish, showing that the waiting Feed resumes as slots free up.
  EXPECT_TRUE(Eventually([&] { return count(&Gate::done) == kSent; }));
  EXPECT_EQ(count(&Gate::maxRunning), connListener::kMaxHandlersInFlight);
  conn->Close();
  EXPECT_TRUE(listenDone->WaitFor(20s));
}

// A transfer without an overlay node whose dialler hands out fake
// connections.
class BuildConnTest : public ::testing::Test {
 protected:
  // A null dial is passed where a test never dials.
  TransferPtr NewTransferWith(DialFunc dial) {
    TransferDeps deps;
    deps.peerId = kLocal;
    deps.storePath = store_.str();
    deps.dial = std::move(dial);
    return Transfer::NewTransfer(std::move(deps));
  }

  base::testing::TempDir store_;
};

TEST_F(BuildConnTest, TryBuildFilesOnlyADialledConnection) {
  struct Case {
    std::string name;
    base::Error dialErr;
    int retry;
    int wantRetry;
    bool wantFiled;
  };
  // A retry of -1 reaches the dialler as 3, the default; other values pass through unchanged. Only
  // a dial without an error files a connection.
  const Case cases[] = {
      {"dialled", {}, 5, 5, true},
      {"negative retry takes the default", {}, -1, 3, true},
      {"dial failed", base::Error("dial failed: no route"), 2, 2, false},
      {"dial cancelled", p2p::ErrCancel, 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int gotRetry = -100;
    std::shared_ptr<FakeRawConn> remoteEnd;
    // Each call makes a fresh raw pair; on error it answers a null connection together with the
    // case's error.
    auto t = NewTransferWith([&](const base::Context&, const std::string& target, int retry) {
      EXPECT_EQ(target, kRemote);
      gotRetry = retry;
      auto [local, remote] = RawPair();
      remoteEnd = remote;
      return std::pair<p2p::ConnPtr, base::Error>(c.dialErr ? nullptr : local, c.dialErr);
    });
    t->tryBuildP2PConn(log::NewContext(base::Context()), kRemote, c.retry);
    EXPECT_EQ(gotRetry, c.wantRetry);
    // A failed or cancelled dial leaves the peer with no connection in conns.
    EXPECT_EQ(t->conns.GetConns(kRemote).size(), c.wantFiled ? 1u : 0u);
    // Each case closes its transfer, so cases share no connections.
    t->Close();
  }
}

TEST_F(BuildConnTest, CancelledSyncContextEndsItsConnection) {
  auto [local, remote] = RawPair();
  auto t = NewTransferWith([local = local](const base::Context&, const std::string&, int) {
    return std::pair<p2p::ConnPtr, base::Error>(local, {});
  });
  auto [ctx, cancel] = base::WithCancel(log::NewContext(base::Context()));
  // The connection listens under this context, so cancelling it ends Listen, whose Close removes
  // the connection from conns.
  t->tryBuildP2PConn(ctx, kRemote, 1);
  ASSERT_EQ(t->conns.GetConns(kRemote).size(), 1u);
  cancel();
  EXPECT_TRUE(Eventually([&] { return t->conns.GetConns(kRemote).empty(); }));
  std::vector<char> buf(16);
  // The remote end's failing Read shows the raw connection was closed, not just forgotten.
  EXPECT_TRUE(remote->Read(buf).second);
}

TEST_F(BuildConnTest, AddedConnectionListensUntilBadBytes) {
  auto t = NewTransferWith(nullptr);
  auto [local, remote] = RawPair();
  t->AddP2PConn(kRemote, local);
  auto conns = t->conns.GetConns(kRemote);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->LocalPeerId(), kLocal);
  // A heartbeat is read and ignored; once the bytes are drained, the connection is still filed.
  remote->Write(FrameMessage(Msg(heartbeat, "beat")));
  ASSERT_TRUE(Eventually([&] { return remote->Drained(); }));
  EXPECT_EQ(t->conns.GetConns(kRemote).size(), 1u);
  // A line that is not JSON ends listening, and the connection leaves conns.
  remote->Write("not json\n");
  EXPECT_TRUE(Eventually([&] { return t->conns.GetConns(kRemote).empty(); }));
}

TEST_F(BuildConnTest, SliceRequestOnAnAddedConnectionIsAnswered) {
  // The file is one chunk plus 100 bytes with a 'y' at offset kChunkSize, so chunk 1 is 'y'
  // followed by 99 'x'.
  std::string content(kChunkSize + 100, 'x');
  content[kChunkSize] = 'y';
  store_.Write("f1", content);
  auto t = NewTransferWith(nullptr);
  auto [local, remote] = RawPair();
  t->AddP2PConn(kRemote, local);
  message req = Msg(slice, "req-1");
  req.DstFile = "f1";
  req.ChunkLen = kChunkSize;
  // Asks for index 1 with length kChunkSize; the answer holds only the 100 bytes that exist from
  // that offset.
  req.ChunkIdx = {1};
  remote->Write(FrameMessage(req));
  MessageDecoder decoder;
  // The answer comes back to the remote end over the same connection.
  auto answer = ReadMessage(*remote, decoder);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Kind, slice_data);
  EXPECT_EQ(answer->RequestId, "req-1");
  EXPECT_EQ(answer->ChunkIdx, std::vector<int64_t>{1});
  EXPECT_EQ(answer->ChunkData, content.substr(kChunkSize));
  t->Close();
}

constexpr char kNodeA[] = "peer-relay-a";
constexpr char kNodeB[] = "peer-relay-b";

// Two overlay nodes on loopback (B seeded with A), each with a transfer;
// the transfers' caches run on a manual clock.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines are captured so the relay tests can look for the listener's decode lines.
    log::SetOutput({log::Console, captured_.Output()});
    psA_ = StartNode(kNodeA, {});
    psB_ = StartNode(kNodeB, {"127.0.0.1:" + std::to_string(psA_->Server().Port())});
    tA_ = NewTransferOn(kNodeA, psA_, storeA_);
    tB_ = NewTransferOn(kNodeB, psB_, storeB_);
    std::string addrA = "127.0.0.1:" + std::to_string(psA_->Server().Port());
    std::string topic(kConnPubsubTopic);
    // Polls until SubscribeAcked reports the relay topic for A's address on both nodes, so no
    // publication goes out before the subscriptions are in place.
    ASSERT_TRUE(Eventually([&] {
      return psA_->SubscribeAcked(topic, addrA) && psB_->SubscribeAcked(topic, addrA);
    }));
  }
  void TearDown() override {
    tA_->Close();
    tB_->Close();
    psB_->Stop(base::Context());
    psA_->Stop(base::Context());
    log::SetOutput({log::Console});
  }

  static std::shared_ptr<pubsub::Pubsub> StartNode(const std::string& id,
                                                   std::vector<std::string> seeds) {
    pubsub::PubsubOptions options;
    options.discoveryEnable = false;
    // Port 0 lets the system choose a free port, read back through Server().Port().
    auto [node, err] = pubsub::NewPubsub(id, "127.0.0.1:0", std::move(seeds), 0, options);
    EXPECT_FALSE(err) << err.Text();
    std::shared_ptr<pubsub::Pubsub> ps = std::move(node);
    ps->Dial2SelfServer(base::Context());
    ps->Dial2SeedPeer(base::Context());
    return ps;
  }
  TransferPtr NewTransferOn(const std::string& id, std::shared_ptr<pubsub::Pubsub> ps,
                            const base::testing::TempDir& store) {
    TransferDeps deps;
    deps.peerId = id;
    deps.storePath = store.str();
    deps.ps = std::move(ps);
    // Both transfers share the manual clock, which drives the routers' 30-minute expiry by hand.
    deps.clock = clock_;
    return Transfer::NewTransfer(std::move(deps));
  }
  // Whether a line holding every one of `parts` was logged.
  bool Logged(const std::vector<std::string>& parts) {
    for (const auto& line : captured_.Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  log::testing::Captured captured_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::testing::TempDir storeA_, storeB_;
  std::shared_ptr<pubsub::Pubsub> psA_, psB_;
  TransferPtr tA_, tB_;
};

TEST_F(RelayTest, FirstPublicationMakesTheConnectionAndIsDecoded) {
  ConnPtr toB = tA_->NewConnPubsub(kNodeB);
  ASSERT_TRUE(toB);
  // A second lookup answers the same connection.
  EXPECT_EQ(tA_->NewConnPubsub(kNodeB), toB);  // one per peer
  std::string framed = FrameMessage(Msg(heartbeat, "relayed-1"));
  // Write answers the full length at once because publications are not acknowledged.
  auto [n, err] = toB->Write(framed);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, framed.size());
  // B never wrote to A: its connection is made by the publication.
  EXPECT_TRUE(Eventually([&] {
    // The decode line comes from B's own connection to A, made when the publication arrived.
    return Logged({"ConnPubsub peer-relay-b <-> peer-relay-a, decode msg", "RequestId:relayed-1"});
  }));
}

TEST_F(RelayTest, BadBytesCloseTheConnectionAndTheNextIsFresh) {
  ConnPtr toA = tB_->NewConnPubsub(kNodeA);
  // This write makes B's connection to A fail to decode; its Listen then closes it, and the router
  // forgets it.
  tA_->NewConnPubsub(kNodeB)->Write("definitely not json\n");
  EXPECT_TRUE(Eventually(
      [&] { return toA->Write(FrameMessage(Msg(heartbeat, "x"))).second == ErrClosedConn; }));
  ConnPtr fresh = tB_->NewConnPubsub(kNodeA);
  // The lookup after the close makes a new connection, which writes without error.
  EXPECT_NE(fresh, toA);
  EXPECT_FALSE(fresh->Write(FrameMessage(Msg(heartbeat, "y"))).second);
}

TEST_F(RelayTest, ConnectionExpiresThirtyMinutesAfterItsLastLookup) {
  ConnPtr first = tA_->NewConnPubsub(kNodeB);
  // Each lookup restarts the 30 minutes, so at 20 and at 40 minutes the same connection is
  // answered.
  clock_->Advance(20min);
  EXPECT_EQ(tA_->NewConnPubsub(kNodeB), first);
  clock_->Advance(20min);  // 40 min after making, 20 after the lookup
  EXPECT_EQ(tA_->NewConnPubsub(kNodeB), first);
  // 31 minutes after the lookup at 40 exceeds the TTL, so the next lookup sweeps the old
  // connection, closing it, and makes another.
  clock_->Advance(31min);
  ConnPtr second = tA_->NewConnPubsub(kNodeB);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->Write("{}\n").second, ErrClosedConn);  // closed as it left
}

}  // namespace
}  // namespace velmor::transfer
