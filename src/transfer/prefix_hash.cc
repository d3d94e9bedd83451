/*
 * Keeps one OpenSSL SHA-1 context fed with the file's bytes from offset 0 onwards, with covered_
 * counting what it has taken. Every file read starts at covered_, so the digest always takes the
 * file in order. Arrived grows the prefix with the given chunk or by re-reading chunks no longer
 * missing, and Finish reads the remainder and ends the digest. broken_ is sticky: once set, every
 * later Arrived or Finish answers it.
 */
#include "transfer/prefix_hash.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hex.h"
#include "transfer/message.h"

namespace velmor::transfer {

namespace {

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

}  // namespace

PrefixHash::PrefixHash() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha1(), nullptr) != 1) {
    broken_ = base::Error("sha1 init failed");
  }
}

base::Error PrefixHash::update(std::string_view bytes) {
  if (EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()) != 1) {
    broken_ = base::Error("sha1 update failed");
    return broken_;
  }
  covered_ += static_cast<int64_t>(bytes.size());
  return {};
}

base::Error PrefixHash::hashFromFile(int fd, int64_t n) {
  // The buffer holds at most kReadBlock bytes and never more than n, and is reused for every read.
  std::string buf(static_cast<std::size_t>(std::min<int64_t>(n, kReadBlock)), '\0');
  while (n > 0) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(n, buf.size()));
    // pread at covered_ leaves the descriptor's offset alone. update then advances covered_, so
    // the next read continues right after.
    ssize_t got = ::pread(fd, buf.data(), want, covered_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Errorf("read: {}", std::strerror(errno));
    if (got == 0) return base::Error("read: unexpected end of file");
    if (auto err = update({buf.data(), static_cast<std::size_t>(got)})) return err;
    n -= got;
  }
  return {};
}

base::Error PrefixHash::Arrived(int64_t idx, std::string_view data, int fd,
                                const MissingChunks& missing, int64_t size) {
  if (broken_) return broken_;
  // The prefix always ends at a chunk boundary or at the end of the file.
  while (covered_ < size) {
    // next is the chunk starting at covered_, which stays on a chunk boundary. For example,
    // covered_ = 3 * kChunkSize gives chunk 3.
    const int64_t next = covered_ / kChunkSize;
    if (next == idx) {
      // Update from empty data would leave covered_ unchanged and the loop would spin, hence the
      // break.
      if (data.empty()) break;
      if (auto err = update(data)) return err;
      continue;
    }
    if (next > UINT32_MAX || missing.Has(static_cast<uint32_t>(next))) break;
    if (auto err = hashFromFile(fd, std::min(kChunkSize, size - covered_))) return err;
  }
  return {};
}

std::pair<std::string, base::Error> PrefixHash::Finish(int fd, int64_t size) {
  if (broken_) return {{}, broken_};
  if (covered_ < size) {
    if (auto err = hashFromFile(fd, size - covered_)) return {{}, err};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) return {{}, base::Error("sha1 final failed")};
  // A finalised context is not fed again, so any later Arrived or Finish answers this error.
  broken_ = base::Error("sha1 already finished");
  return {base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len)), {}};
}

}  // namespace velmor::transfer
