#include "log/trace_watch.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>


namespace velmor::log {

namespace {

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_MOVED_FROM;

struct InotifyReader {
  int fd;
  std::string name;       // the file's name inside the watched folder
  bool relevant = false;  // an event of a watched kind on the file
  bool ended = false;     // the watch is gone or reading failed
};

// Reads every pending event (the descriptor is non-blocking).
void ReadEvents(InotifyReader& reader) {
  alignas(struct inotify_event) char buffer[4096];
  while (true) {
    ssize_t n = ::read(reader.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        fmt::print("error: {}\n", std::strerror(errno));
        std::fflush(stdout);
        reader.ended = true;
      }
      return;
    }
    if (n == 0) return;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        fmt::print("error: inotify queue overflow\n");
        std::fflush(stdout);
        // Events may be lost; reload to be safe.
        reader.relevant = true;
      }
      if (event->mask & IN_IGNORED) reader.ended = true;
      if (event->len > 0 && reader.name == event->name && (event->mask & kWatchedEvents)) {
        reader.relevant = true;
      }
    }
  }
}

}  // namespace

TracePointWatcher::TracePointWatcher(TracePoint& tp, std::string path, base::ClockPtr clock)
    : tp_(tp), path_(std::move(path)), clock_(std::move(clock)) {}

TracePointWatcher::~TracePointWatcher() {
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TracePointWatcher::Stop() {
  std::lock_guard lock(stop_mu_);
  if (!thread_.joinable()) return;
  stopped_.Fire();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

bool TracePointWatcher::Sleep(base::Duration d) {
  return !clock_->WaitFired(stopped_, d);
}

void TracePointWatcher::Reload() {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!reloadTracePoint(tp_, path_)) return;
    if (attempt == kAttempts || !Sleep(std::chrono::seconds(attempt))) return;
  }
}

void TracePointWatcher::Run(int inotify_fd) {
  namespace fs = std::filesystem;
  InotifyReader reader{inotify_fd, fs::path(path_).filename().string()};
  struct pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!reader.ended) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      fmt::print("error: {}\n", std::strerror(errno));
      std::fflush(stdout);
      break;
    }
    if (fds[1].revents) break;
    ReadEvents(reader);
    if (!reader.relevant) continue;
    // Let the writer finish; events meanwhile are covered by this reload.
    if (!Sleep(std::chrono::seconds(1))) break;
    ReadEvents(reader);
    reader.relevant = false;
    Reload();
  }
  ::close(inotify_fd);
}

std::unique_ptr<TracePointWatcher> WatchTracePointFile(TracePoint& tp, const std::string& path,
                                                       base::ClockPtr clock) {
  createDefaultConfigFile(path);
  reloadTracePoint(tp, path);

  std::unique_ptr<TracePointWatcher> watcher(new TracePointWatcher(tp, path, std::move(clock)));
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watcher->stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (fd < 0 || watcher->stop_fd_ < 0) {
    fmt::print("start watch trace point file failed:{}, file:{}\n", std::strerror(errno), path);
    std::fflush(stdout);
    if (fd >= 0) ::close(fd);
    return watcher;
  }
  // Watch the folder, so that a file replaced by a rename is still followed.
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (inotify_add_watch(fd, folder.empty() ? "." : folder.c_str(), kWatchedEvents) < 0) {
    fmt::print("watch trace point file failed:{}, file:{}\n", std::strerror(errno), path);
    std::fflush(stdout);
    ::close(fd);
    return watcher;
  }
  // Set up before returning, so that no change after this call is missed.
  watcher->thread_ = std::thread([w = watcher.get(), fd] { w->Run(fd); });
  return watcher;
}

}  // namespace velmor::log
