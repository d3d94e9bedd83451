#include "biz/drive.h"
#include "biz/resource_service.h"

#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "base/clock.h"
#include "base/retry.h"
#include "base/time_text.h"
#include "biz/accounts.h"
#include "biz/replication.h"
#include "biz/resource_guard.h"
#include "biz/resource_load.h"
#include "biz/upload_manager.h"
#include "conduct/repair/repair_man.h"
#include "db/resource_store.h"
#include "db/user.h"
#include "log/log.h"

namespace velmor::biz {

namespace fs = std::filesystem;

namespace {

// Loads `key` with its live children (an empty resource when missing).
std::pair<db::Resource, base::Error> LoadWithChildren(const base::Context& ctx, const db::DB& store,
                                                      std::string_view key) {
  auto [tree, err] = ReadTree(store, std::string(key), false);
  if (err) return {db::Resource{}, err};
  return TreeWithLiveChildren(ctx, tree);
}

// Loads `key` (stored here) with its children once, announces it from that
// read and answers it with its live children.
std::pair<db::Resource, base::Error> LoadAndAnnounce(const biz::Drive& node,
                                                     const base::Context& ctx,
                                                     std::string_view user_key,
                                                     std::string_view key) {
  auto [tree, err] = ReadTree(node.raw, std::string(key), true);
  if (err) {
    AnnounceResource(node, ctx, user_key, key);
    return {db::Resource{}, err};
  }
  if (auto unit = TreeUnit(ctx, tree)) {
    Announce(node, ctx, user_key, {std::move(*unit)});
  } else {
    // A record that does not decode: the replication reads and reports it.
    AnnounceResource(node, ctx, user_key, key);
  }
  return TreeWithLiveChildren(ctx, tree);
}

// Waits until hash "res|" + key exists: up to six tests, 1, 2, 4, 8 and 16
// s apart. A store error ends the wait at once. A wait holds one of the
// node's waiting-lookup slots (when the node has accounts), so lookups of
// keys no node has cannot take every task thread.
base::Error WaitForResource(const biz::Drive& node, const base::Context& ctx,
                            std::string_view key) {
  auto exists = [&]() { return node.raw.HKeyExists(db::ResourceHashKey(key)); };
  auto [there, err] = exists();
  if (err) return err;
  if (there) return {};
  base::Error missing = base::Errorf("can not find resource, which key is:{}", key);
  // No node can hold a resource under a key that is not a key: never wait for one.
  if (!db::IsWellFormedKey(key)) return missing;
  std::optional<WaitSlot> slot;
  if (node.accounts) {
    auto taken = node.accounts->TryWaitSlot(ClientAddressOf(ctx));
    if (!taken) return base::Error(std::string(kTooManyWaitingLookups));
    slot.emplace(std::move(*taken));
  }
  base::Duration wait = std::chrono::seconds(1);
  for (int attempt = 2; attempt <= 6; attempt++) {
    if (!node.clock->SleepFor(ctx, wait)) return ctx.Err() ? ctx.Err() : missing;
    wait *= 2;
    auto [now_there, werr] = exists();
    if (werr) return werr;
    if (now_there) return {};
  }
  return missing;
}

// Adds up the live descendants of the directory `root_key` with a work
// list (any depth, each directory once, at most kMaxWalkNodes of them).
// Only the root's own listing failure is returned; a sub-directory whose
// children cannot be listed is logged and left out.
std::pair<DirTotal, base::Error> DirTotalBelow(const biz::Drive& node, const base::Context& ctx,
                                               std::string_view root_key) {
  struct Pending {
    std::string parent;
    std::string key;
  };
  DirTotal total;
  std::vector<Pending> todo{{"", std::string(root_key)}};
  std::unordered_set<std::string> seen{std::string(root_key)};
  bool cut = false;
  while (!todo.empty()) {
    Pending dir = std::move(todo.back());
    todo.pop_back();
    auto [subs, err] = db::LoadSubResources(ctx, node.raw, dir.key);
    if (err) {
      base::Error failed =
          base::Errorf("GetDirTotalSize load subs failed:{}, resKey:{}", err, dir.key);
      if (dir.parent.empty()) return {{0, 1, 0}, failed};
      log::C(ctx).Warnf("GetDirTotalSize, get sub dir total size failed:{}, resKey:{}, subKey:{}",
                        failed, dir.parent, dir.key);
      continue;
    }
    total.dirs += 1;
    for (auto& sub : subs) {
      if (sub.Kind == db::ResourceKind::kUnset) {
        log::C(ctx).Warnf("GetDirTotalSize, unknown sub resource kind:{}, resKey:{}, subKey:{}",
                          static_cast<int>(sub.Kind), dir.key, sub.Key);
      } else if (sub.Kind == db::ResourceKind::kFile) {
        total.size += sub.Size;
        total.files += 1;
      } else if (sub.Kind == db::ResourceKind::kDir) {
        // A directory listed twice (sets that loop, from a peer) counts
        // once.
        if (cut || seen.count(sub.Key)) continue;
        if (seen.size() >= db::kMaxWalkNodes) {
          cut = true;
          log::C(ctx).Errorf("GetDirTotalSize stopped after {} directories, resKey:{}",
                             db::kMaxWalkNodes, root_key);
          continue;
        }
        seen.insert(sub.Key);
        todo.push_back({dir.key, std::move(sub.Key)});
      }
    }
  }
  return {total, {}};
}

}  // namespace

bool IsDigest(std::string_view digest) {
  if (digest.size() != 40) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ContentPath(const biz::Drive& node, std::string_view digest) {
  if (!IsDigest(digest) || !node.uploads) return "";
  std::string dir = node.uploads->StoreDir();
  if (dir.empty()) return "";
  return dir + "/" + std::string(digest);
}

base::Error SaveResource(const biz::Drive& node, const base::Context& ctx,
                         std::string_view user_key, const db::Resource& res) {
  auto [count, err] = db::SaveResource(ctx, node.raw, &res, base::Time::Now());
  if (err) return base::Errorf("SaveResource failed:{}, res:{}", err, res.String());
  AnnounceResource(node, ctx, user_key, res.Key);
  return {};
}

std::pair<std::optional<db::Resource>, base::Error> GetResourceByKey(const biz::Drive& node,
                                                                     const base::Context& ctx,
                                                                     std::string_view user_key,
                                                                     std::string_view res_key,
                                                                     bool announce) {
  bool stored_here = false;
  if (announce && !node.repair.expired()) {
    auto [exists, err] = node.raw.HKeyExists(db::ResourceHashKey(res_key));
    stored_here = !err && exists;
  }
  std::pair<db::Resource, base::Error> loaded;
  if (stored_here) {
    // The announcement and the answer come from one read.
    loaded = LoadAndAnnounce(node, ctx, user_key, res_key);
  } else {
    if (announce) {
      AnnounceResource(node, ctx, user_key, res_key);
      if (base::Error err = WaitForResource(node, ctx, res_key)) return {std::nullopt, err};
    }
    loaded = LoadWithChildren(ctx, node.raw, res_key);
  }
  auto& [res, err] = loaded;
  if (err) {
    return {std::nullopt,
            base::Errorf("GetResourceByKey load data failed:{}, resKey:{}", err, res_key)};
  }
  return {std::move(res), base::Error()};
}

std::pair<db::Resource, base::Error> GetResourceRecord(const biz::Drive& node,
                                                      const base::Context& ctx,
                                                      std::string_view res_key) {
  db::Resource res;
  if (base::Error err = db::LoadResource(ctx, node.raw, res_key, &res)) {
    return {db::Resource{}, base::Errorf("GetResourceByKey load data failed:{}, resKey:{}", err,
                                         res_key)};
  }
  return {std::move(res), base::Error()};
}

std::pair<std::vector<db::Resource>, base::Error> GetResourcesByKey(
    const biz::Drive& node, const base::Context& ctx, std::string_view,
    const std::vector<std::string>& res_keys) {
  if (res_keys.empty()) return {{}, base::Error("no resKey to Get")};
  std::vector<db::Resource> out;
  out.reserve(res_keys.size());
  for (const auto& key : res_keys) {
    db::Resource res;
    if (base::Error err = db::LoadResource(ctx, node.raw, key, &res)) {
      return {{}, base::Errorf("GetResourcesByKey load resource failed:{}, resKey:{}", err, key)};
    }
    out.push_back(std::move(res));
  }
  return {std::move(out), base::Error()};
}

std::pair<DirTotal, base::Error> GetDirTotalSize(const biz::Drive& node, const base::Context& ctx,
                                                 std::string_view res_key) {
  db::Resource res;
  if (base::Error err = db::LoadResource(ctx, node.raw, res_key, &res)) {
    return {{}, base::Errorf("GetDirTotalSize load resource failed:{}, resKey:{}", err, res_key)};
  }
  if (res.Kind == db::ResourceKind::kUnset) {
    return {{}, base::Errorf("GetDirTotalSize, unknown resource kind:{}, resKey:{}",
                             static_cast<int>(res.Kind), res_key)};
  }
  if (res.Kind == db::ResourceKind::kFile) return {{res.Size, 0, 1}, {}};
  return DirTotalBelow(node, ctx, res_key);
}

void OnSetResourceAsTrash(const biz::Drive& node, const base::Context& ctx,
                          const db::Resource& res) {
  if (res.Kind != db::ResourceKind::kFile) return;
  // Held from the count to the delete: a new resource with this digest is
  // saved either before the count (and keeps the file) or after the
  // delete (and brings its own copy).
  auto guard = LockDigest(res.Hash);
  auto [count, err] = db::ResourceByHashLen(ctx, node.raw, res.Hash);
  if (err) {
    log::C(ctx, {{"res", res.String()}, {"error", err}})
        .Warnf("OnSetResourceAsTrash load res by hash len failed");
    return;
  }
  if (count > 0) return;
  std::string path = ContentPath(node, res.Hash);
  std::string dir = node.uploads ? node.uploads->StoreDir() : "";
  if (path.empty() || path == "/" || path == dir) {
    log::C(ctx, {{"path", path}}).Warnf("try to delete illegal file");
    return;
  }
  log::C(ctx, {{"path", path}}).Infof("delete file");
  base::Error derr = base::Retry(ctx, base::Backoff::Constant(4, std::chrono::milliseconds(500)),
                                 [&]() -> base::Error {
                                   std::error_code ec;
                                   fs::remove_all(path, ec);
                                   if (ec) return base::Error(ec.message());
                                   return {};
                                 });
  if (derr) log::C(ctx, {{"error", derr}, {"file", path}}).Warnf("delete file failed");
}

db::OnTrashedFunc TrashHandler(const biz::Drive& node) {
  return [&node](const db::Resource& res) { OnSetResourceAsTrash(node, node.ctx, res); };
}

void InstallTrashHandler(const biz::DrivePtr& node) {
  auto manager = node->repair.lock();
  if (!manager) {
    log::C(node->ctx).Warnf("replication not running, trash handler not installed");
    return;
  }
  // The manager keeps the node alive already; the handler shares it.
  manager->SetHandleSetResourceAsTrash(
      [node](const db::Resource& res) { OnSetResourceAsTrash(*node, node->ctx, res); });
}

}  // namespace velmor::biz
