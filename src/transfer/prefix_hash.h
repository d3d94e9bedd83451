// PrefixHash: the SHA-1 of a file being filled chunk by chunk, computed
// while the chunks arrive. It covers the file's prefix up to the first
// chunk still missing; when a chunk arrives there, the prefix grows over it
// and over the chunks already written after it (read back from the file).
// So a file whose chunks arrive in order is hashed as it arrives, and the
// check of the complete file reads only what the prefix does not cover.
//
// The caller must never rewrite a chunk once it counts as arrived, or the
// hash would no longer describe the file.
//
// Thread-safety: one sync's task uses it; not thread-safe.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

class PrefixHash {
 public:
  PrefixHash();

  // Chunk `idx` (its bytes `data`) has been written to `fd` and left
  // `missing`: grows the prefix as far as the arrived chunks reach.
  base::Error Arrived(int64_t idx, std::string_view data, int fd, const MissingChunks& missing,
                      int64_t size);
  // The lower-case hexadecimal SHA-1 of the first `size` bytes of `fd`,
  // reading only the part after the prefix. Ends the hash.
  std::pair<std::string, base::Error> Finish(int fd, int64_t size);

  // Bytes covered so far.
  int64_t Covered() const { return covered_; }

 private:
  // Hashes [covered_, covered_ + n) read from `fd`.
  base::Error hashFromFile(int fd, int64_t n);
  base::Error update(std::string_view bytes);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
  int64_t covered_ = 0;
  base::Error broken_;  // a failure of the digest: Finish reads everything
};

}  // namespace velmor::transfer
