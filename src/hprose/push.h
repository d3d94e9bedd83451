// PushHub: the server side of Hprose push (publish/subscribe by long poll).
//
// A client gets an id once (the "#" call) and then polls one server
// function per topic with that id as its only argument. Per topic the hub
// keeps a table from client id to a subscriber: a FIFO of undelivered
// messages and a FIFO of waiting polls. The state machine of one
// (topic, id), with time-out T (120 s) and heartbeat H (3 s):
//
//   no entry --poll--> subscribed (OnSubscribe fires before the poll waits)
//   poll, message queued     -> the poll answers the oldest message at once
//   poll, nothing queued     -> the poll waits; a pushed message answers it,
//                               T without one answers null
//   after any answer         -> the next poll must arrive within H, or the id
//                               is offline: entry removed, OnUnsubscribe
//   message not taken by a poll within H of being pushed -> offline too
//   the poll's context cancelled (connection closed) -> it answers null now
//                               and the H rule above applies
//
// A waiting poll holds no thread: it is a callback that runs once, when a
// message arrives or the time-out passes (on the pusher's thread or on the
// scheduler's thread); the scheduler's clock measures the durations.
//
// Thread-safety: all members may be called from any thread. Hooks and poll
// callbacks run without the hub's lock held, so they may call back into it;
// exceptions they throw are swallowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hprose/scheduler.h"
#include "hprose/value.h"
#include "base/clock.h"
#include "base/context.h"

namespace velmor::hprose {

// Time limits of one topic.
struct TopicOptions {
  base::Duration timeout = std::chrono::seconds(120);  // longest wait of one poll
  base::Duration heartbeat = std::chrono::seconds(3);  // longest gap between polls
};

// Called when a client id joins or leaves a topic.
struct PushHooks {
  std::function<void(const std::string& topic, const std::string& id)> on_subscribe;
  std::function<void(const std::string& topic, const std::string& id)> on_unsubscribe;
};

class PushHub {
 public:
  using PollReply = std::function<void(Value message)>;

  // Timers run on `scheduler`, or on a thread of the hub's own when null.
  explicit PushHub(std::shared_ptr<Scheduler> scheduler = nullptr);
  // Close()s the hub.
  ~PushHub();
  PushHub(const PushHub&) = delete;
  PushHub& operator=(const PushHub&) = delete;

  // Replaces the subscribe/unsubscribe hooks.
  void SetHooks(PushHooks hooks);
  // Makes `topic` known; publishing it again changes its options.
  void Publish(const std::string& topic, TopicOptions options = {});
  bool HasTopic(const std::string& topic) const;

  // One poll of client `id` on `topic`: `reply` runs exactly once, with the
  // next message or with null (time-out, cancelled `ctx`, unknown topic,
  // closed hub); possibly before Poll returns.
  void Poll(const std::string& topic, const std::string& id, const base::Context& ctx,
            PollReply reply);

  // Offers `message` to client `id`; false when `id` is not subscribed.
  bool Unicast(const std::string& topic, const std::string& id, const Value& message);
  // Offers `message` to each of `ids`, or to every subscriber when `ids` is
  // empty; answers how many subscribers took it.
  std::size_t Push(const std::string& topic, const Value& message,
                   const std::vector<std::string>& ids = {});
  // Offers `message` to every subscriber of `topic`.
  std::size_t Broadcast(const std::string& topic, const Value& message) {
    return Push(topic, message);
  }

  // The ids subscribed to `topic`, in order.
  std::vector<std::string> IdList(const std::string& topic) const;
  bool Exist(const std::string& topic, const std::string& id) const;

  // Answers every waiting poll with null and forgets all subscribers; later
  // polls answer null at once. Fires no hooks.
  void Close();

 private:
  struct State;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<State> state_;
};

}  // namespace velmor::hprose
