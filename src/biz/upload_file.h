// UploadingFile: one chunked upload in progress, backed by two files in the
// upload "tmp" folder: the temporary file, created at the full final size
// and filled chunk by chunk at each chunk's offset, and the bitmap file,
// which holds the indexes of the chunks received in the portable Roaring
// serialization format and nothing else, rewritten whole after every saved
// chunk. Records are made and cached by the UploadManager (upload_manager.h).
//
// Thread-safety: every member may be called from any thread. Chunk saves
// of one record are serialised by its lock (Lock()); whoever finishes the
// upload holds that lock around RenameFile2Hash so that no chunk is saved
// meanwhile. The open files, the bitmap and the digest are guarded by an
// internal lock (taken after Lock() when both are held), so closing the
// files (cache eviction, Clear) waits for a save in progress, and a record
// whose files were closed answers "file already closed" errors instead of
// touching a descriptor that may have been reused.
#pragma once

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
  // Opens the upload's two files in `tmp_dir`, creating them when missing
  // (the temporary file at `meta.Size` bytes), and loads the received chunk
  // indexes from the bitmap file. `meta` must already be valid (positive
  // chunk size, non-negative size). On failure nothing stays open.
  static std::pair<std::shared_ptr<UploadingFile>, base::Error> Open(const base::Context& ctx,
                                                                     const UpFileMeta& meta,
                                                                     const std::string& store_dir,
                                                                     const std::string& tmp_dir);

  UploadingFile(Passkey, const UpFileMeta& meta, std::string store_dir, std::string tmp_dir);
  // Closes files still open, without logging.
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
  // As above, reading the chunk from `data` to its end first (at most one
  // byte more than ChunkSize is read before a too-long chunk is refused).
  base::Error SaveChunk(const base::Context& ctx, std::uint32_t index, std::istream& data);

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

  // Closes both files; when every chunk is in, also deletes the bitmap file
  // (the temporary file is left for the rename). Failures are logged.
  void Clear(const base::Context& ctx);
  // Closes both files (failures logged; the handles are dropped either way).
  // The files stay on disk.
  void CloseFiles(const base::Context& ctx);
  // True once the files were closed. Never waits for a save or a hash.
  bool Closed() const { return closed_.load(); }

  const UpFileMeta& Meta() const { return meta_; }
  // Number of chunks: ceil(Size / ChunkSize), 0 for an empty file.
  std::uint64_t ChunkLen() const { return chunk_len_; }
  // The digest computed by RenameFile2Hash, or "".
  std::string Hash() const;
  const std::string& TmpPath() const { return tmp_path_; }
  const std::string& BitPath() const { return bit_path_; }

 private:
  // Opens the temporary file, or creates it at full length (`created`).
  base::Error OpenTmpFile(bool& created);
  // Opens or creates the bitmap file and loads it, unless the temporary
  // file was just created: then any bitmap left behind is emptied.
  base::Error OpenBitFile(const base::Context& ctx, bool tmp_created);
  // Replaces the bitmap by the one serialized in `bytes`.
  base::Error LoadBitmap(const std::string& bytes);
  base::Error WriteChunkLocked(const base::Context& ctx, std::uint32_t index,
                               std::string_view data);
  base::Error SaveBitmapLocked(const base::Context& ctx, std::uint32_t index);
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
  mutable std::mutex files_mu_;         // guards the four fields below
  roaring_bitmap_s* bitmap_ = nullptr;  // received chunk indexes; never null
  int bit_fd_ = -1;                     // the bitmap file, or -1
  int tmp_fd_ = -1;                     // the temporary file, or -1
  std::string hash_;                    // set by RenameFile2Hash
  std::atomic<bool> closed_{false};     // set under files_mu_ when the files close
};

// Number of chunks of `size` bytes cut in chunks of `chunk_size` (> 0).
std::uint64_t ChunkCount(std::int64_t size, std::int64_t chunk_size);

}  // namespace velmor::biz
