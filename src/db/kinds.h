// The small enumerations kept in user and resource records.
//
// Each is a signed 8-bit number stored in decimal. Values outside the named
// constants are representable (a record from another node may carry them)
// and are kept as they are.
//
// Thread-safety: plain values.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <type_traits>

namespace velmor::db {

// A user's level; every user this program creates has level 1.
enum class UserLevel : std::int8_t {
  kUnset = 0,
  kNormal = 1,
};

// The trash state of a user or resource; kTrashed is final.
enum class TrashKind : std::int8_t {
  kUnset = 0,
  kLive = 1,
  kTrashed = 2,
};

// What a resource is.
enum class ResourceKind : std::int8_t {
  kUnset = 0,
  kFile = 1,
  kDir = 2,
};

// True for the three enumerations above.
template <typename T>
inline constexpr bool kIsRecordEnum =
    std::is_same_v<T, UserLevel> || std::is_same_v<T, TrashKind> || std::is_same_v<T, ResourceKind>;

}  // namespace velmor::db

// "{}" prints the number.
template <typename T>
requires velmor::db::kIsRecordEnum<T>
struct fmt::formatter<T> : fmt::formatter<int> {
  template <typename FormatContext>
  auto format(T value, FormatContext& ctx) const {
    return fmt::formatter<int>::format(static_cast<int>(value), ctx);
  }
};
