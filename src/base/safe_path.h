// Joining a base folder with a relative name that came from outside.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::base {

// Joins `base` with the untrusted relative `name` ("/" or "\" separated).
// Refuses, with an error, an empty name, an absolute name, a name with a
// NUL byte, and any name whose ".." parts would leave `base`. On success
// answers the lexically normal joined path, which lies inside `base`.
std::pair<std::string, Error> SafeJoin(std::string_view base, std::string_view name);

}  // namespace velmor::base
