// The rotating file output.
//
// Lines are appended to `Filename`; the file and its folder are created when
// missing (new files get mode 0600). When a write would make the file
// larger than `MaxSize` megabytes, the file is renamed aside to
// base + "-" + time stamp + extension, e.g. "app-2006-01-02T15-04-05.000.log"
// (UTC unless `LocalTime`), and a new file is started; a single write larger
// than the limit goes whole into a fresh file. After each rotation old files
// beyond the newest `MaxBackups`, and old files whose name stamps are older
// than `MaxAge` days, are deleted (0 disables either limit).
//
// `Compress` is not supported: old files stay uncompressed (the node runs
// with Compress false).
//
// Thread-safety: a RotatingFile serialises its operations with its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "log/logger.h"

namespace velmor::log {

// Settings of the rotating file output.
struct FileRotate {
  std::string Filename;    // the current file
  int MaxSize = 100;       // megabytes per file (0 means 100)
  int MaxBackups = 0;      // old files kept (0: no count limit)
  int MaxAge = 0;          // days an old file stays (0: no age limit)
  bool LocalTime = false;  // old files' stamps in local time instead of UTC
  bool Compress = false;   // not supported; see above
};

// The layout of the time stamp in old files' names.
inline constexpr const char* kBackupTimeFormat = "%Y-%m-%dT%H-%M-%S";  // then ".mmm"

// The name an old file gets when it is moved aside at `when`.
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point when,
                       bool local_time);

// One rotating log file.
class RotatingFile {
 public:
  // `max_bytes`, when positive, replaces MaxSize megabytes as the limit
  // (small limits for tests). The file is opened on the first write.
  explicit RotatingFile(FileRotate settings, std::int64_t max_bytes = 0);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data`, rotating first when it would exceed the limit. Answers
  // the bytes written and an error (open, rename or write failure).
  std::pair<std::size_t, base::Error> Write(std::string_view data);

  // Moves the current file aside now and starts a new one.
  base::Error Rotate();

  // Closes the file; the next write opens it again.
  void Close();

 private:
  base::Error OpenExistingOrNew(std::size_t write_len);
  base::Error OpenNew();
  base::Error RotateLocked();
  void RemoveOldFiles();

  const FileRotate settings_;
  const std::int64_t max_bytes_;
  std::mutex mu_;
  int fd_ = -1;                                          // guarded by mu_
  std::int64_t size_ = 0;                                // guarded by mu_
  std::chrono::system_clock::time_point last_backup_{};  // guarded by mu_
};

// A rotating file output with `settings`.
Backend FileBackend(FileRotate settings);
// An output writing to `file` (shared with the caller, e.g. for tests).
Backend FileBackend(std::shared_ptr<RotatingFile> file);

}  // namespace velmor::log
