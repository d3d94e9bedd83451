/*
 * Keeps one chunked upload on disk: a temporary file created at the final size and filled at each
 * chunk's offset, a bitmap file listing received chunk indexes, and a small file giving the chunk
 * size those indexes count in. Open checks or creates the temporary file first, because whether it
 * was just created decides if a bitmap left behind may be loaded. Each save checks the chunk,
 * takes mu_ then files_mu_, writes the bytes through a fresh descriptor, then adds the index and
 * rewrites the whole bitmap file. RenameFile2Hash hashes the finished file, closes the record and
 * moves the file into the store under its digest.
 */
#include "biz/upload_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <roaring/roaring.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <utility>

#include "biz/upload_io.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

// Closes a descriptor at the end of a scope, unless Close was called.
struct FdCloser {
  // Owned descriptor; -1 means nothing is left to close.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  // Sets fd to -1 before closing, so the destructor does not close it a second time, and hands
  // back close's result so a caller can report a failed close.
  int Close() { return ::close(std::exchange(fd, -1)); }
};

// Reads the whole of `fd` from offset 0.
std::pair<std::string, base::Error> ReadAll(int fd, const std::string& path) {
  // The buffer is sized from fstat; if the file shrinks meanwhile, pread returns 0, the loop stops
  // and the string is cut to the bytes actually read.
  struct stat st;
  if (::fstat(fd, &st) != 0) return {"", SysError("stat", path, errno)};
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", SysError("read", path, errno)};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return {std::move(out), {}};
}

// Whether `bytes` open with a cookie of the portable Roaring format. The
// library prints to stderr when it meets a wrong cookie, so it is tested here.
bool HasPortableCookie(const std::string& bytes) {
  // The no-run cookie is compared on all 32 bits, the other one only on its low 16 bits.
  constexpr std::uint32_t kCookieNoRun = 12346, kCookie = 12347;
  if (bytes.size() < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // The first four bytes are read as a little-endian integer, whatever the host's byte order.
  std::uint32_t cookie = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
  return cookie == kCookieNoRun || (cookie & 0xFFFF) == kCookie;
}

// Writes all of `data` at `offset`; answers the bytes written and the error
// that stopped it.
std::pair<std::size_t, base::Error> WriteAllAt(int fd, std::string_view data, off_t offset,
                                               const std::string& path) {
  // A pwrite that returns 0 ends the loop with no error, so callers compare the count written with
  // the size they asked for.
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, SysError("write", path, errno)};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

// The length chunk `index` must have.
std::uint64_t ExpectedChunkLen(const UpFileMeta& meta, std::uint32_t index) {
  // Only called once CheckChunk has shown index < chunk count, so offset < Size and `left` cannot
  // wrap. With Size 10 and ChunkSize 4, chunks 0 and 1 get 4 bytes and chunk 2 (offset 8) gets 2.
  std::uint64_t offset = std::uint64_t{index} * static_cast<std::uint64_t>(meta.ChunkSize);
  std::uint64_t left = static_cast<std::uint64_t>(meta.Size) - offset;
  return std::min(left, static_cast<std::uint64_t>(meta.ChunkSize));
}

}  // namespace

// Rounds up: 10 bytes in chunks of 4 make 2 + 1 = 3, and 8 bytes make exactly 2. chunk_size must
// be positive or the division fails; a size of 0 or less gives 0 chunks.
std::uint64_t ChunkCount(std::int64_t size, std::int64_t chunk_size) {
  if (size <= 0) return 0;
  auto s = static_cast<std::uint64_t>(size);
  auto c = static_cast<std::uint64_t>(chunk_size);
  return s / c + (s % c != 0 ? 1 : 0);
}

UploadingFile::UploadingFile(Passkey, const UpFileMeta& meta, std::string store_dir,
                             std::string tmp_dir)
    : meta_(meta),
      chunk_len_(ChunkCount(meta.Size, meta.ChunkSize)),
      store_dir_(std::move(store_dir)),
      tmp_path_(meta.FilePaths(tmp_dir).first),
      bit_path_(tmp_path_ + ".bit"),
      bitmap_(roaring_bitmap_create()) {}

UploadingFile::~UploadingFile() {
  roaring_bitmap_free(bitmap_);
}

std::pair<std::shared_ptr<UploadingFile>, base::Error> UploadingFile::Open(
    const base::Context& ctx, const UpFileMeta& meta, const std::string& store_dir,
    const std::string& tmp_dir) {
  auto file = std::make_shared<UploadingFile>(Passkey{}, meta, store_dir, tmp_dir);
  // The tmp file goes first: its `created` flag tells OpenBitFile to drop any bitmap left from a
  // file that no longer exists.
  std::lock_guard lock(file->files_mu_);
  bool created = false;
  if (base::Error err = file->OpenTmpFile(created)) return {nullptr, err};
  if (base::Error err = file->OpenBitFile(ctx, created)) return {nullptr, err};
  return {file, {}};
}

base::Error UploadingFile::OpenTmpFile(bool& created) {
  // Two passes: should the file appear between the failed open and the
  // exclusive create, the second pass opens what is there.
  for (int pass = 0; pass < 2; pass++) {
    // An existing file counts only when its length is exactly meta_.Size; any other length is
    // refused rather than reused.
    int fd = ::open(tmp_path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      base::Error err;
      if (::fstat(fd, &st) != 0) {
        err = base::Errorf("try get tmp file stat failed:{}", SysError("stat", tmp_path_, errno));
      } else if (st.st_size != meta_.Size) {
        err = base::Errorf("exist file size dones't match, must be {}, but got {}", meta_.Size,
                           st.st_size);
      }
      ::close(fd);
      return err;
    }
    if (errno != ENOENT) {
      return base::Errorf("open tmp file failed:{}", SysError("open", tmp_path_, errno));
    }

    // O_EXCL makes this create fail if another process created the file since the open above; that
    // EEXIST sends the loop to its second pass.
    fd = ::open(tmp_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Errorf("create tmp file failed:{}", SysError("open", tmp_path_, errno));
    }
    // ftruncate extends the empty file to its full length, so each chunk can later be written at
    // its own offset.
    if (::ftruncate(fd, static_cast<off_t>(meta_.Size)) != 0) {
      base::Error err =
          base::Errorf("truncate tmp file failed:{}", SysError("truncate", tmp_path_, errno));
      // A short file left behind would make every later attempt fail on its size.
      ::close(fd);
      ::unlink(tmp_path_.c_str());
      return err;
    }
    ::close(fd);
    created = true;
    return {};
  }
  // Reached only when the file appeared and vanished again in both passes.
  return base::Errorf("open tmp file failed:{}", SysError("open", tmp_path_, EEXIST));
}

namespace {

// The chunk size an upload's bitmap counts in, kept in a small file beside
// it: the same upload resumed with another chunk size must not read chunk
// indexes of the old size. Answers 0 when there is none (an upload started
// before the size was kept, or a new one).
std::int64_t StoredChunkSize(const std::string& path) {
  // A missing, unreadable or non-numeric file all give 0, which OpenBitFile treats as "no size
  // kept".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  auto [text, err] = ReadAll(fd, path);
  ::close(fd);
  std::int64_t size = 0;
  if (err || std::from_chars(text.data(), text.data() + text.size(), size).ec != std::errc()) {
    return 0;
  }
  return size;
}

base::Error WriteChunkSize(const std::string& path, std::int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path, errno);
  std::string text = std::to_string(size);
  auto [written, err] = WriteAllAt(fd, text, 0, path);
  ::close(fd);
  return err;
}

}  // namespace

std::string ChunkSizePath(const std::string& bit_path) {
  return bit_path + ".chunk";
}

base::Error UploadingFile::OpenBitFile(const base::Context& ctx, bool tmp_created) {
  std::string size_path = ChunkSizePath(bit_path_);
  std::int64_t stored_size = StoredChunkSize(size_path);
  // A missing size file (0) never counts as a change, so an existing bitmap is still loaded. With
  // a kept 4096 and a new ChunkSize of 8192, size_changed is true and the bitmap below is emptied.
  bool size_changed = stored_size != 0 && stored_size != meta_.ChunkSize;
  if (stored_size != meta_.ChunkSize) {
    // The size file is rewritten before the bitmap is touched, so the indexes that follow are
    // counted in the current chunk size.
    if (base::Error err = WriteChunkSize(size_path, meta_.ChunkSize)) return err;
  }
  int fd = ::open(bit_path_.c_str(), O_RDWR | O_CLOEXEC);
  // A new bitmap file stays empty and bitmap_ stays the empty bitmap made by the constructor.
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(bit_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return SysError("open", bit_path_, errno);
    ::close(fd);
    return {};
  }
  if (fd < 0) return SysError("open", bit_path_, errno);
  FdCloser closer{fd};

  auto [bytes, load_err] = ReadAll(fd, bit_path_);
  // Reading the file failed, or bytes were truncated or dropped: all of these are only logged, and
  // Open still succeeds with whatever bitmap_ holds.
  if (load_err.Ok() && !bytes.empty() && (tmp_created || size_changed)) {
    // The chunks it lists were in a temporary file that is gone, or were
    // counted in another chunk size; none of them can be used.
    if (::ftruncate(fd, 0) != 0) return SysError("truncate", bit_path_, errno);
    load_err = tmp_created
                   ? base::Error("its temporary file was missing, the chunks it listed are dropped")
                   : base::Errorf("it counts chunks of {} bytes, not {}; the upload starts over",
                                  stored_size, meta_.ChunkSize);
  } else if (load_err.Ok() && !bytes.empty()) {  // an empty file is the empty bitmap
    load_err = LoadBitmap(bytes);
  }
  if (load_err) {
    log::C(ctx).Warnf("load bitmap failed:{}, bitFile:{}", load_err, bit_path_);
  }
  return {};
}

base::Error UploadingFile::LoadBitmap(const std::string& bytes) {
  // Checking the cookie first keeps the library from writing to stderr; deserialize_safe reads no
  // further than bytes.size().
  roaring_bitmap_t* loaded = HasPortableCookie(bytes) ? roaring_bitmap_portable_deserialize_safe(
                                                            bytes.data(), bytes.size())
                                                      : nullptr;
  if (loaded == nullptr) return base::Error("not a portable roaring bitmap");
  roaring_bitmap_free(bitmap_);
  bitmap_ = loaded;
  // Indexes past the last chunk would make the count of received chunks
  // lie; they can only come from a damaged file.
  if (!roaring_bitmap_is_empty(bitmap_) && roaring_bitmap_maximum(bitmap_) >= chunk_len_) {
    // Removes the range [chunk_len_, 2^32). With a chunk count of 3, a loaded {0, 2, 5} becomes
    // {0, 2}.
    roaring_bitmap_remove_range(bitmap_, chunk_len_, std::uint64_t{1} << 32);
    return base::Errorf("chunk indexes at or above the chunk count {} dropped", chunk_len_);
  }
  return {};
}

base::Error UploadingFile::CheckChunk(std::uint32_t index, std::uint64_t length) const {
  // The index is checked first, because ExpectedChunkLen needs an index below the chunk count. No
  // lock is taken since only const members are read.
  if (index >= chunk_len_) return base::Errorf("invalid chunk index:{}", index);
  std::uint64_t offset = std::uint64_t{index} * static_cast<std::uint64_t>(meta_.ChunkSize);
  if (length > static_cast<std::uint64_t>(meta_.ChunkSize)) {
    return base::Errorf("chunk {} too long, must be at most {} bytes, but got {}", index,
                        meta_.ChunkSize, length);
  }
  // With Size 10 and ChunkSize 4, index 2 with length 4 reaches 12 > 10 and is refused here; a
  // length of 1 passes this check and is refused as too short below.
  if (offset + length > static_cast<std::uint64_t>(meta_.Size)) {
    return base::Errorf("chunk {} of {} bytes at offset {} passes the file size {}", index, length,
                        offset, meta_.Size);
  }
  // A short chunk would be counted as received while its tail stays zero.
  if (std::uint64_t want = ExpectedChunkLen(meta_, index); length != want) {
    return base::Errorf("chunk {} too short, must be {} bytes, but got {}", index, want, length);
  }
  return {};
}

base::Error UploadingFile::SaveChunk(const base::Context& ctx, std::uint32_t index,
                                     std::istream& data, std::uint64_t length) {
  if (base::Error err = CheckChunk(index, length)) return err;
  // mu_ before files_mu_, the order the header requires whenever both are held.
  std::lock_guard lock(mu_);
  std::lock_guard files_lock(files_mu_);
  return SaveChunkLocked(
      ctx, index, [&](int fd, off_t offset) -> std::pair<std::uint64_t, base::Error> {
        // At most kChunkCopyBlock bytes are held; a valid chunk is never empty, so the loop below
        // runs at least once.
        std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkCopyBlock)),
                        '\0');
        std::uint64_t done = 0;
        while (done < length) {
          auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buf.size()));
          data.read(buf.data(), static_cast<std::streamsize>(want));
          // A short read that still returns some bytes is written as it is, and the loop asks for
          // the rest.
          auto got = static_cast<std::size_t>(data.gcount());
          if (got == 0) {
            return {done,
                    base::Errorf("read chunk data failed:{}",
                                 data.bad() ? std::string("stream error")
                                            : fmt::format("unexpected end after {} of {} bytes",
                                                          done, length))};
          }
          auto [written, err] = WriteAllAt(fd, std::string_view(buf.data(), got),
                                           offset + static_cast<off_t>(done), tmp_path_);
          done += written;
          if (err) return {done, base::Errorf("write chunk data to file failed:{}", err)};
          if (written != got) {
            return {done,
                    base::Errorf(
                        "write chunk data len doesn't match, must write {}, but actully write {}",
                        length, done)};
          }
        }
        // All `length` bytes are already written when extra data is found, so the non-zero count
        // makes SaveChunkLocked count this index out.
        if (data.peek() != std::char_traits<char>::eof()) {
          return {done, base::Errorf("chunk {} too long, must be at most {} bytes, but got more",
                                     index, length)};
        }
        return {done, {}};
      });
}

base::Error UploadingFile::SaveChunk(const base::Context& ctx, std::uint32_t index,
                                     std::string_view data) {
  if (base::Error err = CheckChunk(index, data.size())) return err;
  std::lock_guard lock(mu_);
  std::lock_guard files_lock(files_mu_);
  return SaveChunkLocked(
      ctx, index, [&](int fd, off_t offset) -> std::pair<std::uint64_t, base::Error> {
        auto [written, err] = WriteAllAt(fd, data, offset, tmp_path_);
        if (err) return {written, base::Errorf("write chunk data to file failed:{}", err)};
        if (written != data.size()) {
          return {written,
                  base::Errorf(
                      "write chunk data len doesn't match, must write {}, but actully write {}",
                      data.size(), written)};
        }
        return {written, {}};
      });
}

std::pair<int, base::Error> UploadingFile::OpenTmpForSaveLocked() const {
  // A closed record answers here before opening anything, so it never writes into files that a
  // newer record of the same upload now owns.
  if (closed_) return {-1, base::Errorf("SaveChunk get tmp file stat failed:{}", kFileClosed)};
  int fd = ::open(tmp_path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return {-1, base::Errorf("SaveChunk get tmp file stat failed:{}",
                             SysError("open", tmp_path_, errno))};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    base::Error err =
        base::Errorf("SaveChunk get tmp file stat failed:{}", SysError("stat", tmp_path_, errno));
    ::close(fd);
    return {-1, err};
  }
  // The length is checked again on every save, so a file that was truncated or replaced since Open
  // is refused.
  if (st.st_size != meta_.Size) {
    ::close(fd);
    return {-1, base::Errorf("bad tmp file. size must be {}, but got {}", meta_.Size, st.st_size)};
  }
  return {fd, {}};
}

base::Error UploadingFile::SaveChunkLocked(
    const base::Context& ctx, std::uint32_t index,
    const std::function<std::pair<std::uint64_t, base::Error>(int fd, off_t offset)>& write) {
  auto [fd, open_err] = OpenTmpForSaveLocked();
  if (open_err) return open_err;
  off_t offset =
      static_cast<off_t>(std::uint64_t{index} * static_cast<std::uint64_t>(meta_.ChunkSize));
  auto [written, err] = write(fd, offset);
  // A failed close is reported only when the write itself succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && err.Ok()) {
    // The bytes may not have reached the file.
    err = base::Errorf("write chunk data to file failed:{}", SysError("close", tmp_path_, errno));
  }
  log::C(ctx).Infof("SaveChunk, idx:{}, len:{}, err:{}", index, written, err);
  if (err) {
    // Bytes of an earlier copy of this chunk may have been overwritten.
    if (written > 0) DropChunkLocked(ctx, index);
    return err;
  }
  // The index goes into bitmap_ even when rewriting the bitmap file fails; that error is still
  // returned to the caller.
  return SaveBitmapLocked(ctx, index);
}

void UploadingFile::DropChunkLocked(const base::Context& ctx, std::uint32_t index) {
  if (!roaring_bitmap_contains(bitmap_, index)) return;
  roaring_bitmap_remove(bitmap_, index);
  // Any error writing the file is logged inside WriteBitmapFileLocked and not passed on.
  WriteBitmapFileLocked(ctx, index);
}

base::Error UploadingFile::SaveBitmapLocked(const base::Context& ctx, std::uint32_t index) {
  roaring_bitmap_add(bitmap_, index);
  return WriteBitmapFileLocked(ctx, index);
}

base::Error UploadingFile::WriteBitmapFileLocked(const base::Context& ctx, std::uint32_t index) {
  int fd = ::open(bit_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    base::Error err = SysError("open", bit_path_, errno);
    log::C(ctx).Warnf("truncate bit file failed:{}, file:{}", err, meta_.Name);
    return err;
  }
  FdCloser closer{fd};
  // The file is emptied and rewritten whole from offset 0 with the full current bitmap.
  if (::ftruncate(fd, 0) != 0) {
    base::Error err = SysError("truncate", bit_path_, errno);
    log::C(ctx).Warnf("truncate bit file failed:{}, file:{}", err, meta_.Name);
    return err;
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    base::Error err = SysError("seek", bit_path_, errno);
    log::C(ctx).Warnf("seek bit file to 0 failed:{}, file:{}", err, meta_.Name);
    return err;
  }
  // The buffer is sized by portable_size_in_bytes so the serialization fills it exactly.
  std::string bytes(roaring_bitmap_portable_size_in_bytes(bitmap_), '\0');
  roaring_bitmap_portable_serialize(bitmap_, bytes.data());
  auto [written, err] = WriteAllAt(fd, bytes, 0, bit_path_);
  if (err.Ok() && written != bytes.size()) {
    err = base::Errorf("write {}: short write, {} of {} bytes", bit_path_, written, bytes.size());
  }
  // Closing through closer.Close lets a failed close be reported; on an earlier error the
  // destructor closes the file without a check.
  if (err.Ok() && closer.Close() != 0) err = SysError("close", bit_path_, errno);
  if (err) {
    log::C(ctx).Warnf("save bitmap failed, chunkIndex:{}, error:{}", index, err);
    return err;
  }
  return {};
}

std::vector<std::uint32_t> UploadingFile::GetUploadedChunks() const {
  std::lock_guard lock(files_mu_);
  // Sized by the cardinality; the library fills it in ascending order.
  std::vector<std::uint32_t> out(roaring_bitmap_get_cardinality(bitmap_));
  roaring_bitmap_to_uint32_array(bitmap_, out.data());
  return out;
}

bool UploadingFile::IsAllChunksDone() const {
  std::lock_guard lock(files_mu_);
  return AllDoneLocked();
}

bool UploadingFile::AllDoneLocked() const {
  // An empty file has 0 chunks, so 0 == 0 and it is done at once.
  return roaring_bitmap_get_cardinality(bitmap_) == chunk_len_;
}

std::pair<std::string, base::Error> UploadingFile::RenameFile2Hash(
    const base::Context& ctx, const std::function<void(const std::string&)>& on_hashed) {
  std::string digest;
  {
    // The hash is computed under files_mu_ so no save can change the file while it is read.
    std::lock_guard lock(files_mu_);
    if (!AllDoneLocked()) return {"", base::Error("not all chunks are uploaded for calc hash")};
    if (closed_) return {"", base::Errorf("seek file failed:{}", kFileClosed)};
    int fd = ::open(tmp_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return {"", base::Errorf("seek file failed:{}", SysError("open", tmp_path_, errno))};
    }
    FdCloser closer{fd};
    auto [sum, err] = Sha1HexOfFile(fd, tmp_path_);
    if (err) return {"", base::Errorf("calc sha1 failed:{}", err)};
    hash_ = sum;
    digest = std::move(sum);
  }
  // Clear takes files_mu_ itself, so it must run after the block above has released that lock. It
  // sets closed_ and, since every chunk is in, deletes the bitmap and chunk-size files.
  Clear(ctx);
  if (on_hashed) on_hashed(digest);

  std::string target = fmt::format("{}/{}", store_dir_, digest);
  // Checked only after on_hashed has run, so a guard the caller takes on the digest covers both
  // this check and the rename.
  if (PathExists(target)) {
    // The store already holds this content; the copy is not needed.
    if (::unlink(tmp_path_.c_str()) != 0 && errno != ENOENT) {
      log::C(ctx).Warnf("remove tmp uploaded file failed:{}", SysError("remove", tmp_path_, errno));
    }
    return {digest, {}};
  }
  if (::rename(tmp_path_.c_str(), target.c_str()) != 0) {
    return {"", base::Errorf("rename tmp uploaded file to hash failed:{}",
                             SysError("rename", tmp_path_, errno))};
  }
  return {digest, {}};
}

void UploadingFile::Clear(const base::Context& ctx) {
  CloseFiles(ctx);
  RemoveTmpFiles(ctx);
}

void UploadingFile::CloseFiles(const base::Context&) {
  // No descriptor is held between operations; taking the lock waits for a
  // save or a hash in progress.
  std::lock_guard lock(files_mu_);
  closed_ = true;
}

void UploadingFile::RemoveTmpFiles(const base::Context& ctx) {
  std::lock_guard lock(files_mu_);
  // An unfinished upload keeps its bitmap and chunk-size files, so it can be resumed later.
  if (!AllDoneLocked()) return;
  if (base::Error err = RemoveWithRetries(bit_path_)) {
    log::C(ctx).Errorf("remove bit file failed:{}, uploadingFile:{}", err, DescribeLocked());
  }
  // Failing to remove the chunk-size file is not logged.
  RemoveWithRetries(ChunkSizePath(bit_path_));
}

std::string UploadingFile::Hash() const {
  std::lock_guard lock(files_mu_);
  return hash_;
}

std::string UploadingFile::DescribeLocked() const {
  // `{{` and `}}` print literal braces around the description.
  return fmt::format("{{meta:{:+} chunkLen:{} hash:{}}}", meta_, chunk_len_, hash_);
}

}  // namespace velmor::biz
