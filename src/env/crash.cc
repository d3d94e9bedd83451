/*
 * Reports a failure to standard output and, when the file can be opened, to an append-only crash
 * file. The first report opens the file lazily through a once flag. CloseCrashFile, which the
 * destructor also calls, shares the descriptor under a mutex. If opening fails, the descriptor
 * stays -1 and reports reach the console only.
 */
#include "env/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "env/env.h"
#include "env/paths.h"
#include "log/log.h"

namespace velmor::env {
namespace {

// Loops because write may take only part of the data. It retries when a signal interrupts the call
// and gives up silently on any other error or a zero-byte write.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

crashHandler::crashHandler(std::string crash_file) : path_(std::move(crash_file)) {}

crashHandler::~crashHandler() {
  CloseCrashFile();
}

void crashHandler::openCrashFile() {
  // A failure early in start-up may come before the log folder exists.
  std::string folder = std::filesystem::path(path_).parent_path().string();
  if (!folder.empty()) MakeSureDir(folder);
  // Readable by all, writable by the owner: nothing needs more.
  int fd = ::open(path_.c_str(), O_CREAT | O_APPEND | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string err = fmt::format("open {}: {}", path_, std::strerror(errno));
    log::C(Ctx, {{"error", err}, {"file", path_}}).Errorf("open crash file failed");
    return;
  }
  std::lock_guard lock(mu_);
  fd_ = fd;
}

void crashHandler::Print2ConsoleAndFile(const std::string& value, const std::string& stack) {
  std::call_once(open_once_, [this] { openCrashFile(); });
  std::string console = fmt::format("{}\n\n{}\n", value, stack);
  std::lock_guard lock(mu_);
  // Flushes buffered stdio output first, so earlier printf text cannot land after a report written
  // straight to the descriptor.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, console);
  if (fd_ < 0) return;
  WriteAll(fd_, fmt::format("{}\n\n", value));
  WriteAll(fd_, stack);
  ::fsync(fd_);
}

void crashHandler::CloseCrashFile() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace velmor::env
