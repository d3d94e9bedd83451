/*
 * Keeps two expiring, bounded caches behind one mutex: open read-only file handles keyed by path,
 * and chunk contents keyed by string. Each entry records an expiry and a sequence number from the
 * shared nextSeq_ counter. The order maps, from sequence to key, let eviction drop the oldest
 * entry first. Files removed under the lock are collected and closed only after the lock is
 * released. A background task calls Sweep every sweepEvery until Stop cancels it, and after Stop
 * nothing new is kept.
 */
#include "transfer/chunk_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/go.h"
#include "log/log.h"

namespace velmor::transfer {

namespace {

base::Error SysError(int err) { return base::Error(std::strerror(err)); }

}  // namespace

std::pair<ReadOnlyFilePtr, base::Error> ReadOnlyFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, base::Errorf("open {}: {}", path, std::strerror(errno))};
  return {ReadOnlyFilePtr(new ReadOnlyFile(path, fd)), base::Error()};
}

ReadOnlyFile::~ReadOnlyFile() { Close(); }

std::pair<std::size_t, base::Error> ReadOnlyFile::ReadAt(std::span<char> buf,
                                                         int64_t offset) const {
  if (offset < 0) return {0, base::Errorf("read {}: negative offset {}", path_, offset)};
  std::shared_lock lock(mu_);
  // A reader may still hold a handle that Close has already run on. The shared lock keeps Close
  // from releasing the descriptor in the middle of a read.
  if (fd_ < 0) return {0, base::Errorf("read {}: file already closed", path_)};
  std::size_t done = 0;
  while (done < buf.size()) {
    // pread may return fewer bytes than asked, so it loops. The explicit offset means concurrent
    // ReadAt calls share no file position.
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, SysError(errno)};
    }
    // A short count with no error means the file ended: with 100 bytes left, a 1000-byte buffer
    // yields {100, no error}.
    if (n == 0) break;  // end of the file
    done += static_cast<std::size_t>(n);
  }
  return {done, base::Error()};
}

base::Error ReadOnlyFile::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return base::Error();
  // close(2) releases the descriptor even when it reports an error, so it
  // is never retried (a retry could close a descriptor opened meanwhile).
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? base::Error() : SysError(errno);
}

ChunkCaches::ChunkCaches(base::ClockPtr clock, ChunkCacheLimits limits)
    : clock_(std::move(clock)), limits_(limits), sweepDone_(std::make_shared<base::Signal>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopSweep_ = cancel;
  base::Spawn([this, ctx = ctx, done = sweepDone_] {
    while (clock_->SleepFor(ctx, limits_.sweepEvery)) Sweep();
    done->Fire();
  });
}

ChunkCaches::~ChunkCaches() { Stop(); }

void ChunkCaches::Stop() {
  std::vector<ReadOnlyFilePtr> gone;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Handles are copied out so that they are closed after mu_ is released.
    for (auto& [path, e] : files_) gone.push_back(e.file);
    files_.clear();
    fileOrder_.clear();
    chunks_.clear();
    chunkOrder_.clear();
    chunkBytes_ = 0;
  }
  stopSweep_();
  // The sweeper ends at once when cancelled; the bound only guards a stuck clock.
  sweepDone_->WaitFor(std::chrono::seconds(5));
  closeFiles(gone);
}

void ChunkCaches::closeFiles(const std::vector<ReadOnlyFilePtr>& files) {
  for (const auto& f : files) {
    log::Infof("opened file in cache is expired, now close it. file:{}", f->Path());
    if (auto err = f->Close()) log::Warnf("close file failed:{}", err);
  }
}

ReadOnlyFilePtr ChunkCaches::GetFile(const std::string& fullPath) {
  std::lock_guard lock(mu_);
  auto it = files_.find(fullPath);
  // An expired entry counts as absent here, but it stays in the map until Sweep or PutFile removes
  // it.
  if (it == files_.end() || clock_->Now() >= it->second.expiry) return nullptr;
  return it->second.file;
}

ReadOnlyFilePtr ChunkCaches::PutFile(const std::string& fullPath, ReadOnlyFilePtr file) {
  std::vector<ReadOnlyFilePtr> gone;
  ReadOnlyFilePtr use = file;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(fullPath);
    if (stopped_) {
      // A stopped cache keeps nothing; the caller's file closes with its
      // last holder.
    } else if (it != files_.end() && clock_->Now() < it->second.expiry) {
      // Another caller already cached a live handle for this path. The existing one is returned
      // and the caller's duplicate is closed.
      use = it->second.file;
      if (use != file) gone.push_back(file);
    } else {
      if (it != files_.end()) {
        gone.push_back(it->second.file);
        fileOrder_.erase(it->second.seq);
        files_.erase(it);
      }
      // Evicts by oldest sequence number until there is room. With maxFiles 2 and two entries
      // held, one is evicted before the new one is added.
      while (files_.size() >= limits_.maxFiles && !fileOrder_.empty()) {
        auto oldest = files_.find(fileOrder_.begin()->second);
        gone.push_back(oldest->second.file);
        files_.erase(oldest);
        fileOrder_.erase(fileOrder_.begin());
      }
      uint64_t seq = nextSeq_++;
      files_[fullPath] = fileEntry{file, clock_->Now() + limits_.fileTTL, seq};
      fileOrder_[seq] = fullPath;
    }
  }
  closeFiles(gone);
  return use;
}

std::shared_ptr<const std::string> ChunkCaches::GetChunk(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = chunks_.find(key);
  if (it == chunks_.end() || clock_->Now() >= it->second.expiry) return nullptr;
  return it->second.data;
}

void ChunkCaches::eraseChunkLocked(std::map<std::string, chunkEntry>::iterator it) {
  chunkBytes_ -= it->second.data->size();
  chunkOrder_.erase(it->second.seq);
  chunks_.erase(it);
}

void ChunkCaches::PutChunk(const std::string& key, std::shared_ptr<const std::string> data) {
  // A chunk larger than the whole byte budget is never cached.
  if (!data || data->size() > limits_.maxChunkBytes) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // Replacing a key first takes its old bytes out of chunkBytes_, so the total counts each key
  // once.
  if (auto it = chunks_.find(key); it != chunks_.end()) eraseChunkLocked(it);
  // The oldest chunks go first until the new one fits: with maxChunkBytes 10, 8 bytes held and 4
  // arriving, entries are dropped until at most 6 bytes remain.
  while (chunkBytes_ + data->size() > limits_.maxChunkBytes && !chunkOrder_.empty()) {
    eraseChunkLocked(chunks_.find(chunkOrder_.begin()->second));
  }
  uint64_t seq = nextSeq_++;
  chunkBytes_ += data->size();
  chunks_[key] = chunkEntry{std::move(data), clock_->Now() + limits_.chunkTTL, seq};
  chunkOrder_[seq] = key;
}

void ChunkCaches::Sweep() {
  std::vector<ReadOnlyFilePtr> gone;
  {
    std::lock_guard lock(mu_);
    auto now = clock_->Now();
    for (auto it = files_.begin(); it != files_.end();) {
      if (now < it->second.expiry) {
        ++it;
        continue;
      }
      gone.push_back(it->second.file);
      fileOrder_.erase(it->second.seq);
      it = files_.erase(it);
    }
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      // The next iterator is taken first because eraseChunkLocked invalidates the current one.
      auto next = std::next(it);
      if (now >= it->second.expiry) eraseChunkLocked(it);
      it = next;
    }
  }
  closeFiles(gone);
}

}  // namespace velmor::transfer
