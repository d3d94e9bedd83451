// Select: wait for the first of several channels, signals and contexts,
// with one deadline ("wait for the first of ... or N seconds").
//
//   Select sel;
//   sel.Recv(*answers, [&](std::optional<Answer> a) { ... });  // nullopt: closed
//   sel.Fired(stop);
//   sel.Done(ctx);
//   int which = clock.WaitFor(sel, 3s);   // case index, or -1 on time-out
//
// Cases are checked in the order they were added; the first ready one has
// its handler run (on the calling thread) and its index answered.
// Thread-safety: a Select object belongs to one task; the sources it waits
// on may be shared.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/signal.h"

namespace velmor::base {

class Select {
 public:
  template <typename T>
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<T>)> on = {}) {
    Case c;
    c.ready = [&ch, on = std::move(on)]() {
      std::optional<T> v;
      ChanStatus st = ch.TryRecv(v);
      if (st == ChanStatus::kTimeout) return false;
      if (on) on(std::move(v));
      return true;
    };
    c.attach = [&ch](const std::shared_ptr<Waker>& w) { ch.AddWaker(w); };
    c.detach = [&ch](const std::shared_ptr<Waker>& w) { ch.RemoveWaker(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  Select& Fired(Signal& s, std::function<void()> on = {}) {
    Case c;
    c.ready = [&s, on = std::move(on)]() {
      if (!s.Fired()) return false;
      if (on) on();
      return true;
    };
    c.attach = [&s](const std::shared_ptr<Waker>& w) { s.AddWaker(w); };
    c.detach = [&s](const std::shared_ptr<Waker>& w) { s.RemoveWaker(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  // Ready once the context is cancelled or past its deadline.
  Select& Done(const Context& ctx, std::function<void()> on = {}) {
    Case c;
    c.ready = [ctx, on = std::move(on)]() {
      if (!ctx.Done()) return false;
      if (on) on();
      return true;
    };
    auto id = std::make_shared<std::uint64_t>(0);
    c.attach = [ctx, id](const std::shared_ptr<Waker>& w) {
      *id = ctx.OnCancel([w] { w->Poke(); });
    };
    c.detach = [ctx, id](const std::shared_ptr<Waker>&) { ctx.RemoveOnCancel(*id); };
    if (auto d = ctx.Deadline()) deadlines_.push_back(*d);
    cases_.push_back(std::move(c));
    return *this;
  }

  // Waits until a case is ready or `until`; answers its index or -1.
  int WaitUntil(TimePoint until);
  int WaitFor(Duration d) { return WaitUntil(Now() + d); }
  int Wait() { return WaitUntil(TimePoint::max()); }

  // How many cases were added.
  int Cases() const { return static_cast<int>(cases_.size()); }

 private:
  struct Case {
    std::function<bool()> ready;
    std::function<void(const std::shared_ptr<Waker>&)> attach;
    std::function<void(const std::shared_ptr<Waker>&)> detach;
  };
  int Poll();

  std::vector<Case> cases_;
  std::vector<TimePoint> deadlines_;
};

inline int Select::Poll() {
  for (std::size_t i = 0; i < cases_.size(); i++) {
    if (cases_[i].ready()) return static_cast<int>(i);
  }
  return -1;
}

inline int Select::WaitUntil(TimePoint until) {
  if (int i = Poll(); i >= 0) return i;
  auto waker = std::make_shared<Waker>();
  for (auto& c : cases_) c.attach(waker);
  int hit = -1;
  while (true) {
    hit = Poll();
    TimePoint now = Now();
    if (hit >= 0 || now >= until) break;
    // A context deadline makes its case ready without any poke: wake for it.
    TimePoint wake = until;
    for (auto d : deadlines_) {
      if (d > now) wake = std::min(wake, d);
    }
    waker->WaitUntil(wake);
  }
  for (auto& c : cases_) c.detach(waker);
  return hit;
}

}  // namespace velmor::base
