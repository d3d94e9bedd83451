// Console outputs: lines to standard output, with or without colour.
//
// Console writes the terminal colour sequence ESC "[" code "m" before each
// line (31 panic, fatal, error; 33 warning; 37 debug; 0 info and anything
// else) and no reset after it. Stdout writes lines unchanged; it is the
// logger's output from process start until SetOutput replaces it.
//
// Thread-safety: each line is written with one write(2) call, so lines of
// concurrent callers do not interleave.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "log/logger.h"

namespace velmor::log {

// The colour code of a level on the console.
int ColorCode(Level level);

// The coloured console output (a Backend).
std::pair<std::size_t, base::Error> Console(const Entry& entry, std::string_view line);

// The plain standard-output output (a Backend).
std::pair<std::size_t, base::Error> Stdout(const Entry& entry, std::string_view line);

// Writes all of `data` to `fd`, retrying short writes; answers the bytes
// written and an error naming the failure.
std::pair<std::size_t, base::Error> WriteAll(int fd, std::string_view data);

}  // namespace velmor::log
