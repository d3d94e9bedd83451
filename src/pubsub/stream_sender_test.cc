#include "pubsub/stream_sender.h"

#include <gtest/gtest.h>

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
  std::atomic<bool> hold{false};
  base::Signal aborted;
  std::atomic<int> finishes{0};

  std::unique_ptr<StreamSender> Sender(QueueOptions options, base::Duration wait) {
    return std::make_unique<StreamSender>(
        options, wait,
        [this](const Message& m) {
          if (hold) aborted.Wait();
          if (aborted.Fired()) return false;
          std::lock_guard lock(mu);
          written.push_back(m.data());
          return true;
        },
        [this] { aborted.Fire(); }, [this] { finishes++; }, nullptr);
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu);
    return written;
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
