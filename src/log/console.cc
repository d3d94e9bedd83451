/*
 * Writes log lines to standard output with write(2), optionally preceded by a colour sequence
 * chosen from the entry's level.
 */
#include "log/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmor::log {

int ColorCode(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kDebug:
      return 37;
    default:
      return 0;
  }
}

std::pair<std::size_t, base::Error> WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A short write advances done and the loop sends the rest; EINTR retries the same slice, any
    // other failure returns the bytes already written with the error.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::Errorf("write: {}", std::strerror(errno))};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

std::pair<std::size_t, base::Error> Console(const Entry& entry, std::string_view line) {
  // One write for colour and line, so concurrent writers cannot split them.
  std::string colored = fmt::format("\33[{}m", ColorCode(entry.Level));
  colored.append(line);
  // stdio buffers apart from write(2), so flushing first keeps earlier printf output ahead of this
  // line.
  std::fflush(stdout);  // keep order with text printed through stdio
  auto [n, err] = WriteAll(STDOUT_FILENO, colored);
  // n counts the colour prefix too, so it exceeds the line's length by the sequence's length.
  return {n, err};
}

std::pair<std::size_t, base::Error> Stdout(const Entry&, std::string_view line) {
  std::fflush(stdout);
  return WriteAll(STDOUT_FILENO, line);
}

}  // namespace velmor::log
