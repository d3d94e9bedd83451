// Where a transferred file lives inside the transfer's store folder.
//
// A file is named by its DstFile: a "/"-separated path relative to the
// store folder. DstFile values arrive from other nodes, so every function
// here resolves them through ResolveDstFile, which refuses any name that
// would reach outside the store (lexically or through a symbolic link).
//
// Thread-safety: pure functions (they read the file system).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::transfer {

// Joins `store` with the untrusted `dst` and checks the result stays
// inside the store. Refuses, with "invalid file path: <dst>", an empty
// name, an absolute name, a name holding a NUL byte or a backslash, a name
// whose ".." parts climb above the store, and a name that passes through a
// symbolic link leading outside the store (or through a dangling one). On
// success answers the lexically normal joined path, with forward slashes.
using ResolvedDst = std::pair<std::string, base::Error>;
ResolvedDst ResolveDstFile(std::string_view store, std::string_view dst);

// The full path of `dst` in `store`; the error of ResolveDstFile when
// `dst` is refused.
std::pair<std::string, base::Error> GetFullFilePath(std::string_view store, std::string_view dst);

// The two files of a file being received: the partial content and its
// progress record, beside the final file.
struct InfoFilePaths {
  std::string tempPath;  // the full path plus ".tf"
  std::string infoPath;  // the full path plus ".tf.info"
};

// The temporary and info file paths of `dst`; the error of ResolveDstFile
// when `dst` is refused.
std::pair<InfoFilePaths, base::Error> GetInfoFilePath(std::string_view store, std::string_view dst);

// What GetFileStat reads about a file.
struct FileStat {
  std::uint64_t size = 0;  // 0 for anything but a regular file
  bool isRegular = false;
  std::filesystem::file_time_type mtime;
};

// The information of `dst` in `store`, following symbolic links (inside
// the store). Answers nothing when the file does not exist, cannot be
// read, or `dst` is refused by ResolveDstFile.
std::optional<FileStat> GetFileStat(std::string_view store, std::string_view dst);

}  // namespace velmor::transfer
