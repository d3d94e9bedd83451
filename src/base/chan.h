// Chan<T>: a queue between tasks, unbuffered (capacity 0) or buffered.
//
// With capacity 0 a send is a hand-over: the sender waits until a receiver
// has taken the value. With capacity N a send waits only while N values
// are queued. Close() wakes everyone: pending and later sends fail,
// receivers drain what is buffered and then see "closed".
// Every blocking call has a bounded form; use Select (select.h) to wait
// on several channels, signals and contexts with one deadline.
//
// Thread-safety: all members may be called concurrently. Share a channel
// between tasks through std::shared_ptr.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/notifier.h"

namespace velmor::base {

enum class ChanStatus { kOk, kTimeout, kClosed };

template <typename T>
class Chan : public Notifier {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered or taken; false when closed.
  bool Send(T value) { return SendUntil(std::move(value), TimePoint::max()) == ChanStatus::kOk; }
  ChanStatus SendFor(T value, Duration d) { return SendUntil(std::move(value), Now() + d); }
  ChanStatus SendUntil(T value, TimePoint until);
  // Buffers the value only if there is space right now; an unbuffered
  // channel never has space, so use SendFor with a short bound there.
  bool TrySend(T value);

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    RecvUntil(out, TimePoint::max());
    return out;
  }
  ChanStatus RecvFor(std::optional<T>& out, Duration d) { return RecvUntil(out, Now() + d); }
  ChanStatus RecvUntil(std::optional<T>& out, TimePoint until);
  // Takes a value if one is ready: kOk with `out` set, kTimeout when none is
  // ready, kClosed when closed and drained.
  ChanStatus TryRecv(std::optional<T>& out);

  void Close();
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Capacity() const { return capacity_; }
  // Values buffered now (always 0 for an unbuffered channel).
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }

 private:
  struct PendingSend {
    std::optional<T> value;
    bool taken = false;
  };

  // Wakes blocked callers and selecting waiters. Called with mu_ held, so
  // a woken task that destroys the channel cannot race the notification.
  void NotifyLocked() {
    cv_.notify_all();
    PokeWakers();
  }
  // Takes from the buffer or a waiting sender; caller holds mu_.
  bool TakeLocked(std::optional<T>& out);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                              // guarded by mu_
  std::deque<T> buffer_;                             // guarded by mu_
  std::deque<std::shared_ptr<PendingSend>> senders_; // guarded by mu_
};

template <typename T>
bool Chan<T>::TakeLocked(std::optional<T>& out) {
  if (!buffer_.empty()) {
    out = std::move(buffer_.front());
    buffer_.pop_front();
    // A blocked sender may now move its value into the freed slot.
    if (!senders_.empty()) {
      auto s = senders_.front();
      senders_.pop_front();
      buffer_.push_back(std::move(*s->value));
      s->taken = true;
    }
    return true;
  }
  if (!senders_.empty()) {
    auto s = senders_.front();
    senders_.pop_front();
    out = std::move(*s->value);
    s->taken = true;
    return true;
  }
  return false;
}

template <typename T>
ChanStatus Chan<T>::SendUntil(T value, TimePoint until) {
  std::unique_lock lock(mu_);
  if (closed_) return ChanStatus::kClosed;
  if (buffer_.size() < capacity_ && senders_.empty()) {
    buffer_.push_back(std::move(value));
    NotifyLocked();
    return ChanStatus::kOk;
  }
  auto pending = std::make_shared<PendingSend>();
  pending->value = std::move(value);
  senders_.push_back(pending);
  NotifyLocked();
  cv_.wait_until(lock, until, [&] { return pending->taken || closed_; });
  if (pending->taken) return ChanStatus::kOk;
  auto it = std::find(senders_.begin(), senders_.end(), pending);
  if (it != senders_.end()) senders_.erase(it);
  return closed_ ? ChanStatus::kClosed : ChanStatus::kTimeout;
}

template <typename T>
bool Chan<T>::TrySend(T value) {
  std::lock_guard lock(mu_);
  if (closed_ || buffer_.size() >= capacity_ || !senders_.empty()) return false;
  buffer_.push_back(std::move(value));
  NotifyLocked();
  return true;
}

template <typename T>
ChanStatus Chan<T>::RecvUntil(std::optional<T>& out, TimePoint until) {
  std::unique_lock lock(mu_);
  bool got = false;
  cv_.wait_until(lock, until, [&] {
    got = TakeLocked(out);
    return got || closed_;
  });
  if (got) {
    NotifyLocked();  // wake the sender whose value was taken
    return ChanStatus::kOk;
  }
  return closed_ ? ChanStatus::kClosed : ChanStatus::kTimeout;
}

template <typename T>
ChanStatus Chan<T>::TryRecv(std::optional<T>& out) {
  std::unique_lock lock(mu_);
  if (TakeLocked(out)) {
    NotifyLocked();
    return ChanStatus::kOk;
  }
  return closed_ ? ChanStatus::kClosed : ChanStatus::kTimeout;
}

template <typename T>
void Chan<T>::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  NotifyLocked();
}

}  // namespace velmor::base
