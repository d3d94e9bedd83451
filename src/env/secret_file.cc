/*
 * Answers a small secret, either read whole from an existing file or, when that file cannot be
 * opened for reading, made by the caller's generator and written to a newly created file. Both
 * paths strip the surrounding CR and LF characters.
 */
#include "env/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace velmor::env {

namespace {

std::string_view WithoutLineBreaks(std::string_view text) { return base::Trim(text, "\r\n"); }

}  // namespace

std::pair<std::string, base::Error> LoadOrCreateSecretFile(
    const std::string& path, const std::function<std::pair<std::string, base::Error>()>& make) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    return {std::string(WithoutLineBreaks(text.str())), {}};
  }
  auto [made, err] = make();
  if (err) return {"", err};
  // O_EXCL fails when anything already exists at `path`, including an existing file that could not
  // be read above.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {"", base::Errorf("create {} failed:{}", path, std::strerror(errno))};
  // Answered as a later read will answer it: without line breaks around.
  made = std::string(WithoutLineBreaks(made));
  std::string line = made + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // fsync runs even after a short write, and ok keeps both results.
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return {"", base::Errorf("write {} failed", path)};
  }
  return {made, {}};
}

}  // namespace velmor::env
