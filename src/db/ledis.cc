#include "db/ledis.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "log/log.h"

namespace velmor::db {

namespace {

constexpr std::string_view kPeerIdKey = "PeerId";

// The process-wide handles and the peer id cache.
struct Globals {
  std::mutex peer_mu;  // serialises obtaining the first peer id
  std::mutex mu;
  std::shared_ptr<Store> store;  // guarded by mu
  DB raw;                        // guarded by mu
  std::string peer_id;           // guarded by mu
  base::Context ctx;             // guarded by mu
  NewKeyFunc new_key;            // guarded by mu
};

Globals& G() {
  static Globals* globals = new Globals();  // never destroyed: used until the process ends
  return *globals;
}

// Ends the process at once, as the logger's fatal level does: other tasks
// may still run, so static destructors must not.
[[noreturn]] void ExitWithFailure() {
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
  const StatusFunc& on_status_;
  std::string_view feature_;
};

}  // namespace

void Init(const InitDeps& deps) {
  {
    std::lock_guard lock(G().mu);
    G().ctx = deps.ctx;
    G().new_key = deps.new_key;
  }
  // Declared in this order so that they become ready in the reverse one.
  FeatureStatus raw_store(deps.on_status, "RawStore");
  OpenLedisDB(deps.dir);
  FeatureStatus peer_id_status(deps.on_status, "GetPeerId");
  std::string peer_id = GetPeerId();
  FeatureStatus pubsub(deps.on_status, "Pubsub");
  if (deps.start_pubsub) deps.start_pubsub(deps.ctx, peer_id);
}

void OpenLedisDB(const std::string& dir) {
  base::Context ctx;
  {
    std::lock_guard lock(G().mu);
    ctx = G().ctx;
  }
  auto [store, err] = Store::Open(dir, StoreOptions{std::chrono::seconds(1)});
  if (err) {
    log::C(ctx).WithField("error", err).Errorf("can't open leids");
    ExitWithFailure();
  }
  std::shared_ptr<Store> shared = std::move(store);
  auto [raw, select_err] = shared->Select(0);
  if (select_err) {
    log::C(ctx).WithField("error", select_err).Errorf("can't select ledis db(0)");
    ExitWithFailure();
  }
  std::lock_guard lock(G().mu);
  G().store = std::move(shared);
  G().raw = raw;
}

void CloseLedisDB() {
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(G().mu);
    store = std::move(G().store);
    G().store.reset();
    G().raw = DB();
  }
  if (store) store->Close();
}

std::shared_ptr<Store> LedisIns() {
  std::lock_guard lock(G().mu);
  return G().store;
}

DB RawStore() {
  std::lock_guard lock(G().mu);
  return G().raw;
}

std::string GetPeerId() {
  // Held while a first id is obtained, so concurrent first callers make and
  // store one id only.
  std::lock_guard peer_lock(G().peer_mu);
  base::Context ctx;
  DB raw;
  NewKeyFunc new_key;
  {
    std::lock_guard lock(G().mu);
    if (!G().peer_id.empty()) return G().peer_id;
    ctx = G().ctx;
    raw = G().raw;
    new_key = G().new_key;
  }
  std::string id = LoadOrMakePeerId(ctx, raw, new_key);
  {
    std::lock_guard lock(G().mu);
    G().peer_id = id;
  }
  log::C(ctx).Infof("local peerId: {}", id);
  return id;
}

std::string LoadOrMakePeerId(const base::Context& ctx, const DB& store, const NewKeyFunc& new_key) {
  auto [data, err] = store.Get(kPeerIdKey);
  log::C(ctx, {{"data", data}, {"error", err}}).Infof("try to get PeerId");
  if (!err && data.size() >= 2) return data;
  if (!new_key) throw std::logic_error("GetPeerId needs a key maker to make a new peer id");
  auto [key, key_err] = new_key();
  if (key_err) log::C(ctx).Fatalf("generate new key failed:{}", key_err);
  if (auto save_err = store.Set(kPeerIdKey, key)) {
    log::C(ctx).WithField("error", save_err).Warnf("save PeerId failed");
  }
  return key;
}

}  // namespace velmor::db
