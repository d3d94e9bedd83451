// One repair at a time per record: two flows for the same resource (or
// user) would otherwise interleave their reads and writes of its parent
// sets, e-mail sets and LMT companions.
//
// A lock names a record by its hash key ("res|K", "user|K"). Waiting for a
// lock is bounded: a repair that cannot have its record within the bound
// gives up (the next announcement of the record repeats the exchange). The
// table holds only the keys being repaired, so its size is bounded by the
// number of repairs running at once.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace velmor::repair {

class RecordLocks {
 public:
  // Holds one record's lock until destroyed (or nothing when the wait
  // timed out: see Held).
  class Guard {
   public:
    Guard(RecordLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    // Whether the lock was obtained.
    bool Held() const { return owner_ != nullptr; }

   private:
    RecordLocks* owner_;
    std::string key_;
  };

  // Waits up to `bound` for the lock of `key`.
  Guard Lock(std::string_view key, std::chrono::milliseconds bound);

 private:
  void Unlock(const std::string& key);

  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string, std::less<>> held_;  // guarded by mu_
};

}  // namespace velmor::repair
