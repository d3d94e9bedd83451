/*
 * Keeps one UploadingFile record per upload identity in an expiring cache and counts each user's
 * records in a separate map, so Must can refuse a new upload past the per-user bound. Must checks
 * the metadata and returns an open cached record, or opens one from the upload's files, registers
 * it under its user and caches it. The eviction callback set in the constructor closes an expired
 * record's files and drops its entry from the user map. RemoveFile clears the record and deletes
 * its temporary, chunk-size and bitmap files. mu_ serialises Must and guards the folders and
 * limits; users_->mu guards the user map, and Must takes it while already holding mu_.
 */
#include "biz/upload_manager.h"

#include <algorithm>
#include <iterator>

#include "biz/upload_io.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

// Chunk indexes are unsigned 32-bit values.
constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 32;

base::Error CheckMeta(const UpFileMeta& meta, const UploadLimits& limits) {
  // The size is checked first, so ChunkCount below never gets a zero or negative chunk size.
  if (meta.ChunkSize <= 0) {
    return base::Errorf("invalid chunk size:{}, must be greater than 0", meta.ChunkSize);
  }
  if (meta.ChunkSize > limits.max_chunk_size) {
    return base::Errorf("invalid chunk size:{}, must be at most {}", meta.ChunkSize,
                        limits.max_chunk_size);
  }
  if (meta.Size < 0) return base::Errorf("invalid file size:{}, must not be negative", meta.Size);
  // The comparison is strict: exactly 2^32 chunks, numbered 0 to 2^32-1, still fit. For example,
  // 2^33 bytes in chunks of 1 byte make 8589934592 chunks and are refused.
  if (ChunkCount(meta.Size, meta.ChunkSize) > kMaxChunks) {
    return base::Errorf("too many chunks: {} bytes in chunks of {} bytes make more than {}",
                        meta.Size, meta.ChunkSize, kMaxChunks);
  }
  return {};
}

}  // namespace

UploadManager::UploadManager(std::string store_dir, std::string tmp_dir, base::Duration ttl,
                             base::Duration sweep_interval, base::ClockPtr clock)
    : store_dir_(std::move(store_dir)),
      tmp_dir_(std::move(tmp_dir)),
      cache_(ttl, sweep_interval, std::move(clock)) {
  // The lambda captures its own copy of the users_ pointer, so the map stays alive for as long as
  // the callback does. Files are closed but never deleted, so a later Must can resume the upload
  // from them.
  cache_.OnEvicted([users = users_](const std::string& id, std::shared_ptr<UploadingFile>& file) {
    file->CloseFiles(base::Context());
    std::lock_guard lock(users->mu);
    auto user = users->ids.find(file->Meta().UserKey);
    if (user == users->ids.end()) return;
    // A newer record of the same upload keeps its place.
    auto it = user->second.find(id);
    if (it != user->second.end() && it->second == file.get()) user->second.erase(it);
    // An empty inner map is dropped, so ids only holds users that have records.
    if (user->second.empty()) users->ids.erase(user);
  });
}

void UploadManager::SetLimits(UploadLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

std::size_t UploadManager::LiveUploads(const std::string& user_key) {
  std::lock_guard lock(users_->mu);
  auto user = users_->ids.find(user_key);
  if (user == users_->ids.end()) return 0;
  // Records that expired but were not swept yet no longer count.
  for (auto it = user->second.begin(); it != user->second.end();) {
    auto cached = cache_.Get(it->first);
    // A record counts only if the cache still returns this very object and it is open. A record
    // that is finished, cleared or replaced under the same identity is forgotten here.
    bool live = cached && cached->get() == it->second && !(*cached)->Closed();
    // erase returns the next iterator, so the loop neither skips an entry nor touches an erased
    // one.
    it = live ? std::next(it) : user->second.erase(it);
  }
  std::size_t n = user->second.size();
  if (n == 0) users_->ids.erase(user);
  return n;
}

void UploadManager::Init(std::string store_dir, std::string tmp_dir) {
  std::lock_guard lock(mu_);
  store_dir_ = std::move(store_dir);
  tmp_dir_ = std::move(tmp_dir);
}

std::pair<std::string, std::string> UploadManager::Dirs() const {
  std::lock_guard lock(mu_);
  return {store_dir_, tmp_dir_};
}

std::pair<std::shared_ptr<UploadingFile>, base::Error> UploadManager::Must(const base::Context& ctx,
                                                                           const UpFileMeta& meta) {
  std::string id = meta.Identify();

  std::lock_guard lock(mu_);
  if (store_dir_.empty() || tmp_dir_.empty()) {
    return {nullptr, base::Error("upload manager has no folders, Init was not called")};
  }
  if (base::Error err = CheckMeta(meta, limits_)) return {nullptr, err};
  // An open record of the same identity is returned before the per-user bound is checked, so
  // repeated requests for one upload never count twice. The chunk size is not part of the
  // identity, so the cached record keeps the chunk size it was opened with.
  if (auto cached = cache_.Get(id); cached && !(*cached)->Closed()) return {*cached, {}};
  // std::max treats a negative max_per_user as 0, which refuses every new upload.
  if (LiveUploads(meta.UserKey) >= static_cast<std::size_t>(std::max(limits_.max_per_user, 0))) {
    return {nullptr, base::Errorf("too many uploads in progress, at most {} per user",
                                  limits_.max_per_user)};
  }

  auto [file, err] = UploadingFile::Open(ctx, meta, store_dir_, tmp_dir_);
  if (err) return {nullptr, err};
  {
    std::lock_guard users_lock(users_->mu);
    // The raw pointer is used only to compare it with the cached object. Writing it over an older
    // entry for the same identity makes the eviction callback of the replaced record leave this
    // entry alone.
    users_->ids[meta.UserKey][id] = file.get();
  }
  cache_.Set(id, file);
  return {file, {}};
}

std::shared_ptr<UploadingFile> UploadManager::GetFile(const UpFileMeta& meta) const {
  auto cached = cache_.Get(meta.Identify());
  return cached ? *cached : nullptr;
}

void UploadManager::RemoveFile(const base::Context& ctx, const UpFileMeta& meta) {
  std::string id = meta.Identify();
  // Clear closes the record, so LiveUploads stops counting it on its next call even though its
  // user-map entry is not erased here.
  if (auto cached = cache_.Get(id)) (*cached)->Clear(ctx);
  cache_.Delete(id);

  // The folder is copied under mu_ once, and the deletions below run without holding that lock.
  std::string tmp_dir = Dirs().second;
  if (tmp_dir.empty()) return;  // without folders no file was ever made
  // The paths come from the metadata, not the record, so files left behind with no cached record,
  // for example after a restart, are deleted too.
  auto [tmp_path, bit_path] = meta.FilePaths(tmp_dir);
  if (base::Error err = RemoveWithRetries(tmp_path)) {
    log::C(ctx).Warnf("upload manager remove tmp file failed:{}, meta:{:+}", err, meta);
  }
  // A failure to remove the chunk-size file is not logged, unlike the other two.
  RemoveWithRetries(ChunkSizePath(bit_path));
  if (base::Error err = RemoveWithRetries(bit_path)) {
    log::C(ctx).Warnf("upload manager remove bit file failed:{}, meta:{:+}", err, meta);
  }
}

}  // namespace velmor::biz
