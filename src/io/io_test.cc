// Tests of the node's I/O runtime: its gate and bounded stop, timers on a
// manual clock, and the bounds of a send queue.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "base/node_clock.h"
#include "base/test_util.h"
#include "io/gate.h"
#include "io/runtime.h"
#include "io/send_queue.h"
#include "io/timer.h"

namespace velmor::io {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// While running, a post to a strand runs; after Stop the stop context is done, Running is false
// and Post answers false, so the second task never runs.
TEST(RuntimeTest, PostRunsUntilStopAndIsRefusedAfter) {
  auto rt = Runtime::Start({.threads = 2});
  std::atomic<int> ran{0};
  ASSERT_TRUE(rt->Post(rt->MakeStrand(), [&] { ran++; }));
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
  EXPECT_FALSE(rt->StopContext().Done());

  rt->Stop();
  EXPECT_TRUE(rt->StopContext().Done());
  EXPECT_FALSE(rt->Running());
  EXPECT_FALSE(rt->Post(rt->GetExecutor(), [&] { ran++; }));
  rt->Stop();  // a second Stop is harmless
  EXPECT_EQ(ran, 1);
}

// A handler that never returns in time, beside a socket-like wait that
// nobody ends: Stop still returns, leaving the stuck thread behind.
TEST(RuntimeTest, StopReturnsWhenAHandlerIsStuck) {
  // The 24-hour wait keeps the context busy with work that never ends on its own.
  auto rt = Runtime::Start({.threads = 2});
  asio::steady_timer forever(rt->GetExecutor());
  forever.expires_after(24h);
  forever.async_wait([](boost::system::error_code) {});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false}, left{false};
  rt->Post(rt->GetExecutor(), [&, released] {
    entered = true;
    released.wait();
    left = true;
  });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // Stop waits only 50 ms and returns while the task is still blocked.
  rt->Stop(50ms);
  EXPECT_FALSE(left);
  // Releasing the task lets the thread left behind finish before the test ends.
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return left.load(); }));
}

// Records what a timer's handler saw, in order, on the timer's strand.
struct Calls {
  std::mutex mu;
  // true for a wait that reached its deadline, false for one ended by Cancel or replacement.
  std::vector<bool> fired;

  Timer::Handler Record() {
    return [this](bool f) {
      std::lock_guard lock(mu);
      fired.push_back(f);
    };
  }
  std::vector<bool> Seen() {
    std::lock_guard lock(mu);
    return fired;
  }
};

class ManualTimerTest : public ::testing::Test {
 protected:
  void TearDown() override { rt_->Stop(); }

  // Lets everything already posted to the strand run, then answers what
  // the handlers saw.
  std::vector<bool> Settled() {
    // The marker runs on the same strand after everything posted before it, so once it has run the
    // earlier handlers have all been recorded.
    std::atomic<bool> done{false};
    EXPECT_TRUE(rt_->Post(strand_, [&] { done = true; }));
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    return calls_.Seen();
  }

  RuntimePtr rt_ = Runtime::Start({.threads = 2});
  Strand strand_ = rt_->MakeStrand();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  Calls calls_;
};

TEST_F(ManualTimerTest, FiresWhenTheClockPassesItsDeadlineAndNotBefore) {
  Timer timer(rt_, strand_, clock_);
  timer.AsyncWaitFor(10s, calls_.Record());
  // One millisecond short of the 10 s deadline: nothing fires.
  clock_->Advance(9999ms);
  EXPECT_TRUE(Settled().empty());
  clock_->Advance(1ms);
  EXPECT_EQ(Settled(), std::vector<bool>{true});
  clock_->Advance(1h);  // fires once
  EXPECT_EQ(Settled(), std::vector<bool>{true});

  // A deadline already reached fires without the clock moving.
  timer.AsyncWaitUntil(clock_->Now(), calls_.Record());
  EXPECT_EQ(Settled(), (std::vector<bool>{true, true}));
}

TEST_F(ManualTimerTest, CancelAndReplaceEndThePendingWaitOnce) {
  Timer timer(rt_, strand_, clock_);
  timer.AsyncWaitFor(10s, calls_.Record());
  timer.Cancel();
  timer.Cancel();  // nothing pending: no second call
  EXPECT_EQ(Settled(), std::vector<bool>{false});

  timer.AsyncWaitFor(10s, calls_.Record());
  // Replacing ends the first wait with false at once; only the 20 s wait remains, firing when the
  // clock reaches 20 s in total.
  timer.AsyncWaitFor(20s, calls_.Record());  // replaces the first
  EXPECT_EQ(Settled(), (std::vector<bool>{false, false}));
  clock_->Advance(10s);
  EXPECT_EQ(Settled(), (std::vector<bool>{false, false}));
  clock_->Advance(10s);
  EXPECT_EQ(Settled(), (std::vector<bool>{false, false, true}));
}

TEST_F(ManualTimerTest, ADestroyedTimerDropsItsHandlerUnrun) {
  {
    // Destroyed before its deadline: the handler is not called at all, not even with false.
    Timer timer(rt_, strand_, clock_);
    timer.AsyncWaitFor(1s, calls_.Record());
  }
  clock_->Advance(1h);
  EXPECT_TRUE(Settled().empty());
}

TEST(RealTimerTest, FiresOnTheSteadyClockAndCancelsOnce) {
  auto rt = Runtime::Start({.threads = 1});
  Calls calls;
  Timer timer(rt, rt->MakeStrand());
  // On the real steady clock the test waits with Eventually instead of advancing a clock.
  timer.AsyncWaitFor(1ms, calls.Record());
  ASSERT_TRUE(Eventually([&] { return calls.Seen().size() == 1; }));
  EXPECT_EQ(calls.Seen(), std::vector<bool>{true});

  timer.AsyncWaitFor(24h, calls.Record());
  timer.Cancel();
  ASSERT_TRUE(Eventually([&] { return calls.Seen().size() == 2; }));
  EXPECT_EQ(calls.Seen(), (std::vector<bool>{true, false}));
  rt->Stop();
}

TEST(GateTest, ClosedGateRefusesAndDrains) {
  Gate gate;
  ASSERT_TRUE(gate.Enter());
  gate.Close();
  EXPECT_FALSE(gate.Enter());
  // The refused Enter is not counted; only the first is in flight.
  EXPECT_EQ(gate.InFlight(), 1);
  // One is still in flight, so the 1 ms wait times out.
  EXPECT_FALSE(gate.WaitEmpty(1ms));
  std::thread leave([&] { gate.Leave(); });
  EXPECT_TRUE(gate.WaitEmpty(20s));
  leave.join();
}

TEST(SendQueueTest, BoundsInMessagesAndBytesButOneMessageAlwaysFits) {
  struct Case {
    const char* name;
    SendQueueLimits limits;
    std::vector<std::size_t> pushes;
    std::vector<bool> accepted;
  };
  // Limits are {messages, bytes}. An empty queue takes 100 bytes despite the 10-byte bound, then
  // 101 > 10 is refused; 4 + 6 = 10 fits but 11 does not; with 2 messages the third is refused.
  const std::vector<Case> cases = {
      {"one large message on an empty queue", {4, 10}, {100, 1}, {true, false}},
      {"bytes up to the bound", {8, 10}, {4, 6, 1}, {true, true, false}},
      {"messages up to the bound", {2, 1000}, {1, 1, 1}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue q(c.limits);
    for (std::size_t i = 0; i < c.pushes.size(); i++) {
      EXPECT_EQ(q.Push(std::string(c.pushes[i], 'x')), c.accepted[i]) << "push " << i;
    }
  }

  SendQueue q({4, 10});
  ASSERT_TRUE(q.Push("front", 1));
  ASSERT_TRUE(q.Push("abcd"));
  // Bytes counts only data, not flags: 5 + 4 = 9.
  EXPECT_EQ(q.Bytes(), 9u);
  // 9 + 2 = 11 exceeds the 10-byte bound.
  EXPECT_FALSE(q.Push("xy"));
  q.Pop();  // the front's write completed: room again
  EXPECT_EQ(q.Bytes(), 4u);
  // After the pop 4 + 2 = 6 fits.
  EXPECT_TRUE(q.Push("xy"));
  q.KeepOnlyFront();
  EXPECT_EQ(q.Size(), 1u);
  // Only "abcd" is left, so 4 bytes.
  EXPECT_EQ(q.Bytes(), 4u);
  EXPECT_EQ(q.Front().data, "abcd");
}

}  // namespace
}  // namespace velmor::io
