// Hexadecimal text of bytes (digests, keys) and back.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::base {

// The value of one hex digit (either case), or -1.
int HexDigitValue(char c);

// Two lower-case hex digits per byte of `bytes`.
std::string HexLower(std::string_view bytes);

// The bytes of an even-length run of hex digits (either case); nullopt for
// anything else.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace velmor::base
