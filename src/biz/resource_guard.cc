#include "biz/resource_guard.h"

#include <array>
#include <functional>
#include <string_view>

namespace velmor::biz {

namespace {

constexpr std::size_t kStripes = 64;

std::array<std::mutex, kStripes>& Stripes() {
  static std::array<std::mutex, kStripes> stripes;
  return stripes;
}

}  // namespace

std::unique_lock<std::mutex> LockDigest(std::string_view digest) {
  std::size_t i = std::hash<std::string_view>{}(digest) % kStripes;
  return std::unique_lock<std::mutex>(Stripes()[i]);
}

}  // namespace velmor::biz
