/*
 * Checks upload identities and file names, chunk saving in any order, resuming from the temporary
 * and bitmap files after the manager is replaced, expiry on a manual clock, refusal of bad
 * metadata and bad chunks, the per-user bound, concurrent requests, descriptor use and streamed
 * chunks. The UploadTest fixture makes a fresh root holding upload/ and upload/tmp, and a manager
 * with no background sweep that reads clock_. Replacing mgr_ stands for a node restart: the
 * records are forgotten while the files stay on disk. Helpers read and write whole files, compute
 * SHA-1 with OpenSSL and make repeatable content.
 */
#include "biz/upload_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <roaring/roaring.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/node_clock.h"
#include "base/test_util.h"

namespace velmor::biz {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as an empty string, because the failed stream makes both iterators equal.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Sha1OfText(std::string_view data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  // Each of the 20 digest bytes becomes two lower-case hex digits, 40 characters in all, matching
  // the names used in the store.
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// Bytes that differ from chunk to chunk and from file to file.
std::string Content(std::size_t size, int seed = 1) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i++)
    out[i] = static_cast<char>((i * 31 + seed * 7 + i / 5) % 251);
  return out;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The chunk `index` of `data` cut in pieces of `chunk` bytes.
std::string_view Piece(const std::string& data, std::size_t chunk, std::uint32_t index) {
  // substr clamps the last chunk: with 10 bytes in chunks of 4, index 2 gives offset 8 and 2
  // bytes. An offset past the end would throw.
  return std::string_view(data).substr(index * chunk, chunk);
}

// Descriptors the process has open now.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  // This reads the Linux /proc view of the process's own descriptors. Tests only compare two
  // counts taken the same way.
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A stream of `data` that records the largest read asked of it.
class RecordingBuf : public std::streambuf {
 public:
  explicit RecordingBuf(std::string data) : data_(std::move(data)) {}
  std::size_t largest_read = 0;

 protected:
  std::streamsize xsgetn(char* out, std::streamsize n) override {
    // std::istream::read hands the whole request to xsgetn, so largest_read is the biggest block
    // the code under test asked for at once.
    largest_read = std::max(largest_read, static_cast<std::size_t>(n));
    auto k = static_cast<std::size_t>(
        std::min<std::streamsize>(n, static_cast<std::streamsize>(data_.size() - pos_)));
    data_.copy(out, k, pos_);
    pos_ += k;
    return static_cast<std::streamsize>(k);
  }
  int_type underflow() override {
    return pos_ < data_.size() ? traits_type::to_int_type(data_[pos_]) : traits_type::eof();
  }
  int_type uflow() override {
    return pos_ < data_.size() ? traits_type::to_int_type(data_[pos_++]) : traits_type::eof();
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::testing::MakeTempDir("vupload-");
    fs::create_directories(store());
    fs::create_directories(tmp());
    // A zero sweep interval starts no background sweeper, so expiry happens only through
    // SweepExpired or through reads on clock_.
    mgr_ = std::make_unique<UploadManager>(store(), tmp(), kUploadCacheTtl, base::Duration::zero(),
                                           clock_);
  }
  void TearDown() override {
    // The manager is destroyed before the folders it uses are deleted.
    mgr_.reset();
    fs::remove_all(root_);
  }

  std::string store() const { return (root_ / "upload").string(); }
  // The tmp folder sits inside the store folder, so a store listing shows exactly "tmp" and
  // nothing else.
  std::string tmp() const { return (root_ / "upload" / "tmp").string(); }

  // Makes the upload's record and saves the given chunks of `data`.
  std::shared_ptr<UploadingFile> Upload(const UpFileMeta& meta, const std::string& data,
                                        std::vector<std::uint32_t> order) {
    auto [file, err] = mgr_->Must(ctx_, meta);
    EXPECT_TRUE(err.Ok()) << err.Text();
    // A failed Must has already been recorded by the EXPECT above; callers then stop at their
    // ASSERT on the null result.
    if (!file) return nullptr;
    for (std::uint32_t idx : order) {
      base::Error save = file->SaveChunk(ctx_, idx, Piece(data, meta.ChunkSize, idx));
      EXPECT_TRUE(save.Ok()) << "chunk " << idx << ": " << save.Text();
    }
    return file;
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  fs::path root_;
  base::Context ctx_;
  std::unique_ptr<UploadManager> mgr_;
};

UpFileMeta Meta(std::string name, std::int64_t size, std::int64_t chunk) {
  // The identity is u1_<size>_17_<name>, so tests that want distinct uploads vary the name or the
  // size.
  return UpFileMeta{"u1", std::move(name), 17, size, chunk};
}

TEST(UpFileMetaTest, IdentityAndChunkCount) {
  struct Case {
    UpFileMeta meta;
    std::string identity;
    std::uint64_t chunks;
  };
  // Chunk counts round up: 10 bytes in chunks of 4 make 3 (4, 4 and 2 bytes), 8 make exactly 2,
  // and 0 bytes make none.
  const Case cases[] = {
      {{"u1", "a.txt", 17, 10, 4}, "u1_10_17_a.txt", 3},
      {{"u1", "a.txt", 17, 8, 4}, "u1_8_17_a.txt", 2},
      {{"u1", "a.txt", -1, 0, 4}, "u1_0_-1_a.txt", 0},
      {{"k", "b c", 5, 1, 1 << 20}, "k_1_5_b c", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.meta.Identify(), c.identity);
    EXPECT_EQ(ChunkCount(c.meta.Size, c.meta.ChunkSize), c.chunks) << c.identity;
  }
}

// Whatever the client sends, both files are single entries directly in the
// tmp folder, the bitmap file is the temporary file + ".bit", and distinct
// identities never share a name.
TEST(UpFileMetaTest, FileNamesStayInTheFolderAndNeverCollide) {
  // Two 400-byte names that differ only at their end must still get distinct file names within the
  // length limit.
  const std::string long_a(400, 'a');
  const std::string names[] = {
      "a.txt",
      "../../etc/passwd",
      "..",
      "a/b",
      "a%2Fb",
      "a\\b",
      "c:\\x",
      "line\nbreak",
      std::string("nul\0x", 5),
      "\x7f\x01\x1f",
      "名前.txt",
      "a+b",
      long_a,
      long_a + "b",
      std::string(100, '/') + std::string(100, '%'),
  };
  std::set<std::string> seen;
  for (const std::string& name : names) {
    UpFileMeta meta{"u1", name, 17, 10, 4};
    auto [tmp_path, bit_path] = meta.FilePaths("var/upload/tmp");
    EXPECT_EQ(bit_path, tmp_path + ".bit");
    fs::path p(tmp_path);
    EXPECT_EQ(p.parent_path(), "var/upload/tmp") << tmp_path;
    std::string file = p.filename().string();
    EXPECT_NE(file, "..");
    // The extra 4 bytes leave room for the ".bit" suffix of the bitmap file.
    EXPECT_LE(file.size() + 4, 255u) << name;
    for (unsigned char c : file) {
      EXPECT_TRUE(std::isalnum(c) || std::string_view("._-%+").find(c) != std::string_view::npos)
          << "byte " << int(c) << " in " << file;
    }
    EXPECT_TRUE(seen.insert(file).second) << "collision for " << name;
  }
  // Short names are the percent-escaped identity and read back as it.
  EXPECT_EQ(IdentityFileName("u1_10_17_a/b c.txt"), "u1_10_17_a%2Fb%20c.txt");
}

TEST_F(UploadTest, ChunksOutOfOrderGiveAnExactCopyStoredUnderItsDigest) {
  const std::string data = Content(10);
  UpFileMeta meta = Meta("a.txt", 10, 4);
  // Chunk 2 is saved first to show that chunks can arrive in any order.
  auto file = Upload(meta, data, {2});
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->IsAllChunksDone());
  EXPECT_THAT(file->GetUploadedChunks(), ElementsAre(2));
  for (std::uint32_t idx : {0u, 1u})
    ASSERT_TRUE(file->SaveChunk(ctx_, idx, Piece(data, 4, idx)).Ok());

  EXPECT_THAT(file->GetUploadedChunks(), ElementsAre(0, 1, 2));
  EXPECT_TRUE(file->IsAllChunksDone());
  EXPECT_EQ(ReadFile(file->TmpPath()), data);

  // RenameFile2Hash is called with the record's own lock held, here and in every test that calls
  // it.
  std::lock_guard lock(file->Lock());
  auto [digest, err] = file->RenameFile2Hash(ctx_);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(digest, Sha1OfText(data));
  EXPECT_EQ(file->Hash(), digest);
  EXPECT_EQ(ReadFile(fs::path(store()) / digest), data);
  // Renaming into the store leaves neither the temporary file nor the bitmap behind.
  EXPECT_THAT(Names(tmp()), IsEmpty());

  // The finished record is closed; a new request for the identity gets a fresh one.
  auto [again, again_err] = mgr_->Must(ctx_, meta);
  ASSERT_TRUE(again_err.Ok()) << again_err.Text();
  EXPECT_NE(again, file);
  mgr_->RemoveFile(ctx_, meta);
  // RemoveFile deletes the files that the fresh Must had just created.
  EXPECT_THAT(Names(tmp()), IsEmpty());
}

TEST_F(UploadTest, ResumesFromTheTwoFilesAfterARestart) {
  const std::string data = Content(10);
  UpFileMeta meta = Meta("a.txt", 10, 4);
  std::string bit_path;
  {
    auto file = Upload(meta, data, {2, 0});
    bit_path = file->BitPath();
    // The record outlives the manager until the block ends, as requests still running at a stop
    // would.
    mgr_.reset();  // the node stops
  }
  // The bitmap file is a plain portable Roaring bitmap.
  std::string bits = ReadFile(bit_path);
  // The _safe variant checks the bytes against the given size and returns null on a bad input,
  // which the next line tests for.
  roaring_bitmap_t* onDisk = roaring_bitmap_portable_deserialize_safe(bits.data(), bits.size());
  ASSERT_NE(onDisk, nullptr);
  EXPECT_EQ(roaring_bitmap_get_cardinality(onDisk), 2u);
  EXPECT_TRUE(roaring_bitmap_contains(onDisk, 0) && roaring_bitmap_contains(onDisk, 2));
  roaring_bitmap_free(onDisk);

  // This manager uses the real clock by default; the test never waits long enough for that to
  // matter.
  mgr_ = std::make_unique<UploadManager>(store(), tmp(), kUploadCacheTtl, base::Duration::zero());
  auto file = Upload(meta, data, {});
  ASSERT_TRUE(file);
  EXPECT_THAT(file->GetUploadedChunks(), ElementsAre(0, 2));
  ASSERT_TRUE(file->SaveChunk(ctx_, 1, Piece(data, 4, 1)).Ok());
  EXPECT_TRUE(file->IsAllChunksDone());
  EXPECT_EQ(ReadFile(file->TmpPath()), data);
}

// The same upload resumed with another chunk size must not read the old
// bitmap's indexes in the new size (they would name other bytes); an
// upload left by an older node, without its chunk size, resumes as before.
TEST_F(UploadTest, ResumeWithAnotherChunkSizeStartsOver) {
  struct Case {
    const char* name;
    std::int64_t resumed_chunk;
    bool drop_size_file;  // as left by a node that did not keep the size
    std::vector<std::uint32_t> kept;
  };
  // With chunks of 3, the old indexes 0 and 2 would name bytes 0-2 and 6-8 instead of 0-3 and 8-9,
  // so the bitmap is discarded. Each case uses its name as the file name, so the cases never share
  // files.
  const Case cases[] = {
      {"same chunk size resumes", 4, false, {0, 2}},
      {"other chunk size starts over", 3, false, {}},
      {"bitmap without a kept size resumes", 4, true, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Content(10);
    UpFileMeta first = Meta(c.name, 10, 4);
    {
      auto file = Upload(first, data, {2, 0});
      ASSERT_TRUE(file);
      // The chunk-size file sits next to the bitmap at ChunkSizePath(bit path). Removing it copies
      // what an older node would have left.
      if (c.drop_size_file) ASSERT_TRUE(fs::remove(ChunkSizePath(file->BitPath())));
      mgr_ =
          std::make_unique<UploadManager>(store(), tmp(), kUploadCacheTtl, base::Duration::zero());
    }
    UpFileMeta resumed = Meta(c.name, 10, c.resumed_chunk);
    auto file = Upload(resumed, data, {});
    ASSERT_TRUE(file);
    EXPECT_THAT(file->GetUploadedChunks(), ::testing::ElementsAreArray(c.kept));
    // ChunkLen follows the resumed size: 3 chunks of 4 bytes, or 4 chunks of 3 bytes.
    for (std::uint32_t i = 0; i < file->ChunkLen(); ++i) {
      ASSERT_TRUE(file->SaveChunk(ctx_, i, Piece(data, c.resumed_chunk, i)).Ok());
    }
    std::lock_guard lock(file->Lock());
    auto [digest, err] = file->RenameFile2Hash(ctx_);
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(ReadFile(store() + "/" + digest), data);
  }
  // Nothing of the finished uploads stays in the tmp folder.
  EXPECT_THAT(Names(tmp()), IsEmpty());
}

TEST_F(UploadTest, ExpiredRecordsAreClosedButTheirFilesKept) {
  mgr_ = std::make_unique<UploadManager>(store(), tmp(), std::chrono::seconds(50),
                                         base::Duration::zero(), clock_);
  const std::string data = Content(10);
  UpFileMeta meta = Meta("a.txt", 10, 4);
  auto old = Upload(meta, data, {1});
  ASSERT_TRUE(old);

  clock_->Advance(std::chrono::seconds(49));
  mgr_->SweepExpired();
  EXPECT_FALSE(old->Closed());
  EXPECT_EQ(mgr_->GetFile(meta), old);
  // At exactly the 50-second ttl the entry counts as expired, while 49 seconds did not.
  clock_->Advance(std::chrono::seconds(1));
  mgr_->SweepExpired();
  EXPECT_TRUE(old->Closed());
  EXPECT_EQ(mgr_->GetFile(meta), nullptr);
  EXPECT_TRUE(fs::exists(old->TmpPath()));
  EXPECT_TRUE(fs::exists(old->BitPath()));
  // A closed record refuses to write with the kFileClosed text rather than reopening its files.
  base::Error late = old->SaveChunk(ctx_, 0, Piece(data, 4, 0));
  EXPECT_THAT(late.Text(), HasSubstr("file already closed"));

  auto [fresh, err] = mgr_->Must(ctx_, meta);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_NE(fresh, old);
  // The fresh record reads chunk 1 back from the bitmap file that the expired record left.
  EXPECT_THAT(fresh->GetUploadedChunks(), ElementsAre(1));
}

// With the real 600 s figures the background sweep closes the record
// without anyone asking.
TEST_F(UploadTest, BackgroundSweepClosesExpiredRecords) {
  mgr_ = std::make_unique<UploadManager>(store(), tmp(), kUploadCacheTtl, kUploadCacheSweep,
                                         clock_);
  auto file = Upload(Meta("a.txt", 10, 4), Content(10), {0});
  ASSERT_TRUE(file);
  // The test waits until the sweeper is blocked on the manual clock, so the Advance below wakes it
  // instead of passing before it waits.
  ASSERT_TRUE(base::testing::Eventually([&] { return clock_->Waiting() == 1; }));
  clock_->Advance(kUploadCacheSweep);
  // Eventually polls, because the sweep runs on its own thread.
  EXPECT_TRUE(base::testing::Eventually([&] { return file->Closed(); }));
  EXPECT_TRUE(fs::exists(file->TmpPath()));
}

TEST_F(UploadTest, ExistingTmpFileOfTheWrongSizeIsRefused) {
  UpFileMeta meta = Meta("a.txt", 10, 4);
  // A 3-byte file already sits where the 10-byte upload's temporary file goes.
  WriteFile(meta.FilePaths(tmp()).first, "abc");
  auto [file, err] = mgr_->Must(ctx_, meta);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(err.Text(), "exist file size dones't match, must be 10, but got 3");
  EXPECT_EQ(mgr_->GetFile(meta), nullptr);
}

TEST_F(UploadTest, ContentAlreadyInTheStoreDropsTheCopy) {
  const std::string data = Content(10);
  const std::string digest = Sha1OfText(data);
  WriteFile(fs::path(store()) / digest, data);
  auto mtime = fs::last_write_time(fs::path(store()) / digest);

  UpFileMeta meta = Meta("copy.txt", 10, 4);
  auto file = Upload(meta, data, {0, 1, 2});
  ASSERT_TRUE(file);
  std::lock_guard lock(file->Lock());
  auto [got, err] = file->RenameFile2Hash(ctx_);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(got, digest);
  EXPECT_THAT(Names(tmp()), IsEmpty());
  // An unchanged modification time shows that the store copy was not rewritten; only the temporary
  // copy was dropped.
  EXPECT_EQ(fs::last_write_time(fs::path(store()) / digest), mtime);
}

TEST_F(UploadTest, EmptyFileIsCompleteAtOnce) {
  UpFileMeta meta = Meta("empty", 0, 4);
  auto file = Upload(meta, "", {});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->ChunkLen(), 0u);
  EXPECT_TRUE(file->IsAllChunksDone());
  EXPECT_THAT(file->GetUploadedChunks(), IsEmpty());
  // With no chunks at all, index 0 is already out of range.
  EXPECT_EQ(file->SaveChunk(ctx_, 0, "").Text(), "invalid chunk index:0");

  std::lock_guard lock(file->Lock());
  auto [digest, err] = file->RenameFile2Hash(ctx_);
  ASSERT_TRUE(err.Ok()) << err.Text();
  // This is the SHA-1 of empty input, so an empty upload still gets a store name.
  EXPECT_EQ(digest, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(fs::file_size(fs::path(store()) / digest), 0u);
}

TEST_F(UploadTest, RenameBeforeAllChunksIsRefused) {
  auto file = Upload(Meta("a.txt", 10, 4), Content(10), {0, 2});
  ASSERT_TRUE(file);
  std::lock_guard lock(file->Lock());
  auto [digest, err] = file->RenameFile2Hash(ctx_);
  EXPECT_EQ(err.Text(), "not all chunks are uploaded for calc hash");
  // A refused rename leaves the record open, so the missing chunks can still be sent.
  EXPECT_FALSE(file->Closed());
}

// A wrong chunk is refused before anything is written: the temporary file
// keeps its bytes and the bitmap stays as it was.
TEST_F(UploadTest, BadChunksAreRefusedWithoutTouchingTheFiles) {
  UpFileMeta meta = Meta("a.txt", 10, 4);  // chunks of 4, 4 and 2 bytes
  auto file = Upload(meta, Content(10), {});
  ASSERT_TRUE(file);
  struct Case {
    std::uint32_t index;
    std::string data;
    std::string error;
  };
  // Chunk 2 starts at offset 8, so 3 bytes would end at 11, past the 10-byte file. The short cases
  // show that every chunk before the last must be exactly ChunkSize long.
  const Case cases[] = {
      {3, "xx", "invalid chunk index:3"},
      {0, "xxxxx", "chunk 0 too long, must be at most 4 bytes, but got 5"},
      {2, "xxx", "chunk 2 of 3 bytes at offset 8 passes the file size 10"},
      {1, "xx", "chunk 1 too short, must be 4 bytes, but got 2"},
      {2, "x", "chunk 2 too short, must be 2 bytes, but got 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file->SaveChunk(ctx_, c.index, c.data).Text(), c.error);
    std::istringstream stream(c.data);
    // Each bad chunk is sent both as a string and as a stream with its length declared, and both
    // must give the same error.
    EXPECT_EQ(file->SaveChunk(ctx_, c.index, stream, c.data.size()).Text(), c.error);
  }
  // The temporary file is sized to 10 zero bytes when opened, and no refused chunk wrote into it.
  EXPECT_EQ(ReadFile(file->TmpPath()), std::string(10, '\0'));
  // The bitmap file stays empty while no chunk has been recorded.
  EXPECT_EQ(fs::file_size(file->BitPath()), 0u);
  EXPECT_THAT(file->GetUploadedChunks(), IsEmpty());

  // A stream far longer than a chunk is refused too, and the right one is taken.
  std::istringstream huge(std::string(1 << 20, 'y'));
  // 1 MiB is declared for a 4-byte chunk, and it is refused as too long.
  EXPECT_THAT(file->SaveChunk(ctx_, 0, huge, 1 << 20).Text(), HasSubstr("too long"));
  std::istringstream good("wxyz");
  // Chunk 1 of 4-byte chunks lands at offset 4, which the next line reads back.
  ASSERT_TRUE(file->SaveChunk(ctx_, 1, good, 4).Ok());
  EXPECT_EQ(ReadFile(file->TmpPath()).substr(4, 4), "wxyz");
}

TEST_F(UploadTest, InvalidMetaMakesNothing) {
  struct Case {
    UpFileMeta meta;
    std::string error;
  };
  const Case cases[] = {
      {Meta("a", 10, 0), "invalid chunk size:0, must be greater than 0"},
      {Meta("a", 10, -4), "invalid chunk size:-4, must be greater than 0"},
      {Meta("a", -1, 4), "invalid file size:-1, must not be negative"},
      {Meta("a", std::int64_t{1} << 33, 1),
       "too many chunks: 8589934592 bytes in chunks of 1 bytes make more than 4294967296"},
      {Meta("a", 64 << 20, (8 << 20) + 1), "invalid chunk size:8388609, must be at most 8388608"},
  };
  for (const Case& c : cases) {
    auto [file, err] = mgr_->Must(ctx_, c.meta);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(err.Text(), c.error);
  }
  EXPECT_THAT(Names(tmp()), IsEmpty());

  // A manager built with empty folders refuses every Must until Init is called.
  UploadManager bare;
  auto [file, err] = bare.Must(ctx_, Meta("a", 10, 4));
  EXPECT_THAT(err.Text(), HasSubstr("Init"));
}

TEST_F(UploadTest, HostileNamesStayInTheTmpFolder) {
  for (std::string name : {"../../escape", "/abs/path", "..", "a\\..\\..\\b"}) {
    auto [file, err] = mgr_->Must(ctx_, Meta(name, 4, 4));
    ASSERT_TRUE(err.Ok()) << name << ": " << err.Text();
  }
  // Each upload: its temporary file, its bitmap and the bitmap's chunk size.
  EXPECT_EQ(Names(tmp()).size(), 12u);
  // Nothing was created outside the tmp folder, whatever the names held.
  EXPECT_THAT(Names(root_), ElementsAre("upload"));
  EXPECT_THAT(Names(store()), ElementsAre("tmp"));
}

TEST_F(UploadTest, BitmapFilesThatLieAreNotBelieved) {
  UpFileMeta meta = Meta("a.txt", 10, 4);
  auto [tmp_path, bit_path] = meta.FilePaths(tmp());
  WriteFile(tmp_path, std::string(10, '\0'));

  WriteFile(bit_path, "garbage bytes");
  auto [file, err] = mgr_->Must(ctx_, meta);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_THAT(file->GetUploadedChunks(), IsEmpty());
  // The record is closed so that the next Must replaces it and reads the new bitmap file.
  mgr_->GetFile(meta)->CloseFiles(ctx_);

  // Indexes past the last chunk cannot count towards completion.
  roaring_bitmap_t* bm = roaring_bitmap_of(3, 0, 7, 9);
  std::string bytes(roaring_bitmap_portable_size_in_bytes(bm), '\0');
  roaring_bitmap_portable_serialize(bm, bytes.data());
  roaring_bitmap_free(bm);
  WriteFile(bit_path, bytes);
  auto [again, again_err] = mgr_->Must(ctx_, meta);
  ASSERT_TRUE(again_err.Ok()) << again_err.Text();
  EXPECT_THAT(again->GetUploadedChunks(), ElementsAre(0));
  EXPECT_FALSE(again->IsAllChunksDone());
  again->CloseFiles(ctx_);

  // A full bitmap left behind by a temporary file that is gone must not make
  // the new, empty temporary file look complete.
  bm = roaring_bitmap_of(3, 0, 1, 2);
  bytes.assign(roaring_bitmap_portable_size_in_bytes(bm), '\0');
  roaring_bitmap_portable_serialize(bm, bytes.data());
  roaring_bitmap_free(bm);
  WriteFile(bit_path, bytes);
  // Without its temporary file the bitmap is reset to an empty file rather than trusted.
  fs::remove(tmp_path);
  auto [fresh, fresh_err] = mgr_->Must(ctx_, meta);
  ASSERT_TRUE(fresh_err.Ok()) << fresh_err.Text();
  EXPECT_THAT(fresh->GetUploadedChunks(), IsEmpty());
  EXPECT_FALSE(fresh->IsAllChunksDone());
  EXPECT_EQ(fs::file_size(bit_path), 0u);
}

TEST_F(UploadTest, RemoveFileDeletesBothFilesAndTheRecord) {
  UpFileMeta meta = Meta("a.txt", 10, 4);
  auto file = Upload(meta, Content(10), {0});
  ASSERT_TRUE(file);
  mgr_->RemoveFile(ctx_, meta);
  EXPECT_TRUE(file->Closed());
  EXPECT_EQ(mgr_->GetFile(meta), nullptr);
  EXPECT_THAT(Names(tmp()), IsEmpty());
  // A second removal finds no record and no files; missing files count as deleted.
  mgr_->RemoveFile(ctx_, meta);  // nothing left: no error, no hang
}

TEST_F(UploadTest, ConcurrentFirstRequestsShareOneRecord) {
  UpFileMeta meta = Meta("a.txt", 10, 4);
  std::vector<std::shared_ptr<UploadingFile>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // Must holds the manager's lock for the whole lookup and open, so all 8 threads get the same
    // record.
    threads.emplace_back([&, i] { got[i] = mgr_->Must(ctx_, meta).first; });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (auto& f : got) EXPECT_EQ(f, got[0]);

  // The chunk size is not part of the identity: the record keeps its own.
  auto [later, err] = mgr_->Must(ctx_, Meta("a.txt", 10, 5));
  EXPECT_EQ(later, got[0]);
  EXPECT_EQ(later->Meta().ChunkSize, 4);
  EXPECT_EQ(later->ChunkLen(), 3u);
}

TEST_F(UploadTest, TwoUploadsSaveChunksAtTheSameTime) {
  constexpr std::size_t kChunk = 4096, kChunks = 64;
  // a is 262137 bytes, 64 chunks with a last chunk of 4089 bytes; b is 262044 bytes, with a last
  // chunk of 3996 bytes.
  const std::string a = Content(kChunk * kChunks - 7, 1), b = Content(kChunk * kChunks - 100, 2);
  UpFileMeta meta_a = Meta("a.bin", a.size(), kChunk), meta_b = Meta("b.bin", b.size(), kChunk);
  auto run = [&](const UpFileMeta& meta, const std::string& data, bool backwards) {
    auto [file, err] = mgr_->Must(ctx_, meta);
    ASSERT_TRUE(err.Ok()) << err.Text();
    for (std::size_t k = 0; k < kChunks; k++) {
      // One upload saves its chunks forwards and the other backwards, so writes at different
      // offsets interleave.
      auto idx = static_cast<std::uint32_t>(backwards ? kChunks - 1 - k : k);
      ASSERT_TRUE(file->SaveChunk(ctx_, idx, Piece(data, kChunk, idx)).Ok());
    }
  };
  std::thread ta(run, std::cref(meta_a), std::cref(a), false);
  std::thread tb(run, std::cref(meta_b), std::cref(b), true);
  ta.join();
  tb.join();
  for (auto [meta, data] : {std::pair{&meta_a, &a}, std::pair{&meta_b, &b}}) {
    auto file = mgr_->GetFile(*meta);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsAllChunksDone());
    EXPECT_EQ(ReadFile(file->TmpPath()), *data);
  }
}

TEST_F(UploadTest, SameChunkFromTwoRequestsAtOnce) {
  constexpr std::size_t kChunk = 1 << 16;
  const std::string data = Content(kChunk * 3);
  UpFileMeta meta = Meta("a.bin", data.size(), kChunk);
  auto file = Upload(meta, data, {});
  ASSERT_TRUE(file);
  std::vector<std::thread> threads;
  std::vector<base::Error> errs(6);
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      // The reads after each save run while other threads may be writing the same record's bitmap.
      std::uint32_t idx = i % 2;  // three requests each for chunks 0 and 1
      errs[i] = file->SaveChunk(ctx_, idx, Piece(data, kChunk, idx));
      file->GetUploadedChunks();
      file->IsAllChunksDone();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& e : errs) EXPECT_TRUE(e.Ok()) << e.Text();
  EXPECT_THAT(file->GetUploadedChunks(), ElementsAre(0, 1));
  EXPECT_EQ(ReadFile(file->TmpPath()).substr(0, 2 * kChunk), data.substr(0, 2 * kChunk));

  // After a restart the bitmap file says the same.
  mgr_ = std::make_unique<UploadManager>(store(), tmp(), kUploadCacheTtl, base::Duration::zero());
  // The old manager was destroyed by the assignment above; dropping the last reference leaves only
  // the files for the new manager to open.
  file.reset();
  EXPECT_THAT(Upload(meta, data, {})->GetUploadedChunks(), ElementsAre(0, 1));
}

// Opening an upload, saving chunks and leaving it idle keeps no file open:
// a crowd of idle uploads costs no descriptors.
TEST_F(UploadTest, IdleUploadsHoldNoDescriptors) {
  // 50 uploads exceed the default bound of 32 per user.
  mgr_->SetLimits({.max_per_user = 1000});
  const std::size_t before = OpenDescriptors();
  const std::string data = Content(10);
  std::vector<std::shared_ptr<UploadingFile>> files;
  for (int i = 0; i < 50; i++) {
    files.push_back(Upload(Meta("f" + std::to_string(i), 10, 4), data, {0, 2}));
    ASSERT_TRUE(files.back()) << i;
  }
  EXPECT_EQ(OpenDescriptors(), before);

  // They still work: one is finished, one resumed after its record was closed.
  ASSERT_TRUE(files[0]->SaveChunk(ctx_, 1, Piece(data, 4, 1)).Ok());
  {
    std::lock_guard lock(files[0]->Lock());
    auto [digest, err] = files[0]->RenameFile2Hash(ctx_);
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(ReadFile(store() + "/" + digest), data);
  }
  // Closing the record makes the next Must replace it with a fresh one read from the files.
  files[1]->CloseFiles(ctx_);
  auto [again, err] = mgr_->Must(ctx_, Meta("f1", 10, 4));
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_THAT(again->GetUploadedChunks(), ElementsAre(0, 2));
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(UploadTest, UploadsPerUserAreBounded) {
  // A 2000-second ttl keeps every record alive until the clock is moved on at the end.
  mgr_ = std::make_unique<UploadManager>(store(), tmp(), std::chrono::seconds(2000),
                                         base::Duration::zero(), clock_);
  mgr_->SetLimits({.max_per_user = 3});
  auto must = [&](std::string user, std::string name) {
    return mgr_->Must(ctx_, UpFileMeta{std::move(user), std::move(name), 17, 10, 4});
  };
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(must("u1", name).second.Ok()) << name;

  struct Case {
    std::string user, name, error;
  };
  const Case cases[] = {
      {"u1", "d", "too many uploads in progress, at most 3 per user"},
      {"u1", "a", ""},  // one of its own, already open
      {"u2", "a", ""},  // another user has room of their own
  };
  for (const auto& c : cases) {
    auto [file, err] = must(c.user, c.name);
    EXPECT_EQ(err.Text(), c.error) << c.user << " " << c.name;
    EXPECT_EQ(file == nullptr, !c.error.empty()) << c.user << " " << c.name;
  }
  // A refused new upload creates no temporary file.
  EXPECT_FALSE(fs::exists(UpFileMeta{"u1", "d", 17, 10, 4}.FilePaths(tmp()).first));

  // A finished or cancelled upload gives its place back...
  mgr_->RemoveFile(ctx_, UpFileMeta{"u1", "a", 17, 10, 4});
  // After a is removed, u1 holds b and c, so d fits and e would make a fourth.
  ASSERT_TRUE(must("u1", "d").second.Ok());
  EXPECT_FALSE(must("u1", "e").second.Ok());
  // ...and so does one that expired, even before the sweep.
  clock_->Advance(std::chrono::seconds(2000));
  EXPECT_TRUE(must("u1", "e").second.Ok());
}

// A chunk read from a stream is copied in bounded pieces, never held whole;
// a stream that breaks off or runs long leaves the chunk counted out.
TEST_F(UploadTest, StreamedChunksAreCopiedInPiecesAndCheckedToTheEnd) {
  constexpr std::size_t kChunk = 4 << 20;
  const std::string data = Content(kChunk + 10);
  // 4 MiB plus 10 bytes make two chunks: a full 4 MiB one and a 10-byte last one.
  UpFileMeta meta = Meta("big.bin", data.size(), kChunk);
  auto file = Upload(meta, data, {});
  ASSERT_TRUE(file);
  RecordingBuf whole(std::string(Piece(data, kChunk, 0)));
  std::istream in(&whole);
  ASSERT_TRUE(file->SaveChunk(ctx_, 0, in, kChunk).Ok());
  // The 4 MiB chunk must be read in blocks of at most 256 KiB.
  EXPECT_LE(whole.largest_read, std::size_t{256} << 10);
  EXPECT_EQ(ReadFile(file->TmpPath()).substr(0, kChunk), Piece(data, kChunk, 0));

  struct Case {
    std::string name;
    std::uint32_t index;
    std::string bytes;  // what the stream holds; 10 bytes are declared
    std::string error;
  };
  const std::string tail(Piece(data, kChunk, 1));
  const Case cases[] = {
      {"breaks off", 1, tail.substr(0, 4),
       "read chunk data failed:unexpected end after 4 of 10 bytes"},
      {"runs long", 1, tail + "+", "chunk 1 too long, must be at most 10 bytes, but got more"},
  };
  // The pass with chunk 1 already saved shows that a failed rewrite takes away a chunk that had
  // counted before.
  for (bool received_before : {false, true}) {
    for (const auto& c : cases) {
      if (received_before) {
        ASSERT_TRUE(file->SaveChunk(ctx_, 1, tail).Ok());
      }
      std::istringstream stream(c.bytes);
      EXPECT_EQ(file->SaveChunk(ctx_, c.index, stream, 10).Text(), c.error) << c.name;
      EXPECT_THAT(file->GetUploadedChunks(), ElementsAre(0)) << c.name;
    }
  }
  // The bitmap file agrees after a restart.
  mgr_ = std::make_unique<UploadManager>(store(), tmp(), kUploadCacheTtl, base::Duration::zero());
  EXPECT_THAT(Upload(meta, data, {})->GetUploadedChunks(), ElementsAre(0));
}

}  // namespace
}  // namespace velmor::biz
