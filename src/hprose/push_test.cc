/*
 * Tests PushHub through Service on a ManualScheduler, whose Advance fires due timers on the test
 * thread, so time-outs and heartbeats are checked to the millisecond. Each poll goes in as a call
 * request and its reply is caught in a PendingReply. The hooks log subscribes as "+topic id" and
 * unsubscribes as "-topic id". The last tests run a ThreadScheduler on a ManualClock to check real
 * threads and concurrent callers.
 */
#include "hprose/push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hprose/service.h"
#include "hprose/test_util.h"
#include "base/node_clock.h"
#include "base/signal.h"
#include "base/test_util.h"

namespace velmor::hprose {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "0f8e2a44-3c1b-4d5e-8f70-123456789abc";

// A reply that may arrive later, on any thread.
struct PendingReply {
  // Guards bytes, which the reply callback may set from a scheduler or pusher thread.
  std::mutex mu;
  std::optional<std::string> bytes;

  // Returns a copy; empty while the poll still waits.
  std::optional<std::string> Get() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

// The service of the node with its three topics, on a clock the test moves.
class PushTest : public ::testing::Test {
 protected:
  // Publishes three topics with default options, a 120 s time-out and a 3 s heartbeat, before any
  // test polls.
  PushTest() : scheduler_(std::make_shared<ManualScheduler>()), service_(scheduler_) {
    for (const char* topic : {"ip", "logining", "tip"}) service_.Publish(topic);
    // The third hook is left null; only subscribe and unsubscribe log events.
    service_.SetHooks(ServiceHooks{
        [this](const std::string& topic, const std::string& id) { Event("+" + topic + " " + id); },
        [this](const std::string& topic, const std::string& id) { Event("-" + topic + " " + id); },
        nullptr});
  }

  // Sends a call of the topic's function with a one-element argument list holding id; the returned
  // PendingReply fills in whenever the hub answers.
  std::shared_ptr<PendingReply> Poll(const std::string& topic, const std::string& id,
                                     const base::Context& ctx = {}) {
    auto reply = std::make_shared<PendingReply>();
    service_.HandleAsync("C" + S(topic) + "a1{" + S(id) + "}z", ctx, [reply](std::string r) {
      std::lock_guard lock(reply->mu);
      reply->bytes = std::move(r);
    });
    return reply;
  }

  void Event(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::shared_ptr<ManualScheduler> scheduler_;
  Service service_;
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

using EventList = std::vector<std::string>;
const std::string kSub = std::string("+ip ") + kId;
const std::string kUnsub = std::string("-ip ") + kId;

// 119 s leaves the poll waiting; the 120th second answers it with null.
TEST_F(PushTest, PollTimesOutAndTheNextPollKeepsTheSubscription) {
  auto first = Poll("ip", kId);
  EXPECT_EQ(Events(), EventList{kSub});  // before the poll waits
  scheduler_->Advance(119s);
  EXPECT_FALSE(first->Get());
  scheduler_->Advance(1s);
  EXPECT_EQ(first->Get(), "Rnz");

  // A new poll 2 s after the answer cancels the grace period, so the subscription survives and
  // Unicast reaches the waiting poll.
  scheduler_->Advance(2s);  // within the 3 s heartbeat
  auto second = Poll("ip", kId);
  EXPECT_TRUE(service_.push().Unicast("ip", kId, Value("hello")));
  EXPECT_EQ(second->Get(), R"(Rs5"hello"z)");
  EXPECT_EQ(Events(), EventList{kSub});  // no second subscribe, no unsubscribe
}

TEST_F(PushTest, NoPollWithinTheHeartbeatUnsubscribes) {
  auto poll = Poll("ip", kId);
  scheduler_->Advance(120s);
  EXPECT_EQ(poll->Get(), "Rnz");
  // The heartbeat counts from the null answer: 2999 ms keeps the id, and the next millisecond
  // removes it.
  scheduler_->Advance(2999ms);
  EXPECT_EQ(Events(), EventList{kSub});
  scheduler_->Advance(1ms);
  EXPECT_EQ(Events(), (EventList{kSub, kUnsub}));
  EXPECT_FALSE(service_.push().Exist("ip", kId));

  // Polling again subscribes again.
  Poll("ip", kId);
  EXPECT_EQ(Events(), (EventList{kSub, kUnsub, kSub}));
}

TEST_F(PushTest, QueuedMessagesGoOneToEachPoll) {
  auto first = Poll("ip", kId);
  EXPECT_EQ(service_.push().Broadcast("ip", Value("a")), 1u);
  EXPECT_EQ(first->Get(), "Ruaz");

  // With no poll waiting both messages are queued, and each later poll takes the oldest one.
  EXPECT_TRUE(service_.push().Unicast("ip", kId, Value("b")));  // nobody waits: queued
  EXPECT_TRUE(service_.push().Unicast("ip", kId, Value("c")));
  // 1 s is inside the heartbeat, so the queued messages have not yet expired.
  scheduler_->Advance(1s);
  EXPECT_EQ(Poll("ip", kId)->Get(), "Rubz");
  EXPECT_EQ(Poll("ip", kId)->Get(), "Rucz");
  auto waiting = Poll("ip", kId);
  EXPECT_FALSE(waiting->Get());
  EXPECT_EQ(Events(), EventList{kSub});
}

TEST_F(PushTest, AnUncollectedMessageDropsTheSubscriber) {
  auto poll = Poll("ip", kId);
  service_.push().Unicast("ip", kId, Value("a"));
  ASSERT_EQ(poll->Get(), "Ruaz");
  // Message b is never collected; 3 s after it was pushed the subscriber is dropped and later
  // unicasts fail.
  service_.push().Unicast("ip", kId, Value("b"));
  scheduler_->Advance(3s);
  EXPECT_EQ(Events(), (EventList{kSub, kUnsub}));
  EXPECT_FALSE(service_.push().Unicast("ip", kId, Value("c")));
}

TEST_F(PushTest, PushReachesTheNamedOrAllSubscribers) {
  auto one = Poll("tip", "one");
  auto two = Poll("tip", "two");
  auto other_topic = Poll("ip", "one");
  EXPECT_EQ(service_.push().IdList("tip"), (std::vector<std::string>{"one", "two"}));

  // Of the named ids only two is subscribed, so the count is 1 and one keeps waiting.
  EXPECT_EQ(service_.push().Push("tip", Value(1), {"two", "nobody"}), 1u);
  EXPECT_FALSE(one->Get());
  EXPECT_EQ(two->Get(), "R1z");

  // one answers its waiting poll; two has no poll left, so its copy is queued and taken by its
  // next poll.
  EXPECT_EQ(service_.push().Broadcast("tip", Value(2)), 2u);  // one answers, two is queued
  EXPECT_EQ(one->Get(), "R2z");
  EXPECT_EQ(Poll("tip", "two")->Get(), "R2z");
  // A push on tip never reaches the same id on ip.
  EXPECT_FALSE(other_topic->Get());
  EXPECT_FALSE(service_.push().Unicast("nosuchtopic", "one", Value(3)));
}

TEST_F(PushTest, AStalePollTakesTheMessageFirst) {
  // Both polls of the same id wait; the older one takes the message, and the fresh one still
  // waiting keeps the heartbeat from starting.
  auto stale = Poll("ip", kId);
  auto fresh = Poll("ip", kId);
  service_.push().Unicast("ip", kId, Value("m"));
  EXPECT_EQ(stale->Get(), "Rumz");
  EXPECT_FALSE(fresh->Get());
  scheduler_->Advance(10s);  // the fresh poll still waits: no unsubscribe
  EXPECT_EQ(Events(), EventList{kSub});
}

TEST_F(PushTest, AClosedConnectionEndsItsPollsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto poll = Poll("ip", kId, ctx);
  EXPECT_FALSE(poll->Get());
  // Cancelling the context answers the poll with null, after which the usual heartbeat removes the
  // id.
  cancel();
  EXPECT_EQ(poll->Get(), "Rnz");
  scheduler_->Advance(3s);
  EXPECT_EQ(Events(), (EventList{kSub, kUnsub}));

  // A poll on an already closed connection answers at once too.
  EXPECT_EQ(Poll("ip", "late", ctx)->Get(), "Rnz");
}

TEST_F(PushTest, CloseAnswersWaitingPolls) {
  auto poll = Poll("ip", kId);
  service_.push().Close();
  EXPECT_EQ(poll->Get(), "Rnz");
  EXPECT_EQ(Poll("ip", kId)->Get(), "Rnz");
  // Zero pending timers shows Close cancelled the time-out as well as answering the poll.
  EXPECT_EQ(scheduler_->Pending(), 0u);
}

TEST_F(PushTest, HooksMayCallBackIntoTheHub) {
  std::atomic<bool> seen{false};
  service_.SetHooks(ServiceHooks{[&](const std::string& topic, const std::string& id) {
                                   // The hook runs without the hub's lock, so calling Exist does
                                   // not deadlock, and the subscriber is already stored when the
                                   // hook runs.
                                   seen = service_.push().Exist(topic, id);
                                 },
                                 nullptr, nullptr});
  Poll("ip", kId);
  EXPECT_TRUE(seen);
}

TEST_F(PushTest, ConnectionClosedRunsTheCloseHook) {
  int closed = 0;
  service_.SetHooks(ServiceHooks{nullptr, nullptr, [&](const base::Context&) { ++closed; }});
  service_.ConnectionClosed(base::Context());
  EXPECT_EQ(closed, 1);
}

TEST(PushThreadSchedulerTest, TimeOutsRunOnTheSchedulersClock) {
  auto clock = std::make_shared<base::ManualClock>();
  Service service(std::make_shared<ThreadScheduler>(clock));
  service.Publish("ip");
  auto answer = std::async(std::launch::async, [&] { return service.Handle(R"(Cs2"ip"a1{ux}z)"); });
  // Handle blocks until the reply; one waiting timer shows the time-out is armed before the clock
  // moves.
  ASSERT_TRUE(base::testing::Eventually([&] { return clock->Waiting() == 1; }));
  // One millisecond short of the default time-out leaves the call unanswered.
  clock->Advance(TopicOptions().timeout - 1ms);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  clock->Advance(1ms);
  EXPECT_EQ(answer.get(), "Rnz");
}

TEST(PushThreadSchedulerTest, EveryPollIsAnsweredExactlyOnceUnderConcurrency) {
  // Every time-out and heartbeat falls due as soon as the scheduler waits.
  auto clock = std::make_shared<base::ManualClock>();
  // With auto-advance the clock jumps to the next due timer, so time-outs, heartbeats and message
  // expiry race with polls and pushes.
  clock->SetAutoAdvance(true);
  std::atomic<int> polls{0}, answers{0};
  {
    Service service(std::make_shared<ThreadScheduler>(clock));
    service.Publish("tip");
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        auto [ctx, cancel] = base::WithCancel(base::Context());
        for (int i = 0; i < 200; ++i) {
          ++polls;
          service.HandleAsync("Cs3\"tip\"a1{u" + std::to_string(c) + "}z", ctx,
                              [&](std::string) { ++answers; });
          // Cancelling after the 50th poll makes every later poll of that thread answer at once
          // through the already cancelled context.
          if (i % 50 == 49) cancel();  // a connection that goes away
        }
      });
    }
    std::thread pusher([&] {
      for (int i = 0; i < 500; ++i) service.push().Broadcast("tip", Value(i));
    });
    for (auto& t : clients) t.join();
    pusher.join();
  }  // destroying the service answers what still waits
  // The counts match only if no poll is lost or answered twice, including those answered when the
  // service is destroyed.
  EXPECT_EQ(answers.load(), polls.load());
}

TEST(ThreadSchedulerTest, RunsTimersInOrderAndHonoursCancel) {
  auto clock = std::make_shared<base::ManualClock>();
  ThreadScheduler scheduler(clock);
  std::mutex mu;
  std::vector<int> ran;
  base::Signal last;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
    };
  };
  // Timers are added out of order and one is cancelled; advancing 40 ms must run 1 then 3 and skip
  // 99.
  scheduler.After(30ms, record(3));
  auto cancelled = scheduler.After(20ms, record(99));
  scheduler.After(10ms, record(1));
  scheduler.After(40ms, [&] { last.Fire(); });
  scheduler.Cancel(cancelled);
  clock->Advance(40ms);
  ASSERT_TRUE(last.WaitFor(10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(ThreadSchedulerTest, PendingTimersDoNotRunAfterDestruction) {
  std::atomic<bool> ran{false};
  {
    ThreadScheduler scheduler;
    // Scheduled an hour ahead; destroying the scheduler must discard it without running it.
    scheduler.After(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmor::hprose
