// Time: a point in time with nanosecond precision and a zone offset, and
// its RFC 3339 text form, the form of every stored time.
//
// Text form: "2006-01-02T15:04:05.999999999Z07:00": fraction digits with
// trailing zeros removed (no dot when the fraction is zero), "Z" for a zero
// offset, else "+hh:mm"/"-hh:mm". Parsing accepts any number of fraction
// digits. The zero Time is January 1 of year 1, 00:00:00 UTC.
// Comparisons look at the instant only, never at the offset.
//
// Thread-safety: a value type.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time.
  std::int64_t sec = kZeroUnixSeconds;
  std::int32_t nsec = 0;    // 0..999999999
  std::int32_t offset = 0;  // zone offset in seconds east of UTC (text only)

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  // The clock's time now, with the local zone offset.
  static Time Now();
  static Time FromUnixNano(std::int64_t ns);  // UTC
  static Time FromUnix(std::int64_t sec, std::int32_t nsec = 0);  // UTC

  bool IsZero() const { return sec == kZeroUnixSeconds && nsec == 0; }
  std::int64_t UnixNano() const { return sec * 1000000000 + nsec; }
  // The same instant with a zero offset.
  Time UTC() const { return Time{sec, nsec, 0}; }
  // The same instant in the local zone.
  Time Local() const;

  // The RFC 3339 text with nanoseconds.
  std::string Format() const;
  // Parses the RFC 3339 text; the offset written in the text is kept.
  static std::pair<Time, Error> Parse(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
  bool After(const Time& o) const { return *this > o; }
  bool Before(const Time& o) const { return *this < o; }
};

}  // namespace velmor::base

template <>
struct fmt::formatter<velmor::base::Time> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velmor::base::Time& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.Format(), ctx);
  }
};
