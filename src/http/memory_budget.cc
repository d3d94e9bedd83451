/*
 * Implements the lock-free byte accounting behind MemoryBudget holds.
 */
#include "http/memory_budget.h"

namespace velmor::http {

bool MemoryBudget::Take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    // Written as a subtraction from limit_ so that used plus bytes cannot overflow; a failed
    // exchange reloads used and checks again.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

bool MemoryBudget::Hold::Resize(std::size_t bytes) {
  if (bytes > bytes_) {
    if (!budget_->Take(bytes - bytes_)) return false;
  } else {
    budget_->Give(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

}  // namespace velmor::http
