// Test helpers shared by every module's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace velmor::base::testing {

// The IPv4 loopback address at `port`, for tests speaking raw sockets.
inline sockaddr_in LoopbackV4(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Polls `done` until it holds or `bound` passes; answers whether it held.
// For conditions another thread brings about (a background task, a peer);
// time-outs of the code under test are driven with a ManualClock instead.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Makes a new empty folder under the system's temporary folder, named
// `prefix` plus a unique suffix; the caller removes it.
inline std::string MakeTempDir(std::string_view prefix = "velmor-") {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A new empty folder that is removed with everything in it at the end of
// the scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmor-") : path_(MakeTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `rel` inside the folder.
  std::string File(std::string_view rel) const { return (path_ / rel).string(); }
  // Writes `text` to `rel` (folders made as needed); answers its path.
  std::string Write(std::string_view rel, std::string_view text) const {
    std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velmor::base::testing
