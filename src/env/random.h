// Keys and random texts.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/error.h"

namespace velmor::env {

// A new version-1 (time-based) UUID in its canonical lower-case form,
// 36 characters with hyphens. The error, never expected in practice, is
// "generate uuid failed:<cause>".
std::pair<std::string, base::Error> NewKey();

// `n` characters from "0-9A-Za-z", each picked uniformly with the operating
// system's cryptographic random source. A failure of the source is answered
// as the error (and an empty text).
std::pair<std::string, base::Error> GetRandomString(std::size_t n);

// `n` decimal digits (leading zeros allowed), picked like GetRandomString.
std::pair<std::string, base::Error> GetRandomNumString(std::size_t n);

}  // namespace velmor::env
