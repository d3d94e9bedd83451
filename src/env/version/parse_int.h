// Decimal integer parsing with the error texts the node reports.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::env::version {

// Reads `text` as a base-10 signed 64-bit integer: an optional "+" or "-"
// followed by digits only (no blanks). On failure the error is
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
std::pair<std::int64_t, base::Error> ParseInt64(std::string_view text);

}  // namespace velmor::env::version
