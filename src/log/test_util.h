// Helpers shared by the log tests: an output that keeps the lines it gets,
// a fixed local time, and a scratch folder.
#pragma once

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_util.h"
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

}  // namespace velmor::log::testing
