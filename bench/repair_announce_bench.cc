// Announcing a directory with 1,000 and 10,000 children: the store read of
// the directory with its children (the anchor), the former announcement
// (the unit encoded three times: for the hold-back key, the payload and the
// log line) and the announcement now (encoded once). No overlay: publishing
// does nothing, so the figures are the node's own work per announcement;
// log lines are formatted and then dropped.
//
// Children look like those Mkdir makes (key, parent, name, kind, trash and
// times set). Each iteration changes one child's LMT, so no copy is held
// back. Counter "bytes": the announced JSON.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time_text.h"
#include "conduct/repair/repair_man.h"
#include "conduct/repair/unit_store.h"
#include "db/field_names.h"
#include "db/resource_store.h"
#include "db/store.h"
#include "env/random.h"
#include "log/log.h"

namespace velmor::repair {
namespace {

// One store in a scratch folder holding a directory of each size, removed
// at exit.
struct Fixture {
  std::string dir;
  std::unique_ptr<db::Store> store;
  node::NodePtr node;
  std::shared_ptr<repairMan> man;
  std::map<int, std::string> dirs;  // children -> directory key

  Fixture() {
    log::SetOutput({});
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmor-bench-announce-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    auto [opened, err] = db::Store::Open(dir);
    if (err) {
      fmt::print(stderr, "open store: {}\n", err.Text());
      std::exit(1);
    }
    store = std::move(opened);
    node = std::make_shared<node::Node>();
    node->raw = store->Select(0).first;
    node->cache = store->Select(1).first;
    node->peer_id = "bench-peer";
    man = repairMan::New(node);
  }
  ~Fixture() {
    man.reset();
    store->Close();
    std::filesystem::remove_all(dir);
  }

  const std::string& Dir(int children) {
    auto it = dirs.find(children);
    if (it != dirs.end()) return it->second;
    base::Time now = base::Time::Now();
    db::Resource d;
    d.Key = env::NewKey().first;
    d.ParentKey = env::NewKey().first;
    d.Name = "big";
    d.Kind = db::ResourceKind::kDir;
    d.Trash = db::TrashKind::kLive;
    d.CreateTime = d.LastModifyTime = now;
    for (int i = 0; i < children; ++i) {
      db::Resource c;
      c.Key = env::NewKey().first;
      c.ParentKey = d.Key;
      c.Name = "新建文件夹 " + std::to_string(i);
      c.Kind = db::ResourceKind::kDir;
      c.Trash = db::TrashKind::kLive;
      c.CreateTime = c.LastModifyTime = now;
      d.SubResources.push_back(std::move(c));
    }
    if (auto [n, save_err] = db::SaveResource({}, node->raw, &d, now); save_err) {
      fmt::print(stderr, "save: {}\n", save_err.Text());
      std::exit(1);
    }
    return dirs.emplace(children, d.Key).first->second;
  }
};

Fixture& F() {
  static Fixture fixture;
  return fixture;
}

// Moves a child's LMT on every call of every run, so that no copy repeats.
std::int64_t NextShift() {
  static std::int64_t shift = 0;
  return ++shift;
}

// The directory's unit with its children, as AnnounceResource loads it,
// one child's LMT moved by `n` ns so that no copy is held back.
Unit LoadDir(const std::string& key, std::int64_t n) {
  Unit u = NewResourceUnit(key);
  u.Subs.emplace();
  LoadFullResourceToUnit({}, F().node->raw, &u);
  if (!u.Subs->empty()) {
    auto& lmt = FindField(u.Subs->front().Fields, db::fields::kName)->LMT;
    lmt = base::Time::FromUnixNano(lmt->UnixNano() + n);
  }
  return u;
}

// The announcement as it was: strip, then the unit's JSON for its hold-back
// key, the list's JSON for the payload and again for the log line.
std::size_t FormerAnnounce(std::vector<Unit> units) {
  for (auto& u : units) {
    std::erase_if(u.Fields,
                  [](const UnitField& f) { return f.Name == db::fields::kLastModifyTime; });
    for (auto& c : *u.Subs) {
      std::erase_if(c.Fields,
                    [](const UnitField& f) { return f.Name == db::fields::kLastModifyTime; });
    }
  }
  std::vector<Unit> kept;
  for (auto& u : units) {
    std::size_t digest = std::hash<std::string>{}(UnitsToJson({u}));
    std::string cache_key = fmt::format("former|{}|{:016x}", u.Key, digest);
    if (F().node->cache.Exists(cache_key).first) continue;
    F().node->cache.SetEx(cache_key, CacheExpireDuration, "");
    kept.push_back(std::move(u));
  }
  std::string json = UnitsToJson(kept);
  log::C({}).Infof("Announce data:{}", UnitsToJson(kept, true));
  benchmark::DoNotOptimize(json);
  return json.size();
}

void BM_LoadDirectory(benchmark::State& state) {
  const std::string& key = F().Dir(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(LoadDir(key, NextShift()));
}

void BM_AnnounceFormer(benchmark::State& state) {
  const std::string& key = F().Dir(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Unit u = LoadDir(key, NextShift());
    state.ResumeTiming();
    bytes = FormerAnnounce({std::move(u)});
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Announce(benchmark::State& state) {
  const std::string& key = F().Dir(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Unit u = LoadDir(key, NextShift());
    state.ResumeTiming();
    auto sent = F().man->Announce({}, "bench-user", {std::move(u)});
    state.PauseTiming();
    bytes = UnitsToJson(sent).size();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_LoadDirectory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnounceFormer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Announce)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::repair

BENCHMARK_MAIN();
