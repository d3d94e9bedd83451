/*
 * Checks PrefixHash against a one-shot SHA-1. Each case fills a sparse file chunk by chunk in some
 * order, reporting each chunk to Arrived. Finish must then end with the digest of the whole data.
 */
#include "transfer/prefix_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "base/hex.h"
#include "base/test_util.h"

namespace velmor::transfer {
namespace {

std::string Sha1Hex(std::string_view data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Fills a file chunk by chunk in a given order, as a sync does, and checks
// that the hash grown along the way ends as the SHA-1 of the whole file.
TEST(PrefixHashTest, EndsAsTheFilesSha1WhateverTheOrder) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<int64_t> present;  // chunks already in the file (a resume)
    bool reverse = false;
    bool shuffle = false;
  };
  // Sizes are whole chunks plus a tail, so the last chunk is short except in "exact chunks".
  const int64_t k = kChunkSize;
  const std::vector<Case> cases = {
      {"in order", 10 * k + 7, {}},
      {"exact chunks", 4 * k, {}},
      {"reversed", 6 * k + 1, {}, true},
      {"shuffled", 9 * k + 100, {}, false, true},
      {"resumed with a prefix and a hole", 8 * k + 3, {0, 1, 2, 5}},
      {"resumed with the end only", 5 * k + 3, {5}, true},
      {"one short chunk", 17, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(static_cast<std::size_t>(c.size), '\0');
    // A fixed seed makes both the content and the shuffle order repeat from run to run.
    std::mt19937 rng(7);
    for (auto& ch : data) ch = static_cast<char>(rng());
    const std::string dir = base::testing::MakeTempDir();
    const std::string path = dir + "/f.tf";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The file has its final size before any write, so chunks can be written at any offset, as on
    // a resume.
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    const int64_t chunks = (c.size + k - 1) / k;
    MissingChunks missing;
    // Every chunk starts missing, and write removes one only after its bytes are in the file, the
    // order Arrived relies on.
    missing.bits.addRange(0, chunks);
    auto write = [&](int64_t i) {
      std::string_view part = std::string_view(data).substr(i * k, k);
      ASSERT_EQ(::pwrite(fd, part.data(), part.size(), i * k), static_cast<ssize_t>(part.size()));
      missing.bits.remove(static_cast<uint32_t>(i));
    };
    // Present chunks are written without calling Arrived, like chunks found on a resume; the hash
    // must pick them up by reading the file.
    for (int64_t i : c.present) write(i);
    std::vector<int64_t> order;
    for (int64_t i = 0; i < chunks; ++i) {
      if (std::find(c.present.begin(), c.present.end(), i) == c.present.end()) order.push_back(i);
    }
    if (c.reverse) std::reverse(order.begin(), order.end());
    if (c.shuffle) std::shuffle(order.begin(), order.end(), rng);
    PrefixHash hash;
    for (int64_t i : order) {
      write(i);
      // Passing the chunk's bytes lets the hash take chunk i from memory; chunks after it are read
      // back from fd.
      ASSERT_FALSE(hash.Arrived(i, std::string_view(data).substr(i * k, k), fd, missing, c.size));
    }
    // Only in-order filling with nothing present lets each Arrived extend the prefix at once, so
    // the whole file is covered before Finish.
    if (!c.reverse && !c.shuffle && c.present.empty()) EXPECT_EQ(hash.Covered(), c.size);
    auto [hex, err] = hash.Finish(fd, c.size);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(hex, Sha1Hex(data));
    ::close(fd);
  }
}

TEST(PrefixHashTest, EmptyFile) {
  PrefixHash hash;
  // Size 0 leaves nothing to read, so the descriptor -1 is never used.
  auto [hex, err] = hash.Finish(-1, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(hex, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace velmor::transfer
