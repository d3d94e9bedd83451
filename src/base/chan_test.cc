/*
 * Tests for the task primitives: Chan hand-over, buffering and close; Select over channels,
 * signals and contexts; Signal; Go; TaskPool limits and draining; and the handler for exceptions
 * that escape a task. Short sleeps let a thread reach its wait before the test releases it. The
 * long 30s bounds matter only if a wake-up is lost.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "base/go.h"
#include "base/select.h"
#include "base/signal.h"

namespace velmor::base {
namespace {

TEST(ChanTest, UnbufferedSendWaitsForAReceiver) {
  Chan<int> ch;
  // SendFor queues a pending entry and, once 20ms pass with no taker, erases it from the sender
  // queue again.
  EXPECT_EQ(ch.SendFor(1, 20ms), ChanStatus::kTimeout);  // nobody receives
  std::optional<int> got;
  EXPECT_EQ(ch.TryRecv(got), ChanStatus::kTimeout);      // the timed-out value was withdrawn

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The sleep gives the sender time to reach its wait; Send returns only after a receiver has
  // taken the value.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // still waiting for the hand-over
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // Two values fill capacity 2, so TrySend refuses at once and SendFor times out; the receives
  // then return 1 and 2 in send order.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.SendFor(3, 10ms), ChanStatus::kTimeout);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(ChanTest, CloseDrainsBufferThenReportsClosed) {
  Chan<int> ch(4);
  // This send buffers at once because there is room. After Close the buffered 1 is still
  // delivered, then Recv gives nullopt, and RecvFor answers kClosed without using its second.
  ch.Send(1);
  ch.Close();
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  std::optional<int> v;
  EXPECT_EQ(ch.RecvFor(v, 1s), ChanStatus::kClosed);
}

TEST(ChanTest, CloseReleasesBlockedSenders) {
  Chan<int> ch;
  // The 30s bound is far above the 10ms sleep, so the sender returns through Close's notification
  // and reports kClosed rather than kTimeout.
  std::thread sender([&] { EXPECT_EQ(ch.SendFor(1, 30s), ChanStatus::kClosed); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  sender.join();
}

// Many senders and receivers on both kinds: every value arrives exactly once.
TEST(ChanTest, ContentionDeliversEveryValueOnce) {
  // Capacity 0 tests direct hand-over from pending senders. Capacity 3 also tests TakeLocked
  // moving a blocked sender's value into the freed buffer slot.
  for (std::size_t capacity : {std::size_t{0}, std::size_t{3}}) {
    Chan<int> ch(capacity);
    constexpr int kSenders = 6, kPerSender = 500, kReceivers = 4;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReceivers; r++) {
      threads.emplace_back([&] {
        // Each receiver loops until Recv gives nullopt, which happens only after Close and once
        // nothing is left.
        while (auto v = ch.Recv()) {
          sum += *v;
          count++;
        }
      });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++) {
      senders.emplace_back([&, s] {
        // Sender s sends s*500 through s*500+499, so across all senders each value from 0 to 2999
        // is sent exactly once.
        for (int i = 0; i < kPerSender; i++) ASSERT_TRUE(ch.Send(s * kPerSender + i));
      });
    }
    for (auto& t : senders) t.join();
    ch.Close();
    for (auto& t : threads) t.join();
    const long n = kSenders * kPerSender;
    EXPECT_EQ(count.load(), n) << "capacity " << capacity;
    // With n = 6 * 500 = 3000 distinct values 0..2999, exactly-once delivery gives count 3000 and
    // sum 3000 * 2999 / 2 = 4498500; a lost or duplicated value changes both.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "capacity " << capacity;
  }
}

TEST(SelectTest, FirstReadySourceWins) {
  Chan<int> a, b(1);
  Signal stop;
  // b has capacity 1, so this send buffers at once. WaitFor answers the index of the ready case,
  // which is 1 for b.
  b.Send(5);
  int got = 0;
  Select sel;
  sel.Recv<int>(a, [&](std::optional<int> v) { got = *v; })
      .Recv<int>(b, [&](std::optional<int> v) { got = *v; })
      .Fired(stop);
  EXPECT_EQ(sel.WaitFor(1s), 1);
  EXPECT_EQ(got, 5);
}

TEST(SelectTest, WakesOnHandOverSignalOrContextAndTimesOut) {
  Chan<int> a;
  Signal stop;
  auto [ctx, cancel] = WithCancel(Context());

  {  // an unbuffered send reaches a selecting receiver
    int got = 0;
    Go([&] { a.Send(9); });
    Select sel;
    // Cases are numbered in the order added: a is 0, stop is 1, ctx is 2. The selecting receiver
    // takes the value from the pending sender.
    sel.Recv<int>(a, [&](std::optional<int> v) { got = *v; }).Fired(stop).Done(ctx);
    EXPECT_EQ(sel.WaitFor(5s), 0);
    EXPECT_EQ(got, 9);
  }
  {
    Select sel;
    sel.Recv<int>(a).Fired(stop).Done(ctx);
    // -1 means no case became ready within the bound.
    EXPECT_EQ(sel.WaitFor(20ms), -1);
  }
  {
    Go([&] {
      std::this_thread::sleep_for(10ms);
      cancel();
    });
    Select sel;
    sel.Recv<int>(a).Fired(stop).Done(ctx);
    // The cancel from the other task makes the context case, index 2, ready.
    EXPECT_EQ(sel.WaitFor(5s), 2);
  }
  {
    auto [dctx, dcancel] = WithTimeout(Context(), 20ms);
    Select sel;
    // With only two cases registered, the context is case 1 here.
    sel.Recv<int>(a).Done(dctx);
    auto start = Now();
    EXPECT_EQ(sel.WaitFor(10s), 1);  // the deadline makes the context case ready
    EXPECT_LT(Now() - start, 10s);
  }
}

TEST(SignalTest, FiresOnceForAllWaiters) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(5ms));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; i++) {
    waiters.emplace_back([&] {
      if (s.WaitFor(30s)) woke++;
    });
  }
  // All eight waiters wake from this single Fire.
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(GoTest, BlockedTasksDoNotStarveOthers) {
  Signal release;
  constexpr int kBlocked = 16;
  WaitGroup blocked;
  // The count is set before any task starts, so Wait cannot return before all 16 have called Done.
  blocked.Add(kBlocked);
  for (int i = 0; i < kBlocked; i++) {
    Go([&] {
      release.WaitFor(30s);
      blocked.Done();
    });
  }
  // A later task still runs while every earlier one is blocked.
  Signal ran;
  Go([&] { ran.Fire(); });
  // ran fires only if the new task is started while the 16 earlier ones block on release.
  EXPECT_TRUE(ran.WaitFor(10s));
  release.Fire();
  blocked.Wait();
}

TEST(TaskPoolTest, FullPoolQueuesThenRefuses) {
  // The assertions below show that this pool runs at most two threads and queues at most one task.
  TaskPool pool(PoolLimits{2, 1, std::chrono::milliseconds(30000)});
  Signal release;
  WaitGroup started;
  WaitGroup ran;
  auto blocker = [&] {
    started.Done();
    release.WaitFor(30s);
    ran.Done();
  };
  // ran counts three: the two running blockers, and the queued one that runs after release.
  ran.Add(3);
  started.Add(2);
  EXPECT_TRUE(pool.Submit(blocker));
  EXPECT_TRUE(pool.Submit(blocker));
  started.Wait();
  EXPECT_EQ(pool.Threads(), 2u);
  // Both threads are busy: TrySubmit will not wait, Submit queues one.
  EXPECT_FALSE(pool.TrySubmit([] {}));
  started.Add(1);
  EXPECT_TRUE(pool.Submit(blocker));
  EXPECT_EQ(pool.Queued(), 1u);
  bool refused_ran = false;
  // With both threads busy and the one queue slot taken, Submit refuses instead of waiting, and
  // the refused task never runs.
  EXPECT_FALSE(pool.Submit([&] { refused_ran = true; }));
  EXPECT_EQ(pool.Threads(), 2u);
  release.Fire();
  ran.Wait();
  EXPECT_FALSE(refused_ran);
  EXPECT_TRUE(pool.Drain(10s));
}

TEST(TaskPoolTest, DrainWaitsForRunningAndQueuedTasksWithinItsBound) {
  TaskPool pool(PoolLimits{1, 8, std::chrono::milliseconds(30000)});
  Signal release;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(pool.Submit([&] {
      release.WaitFor(30s);
      finished++;
    }));
  }
  // A task still blocked keeps the pool from draining within the bound.
  EXPECT_FALSE(pool.Drain(50ms));
  // Closed: nothing new is taken, but what was queued still runs.
  EXPECT_FALSE(pool.Submit([] {}));
  release.Fire();
  EXPECT_TRUE(pool.Drain(10s));
  EXPECT_EQ(finished.load(), 3);
  // Draining ends every pool thread.
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(GoTest, EscapingExceptionDoesNotEndTheProcess) {
  Signal handled;
  // The handler receives the escaping exception; it is reset to nullptr afterwards so later tests
  // run without it.
  SetTaskEscapeHandler([&](std::exception_ptr) { handled.Fire(); });
  Go([] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(handled.WaitFor(10s));
  SetTaskEscapeHandler(nullptr);
}

}  // namespace
}  // namespace velmor::base
