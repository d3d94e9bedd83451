// UTF-8 helpers for Hprose, whose string lengths count UTF-16 code units.
//
// A character outside the Basic Multilingual Plane (four UTF-8 bytes) is two
// UTF-16 units; every other character is one.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::hprose {

// Length in bytes of the well-formed UTF-8 sequence at the start of `s`
// (no overlong forms, no surrogates, at most U+10FFFF), or 0 when `s` is
// empty or does not start with one.
std::size_t Utf8SequenceLength(std::string_view s);

// True when `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// `s` with every ill-formed byte replaced by U+FFFD; `s` itself when valid.
std::string RepairUtf8(std::string_view s);

// Number of UTF-16 code units of the well-formed UTF-8 text `s`.
std::size_t Utf16Length(std::string_view s);

}  // namespace velmor::hprose
