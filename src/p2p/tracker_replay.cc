/*
 * Keeps a bounded map from request id to its first source and expiry; Admit reads and renews it,
 * Sweep prunes it, all under one mutex. The clock is read before the lock is taken.
 */
#include "p2p/tracker_replay.h"

namespace velmor::p2p {

ReplayGuard::ReplayGuard(base::ClockPtr clock, base::Duration life, std::size_t bound)
    : clock_(std::move(clock)), life_(life), bound_(bound) {}

bool ReplayGuard::Admit(const std::string& requestId, const std::string& source) {
  if (requestId.empty()) return false;
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  // A binding past its life still holds until the sweep drops it.
  auto it = bindings_.find(requestId);
  if (it != bindings_.end()) {
    if (it->second.source != source) return false;
    it->second.expire = now + life_;
    return true;
  }
  // At the bound only new ids are refused: an id already bound is still admitted and renewed
  // above.
  if (bindings_.size() >= bound_) return false;
  bindings_.emplace(requestId, Binding{source, now + life_});
  return true;
}

void ReplayGuard::Sweep() {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  // The comparison is strict, so a binding that expires exactly at now survives this sweep.
  std::erase_if(bindings_, [&](const auto& entry) { return entry.second.expire < now; });
}

std::size_t ReplayGuard::Size() const {
  std::lock_guard lock(mu_);
  return bindings_.size();
}

}  // namespace velmor::p2p
