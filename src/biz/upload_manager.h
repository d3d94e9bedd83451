// UploadManager: the records of the chunked uploads in progress.
//
// Browsers upload a file in chunks, in any order, over several requests and
// possibly across restarts of the node. The manager keeps one UploadingFile
// (upload_file.h) per upload identity (UpFileMeta::Identify, upload_meta.h)
// in a cache whose entries live 600 seconds from when they were stored
// (reading does not prolong them), swept every 600 seconds. An entry that
// drops out has its files closed but kept, so the next Must for the same
// identity resumes from the two files with the chunks already received.
//
// The application makes one manager per node, with the node's folders,
// and carries it in the node handle (biz::Drive::uploads).
//
// Bounds (UploadLimits, from the settings UploadMaxPerUser and
// UploadMaxChunkSize): one user has at most `max_per_user` records cached
// at once; a new upload past that is refused until one of them is
// finished, cancelled or expires. A chunk size above `max_chunk_size` is
// refused. Records hold no file descriptor while idle (upload_file.h).
//
// Thread-safety: every member may be called from any thread. Must is
// serialised by the manager's lock, so two first requests for one upload
// make one record; GetFile, RemoveFile and expiry rely on the cache's own
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expiring_cache.h"
#include "base/node_clock.h"
#include "biz/upload_file.h"
#include "biz/upload_meta.h"

namespace velmor::biz {

// How long a record stays cached, and how often expired ones are swept.
inline constexpr base::Duration kUploadCacheTtl = std::chrono::seconds(600);
inline constexpr base::Duration kUploadCacheSweep = std::chrono::seconds(600);

// How much one user may have in progress, and how large a chunk may be.
struct UploadLimits {
  int max_per_user = 32;                  // cached uploads of one user
  std::int64_t max_chunk_size = 8 << 20;  // bytes
};

class UploadManager {
 public:
  // A manager using `store_dir` (the content store, where finished uploads
  // go under their digest) and `tmp_dir` (temporary and bitmap files). Empty
  // folders must be set with Init before use. A zero `sweep_interval` starts
  // no background sweep (tests call SweepExpired). Records expire and are
  // swept on `clock`.
  explicit UploadManager(std::string store_dir = {}, std::string tmp_dir = {},
                         base::Duration ttl = kUploadCacheTtl,
                         base::Duration sweep_interval = kUploadCacheSweep,
                         base::ClockPtr clock = base::RealClock());
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  // Sets the two folders (start-up, before the first upload).
  void Init(std::string store_dir, std::string tmp_dir);
  // Sets the bounds (start-up; the defaults are those of UploadLimits).
  void SetLimits(UploadLimits limits);

  // The upload's cached record, or a new one opened from (or creating) its
  // two files and cached. Refuses a ChunkSize of 0 or less or above the
  // limit, a negative Size, more chunks than 32-bit indexes can number,
  // and a new upload of a user who has max_per_user cached already ("too
  // many uploads in progress, at most N per user"); on any failure nothing
  // is cached or made. A cached record that was closed (finished or
  // cleared) is replaced by a fresh one.
  std::pair<std::shared_ptr<UploadingFile>, base::Error> Must(const base::Context& ctx,
                                                              const UpFileMeta& meta);

  // The cached record of the upload, or nullptr.
  std::shared_ptr<UploadingFile> GetFile(const UpFileMeta& meta) const;

  // Forgets the upload: clears a cached record, drops it from the cache and
  // deletes its temporary and bitmap files (each tried four times 0.5 s
  // apart; a missing file counts as deleted; failures are logged).
  void RemoveFile(const base::Context& ctx, const UpFileMeta& meta);

  // The content store folder finished uploads go to (empty before Init).
  std::string StoreDir() const { return Dirs().first; }

  // Drops expired records now, closing their files (the sweep's work).
  void SweepExpired() { cache_.Sweep(); }

 private:
  // Each user's cached records: user key -> identity -> record. Shared
  // with the cache's eviction callback, which may outlive a sweep's start.
  struct UserUploads {
    std::mutex mu;
    std::map<std::string, std::map<std::string, const UploadingFile*>> ids;  // guarded by mu
  };

  std::pair<std::string, std::string> Dirs() const;
  // The user's records that are still cached and open; forgets the others.
  std::size_t LiveUploads(const std::string& user_key);

  mutable std::mutex mu_;  // serialises Must; guards the fields below
  std::string store_dir_;  // guarded by mu_
  std::string tmp_dir_;    // guarded by mu_
  UploadLimits limits_;    // guarded by mu_
  const std::shared_ptr<UserUploads> users_ = std::make_shared<UserUploads>();
  base::ExpiringCache<std::string, std::shared_ptr<UploadingFile>> cache_;
};

}  // namespace velmor::biz
