// ChunkCaches: the files opened and the chunks read to answer other nodes'
// chunk requests, so that several requesters of one file do not reread
// the disk. ReadOnlyFile: a file opened for positioned reads, shared by
// the tasks that read it.
//
// Both caches are bounded: opened files by count, chunk buffers by their
// bytes; when a bound is reached the entry stored first leaves. Entries
// expire a fixed time after they were stored (files 60 s, chunks 30 s)
// and a sweep every 60 s on the node's clock removes expired ones. A file
// that leaves the cache is closed.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/node_clock.h"
#include "base/signal.h"

namespace velmor::transfer {

// A file open for reading. Reads are positioned (pread), so concurrent
// readers never share an offset. Close waits for reads in progress; reads
// after it fail. The destructor closes a file still open.
class ReadOnlyFile {
 public:
  // Opens `path` for reading; fails with the system's text.
  static std::pair<std::shared_ptr<ReadOnlyFile>, base::Error> Open(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Fills `buf` from `offset` on; stops early only at the end of the file
  // (a count below buf.size() with no error). Fails on a read error, a
  // negative offset, or a closed file.
  std::pair<std::size_t, base::Error> ReadAt(std::span<char> buf, int64_t offset) const;
  // Closes the file once; answers the close's error (later calls: none).
  base::Error Close();
  const std::string& Path() const { return path_; }

 private:
  ReadOnlyFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::string path_;
  mutable std::shared_mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
};
using ReadOnlyFilePtr = std::shared_ptr<ReadOnlyFile>;

// Bounds and lifetimes of the caches.
struct ChunkCacheLimits {
  std::size_t maxFiles = 64;
  std::size_t maxChunkBytes = 64 << 20;
  base::Duration fileTTL = std::chrono::seconds(60);
  base::Duration chunkTTL = std::chrono::seconds(30);
  base::Duration sweepEvery = std::chrono::seconds(60);
};

class ChunkCaches {
 public:
  explicit ChunkCaches(base::ClockPtr clock, ChunkCacheLimits limits = {});
  ~ChunkCaches();
  // Closes every cached file and stops the sweeps.
  void Stop();

  // The cached open file of `fullPath`, or null.
  ReadOnlyFilePtr GetFile(const std::string& fullPath);
  // Caches `file` under `fullPath` and answers the file to use: the one
  // already cached when another task was first (`file` is then closed).
  ReadOnlyFilePtr PutFile(const std::string& fullPath, ReadOnlyFilePtr file);

  // The cached bytes under `key`, or null.
  std::shared_ptr<const std::string> GetChunk(const std::string& key);
  // Caches `data` under `key` (a chunk larger than the whole bound is not kept).
  void PutChunk(const std::string& key, std::shared_ptr<const std::string> data);

  // Removes expired entries now, closing the files among them.
  void Sweep();

 private:
  struct fileEntry {
    ReadOnlyFilePtr file;
    base::TimePoint expiry;
    uint64_t seq;
  };
  struct chunkEntry {
    std::shared_ptr<const std::string> data;
    base::TimePoint expiry;
    uint64_t seq;
  };
  // Drops the chunk under `key`; caller holds mu_.
  void eraseChunkLocked(std::map<std::string, chunkEntry>::iterator it);
  // Logs and closes files that left the cache (outside mu_).
  static void closeFiles(const std::vector<ReadOnlyFilePtr>& files);

  const base::ClockPtr clock_;
  const ChunkCacheLimits limits_;
  base::CancelFunc stopSweep_;
  std::shared_ptr<base::Signal> sweepDone_;
  std::mutex mu_;
  uint64_t nextSeq_ = 0;                                  // guarded by mu_
  std::map<std::string, fileEntry> files_;                // guarded by mu_
  std::map<uint64_t, std::string> fileOrder_;             // guarded by mu_: seq -> path
  std::map<std::string, chunkEntry> chunks_;              // guarded by mu_
  std::map<uint64_t, std::string> chunkOrder_;            // guarded by mu_: seq -> key
  std::size_t chunkBytes_ = 0;                            // guarded by mu_
  bool stopped_ = false;                                  // guarded by mu_
};

}  // namespace velmor::transfer
