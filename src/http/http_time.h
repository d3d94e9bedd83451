// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete forms.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::http {

using SysTime = std::chrono::system_clock::time_point;

// Formats `t` (whole seconds, UTC) in the preferred IMF-fixdate form.
std::string FormatHttpTime(SysTime t);

// Parses IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime
// ("Sun Nov  6 08:49:37 1994"); answers nothing for any other text.
std::optional<SysTime> ParseHttpTime(std::string_view text);

}  // namespace velmor::http
