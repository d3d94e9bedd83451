// File helpers of the upload manager: error texts of failed system calls,
// SHA-1 digests, and file removal with retries.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::biz {

// The text given to operations on a record whose files were closed.
inline constexpr std::string_view kFileClosed = "file already closed";

// "<op> <path>: <reason of errno>", e.g. "open a/b: No such file or directory".
base::Error SysError(std::string_view op, std::string_view path, int errno_value);

// Lower-case hexadecimal SHA-1 of `data`.
std::string Sha1Hex(std::string_view data);

// Lower-case hexadecimal SHA-1 of everything `fd` yields from its current
// position to its end; `path` only names the file in error texts.
std::pair<std::string, base::Error> Sha1HexOfFile(int fd, std::string_view path);

// Deletes `path`, tried up to four times 0.5 s apart (scaled); a missing
// file counts as deleted. Answers the last failure.
base::Error RemoveWithRetries(const std::string& path);

// True when `path` names an existing directory entry (of any kind).
bool PathExists(const std::string& path);

}  // namespace velmor::biz
