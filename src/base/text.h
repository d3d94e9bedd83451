// Small text helpers shared by every module: ASCII case, trimming,
// splitting, and the
// one resolver of "." and ".." path elements that every path check uses.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

// `s` with ASCII letters in lower case (other bytes unchanged).
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between the separators, in order; empty pieces are kept
// ("a,,b" gives "a", "", "b"; "" gives one empty piece). The views point
// into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// `s` without leading and trailing bytes that are in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars);

// The elements of a "/"- or "\"-separated path after resolving "." and ".."
// the way a path join would (empty elements dropped). `escapes` is set
// when a ".." would climb above the path's start; the elements are then
// those resolved up to that point.
struct ResolvedPath {
  std::vector<std::string_view> parts;
  bool escapes = false;
};
ResolvedPath ResolveDots(std::string_view path);

// Whether the "/"- or "\"-separated `path` has an element that is exactly
// "..".
bool HasDotDotElement(std::string_view path);

}  // namespace velmor::base
