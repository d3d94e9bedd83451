/*
 * ASCII-only text helpers over string_views; ResolveDots and HasDotDotElement treat both "/" and
 * "\" as separators, and SafeJoin depends on ResolveDots to keep joined names inside their base.
 */
#include "base/text.h"

namespace velmor::base {

namespace {

char LowerAscii(char c) {
  // Only A to Z change, so bytes above 0x7F pass through untouched.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t at = s.find(sep);
    // When no separator is left, substr(0, npos) takes the whole rest, so a trailing separator
    // yields a final empty piece.
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

std::string_view TrimSpace(std::string_view s) {
  return Trim(s, " \t\r\n\v\f");
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // Once a kept first byte exists, find_last_not_of must find one too, so the length is at least
  // 1.
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

ResolvedPath ResolveDots(std::string_view path) {
  ResolvedPath out;
  std::size_t start = 0;
  // Running on to i == size flushes the last element, which has no separator after it.
  for (std::size_t i = 0; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to drop, as in "a/../..", stops resolution at once.
      if (out.parts.empty()) {
        out.escapes = true;
        return out;
      }
      out.parts.pop_back();
      continue;
    }
    out.parts.push_back(part);
  }
  return out;
}

bool HasDotDotElement(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  while (true) {
    std::size_t sep = path.find_first_of("/\\");
    if (path.substr(0, sep) == "..") return true;
    if (sep == std::string_view::npos) return false;
    path.remove_prefix(sep + 1);
  }
}

}  // namespace velmor::base
