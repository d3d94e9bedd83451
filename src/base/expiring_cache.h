// ExpiringCache<K, V>: an in-memory map whose entries expire.
//
// Each entry has its own expiry (a default TTL, or none). Expired entries
// are invisible to readers at once and are removed by Sweep(), which a
// background task calls every `sweep_interval` until the cache is stopped
// or destroyed. The eviction callback runs for every entry removed by
// Sweep or Delete (not for a value replaced by Set), outside the lock, so
// it may close files or call back into the cache.
//
// Thread-safety: all members may be called concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/go.h"
#include "base/node_clock.h"

namespace velmor::base {

template <typename K, typename V>
class ExpiringCache {
 public:
  using EvictFunc = std::function<void(const K&, V&)>;
  static constexpr Duration kNoExpiry = Duration::max();

  // `default_ttl` applies to Set without a TTL; a zero `sweep_interval`
  // starts no sweeper (call Sweep yourself). Expiry and sweeps run on
  // `clock`.
  ExpiringCache(Duration default_ttl, Duration sweep_interval, ClockPtr clock = RealClock())
      : state_(std::make_shared<State>(std::move(clock))), default_ttl_(default_ttl) {
    if (sweep_interval > Duration::zero()) StartSweeper(sweep_interval);
  }
  ~ExpiringCache() { Stop(); }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  void OnEvicted(EvictFunc fn) {
    std::lock_guard lock(state_->mu);
    state_->evict = std::move(fn);
  }

  void Set(const K& key, V value) { Set(key, std::move(value), default_ttl_); }
  void Set(const K& key, V value, Duration ttl) {
    std::lock_guard lock(state_->mu);
    state_->items[key] = Item{std::move(value), state_->ExpiryFrom(ttl)};
  }

  // The live value under `key`, or nullopt.
  std::optional<V> Get(const K& key) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->items.find(key);
    if (it == state_->items.end() || state_->Expired(it->second)) return std::nullopt;
    return it->second.value;
  }

  // The live value under `key`; otherwise stores make() with the default
  // TTL and answers it. Atomic: concurrent callers get the same value.
  V GetOrCreate(const K& key, const std::function<V()>& make) {
    std::lock_guard lock(state_->mu);
    auto it = state_->items.find(key);
    if (it != state_->items.end() && !state_->Expired(it->second)) return it->second.value;
    V v = make();
    state_->items[key] = Item{v, state_->ExpiryFrom(default_ttl_)};
    return v;
  }

  // Gives the entry a fresh default TTL; false when absent or expired.
  bool Touch(const K& key) {
    std::lock_guard lock(state_->mu);
    auto it = state_->items.find(key);
    if (it == state_->items.end() || state_->Expired(it->second)) return false;
    it->second.expiry = state_->ExpiryFrom(default_ttl_);
    return true;
  }

  // Removes the entry and runs the eviction callback for it.
  void Delete(const K& key) {
    std::optional<Item> gone;
    EvictFunc evict;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->items.find(key);
      if (it == state_->items.end()) return;
      gone = std::move(it->second);
      state_->items.erase(it);
      evict = state_->evict;
    }
    if (evict) evict(key, gone->value);
  }

  // Removes every expired entry, running the eviction callback for each.
  void Sweep() { SweepState(*state_); }

  // Live entries now.
  std::size_t Size() const {
    std::lock_guard lock(state_->mu);
    std::size_t n = 0;
    for (auto& [k, item] : state_->items) n += state_->Expired(item) ? 0 : 1;
    return n;
  }

  // Stops the sweeper (idempotent).
  void Stop() {
    if (stop_) stop_();
    stop_ = nullptr;
  }

 private:
  struct Item {
    V value;
    TimePoint expiry;
  };
  struct State {
    explicit State(ClockPtr c) : clock(std::move(c)) {}
    bool Expired(const Item& item) const { return clock->Now() >= item.expiry; }
    TimePoint ExpiryFrom(Duration ttl) const {
      if (ttl == kNoExpiry) return TimePoint::max();
      return clock->Now() + ttl;
    }

    const ClockPtr clock;
    mutable std::mutex mu;
    std::map<K, Item> items;  // guarded by mu
    EvictFunc evict;          // guarded by mu
  };

  static void SweepState(State& s) {
    std::vector<std::pair<K, V>> gone;
    EvictFunc evict;
    {
      std::lock_guard lock(s.mu);
      for (auto it = s.items.begin(); it != s.items.end();) {
        if (s.Expired(it->second)) {
          gone.emplace_back(it->first, std::move(it->second.value));
          it = s.items.erase(it);
        } else {
          ++it;
        }
      }
      evict = s.evict;
    }
    if (evict) {
      for (auto& [k, v] : gone) evict(k, v);
    }
  }

  void StartSweeper(Duration interval) {
    auto [ctx, cancel] = WithCancel(Context());
    stop_ = cancel;
    std::weak_ptr<State> weak = state_;
    Go([ctx = ctx, interval, weak, clock = state_->clock] {
      while (clock->SleepFor(ctx, interval)) {
        auto s = weak.lock();
        if (!s) return;
        SweepState(*s);
      }
    });
  }

  std::shared_ptr<State> state_;
  const Duration default_ttl_;
  CancelFunc stop_;
};

}  // namespace velmor::base
