/*
 * Opens the node's store, selects database 0 for records and database 1 for the replication cache,
 * and fixes the peer id kept under "PeerId". Init drives the start-up: two FeatureStatus guards
 * bracket the open step and the peer id step. Their "ready" reports come from the guards'
 * destructors, in reverse order, after on_opened has seen the result. A store that cannot be
 * opened or selected ends the process through ExitWithFailure, so callers get handles back only on
 * success.
 */
#include "db/ledis.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "log/log.h"

namespace velmor::db {

namespace {

constexpr std::string_view kPeerIdKey = "PeerId";
constexpr int kRawIndex = 0;
constexpr int kCacheIndex = 1;

// Ends the process at once, as the logger's fatal level does: other tasks
// may still run, so static destructors must not.
[[noreturn]] void ExitWithFailure() {
  // Flushes every C stream by hand, because _Exit skips the usual flushing.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Sets a feature to "initing" now and to "ready" when it goes out of scope.
class FeatureStatus {
 public:
  FeatureStatus(const StatusFunc& on_status, std::string_view feature)
      : on_status_(on_status), feature_(feature) {
    if (on_status_) on_status_(feature_, "initing");
  }
  ~FeatureStatus() {
    if (on_status_) on_status_(feature_, "ready");
  }
  FeatureStatus(const FeatureStatus&) = delete;
  FeatureStatus& operator=(const FeatureStatus&) = delete;

 private:
  // A reference to the caller's hook, so the guard must not outlive the InitDeps it was built
  // from.
  const StatusFunc& on_status_;
  std::string_view feature_;
};

DB SelectOrExit(const base::Context& ctx, const Store& store, int index) {
  auto [db, err] = store.Select(index);
  if (err) {
    log::C(ctx).WithField("error", err).Errorf("can't select ledis db({})", index);
    ExitWithFailure();
  }
  return db;
}

}  // namespace

Opened Init(const InitDeps& deps) {
  // Declared in this order so that they become ready in the reverse one.
  FeatureStatus raw_store(deps.on_status, "RawStore");
  Opened opened = OpenLedisDB(deps.ctx, deps.dir);
  FeatureStatus peer_id_status(deps.on_status, "GetPeerId");
  opened.peer_id = GetPeerId(deps.ctx, opened.raw, deps.new_key);
  // Runs while both guards are still alive, so the hook sees the store and the peer id before
  // either feature reports ready.
  if (deps.on_opened) deps.on_opened(opened);
  return opened;
}

Opened OpenLedisDB(const base::Context& ctx, const std::string& dir) {
  auto [store, err] = Store::Open(dir, StoreOptions{std::chrono::seconds(1)});
  if (err) {
    log::C(ctx).WithField("error", err).Errorf("can't open leids");
    ExitWithFailure();
  }
  Opened opened;
  opened.store = std::move(store);
  opened.raw = SelectOrExit(ctx, *opened.store, kRawIndex);
  opened.cache = SelectOrExit(ctx, *opened.store, kCacheIndex);
  return opened;
}

void CloseLedisDB(const std::shared_ptr<Store>& store) {
  if (store) store->Close();
}

std::string GetPeerId(const base::Context& ctx, const DB& raw, const NewKeyFunc& new_key) {
  std::string id = LoadOrMakePeerId(ctx, raw, new_key);
  log::C(ctx).Infof("local peerId: {}", id);
  return id;
}

std::string LoadOrMakePeerId(const base::Context& ctx, const DB& store, const NewKeyFunc& new_key) {
  auto [data, err] = store.Get(kPeerIdKey);
  log::C(ctx, {{"data", data}, {"error", err}}).Infof("try to get PeerId");
  // A read error, or a value shorter than 2 bytes such as "x", counts as no id and is replaced.
  if (!err && data.size() >= 2) return data;
  if (!new_key) throw std::logic_error("GetPeerId needs a key maker to make a new peer id");
  auto [key, key_err] = new_key();
  if (key_err) log::C(ctx).Fatalf("generate new key failed:{}", key_err);
  // A failed save only logs a warning: the new key is still answered, and the next start finds no
  // stored id and makes another.
  if (auto save_err = store.Set(kPeerIdKey, key)) {
    log::C(ctx).WithField("error", save_err).Warnf("save PeerId failed");
  }
  return key;
}

}  // namespace velmor::db
