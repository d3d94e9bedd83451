/*
 * Implements PushHub with all subscriber state in one State object guarded by a single mutex. Each
 * public call and each timer callback decides its work under the lock and collects hook calls,
 * poll replies and cancel-registration removals in an Actions record. Run then carries them out
 * with the lock released, so callbacks may call back into the hub. Timer callbacks hold a weak_ptr
 * to State plus a token, and do nothing once State is gone, the hub is closed, or the token no
 * longer matches a live poll, message or grace period.
 */
#include "hprose/push.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace velmor::hprose {

namespace {

// One waiting poll. token identifies it to its time-out and cancel callbacks; cancel_registration
// stays 0 until Poll has registered with ctx, and Answer schedules removal only of a non-zero one.
struct Waiter {
  std::uint64_t token = 0;
  PushHub::PollReply reply;
  Scheduler::TimerId timer = 0;
  base::Context ctx;
  std::uint64_t cancel_registration = 0;
};

// A message queued for a subscriber with no waiting poll; timer drops the subscriber if no poll
// takes it within the heartbeat.
struct Message {
  std::uint64_t token = 0;
  Value value;
  Scheduler::TimerId timer = 0;
};

// Per (topic, id) state. At most one of polls and messages is non-empty: Offer answers a waiting
// poll instead of queueing, and Poll takes a queued message instead of waiting.
struct Subscriber {
  std::deque<Waiter> polls;
  std::deque<Message> messages;
  std::uint64_t grace_token = 0;  // non-zero while the next poll is awaited
  // Meaningful only while grace_token is non-zero; every cancel of it checks that first.
  Scheduler::TimerId grace_timer = 0;
};

struct Topic {
  // Options are read whenever a timer is started, so a later Publish affects only timers started
  // afterwards.
  TopicOptions options;
  std::map<std::string, Subscriber> subscribers;
};

// Work decided under the lock and done after it is released.
struct Actions {
  std::vector<std::pair<std::string, std::string>> subscribed;
  std::vector<std::pair<std::string, std::string>> unsubscribed;
  // Reply callbacks are moved here out of their Waiter, so each runs once even though the Waiter
  // is erased under the lock.
  std::vector<std::pair<PushHub::PollReply, Value>> replies;
  std::vector<std::pair<base::Context, std::uint64_t>> registrations;  // to remove
};

// Invokes fn only when it is non-empty and discards any exception, so one throwing hook or reply
// cannot stop Run from finishing the remaining actions.
template <typename Fn, typename... Args>
void CallQuietly(const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {
    // A failing hook or transport callback must not take the hub down.
  }
}

}  // namespace

// enable_shared_from_this lets timer callbacks capture weak_from_this(); this works because
// PushHub creates State with make_shared.
struct PushHub::State : std::enable_shared_from_this<PushHub::State> {
  mutable std::mutex mu;
  Scheduler* scheduler = nullptr;       // owned by the hub; unused once closed
  bool closed = false;                  // guarded by mu
  // Starts at 1 so that 0 can mean no token, as grace_token and the early return in Poll rely on.
  std::uint64_t next_token = 1;         // guarded by mu
  PushHooks hooks;                      // guarded by mu
  std::map<std::string, Topic> topics;  // guarded by mu

  // Hooks are copied under mu only when some are due, then every action runs unlocked. Subscribe
  // hooks run first, so on_subscribe precedes the reply of the poll that caused it; unsubscribe
  // hooks come last, after the null answers Drop queued.
  void Run(Actions& actions) {
    PushHooks h;
    if (!actions.subscribed.empty() || !actions.unsubscribed.empty()) {
      std::lock_guard lock(mu);
      h = hooks;
    }
    for (auto& [topic, id] : actions.subscribed) CallQuietly(h.on_subscribe, topic, id);
    for (auto& [ctx, registration] : actions.registrations) ctx.RemoveOnCancel(registration);
    for (auto& [reply, value] : actions.replies) CallQuietly(reply, std::move(value));
    for (auto& [topic, id] : actions.unsubscribed) CallQuietly(h.on_unsubscribe, topic, id);
  }

  // Answers one waiting poll; the caller holds mu.
  void Answer(Waiter& w, Value value, Actions& actions) {
    // Stops the poll's time-out; the caller must still erase w from its deque, since its reply has
    // been moved out here.
    scheduler->Cancel(w.timer);
    if (w.cancel_registration != 0)
      actions.registrations.emplace_back(w.ctx, w.cancel_registration);
    actions.replies.emplace_back(std::move(w.reply), std::move(value));
  }

  // After an answer, the next poll must come within the heartbeat; the caller holds mu.
  void AwaitNextPoll(const std::string& topic, const std::string& id, Subscriber& sub,
                     const TopicOptions& options) {
    // No grace period while another poll still waits, since that poll shows the client is alive,
    // and none is restarted while one already runs.
    if (!sub.polls.empty() || sub.grace_token != 0) return;
    // A fresh token lets GraceExpired ignore this timer should it fire after the grace period it
    // belongs to has ended.
    std::uint64_t token = next_token++;
    sub.grace_token = token;
    std::weak_ptr<State> weak = weak_from_this();
    sub.grace_timer = scheduler->After(options.heartbeat, [weak, topic, id, token] {
      if (auto self = weak.lock()) self->GraceExpired(topic, id, token);
    });
  }

  // Removes a subscriber for good; the caller holds mu.
  void Drop(std::map<std::string, Subscriber>::iterator it, const std::string& topic,
            std::map<std::string, Subscriber>& table, Actions& actions) {
    // Waiting polls get null, pending timers are cancelled and the unsubscribe is recorded; after
    // erase both it and sub are invalid.
    Subscriber& sub = it->second;
    for (auto& w : sub.polls) Answer(w, Value(), actions);
    for (auto& m : sub.messages) scheduler->Cancel(m.timer);
    if (sub.grace_token != 0) scheduler->Cancel(sub.grace_timer);
    actions.unsubscribed.emplace_back(topic, it->first);
    table.erase(it);
  }

  Subscriber* Find(const std::string& topic, const std::string& id, Topic** t = nullptr) {
    auto ti = topics.find(topic);
    if (ti == topics.end()) return nullptr;
    auto si = ti->second.subscribers.find(id);
    if (si == ti->second.subscribers.end()) return nullptr;
    if (t) *t = &ti->second;
    return &si->second;
  }

  void GraceExpired(const std::string& topic, const std::string& id, std::uint64_t token) {
    Actions actions;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      Topic* t = nullptr;
      Subscriber* sub = Find(topic, id, &t);
      // A mismatch means a poll arrived in time and cleared grace_token, or a newer grace period
      // replaced this one.
      if (!sub || sub->grace_token != token) return;
      // Cleared first so Drop does not try to cancel the timer that is running now.
      sub->grace_token = 0;
      Drop(t->subscribers.find(id), topic, t->subscribers, actions);
    }
    Run(actions);
  }

  // Serves both the poll time-out and the context cancel callback; whichever comes second, or any
  // callback after Offer or Drop answered the poll, finds no matching token and does nothing.
  void PollExpired(const std::string& topic, const std::string& id, std::uint64_t token) {
    Actions actions;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      Topic* t = nullptr;
      Subscriber* sub = Find(topic, id, &t);
      if (!sub) return;
      for (auto it = sub->polls.begin(); it != sub->polls.end(); ++it) {
        if (it->token != token) continue;
        Answer(*it, Value(), actions);
        sub->polls.erase(it);
        // Starts the heartbeat only when no other poll of this id still waits.
        AwaitNextPoll(topic, id, *sub, t->options);
        break;
      }
    }
    Run(actions);
  }

  void MessageExpired(const std::string& topic, const std::string& id, std::uint64_t token) {
    Actions actions;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      Topic* t = nullptr;
      Subscriber* sub = Find(topic, id, &t);
      if (!sub) return;
      // A matching token means the message is still queued; Poll removes a message before
      // answering with it, so a collected message is never found here.
      for (auto& m : sub->messages) {
        if (m.token != token) continue;
        // Nobody collected it in time: the client is gone.
        Drop(t->subscribers.find(id), topic, t->subscribers, actions);
        break;
      }
    }
    Run(actions);
  }

  // Hands `message` to `id`; the caller holds mu. False when not subscribed.
  bool Offer(const std::string& topic, Topic& t, const std::string& id, const Value& message,
             Actions& actions) {
    auto it = t.subscribers.find(id);
    if (it == t.subscribers.end()) return false;
    Subscriber& sub = it->second;
    // The oldest waiting poll takes the message, so a stale poll is answered before a newer one.
    if (!sub.polls.empty()) {
      Answer(sub.polls.front(), message, actions);
      sub.polls.pop_front();
      AwaitNextPoll(topic, id, sub, t.options);
      return true;
    }
    // With no poll waiting the message is copied into the queue; if no poll takes it within the
    // heartbeat, MessageExpired drops the subscriber.
    std::uint64_t token = next_token++;
    std::weak_ptr<State> weak = weak_from_this();
    auto timer = scheduler->After(t.options.heartbeat, [weak, topic, id, token] {
      if (auto self = weak.lock()) self->MessageExpired(topic, id, token);
    });
    sub.messages.push_back(Message{token, message, timer});
    return true;
  }
};

PushHub::PushHub(std::shared_ptr<Scheduler> scheduler)
    : scheduler_(scheduler ? std::move(scheduler) : std::make_shared<ThreadScheduler>()),
      state_(std::make_shared<State>()) {
  // State keeps a raw pointer; scheduler_ owns the scheduler, and the destructor closes the hub
  // before releasing it.
  state_->scheduler = scheduler_.get();
}

PushHub::~PushHub() {
  Close();
  // Destroying a ThreadScheduler waits for a running callback; it finds the hub closed.
  scheduler_.reset();
}

void PushHub::SetHooks(PushHooks hooks) {
  std::lock_guard lock(state_->mu);
  state_->hooks = std::move(hooks);
}

void PushHub::Publish(const std::string& topic, TopicOptions options) {
  std::lock_guard lock(state_->mu);
  // operator[] creates the topic on first publish; later calls change only the options and keep
  // existing subscribers.
  state_->topics[topic].options = options;
}

bool PushHub::HasTopic(const std::string& topic) const {
  std::lock_guard lock(state_->mu);
  return state_->topics.count(topic) > 0;
}

void PushHub::Poll(const std::string& topic, const std::string& id, const base::Context& ctx,
                   PollReply reply) {
  State& s = *state_;
  Actions actions;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(s.mu);
    auto ti = s.topics.find(topic);
    // Hub closed or topic not published: a null reply is queued and the id is not subscribed.
    if (s.closed || ti == s.topics.end()) {
      actions.replies.emplace_back(std::move(reply), Value());
    } else {
      Topic& t = ti->second;
      auto [it, created] = t.subscribers.try_emplace(id);
      Subscriber& sub = it->second;
      if (created) actions.subscribed.emplace_back(topic, id);
      // Any poll, even one that will wait, ends the heartbeat grace period.
      if (sub.grace_token != 0) {
        s.scheduler->Cancel(sub.grace_timer);
        sub.grace_token = 0;
      }
      // A queued message answers this poll at once; its expiry timer is cancelled and the
      // heartbeat for the next poll starts.
      if (!sub.messages.empty()) {
        Message m = std::move(sub.messages.front());
        sub.messages.pop_front();
        s.scheduler->Cancel(m.timer);
        actions.replies.emplace_back(std::move(reply), std::move(m.value));
        s.AwaitNextPoll(topic, id, sub, t.options);
      } else {
        // A non-zero token marks the poll as waiting and still needing the cancel registration
        // below.
        token = s.next_token++;
        std::weak_ptr<State> weak = state_;
        auto timer = s.scheduler->After(t.options.timeout, [weak, topic, id, token] {
          if (auto self = weak.lock()) self->PollExpired(topic, id, token);
        });
        sub.polls.push_back(Waiter{token, std::move(reply), timer, ctx, 0});
      }
    }
  }
  // Replies and the subscribe hook run here, so reply may already have run before Poll returns.
  s.Run(actions);
  if (token == 0) return;

  // A closed connection ends its polls early; registered outside the lock
  // because an already cancelled context runs the callback at once.
  std::weak_ptr<State> weak = state_;
  std::uint64_t registration = ctx.OnCancel([weak, topic, id, token] {
    if (auto self = weak.lock()) self->PollExpired(topic, id, token);
  });
  if (registration == 0) return;
  bool still_waiting = false;
  {
    std::lock_guard lock(s.mu);
    // The poll may have been answered meanwhile, by a push on another thread, by its time-out or
    // by the cancel callback itself; only a poll still waiting keeps the registration, which a
    // later Answer hands to Run for removal.
    if (Subscriber* sub = s.Find(topic, id)) {
      for (auto& w : sub->polls) {
        if (w.token == token) {
          w.cancel_registration = registration;
          still_waiting = true;
        }
      }
    }
  }
  // Otherwise the context would keep a callback for a poll that is already answered.
  if (!still_waiting) ctx.RemoveOnCancel(registration);
}

bool PushHub::Unicast(const std::string& topic, const std::string& id, const Value& message) {
  Actions actions;
  bool taken = false;
  {
    std::lock_guard lock(state_->mu);
    auto ti = state_->topics.find(topic);
    if (!state_->closed && ti != state_->topics.end()) {
      taken = state_->Offer(topic, ti->second, id, message, actions);
    }
  }
  state_->Run(actions);
  return taken;
}

std::size_t PushHub::Push(const std::string& topic, const Value& message,
                          const std::vector<std::string>& ids) {
  Actions actions;
  std::size_t taken = 0;
  {
    std::lock_guard lock(state_->mu);
    auto ti = state_->topics.find(topic);
    if (!state_->closed && ti != state_->topics.end()) {
      // Copied so that an empty list can be replaced by every current subscriber; an id listed
      // twice is offered, and counted, twice.
      std::vector<std::string> targets = ids;
      if (targets.empty()) {
        for (const auto& [id, sub] : ti->second.subscribers) targets.push_back(id);
      }
      for (const auto& id : targets) {
        // Ids not subscribed to the topic are skipped and not counted.
        if (state_->Offer(topic, ti->second, id, message, actions)) ++taken;
      }
    }
  }
  state_->Run(actions);
  return taken;
}

std::vector<std::string> PushHub::IdList(const std::string& topic) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> ids;
  auto ti = state_->topics.find(topic);
  if (ti == state_->topics.end()) return ids;
  // std::map keeps ids sorted, so the list comes in ascending id order.
  for (const auto& [id, sub] : ti->second.subscribers) ids.push_back(id);
  return ids;
}

bool PushHub::Exist(const std::string& topic, const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto ti = state_->topics.find(topic);
  return ti != state_->topics.end() && ti->second.subscribers.count(id) > 0;
}

// Records no unsubscribe, so no hook fires; topics stay published and HasTopic still reports them.
void PushHub::Close() {
  Actions actions;
  {
    std::lock_guard lock(state_->mu);
    // A second Close does nothing.
    if (state_->closed) return;
    for (auto& [name, topic] : state_->topics) {
      for (auto& [id, sub] : topic.subscribers) {
        for (auto& w : sub.polls) state_->Answer(w, Value(), actions);
        for (auto& m : sub.messages) state_->scheduler->Cancel(m.timer);
        if (sub.grace_token != 0) state_->scheduler->Cancel(sub.grace_timer);
      }
      topic.subscribers.clear();
    }
    // From here on Poll answers null at once, and Unicast, Push and every timer callback do
    // nothing.
    state_->closed = true;
  }
  state_->Run(actions);
}

}  // namespace velmor::hprose
