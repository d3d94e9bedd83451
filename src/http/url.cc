/*
 * Converts between raw and URL-encoded text: percent-decoding, turning an "&"-separated query into
 * ordered decoded pairs, escaping one path segment, escaping text for HTML, and reading a
 * request-line target. ParseQuery calls PercentDecode with plus_as_space set for both key and
 * value, and PathEscape draws on the private KeepInPathSegment set. Each function works only on
 * its arguments and keeps no shared state.
 */
#include "http/url.h"

#include <fmt/format.h>

#include <cctype>

#include "base/hex.h"
#include "base/text.h"

namespace velmor::http {

namespace {

// Bytes PathEscape keeps as they are: ASCII letters, digits and the ten marks below; "/", "?",
// "%", space and every byte from 0x80 up are escaped.
bool KeepInPathSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::pair<std::string, base::Error> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // A hex digit past the end of s counts as invalid (-1), so a trailing "%" or "%A" fails
      // instead of reading past the view; substr(i, 3) then clamps to what remains.
      int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // On failure the partial output is dropped and an empty string goes with the error.
        return {"", base::Errorf("invalid URL escape \"{}\"", s.substr(i, 3))};
      }
      // Example: "%2F" gives hi=2 and lo=15, so 2*16+15=47, the byte '/'; "%00" yields a NUL byte
      // that is kept.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips both hex digits; the loop's i++ then moves past the second.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {out, base::Error()};
}

// Empty pairs, as in "a=1&&b=2" or after a trailing "&", are skipped; a pair without "=" gives its
// key with an empty value; duplicate keys are all kept, in order.
std::pair<QueryValues, base::Error> ParseQuery(std::string_view query) {
  QueryValues values;
  base::Error first;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto [key, kerr] = PercentDecode(raw_key, true);
    auto [value, verr] = PercentDecode(raw_value, true);
    if (kerr || verr) {
      // Only the first failure is kept, a key's ahead of its value's; later pairs still parse.
      if (!first) first = kerr ? kerr : verr;
      continue;
    }
    values.emplace_back(std::move(key), std::move(value));
  }
  return {std::move(values), first};
}

// Example: "a b/c" becomes "a%20b%2Fc", since space is 0x20 (nibbles 2 and 0) and '/' is 0x2F.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps c >> 4 in 0..15 for bytes above 0x7F, so kHex is indexed only
  // within its 16 digits.
  for (unsigned char c : s) {
    if (KeepInPathSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Only the first "?" splits, so "/a?b?c" gives "/a" and "b?c"; both views point into the storage
// of target.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::pair<RequestTarget, base::Error> ParseRequestTarget(std::string_view target,
                                                        std::string_view method) {
  const base::Error bad("malformed request target");
  RequestTarget out;
  // Origin form is taken verbatim, query included.
  if (!target.empty() && target.front() == '/') {
    out.origin_form = std::string(target);
    return {std::move(out), base::Error()};
  }
  if (target == "*") {
    // The method is compared case-sensitively.
    if (method != "OPTIONS") return {std::move(out), bad};
    out.origin_form = "*";
    return {std::move(out), base::Error()};
  }
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos) return {std::move(out), bad};
  std::string scheme(target.substr(0, colon));
  scheme = base::AsciiLower(scheme);
  if (scheme != "http" && scheme != "https") return {std::move(out), bad};
  std::string_view rest = target.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return {std::move(out), bad};
  }
  out.authority = std::string(authority);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (!tail.empty() && tail.front() == '#') return {std::move(out), bad};
  out.origin_form = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return {std::move(out), base::Error()};
}

}  // namespace velmor::http

