/*
 * Helpers for the upload code: turn errno into an error naming the operation and path, give SHA-1
 * digests as lower-case hex through OpenSSL's EVP interface for a string or a whole descriptor,
 * remove a file with retries, and test if a path exists.
 */
#include "biz/upload_io.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/hex.h"
#include "base/retry.h"

namespace velmor::biz {

namespace {

constexpr std::size_t kHashBlock = 1 << 20;

std::string Hex(const unsigned char* digest, unsigned int len) {
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

base::Error SysError(std::string_view op, std::string_view path, int errno_value) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno_value));
}

std::string Sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  return Hex(digest, len);
}

// Reads from the descriptor's current position up to end of file; RenameFile2Hash passes a freshly
// opened descriptor, so the whole file is hashed.
std::pair<std::string, base::Error> Sha1HexOfFile(int fd, std::string_view path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) {
    return {"", base::Error("sha1 init failed")};
  }
  // The whole file is read once, front to back.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One 1 MiB buffer is used for every read, whatever the size of the file.
  std::vector<char> buf(kHashBlock);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", SysError("read", path, errno)};
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1)
    return {"", base::Error("sha1 final failed")};
  return {Hex(digest, len), {}};
}

base::Error RemoveWithRetries(const std::string& path) {
  // Up to four attempts, spaced by a constant 500 ms backoff.
  return base::Retry(base::Context(), base::Backoff::Constant(4, std::chrono::milliseconds(500)),
                     [&]() -> base::Error {
                       // A file that is already gone counts as removed, so repeated calls do not
                       // fail.
                       if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
                       return SysError("remove", path, errno);
                     });
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow symlinks, so a dangling link still counts as an existing path.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace velmor::biz
