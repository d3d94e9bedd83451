// Helpers shared by the log tests: an output that keeps the lines it gets,
// a fixed local time, and a scratch folder.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "log/console.h"
#include "log/log.h"

namespace velmor::log::testing {

// An output that records every line it receives (with its level).
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Level> levels;

  Backend Output() {
    return [this](const Entry& entry, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      levels.push_back(entry.Level);
      return std::pair<std::size_t, base::Error>(line.size(), {});
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// 2024-05-01 10:11:12.0345 in local time.
inline Clock::time_point FixedTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 10;
  tm.tm_min = 11;
  tm.tm_sec = 12;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(34567);
}
inline constexpr std::string_view kFixedTimeText = "[2024-05-01 10:11:12.0345]";

// A fresh folder under the temporary directory, removed on destruction.
using ScratchDir = base::testing::TempDir;

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The log lines written while it lives (the logger's outputs are replaced,
// and set back to plain standard output afterwards).
class LogCapture {
 public:
  LogCapture() {
    SetOutput({[this](const Entry&, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return std::pair<std::size_t, base::Error>(line.size(), {});
    }});
  }
  ~LogCapture() { SetOutput({Stdout}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines contain every one of `parts`.
  int Count(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view p) { return l.find(p) != std::string::npos; });
    }));
  }
  int Count(std::string_view text) const { return Count({text}); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace velmor::log::testing
