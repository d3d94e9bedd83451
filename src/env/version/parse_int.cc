/*
 * Parses a signed decimal integer. It checks the sign and digits itself, then converts the
 * magnitude as unsigned with std::from_chars and checks it against the int64 range, so bad syntax
 * and overflow give different error texts.
 */
#include "env/version/parse_int.h"

#include <charconv>
#include <limits>

namespace velmor::env::version {

std::pair<std::int64_t, base::Error> ParseInt64(std::string_view text) {
  auto syntax = [&] {
    return std::pair<std::int64_t, base::Error>(
        0, base::Errorf("parsing \"{}\": invalid syntax", text));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone "+" or "-", and an empty text, are invalid syntax.
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  // Accumulate as unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative value may reach one more: "-9223372036854775808" (magnitude kMax + 1) is accepted,
  // while "9223372036854775808" is out of range. More than 20 digits overflow the unsigned value
  // itself.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return {0, base::Errorf("parsing \"{}\": value out of range", text)};
  }
  // Unsigned negation wraps, so a magnitude of 2^63 converts to the smallest int64; "-0" gives 0.
  if (negative) return {static_cast<std::int64_t>(0 - magnitude), {}};
  return {static_cast<std::int64_t>(magnitude), {}};
}

}  // namespace velmor::env::version
