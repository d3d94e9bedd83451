/*
 * Holds the two bounded per-peer tables. WaitingUnits is a multimap of units keyed by the key they
 * await, with a running byte total. NewUserQuota is a per-peer hourly counter. Each public call
 * takes its table's mutex. WaitingUnits purges expired entries before every Put, Take and Size, so
 * its counts and byte total cover live units only.
 */
#include "conduct/repair/peer_bounds.h"

namespace velmor::repair {

bool WaitingUnits::Put(std::string awaited, std::string topic_key, std::string peer_id,
                       Unit unit) {
  std::lock_guard lock(mu_);
  DropExpired();
  // Bounds are checked in order (total, per peer, bytes); any refusal keeps nothing and leaves
  // bytes_ unchanged.
  if (waiting_.size() >= limits_.max_total) return false;
  std::size_t from_peer = 0;
  // The per-peer count is a linear scan over every waiting entry.
  for (const auto& [key, w] : waiting_) from_peer += w.peer_id == peer_id ? 1 : 0;
  if (from_peer >= limits_.max_per_peer) return false;
  // For example, a unit encoding to 2,000 bytes is refused when bytes_ is within 2,000 of
  // max_bytes.
  std::size_t bytes = UnitsToJson({unit}).size();
  if (bytes_ + bytes > limits_.max_bytes) return false;
  base::TimePoint expires = now_() + limits_.ttl;
  waiting_.emplace(awaited, WaitingUnit{awaited, std::move(topic_key), std::move(peer_id),
                                        std::move(unit), expires, bytes});
  bytes_ += bytes;
  return true;
}

std::vector<WaitingUnit> WaitingUnits::Take(std::string_view awaited) {
  std::lock_guard lock(mu_);
  DropExpired();
  std::vector<WaitingUnit> ready;
  auto [first, last] = waiting_.equal_range(awaited);
  for (auto it = first; it != last; ++it) {
    // The sizes stored at Put are subtracted, so bytes_ stays the sum over the entries still held.
    bytes_ -= it->second.bytes;
    ready.push_back(std::move(it->second));
  }
  waiting_.erase(first, last);
  return ready;
}

std::size_t WaitingUnits::Size() {
  std::lock_guard lock(mu_);
  DropExpired();
  return waiting_.size();
}

void WaitingUnits::DropExpired() {
  base::TimePoint now = now_();
  std::erase_if(waiting_, [&](const auto& entry) {
    // An entry whose expiry equals now counts as expired.
    if (entry.second.expires > now) return false;
    bytes_ -= entry.second.bytes;
    return true;
  });
}

bool NewUserQuota::Take(std::string_view peer_id) {
  constexpr auto kHour = std::chrono::hours(1);
  std::lock_guard lock(mu_);
  base::TimePoint now = now_();
  auto it = windows_.find(peer_id);
  // A window at least an hour old is dropped, so the peer starts a fresh hour at zero.
  if (it != windows_.end() && now - it->second.start >= kHour) {
    windows_.erase(it);
    it = windows_.end();
  }
  if (it == windows_.end()) {
    // When the table is full, stale windows of all peers are purged once; if it is still full, the
    // new peer is refused and not tracked.
    if (windows_.size() >= max_peers_) {
      std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= kHour; });
      if (windows_.size() >= max_peers_) return false;
    }
    it = windows_.emplace(std::string(peer_id), Window{now, 0}).first;
  }
  // With per_peer_hour 3, the fourth call within the hour is refused and `used` stays at 3.
  if (it->second.used >= per_peer_hour_) return false;
  ++it->second.used;
  return true;
}

}  // namespace velmor::repair
