// Tests of the clocks a node's waits run on.
#include "base/node_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/test_util.h"

namespace velmor::base {
namespace {

// Runs `wait` on its own thread; answers what it answered.
class WaitOnThread {
 public:
  // result_ starts at -2, which Wait never answers, so a result read too early stands out.
  explicit WaitOnThread(std::function<int()> wait)
      : thread_([this, wait = std::move(wait)] {
          result_ = wait();
          // done_ is stored after result_, so a reader that sees Done also sees the result.
          done_ = true;
        }) {}
  ~WaitOnThread() { thread_.join(); }
  bool Done() const { return done_; }
  int Result() {
    EXPECT_TRUE(testing::Eventually([&] { return Done(); }));
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> result_{-2};
  std::thread thread_;
};

TEST(ManualClockTest, AWaitWakesExactlyWhenTheClockPassesItsDeadline) {
  ManualClock clock;
  Signal never;
  WaitOnThread w([&] {
    Select sel;
    sel.Fired(never);
    return clock.WaitFor(sel, 10s);
  });
  // An Advance made before the wait registers its deadline would wake nothing, so the test first
  // waits for Waiting to show the wait.
  ASSERT_TRUE(testing::Eventually([&] { return clock.Waiting() == 1; }));
  // This leaves the clock 1 ms short of the 10 s deadline, and AdvanceTo fires only deadlines at
  // or before now.
  clock.Advance(9999ms);
  EXPECT_FALSE(w.Done());
  EXPECT_EQ(clock.Waiting(), 1u);
  clock.Advance(1ms);
  EXPECT_EQ(w.Result(), -1);
  EXPECT_EQ(clock.Waiting(), 0u);
}

TEST(ManualClockTest, AReadyCaseWinsAndTheSelectCanWaitAgain) {
  ManualClock clock;
  Chan<int> ch(1);
  Signal stop;
  Select sel;
  int got = 0;
  sel.Recv<int>(ch, [&](std::optional<int> v) { got = v.value_or(-1); }).Fired(stop);

  ch.TrySend(7);
  // Case 0 is the channel receive, whose callback stores the value.
  EXPECT_EQ(clock.WaitFor(sel, 1s), 0);  // ready before any time passes
  EXPECT_EQ(got, 7);

  WaitOnThread w([&] { return clock.WaitFor(sel, 1s); });
  ASSERT_TRUE(testing::Eventually([&] { return clock.Waiting() == 1; }));
  stop.Fire();
  // Index 1 is the stop signal. The timer case added in Wait's own copy never shows through.
  EXPECT_EQ(w.Result(), 1);
  EXPECT_EQ(clock.Waiting(), 0u);  // the deadline left with the wait
  // No Advance was made, so the clock still reads its epoch.
  EXPECT_EQ(clock.Now(), TimePoint{});
}

TEST(ManualClockTest, ADeadlineAlreadyPastTimesOutAtOnce) {
  ManualClock clock;
  clock.Advance(5s);
  Signal never;
  Select sel;
  sel.Fired(never);
  // Here now equals the deadline, so the deadline fires without being registered.
  EXPECT_EQ(clock.Wait(sel, TimePoint{} + 5s), -1);
  EXPECT_FALSE(clock.WaitFired(never, Duration::zero()));
}

TEST(ManualClockTest, ACancelledContextEndsSleepFor) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  WaitOnThread w([&, ctx = ctx] { return clock.SleepFor(ctx, 24h) ? 1 : 0; });
  ASSERT_TRUE(testing::Eventually([&] { return clock.Waiting() == 1; }));
  cancel();
  EXPECT_EQ(w.Result(), 0);
  // SleepFor checks the context before it builds a Select.
  EXPECT_FALSE(clock.SleepFor(ctx, 1s));  // ended before it starts
}

TEST(ManualClockTest, WaitingCountsEveryWaitAndAdvanceWakesOnlyThosePast) {
  ManualClock clock;
  const Context bg;
  WaitOnThread short_wait([&] { return clock.SleepFor(bg, 1s) ? 1 : 0; });
  WaitOnThread long_wait([&] { return clock.SleepFor(bg, 3s) ? 1 : 0; });
  ASSERT_TRUE(testing::Eventually([&] { return clock.Waiting() == 2; }));
  // 2 s passes the 1 s deadline but not the 3 s one.
  clock.Advance(2s);
  EXPECT_EQ(short_wait.Result(), 1);
  EXPECT_FALSE(long_wait.Done());
  EXPECT_EQ(clock.Waiting(), 1u);
  clock.Advance(1s);
  EXPECT_EQ(long_wait.Result(), 1);
}

TEST(ManualClockTest, AutoAdvanceJumpsToTheDeadlineUnlessACaseIsReady) {
  ManualClock clock;
  clock.SetAutoAdvance(true);
  // No case is ready, so auto-advance jumps straight to 16 s and the sleep completes.
  EXPECT_TRUE(clock.SleepFor(Context(), 16s));
  EXPECT_EQ(clock.Now(), TimePoint{} + 16s);
  Signal fired;
  fired.Fire();
  // The first poll finds the ready case, so the clock does not jump the hour.
  EXPECT_TRUE(clock.WaitFired(fired, 1h));
  EXPECT_EQ(clock.Now(), TimePoint{} + 16s);
}

TEST(ManualClockTest, CallsRunWhenTheClockPassesThemAndMayUseTheClock) {
  ManualClock clock;
  std::vector<std::string> ran;
  clock.CallAt(clock.Now() + 2s, [&] { ran.push_back("2s"); });
  auto dropped = clock.CallAt(clock.Now() + 1s, [&] { ran.push_back("dropped"); });
  // A call that schedules the next one from inside: the clock's lock is free.
  clock.CallAt(clock.Now() + 1s, [&] {
    ran.push_back("1s");
    clock.CallAt(clock.Now() + 1s, [&] { ran.push_back("1s+1s"); });
  });
  EXPECT_TRUE(clock.CancelCall(dropped));
  EXPECT_FALSE(clock.CancelCall(dropped));
  clock.Advance(999ms);
  EXPECT_TRUE(ran.empty());
  clock.Advance(1ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"1s"}));
  clock.Advance(1s);
  // At 2 s both remaining calls are due. "2s" was scheduled earlier for the same time, so it runs
  // before "1s+1s".
  EXPECT_EQ(ran, (std::vector<std::string>{"1s", "2s", "1s+1s"}));
  // A time already reached runs at once.
  EXPECT_EQ(clock.CallAt(clock.Now(), [&] { ran.push_back("now"); }), 0u);
  EXPECT_EQ(ran.back(), "now");
}

TEST(RealClockTest, TimesOutOnTheSteadyClockAndSeesReadyCases) {
  ClockPtr clock = RealClock();
  Signal s;
  const TimePoint before = Now();
  EXPECT_FALSE(clock->WaitFired(s, 1ms));
  // The steady clock must really have slept at least 1 ms.
  EXPECT_GE(Now() - before, 1ms);
  s.Fire();
  EXPECT_TRUE(clock->WaitFired(s, 1h));
}

}  // namespace
}  // namespace velmor::base
