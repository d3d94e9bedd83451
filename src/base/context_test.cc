/*
 * Tests for Context: value shadowing and immutability, cancellation flowing from parent to child
 * but never back, deadline inheritance, waking waiters from another thread, and what SleepFor
 * reports.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmor::base {
namespace {

TEST(ContextTest, ValuesShadowAndStayImmutable) {
  Context root;
  auto a = root.WithValue("k", std::string("a"));
  auto b = a.WithValue("k", std::string("b"));
  EXPECT_EQ(*a.Value<std::string>("k"), "a");
  EXPECT_EQ(*b.Value<std::string>("k"), "b");
  EXPECT_EQ(root.Value<std::string>("k"), nullptr);
  EXPECT_EQ(b.Value<int>("k"), nullptr);  // wrong type answers nothing
}

TEST(ContextTest, CancelReachesDerivedContextsButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  // The grandchild value node shares the child's cancellation state, so its OnCancel registers on
  // the child scope.
  auto [child, cancel_child] = WithCancel(parent.WithValue("x", 1));
  auto grandchild = child.WithValue("y", 2);
  std::atomic<int> fired{0};
  grandchild.OnCancel([&] { fired++; });

  cancel_child();
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(grandchild.Err().Text(), kContextCanceled);

  // other is derived from the still-live parent, so cancelling the parent reaches it through the
  // callback registered by WithDeadline.
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  cancel_other();  // idempotent
}

TEST(ContextTest, DeadlineEndsWaitsAndInheritsTheEarlierOne) {
  auto [short_ctx, c1] = WithTimeout(Context(), 20ms);
  auto [long_child, c2] = WithTimeout(short_ctx, 10s);
  // The 10s child keeps the parent's earlier 20ms deadline.
  EXPECT_EQ(long_child.Deadline(), short_ctx.Deadline());
  auto start = Now();
  EXPECT_TRUE(long_child.WaitFor(5s));
  EXPECT_LT(Now() - start, 5s);
  EXPECT_EQ(long_child.Err().Text(), kDeadlineExceeded);
  // A passed deadline makes the context done but not cancelled.
  EXPECT_FALSE(long_child.Cancelled());
}

TEST(ContextTest, WaitersWakeOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; i++) {
    waiters.emplace_back([&, c = ctx] {
      if (c.WaitFor(30s)) woke++;
    });
  }
  std::this_thread::sleep_for(10ms);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(ContextTest, SleepForReportsInterruption) {
  EXPECT_TRUE(SleepFor(Context(), 1ms));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context is cancelled before the sleep, so WaitUntil returns at once and SleepFor answers
  // false.
  EXPECT_FALSE(SleepFor(ctx, 10s));
}

}  // namespace
}  // namespace velmor::base
