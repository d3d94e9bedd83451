#include "pubsub/stream_sender.h"

#include <gtest/gtest.h>

#include "base/test_util.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::pubsub {
namespace {

using namespace std::chrono_literals;

MessagePtr Msg(const std::string& data) {
  return std::make_shared<const Message>(NewMessage(::proto::Publish, "p", "t", data));
}

// A stream whose writes can be held until the stream is aborted.
struct FakeStream {
  std::mutex mu;
  std::vector<std::string> written;  // guarded by mu
  std::vector<bool> more;            // guarded by mu: the flag of each write
  std::atomic<bool> hold{false};
  base::Signal atGate;               // a write of "gate" has begun
  base::Signal gate;                 // a write of "gate" waits for it
  base::Signal aborted;
  std::atomic<int> finishes{0};

  std::unique_ptr<StreamSender> Sender(QueueOptions options, base::Duration wait) {
    return std::make_unique<StreamSender>(
        options, wait,
        [this](const Message& m, bool hasMore) {
          if (hold) aborted.Wait();
          if (m.data() == "gate") {
            atGate.Fire();
            gate.WaitFor(20s);
          }
          if (aborted.Fired()) return false;
          std::lock_guard lock(mu);
          written.push_back(m.data());
          more.push_back(hasMore);
          return true;
        },
        [this] { aborted.Fire(); }, [this] { finishes++; }, nullptr);
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu);
    return written;
  }
  std::vector<bool> More() {
    std::lock_guard lock(mu);
    return more;
  }
};

TEST(StreamSenderTest, WritesInOrderAndFinishesOnce) {
  FakeStream stream;
  auto sender = stream.Sender(QueueOptions{.capacity = 3}, 1s);
  sender->Start();
  std::vector<std::string> want;
  for (int i = 0; i < 50; i++) {
    want.push_back(std::to_string(i));
    ASSERT_EQ(sender->Enqueue(Msg(want.back())), StreamSender::Result::kOk);
  }
  sender->CloseAndWait();
  sender->CloseAndWait();
  EXPECT_EQ(stream.Written(), want);
  EXPECT_EQ(stream.finishes, 1);
  EXPECT_FALSE(stream.aborted.Fired());
  EXPECT_EQ(sender->Enqueue(Msg("late")), StreamSender::Result::kClosed);
}

// A write marked `more` lets the transport hold the message back until the
// next write; a mark on a message with nothing behind it would leave it
// unsent.
TEST(StreamSenderTest, MarksAWriteMoreOnlyWhenAnotherIsQueuedBehindIt) {
  struct Case {
    const char* name;
    bool burst;  // queue all while the first write is held, or one at a time
  };
  for (const Case& c : {Case{"burst", true}, Case{"one at a time", false}}) {
    SCOPED_TRACE(c.name);
    FakeStream stream;
    auto sender = stream.Sender(QueueOptions{.capacity = 8}, 1s);
    sender->Start();
    std::vector<std::string> want{"gate", "1", "2", "3", "4", "5"};
    for (std::size_t i = 0; i < want.size(); i++) {
      ASSERT_EQ(sender->Enqueue(Msg(want[i])), StreamSender::Result::kOk);
      if (c.burst && i == 0) ASSERT_TRUE(stream.atGate.WaitFor(20s));
      if (!c.burst) {
        if (i == 0) stream.gate.Fire();
        ASSERT_TRUE(base::testing::Eventually([&] { return stream.Written().size() == i + 1; }));
      }
    }
    if (c.burst) {
      // The task holds "gate" while the rest queue up behind it.
      stream.gate.Fire();
      ASSERT_TRUE(base::testing::Eventually([&] { return stream.Written().size() == want.size(); }));
    }
    sender->CloseAndWait();
    EXPECT_EQ(stream.Written(), want);
    std::vector<bool> more = stream.More();
    ASSERT_EQ(more.size(), want.size());
    // Whatever is held is always sent by the last write.
    EXPECT_FALSE(more.back());
    if (c.burst) {
      // The messages queued behind "gate" go out marked, all but the last.
      EXPECT_EQ(more, (std::vector<bool>{false, true, true, true, true, false}));
    } else {
      EXPECT_EQ(more, std::vector<bool>(want.size(), false));
    }
  }
}

TEST(StreamSenderTest, FullQueueCutsTheStreamInsteadOfBlocking) {
  FakeStream stream;
  stream.hold = true;
  auto sender = stream.Sender(QueueOptions{.capacity = 2}, 100ms);
  sender->Start();
  // One message is held in the write, two wait in the queue.
  StreamSender::Result result = StreamSender::Result::kOk;
  int accepted = 0;
  while ((result = sender->Enqueue(Msg("m"))) == StreamSender::Result::kOk) accepted++;
  EXPECT_EQ(result, StreamSender::Result::kOverflow);
  EXPECT_LE(accepted, 3);
  EXPECT_TRUE(stream.aborted.Fired());
  EXPECT_EQ(sender->Enqueue(Msg("after")), StreamSender::Result::kClosed);
  sender->CloseAndWait();
}

TEST(StreamSenderTest, CloseAbortsAWriteThatDoesNotReturn) {
  FakeStream stream;
  stream.hold = true;
  QueueOptions options;
  options.drainWait = 100ms;
  auto sender = stream.Sender(options, 1s);
  sender->Start();
  ASSERT_EQ(sender->Enqueue(Msg("stuck")), StreamSender::Result::kOk);
  sender->CloseAndWait();
  EXPECT_TRUE(stream.aborted.Fired());
  EXPECT_EQ(stream.finishes, 1);
}

TEST(StreamSenderTest, NeverStartedClosesAtOnce) {
  FakeStream stream;
  auto sender = stream.Sender(QueueOptions{}, 10ms);
  sender->CloseAndWait();
  EXPECT_EQ(stream.finishes, 0);
  EXPECT_EQ(sender->Enqueue(Msg("x")), StreamSender::Result::kClosed);
}

}  // namespace
}  // namespace velmor::pubsub
