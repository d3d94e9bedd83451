/*
 * Converts between Time values and RFC 3339 text. Format turns sec plus offset into a local day
 * count and seconds of day, using FloorDiv so times before 1970 still work, and lets std::chrono
 * name the calendar date. Parse reads the fixed 19-byte date-time, then an optional fraction and a
 * zone, and subtracts the offset to get UTC seconds. LocalOffset asks the C library for the local
 * zone's offset, which Now and Local attach.
 */
#include "base/time_text.h"

#include <chrono>
#include <ctime>

namespace velmor::base {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Rounds toward negative infinity: -1 / 86400 gives -1, not 0, so the matching remainder is never
// negative.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int32_t LocalOffset(std::int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  // When the C library cannot convert the instant, the offset falls back to 0, that is UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

Error ParseError(std::string_view text, std::string_view why) {
  return Errorf("parsing time \"{}\": {}", text, why);
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Guards short input itself, so Parse may call it before checking the text's length.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t = FromUnixNano(ns);
  t.offset = LocalOffset(t.sec);
  return t;
}

Time Time::FromUnixNano(std::int64_t ns) {
  std::int64_t s = FloorDiv(ns, 1000000000);
  // With a floored second, nsec stays in 0..999999999: ns = -1 gives sec -1 and nsec 999999999.
  return Time{s, static_cast<std::int32_t>(ns - s * 1000000000), 0};
}

Time Time::FromUnix(std::int64_t sec, std::int32_t nsec) { return Time{sec, nsec, 0}; }

Time Time::Local() const { return Time{sec, nsec, LocalOffset(sec)}; }

std::string Time::Format() const {
  std::int64_t local = sec + offset;
  std::int64_t day = FloorDiv(local, 86400);
  std::int64_t rem = local - day * 86400;
  // The zero Time, sec -62135596800 with offset 0, is day -719162 with rem 0, which names
  // 0001-01-01.
  std::chrono::year_month_day ymd{sys_days{days{day}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                rem / 3600, rem / 60 % 60, rem % 60);
  if (nsec != 0) {
    // nsec 120 prints as 000000120 and then loses its trailing zeros, giving .00000012.
    std::string frac = fmt::format("{:09}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // An offset of -19800 seconds gives off 19800 and prints as -05:30.
    int off = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::pair<Time, Error> Time::Parse(std::string_view text) {
  std::string_view s = text;
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return {Time{}, ParseError(text, "not an RFC 3339 date-time")};
  }
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                  std::chrono::day{unsigned(day)}};
  if (!ymd.ok()) return {Time{}, ParseError(text, "day out of range")};
  // A second of 60 is refused, so leap seconds do not parse.
  if (hour > 23 || minute > 59 || second > 59) {
    return {Time{}, ParseError(text, "time out of range")};
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    std::size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, truncating rather than rounding.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        digits++;
      }
      pos++;
    }
    if (pos == start) return {Time{}, ParseError(text, "missing fraction digits")};
    // Pads to nanoseconds: ".5" becomes 500000000.
    for (; digits < 9; digits++) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return {Time{}, ParseError(text, "bad zone offset")};
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    // Skips the sign, two hour digits, the colon and two minute digits.
    pos += 6;
  } else {
    return {Time{}, ParseError(text, "missing zone")};
  }
  if (pos != s.size()) return {Time{}, ParseError(text, "extra text after the zone")};
  std::int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  std::int64_t local = days_since_epoch * 86400 + hour * 3600 + minute * 60 + second;
  // The text gives local wall time, so subtracting the offset gives UTC seconds: 06:13:20 at
  // +08:00 becomes 22:13:20 UTC.
  return {Time{local - offset, static_cast<std::int32_t>(nanos), offset}, Error()};
}

}  // namespace velmor::base
