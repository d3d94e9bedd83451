/*
 * Formats a system-clock time as an HTTP date in UTC and parses the three HTTP date forms back
 * into a time. Parsing runs a small cursor, Scanner, over the text once per form. Each attempt
 * starts over from the whole text with a cleared tm, and the first form that consumes the entire
 * text wins. ToTime then range-checks the fields and converts them as UTC.
 */
#include "http/http_time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace velmor::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every Take* answers false on a mismatch.
struct Scanner {
  // The unread rest of the text; each successful step shortens it from the front. A failed Number
  // may leave it partly consumed, which is why every date form starts a new Scanner.
  std::string_view s;
  bool Literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Reads exactly `digits` characters as a decimal number. With allow_leading_space the first
  // character may be a space, which still counts as one of the digits, so " 6" reads as 6, as does
  // "06".
  bool Number(int digits, int* out, bool allow_leading_space = false) {
    int v = 0;
    for (int i = 0; i < digits; i++) {
      if (s.empty()) return false;
      char c = s.front();
      if (c == ' ' && allow_leading_space && i == 0) {
        s.remove_prefix(1);
        continue;
      }
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
      s.remove_prefix(1);
    }
    *out = v;
    return true;
  }
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index) {
    for (std::size_t i = 0; i < N; i++) {
      if (Literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Clock(std::tm* tm) {
    return Number(2, &tm->tm_hour) && Literal(":") && Number(2, &tm->tm_min) && Literal(":") &&
           Number(2, &tm->tm_sec);
  }
};

std::optional<SysTime> ToTime(std::tm tm) {
  // Fields are checked before timegm, which reads tm as UTC; a second of 60 is let through for a
  // leap second.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::string FormatHttpTime(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // tm_year counts from 1900, so a stored 94 prints as 1994; tm_wday and tm_mon index the name
  // tables directly.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<SysTime> ParseHttpTime(std::string_view text) {
  std::tm tm{};
  int day = 0, year = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    Scanner sc{text};
    if (sc.OneOf(kDays, &day) && sc.Literal(", ") && sc.Number(2, &tm.tm_mday) && sc.Literal(" ") &&
        sc.OneOf(kMonths, &tm.tm_mon) && sc.Literal(" ") && sc.Number(4, &year) &&
        sc.Literal(" ") && sc.Clock(&tm) && sc.Literal(" GMT") && sc.s.empty()) {
      tm.tm_year = year - 1900;
      return ToTime(tm);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    tm = {};
    Scanner sc{text};
    // Two-digit years map into 1970 to 2069: "94" gives tm_year 94 (1994), while "05" gives 105
    // (2005).
    if (sc.OneOf(kLongDays, &day) && sc.Literal(", ") && sc.Number(2, &tm.tm_mday) &&
        sc.Literal("-") && sc.OneOf(kMonths, &tm.tm_mon) && sc.Literal("-") &&
        sc.Number(2, &year) && sc.Literal(" ") && sc.Clock(&tm) && sc.Literal(" GMT") &&
        sc.s.empty()) {
      // Two-digit years more than 50 years ahead belong to the past century.
      tm.tm_year = year < 70 ? year + 100 : year;
      return ToTime(tm);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    tm = {};
    Scanner sc{text};
    // Number with a leading space accepts the asctime day padded to width two, as in "Nov  6".
    if (sc.OneOf(kDays, &day) && sc.Literal(" ") && sc.OneOf(kMonths, &tm.tm_mon) &&
        sc.Literal(" ") && sc.Number(2, &tm.tm_mday, true) && sc.Literal(" ") && sc.Clock(&tm) &&
        sc.Literal(" ") && sc.Number(4, &year) && sc.s.empty()) {
      tm.tm_year = year - 1900;
      return ToTime(tm);
    }
  }
  return std::nullopt;
}

}  // namespace velmor::http
