/*
 * Counts taken slots per client and in all under one mutex. Acquire checks both bounds before
 * counting up. A Slot's destructor counts down through Release, and each Slot holds a shared_ptr
 * to its owner, so the counters outlive every slot.
 */
#include "http/client_slots.h"

namespace velmor::http {

std::unique_ptr<ClientSlots::Slot> ClientSlots::Acquire(const std::string& client) {
  {
    std::lock_guard lock(mu_);
    auto& mine = by_client_[client];
    if (mine >= per_client_ || in_use_ >= total_) {
      // operator[] inserted a zero entry for an unknown client, and it is removed here so refusals
      // leave nothing behind.
      if (mine == 0) by_client_.erase(client);
      return nullptr;
    }
    mine++;
    in_use_++;
  }
  return std::make_unique<Slot>(shared_from_this(), client);
}

void ClientSlots::Release(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = by_client_.find(client);
  if (it == by_client_.end()) return;
  if (--it->second == 0) by_client_.erase(it);
  in_use_--;
}

std::size_t ClientSlots::InUse(const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = by_client_.find(client);
  return it == by_client_.end() ? 0 : it->second;
}

std::size_t ClientSlots::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::string ClientAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    std::size_t close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  std::size_t colon = remote.rfind(':');
  return std::string(remote.substr(0, colon));
}

}  // namespace velmor::http
