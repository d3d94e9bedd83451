// Helpers shared by the hprose tests.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

#include "hprose/utf8.h"
#include "hprose/value.h"
#include "hprose/writer.h"

namespace velmor::hprose {

// Shows values in failure messages as their Hprose bytes.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << Serialize(v, RefMode::kNone);
}

// The `s` form of a text of two or more UTF-16 units: s<len>"text".
inline std::string S(std::string_view text) {
  return fmt::format("s{}\"{}\"", Utf16Length(text), text);
}

// A one-part error reply: E<text>z.
inline std::string ErrorReply(std::string_view text) {
  return "E" + S(text) + "z";
}

}  // namespace velmor::hprose
