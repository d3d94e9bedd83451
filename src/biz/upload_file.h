// UploadingFile: one chunked upload in progress, backed by two files in the
// upload "tmp" folder: the temporary file, created at the full final size
// and filled chunk by chunk at each chunk's offset, and the bitmap file,
// which holds the indexes of the chunks received in the portable Roaring
// serialization format and nothing else, rewritten whole after every saved
// chunk. Records are made and cached by the UploadManager (upload_manager.h).
//
// A record holds no descriptor between operations: each chunk save opens
// the two files, writes and closes them again, and hashing opens the
// temporary file for its own length of time. So an idle upload costs
// memory only (its bitmap), however many uploads are in progress.
//
// Thread-safety: every member may be called from any thread. Chunk saves
// of one record are serialised by its lock (Lock()); whoever finishes the
// upload holds that lock around RenameFile2Hash so that no chunk is saved
// meanwhile. The open files, the bitmap and the digest are guarded by an
// internal lock (taken after Lock() when both are held), so closing the
// record (cache eviction, Clear) waits for a save in progress, and a record
// that was closed answers "file already closed" errors instead of touching
// files that a newer record of the same upload now owns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "biz/upload_meta.h"

struct roaring_bitmap_s;

namespace velmor::biz {

// The file beside an upload's bitmap that keeps the chunk size its indexes
// count in: `bit_path` + ".chunk". A resumed upload whose chunk size differs
// starts over instead of reading indexes of the old size.
std::string ChunkSizePath(const std::string& bit_path);

class UploadingFile {
  struct Passkey {};

 public:
  // Checks the upload's two files in `tmp_dir`, creating them when missing
  // (the temporary file at `meta.Size` bytes), and loads the received chunk
  // indexes from the bitmap file. `meta` must already be valid (positive
  // chunk size, non-negative size). No descriptor stays open either way.
  static std::pair<std::shared_ptr<UploadingFile>, base::Error> Open(const base::Context& ctx,
                                                                     const UpFileMeta& meta,
                                                                     const std::string& store_dir,
                                                                     const std::string& tmp_dir);

  UploadingFile(Passkey, const UpFileMeta& meta, std::string store_dir, std::string tmp_dir);
  ~UploadingFile();
  UploadingFile(const UploadingFile&) = delete;
  UploadingFile& operator=(const UploadingFile&) = delete;

  // The record's lock: SaveChunk takes it; hold it around RenameFile2Hash.
  std::mutex& Lock() { return mu_; }

  // Writes chunk `index` (the bytes of `data`) at index × ChunkSize and
  // records it in the bitmap and the bitmap file. Refuses, before writing
  // anything, an index at or above ChunkLen() and data whose length is not
  // the chunk's exact length (ChunkSize, or what is left of Size for the
  // last chunk). Saving an index again rewrites the same bytes.
  base::Error SaveChunk(const base::Context& ctx, std::uint32_t index, std::string_view data);
  // As above for a chunk of `length` bytes read from `data`. The length is
  // checked before anything is read; the bytes are then copied in pieces of
  // at most kChunkCopyBlock, so the chunk is never held whole in memory.
  // A stream that ends early or fails is answered "read chunk data
  // failed:..." and one that holds more than `length` bytes is refused as
  // too long; either way the chunk is not counted as received (an earlier
  // copy of it that was partly overwritten is counted out again).
  base::Error SaveChunk(const base::Context& ctx, std::uint32_t index, std::istream& data,
                        std::uint64_t length);

  // The indexes of the received chunks, ascending.
  std::vector<std::uint32_t> GetUploadedChunks() const;
  // True when every one of the ChunkLen() chunks was received (at once for
  // an empty file).
  bool IsAllChunksDone() const;

  // When every chunk is in: hashes the temporary file with SHA-1, closes
  // both files and deletes the bitmap file, then moves the temporary file
  // into the store folder under the lower-case hex digest (or deletes it
  // when the store already holds that digest). Answers the digest. Call it
  // with Lock() held. `on_hashed`, when set, is called with the digest once
  // it is known and before the store folder is looked at (the caller takes
  // the digest's guard there, see resource_guard.h).
  std::pair<std::string, base::Error> RenameFile2Hash(
      const base::Context& ctx, const std::function<void(const std::string&)>& on_hashed = {});

  // Closes the record; when every chunk is in, also deletes the bitmap file
  // (the temporary file is left for the rename). Failures are logged.
  void Clear(const base::Context& ctx);
  // Closes the record: later saves and hashes fail with "file already
  // closed". Waits for a save in progress. The files stay on disk.
  void CloseFiles(const base::Context& ctx);
  // True once the record was closed. Never waits for a save or a hash.
  bool Closed() const { return closed_.load(); }

  const UpFileMeta& Meta() const { return meta_; }
  // Number of chunks: ceil(Size / ChunkSize), 0 for an empty file.
  std::uint64_t ChunkLen() const { return chunk_len_; }
  // The digest computed by RenameFile2Hash, or "".
  std::string Hash() const;
  const std::string& TmpPath() const { return tmp_path_; }
  const std::string& BitPath() const { return bit_path_; }

 private:
  // Checks the temporary file's length, or creates it at full length
  // (`created`).
  base::Error OpenTmpFile(bool& created);
  // Creates the bitmap file or loads it, unless the temporary file was
  // just created: then any bitmap left behind is emptied.
  base::Error OpenBitFile(const base::Context& ctx, bool tmp_created);
  // Replaces the bitmap by the one serialized in `bytes`.
  base::Error LoadBitmap(const std::string& bytes);
  // Refuses an index or a length that does not fit the upload.
  base::Error CheckChunk(std::uint32_t index, std::uint64_t length) const;
  // Opens the temporary file for a save and checks its length; answers
  // the descriptor (to close) or -1 and the error.
  std::pair<int, base::Error> OpenTmpForSaveLocked() const;
  // Writes the chunk (`write` copies it into the open temporary file and
  // answers the bytes written and the error), then records it.
  base::Error SaveChunkLocked(
      const base::Context& ctx, std::uint32_t index,
      const std::function<std::pair<std::uint64_t, base::Error>(int fd, off_t offset)>& write);
  base::Error SaveBitmapLocked(const base::Context& ctx, std::uint32_t index);
  // Forgets chunk `index` (its bytes were partly overwritten) in the bitmap
  // and its file.
  void DropChunkLocked(const base::Context& ctx, std::uint32_t index);
  // Rewrites the bitmap file from the bitmap.
  base::Error WriteBitmapFileLocked(const base::Context& ctx, std::uint32_t index);
  bool AllDoneLocked() const;
  void RemoveTmpFiles(const base::Context& ctx);
  // "{meta:{...} chunkLen:N hash:H}", for log lines; needs files_mu_.
  std::string DescribeLocked() const;

  const UpFileMeta meta_;
  const std::uint64_t chunk_len_;
  const std::string store_dir_;
  const std::string tmp_path_;
  const std::string bit_path_;

  std::mutex mu_;                       // the record's lock (see Lock())
  mutable std::mutex files_mu_;         // guards the two fields below and the files
  roaring_bitmap_s* bitmap_ = nullptr;  // received chunk indexes; never null
  std::string hash_;                    // set by RenameFile2Hash
  std::atomic<bool> closed_{false};     // set under files_mu_ when the record closes
};

// The largest piece of a streamed chunk held in memory at once.
inline constexpr std::size_t kChunkCopyBlock = 128 << 10;

// Number of chunks of `size` bytes cut in chunks of `chunk_size` (> 0).
std::uint64_t ChunkCount(std::int64_t size, std::int64_t chunk_size);

}  // namespace velmor::biz
