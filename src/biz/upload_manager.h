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
// and carries it in the node handle (node::Node::uploads).
//
// Thread-safety: every member may be called from any thread. Must is
// serialised by the manager's lock, so two first requests for one upload
// make one record; GetFile, RemoveFile and expiry rely on the cache's own
// lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expiring_cache.h"
#include "biz/upload_file.h"
#include "biz/upload_meta.h"

namespace velmor::biz {

// How long a record stays cached, and how often expired ones are swept
// (both passed through base::Scaled when a manager is made).
inline constexpr base::Duration kUploadCacheTtl = std::chrono::seconds(600);
inline constexpr base::Duration kUploadCacheSweep = std::chrono::seconds(600);

class UploadManager {
 public:
  // A manager using `store_dir` (the content store, where finished uploads
  // go under their digest) and `tmp_dir` (temporary and bitmap files). Empty
  // folders must be set with Init before use. A zero `sweep_interval` starts
  // no background sweep (tests call SweepExpired).
  explicit UploadManager(std::string store_dir = {}, std::string tmp_dir = {},
                         base::Duration ttl = kUploadCacheTtl,
                         base::Duration sweep_interval = kUploadCacheSweep);
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  // Sets the two folders (start-up, before the first upload).
  void Init(std::string store_dir, std::string tmp_dir);

  // The upload's cached record, or a new one opened from (or creating) its
  // two files and cached. Refuses a ChunkSize of 0 or less, a negative Size
  // and more chunks than 32-bit indexes can number; on any failure nothing
  // is cached and no file stays open. A cached record whose files were
  // closed (finished or cleared) is replaced by a fresh one.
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
  std::pair<std::string, std::string> Dirs() const;

  mutable std::mutex mu_;  // serialises Must; guards the two folders
  std::string store_dir_;  // guarded by mu_
  std::string tmp_dir_;    // guarded by mu_
  base::ExpiringCache<std::string, std::shared_ptr<UploadingFile>> cache_;
};

}  // namespace velmor::biz
