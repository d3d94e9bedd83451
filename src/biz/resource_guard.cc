/*
 * Backs the digest guard with 64 function-static mutexes picked by std::hash of the digest modulo
 * 64, each paired with an atomic waiter count.
 */
#include "biz/resource_guard.h"

#include <array>
#include <atomic>
#include <functional>
#include <string_view>

namespace velmor::biz {

namespace {

constexpr std::size_t kStripes = 64;

struct Stripe {
  std::mutex lock;
  std::atomic<int> waiting{0};
};

Stripe& StripeOf(std::string_view digest) {
  static std::array<Stripe, kStripes> stripes;
  return stripes[std::hash<std::string_view>{}(digest) % kStripes];
}

}  // namespace

std::unique_lock<std::mutex> LockDigest(std::string_view digest) {
  Stripe& stripe = StripeOf(digest);
  stripe.waiting.fetch_add(1);
  // waiting rises before blocking and falls once the lock is held, so it counts blocked callers
  // and never the holder.
  std::unique_lock<std::mutex> held(stripe.lock);
  stripe.waiting.fetch_sub(1);
  return held;
}

int DigestLockWaiters(std::string_view digest) {
  return StripeOf(digest).waiting.load();
}

}  // namespace velmor::biz
