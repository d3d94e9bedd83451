/*
 * Builds and tears down a Transfer and keeps two lock-guarded registries. The first holds the
 * running sync of each destination file; the second, downloadFiles, holds the serve watchers of
 * each file, which verification waits on before it renames.
 */
#include "transfer/transfer.h"

#include <filesystem>

#include "log/log.h"
#include "transfer/chunk_cache.h"
#include "transfer/conn_pubsub.h"
#include "transfer/find_file.h"

namespace velmor::transfer {

TransferPtr Transfer::NewTransfer(TransferDeps deps) {
  TransferPtr t(new Transfer(std::move(deps)));
  std::error_code ec;
  std::filesystem::create_directories(t->deps_.storePath, ec);
  // A store folder that cannot be created only causes a warning; the transfer is returned all the
  // same.
  if (ec) {
    log::With({{"error", ec.message()}, {"storePath", t->deps_.storePath}})
        .Warnf("create transfer store folder failed");
  }
  t->caches_ = std::make_shared<ChunkCaches>(t->deps_.clock);
  // Without an overlay node (tests of the parts below it) nothing is
  // subscribed: no relayed connections, no search beyond this node.
  if (t->deps_.ps) {
    t->hub_ = std::make_shared<findFileHub>(t.get());
    t->hub_->Setup();
    t->router_ = std::make_shared<pubsubRouter>(t.get());
    t->router_->Setup();
  }
  return t;
}

Transfer::Transfer(TransferDeps deps) : deps_(std::move(deps)) {}

// Close can run twice: once when called directly and again here.
Transfer::~Transfer() { Close(); }

void Transfer::Close() {
  if (hub_) hub_->Close();
  if (router_) router_->Close();
  for (const auto& peer : conns.Peers()) {
    for (const auto& conn : conns.GetConns(peer)) conn->Close();
  }
  if (caches_) caches_->Stop();
}

RunningSyncPtr Transfer::GetSync(const std::string& dstFile) const {
  std::shared_lock lock(syncsMu_);
  auto it = wantFiles_.find(dstFile);
  // Null when no sync of that file is registered.
  return it == wantFiles_.end() ? nullptr : it->second;
}

bool Transfer::AddSync(const std::string& dstFile, RunningSyncPtr sync) {
  std::unique_lock lock(syncsMu_);
  // emplace never replaces: false when a sync of that file is already registered.
  return wantFiles_.emplace(dstFile, std::move(sync)).second;
}

void Transfer::RemoveSync(const std::string& dstFile, const RunningSync* sync) {
  std::unique_lock lock(syncsMu_);
  auto it = wantFiles_.find(dstFile);
  // Erases only when the entry is this very sync, so an older sync cannot remove a newer one
  // registered under the same name.
  if (it != wantFiles_.end() && it->second.get() == sync) wantFiles_.erase(it);
}

void downloadFiles::Add(const std::string& dstFile, ServeWatcherPtr serve) {
  std::unique_lock lock(mu_);
  files_[dstFile].push_back(std::move(serve));
}

void downloadFiles::Remove(const std::string& dstFile, const ServeWatcher* serve) {
  std::unique_lock lock(mu_);
  auto it = files_.find(dstFile);
  if (it == files_.end()) return;
  std::erase_if(it->second, [&](const ServeWatcherPtr& s) { return s.get() == serve; });
  // An emptied list is erased, so GetServes returns empty for that file afterwards.
  if (it->second.empty()) files_.erase(it);
}

std::vector<ServeWatcherPtr> downloadFiles::GetServes(const std::string& dstFile) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(dstFile);
  // Returns a copy, so callers can wait on the watchers without holding `mu_`.
  return it == files_.end() ? std::vector<ServeWatcherPtr>{} : it->second;
}

std::string_view FilePlaceName(uint8_t place) {
  switch (place) {
    case Local: return "Local";
    case LocalArea: return "LocalArea";
    case Net: return "Net";
    default: return "Unknown";
  }
}

}  // namespace velmor::transfer
