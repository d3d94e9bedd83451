#include "env/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmor::env {

std::pair<std::string, base::Error> LoadOrCreateSecretFile(
    const std::string& path, const std::function<std::pair<std::string, base::Error>()>& make) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    std::string kept = text.str();
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
    return {kept, {}};
  }
  auto [made, err] = make();
  if (err) return {"", err};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {"", base::Errorf("create {} failed:{}", path, std::strerror(errno))};
  // Answered as a later read will answer it: without trailing line breaks.
  while (!made.empty() && (made.back() == '\n' || made.back() == '\r')) made.pop_back();
  std::string line = made + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return {"", base::Errorf("write {} failed", path)};
  }
  return {made, {}};
}

}  // namespace velmor::env
