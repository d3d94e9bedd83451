// What the manager keeps for peers between publications, each with a bound:
// the units put aside until a record they need arrives (WaitingUnits), and
// how many new users a peer may add to "AllUsers" (NewUserQuota).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "conduct/repair/unit.h"

namespace velmor::repair {

// The clock the bounds read (base::Now in production; tests drive their own).
using ClockFunc = base::ClockFunc;

// One unit put aside: what it waits for, where it came from, until when.
struct WaitingUnit {
  std::string awaited;    // a resource key, or AwaitedHomeOf(user key)
  std::string topic_key;  // the topic it arrived on: "user|" + topic_key
  std::string peer_id;    // its sender
  Unit unit;
  base::TimePoint expires;
  std::size_t bytes = 0;  // the size of the unit's JSON
};

// Units waiting for a key to become known here. An entry lives at most
// `ttl`; at most `max_total` entries wait, at most `max_per_peer` from one
// peer, and their JSON takes at most `max_bytes` together.
class WaitingUnits {
 public:
  struct Limits {
    std::size_t max_total = 1024;
    std::size_t max_per_peer = 256;
    std::chrono::seconds ttl{60};
    std::size_t max_bytes = 16 << 20;
  };
  WaitingUnits(Limits limits, ClockFunc now) : limits_(limits), now_(std::move(now)) {}

  // Puts a unit aside for `ttl`; false (nothing kept) when a bound is
  // reached.
  bool Put(std::string awaited, std::string topic_key, std::string peer_id, Unit unit);
  // Takes the live units waiting for `awaited`.
  std::vector<WaitingUnit> Take(std::string_view awaited);
  // How many live units wait.
  std::size_t Size();

 private:
  void DropExpired();  // with mu_ held

  const Limits limits_;
  const ClockFunc now_;
  std::mutex mu_;
  std::multimap<std::string, WaitingUnit, std::less<>> waiting_;  // by awaited key; guarded by mu_
  std::size_t bytes_ = 0;                                         // guarded by mu_
};

// How many users each peer may still add to "AllUsers" in the current hour
// of that peer (its hour starts with its first addition). At most
// `max_peers` peers are tracked; when all are within their hour, unknown
// peers are refused.
class NewUserQuota {
 public:
  NewUserQuota(std::size_t per_peer_hour, std::size_t max_peers, ClockFunc now)
      : per_peer_hour_(per_peer_hour), max_peers_(max_peers), now_(std::move(now)) {}

  // Takes one addition from `peer_id`'s quota; false when it is used up.
  bool Take(std::string_view peer_id);

 private:
  struct Window {
    base::TimePoint start;
    std::size_t used = 0;
  };
  const std::size_t per_peer_hour_;
  const std::size_t max_peers_;
  const ClockFunc now_;
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;  // guarded by mu_
};

}  // namespace velmor::repair
