// Record saves and loads through the field toolkit: a whole user saved and
// loaded again, and a directory of 1,000 files saved with its children and
// its children loaded back. Every save writes fresh keys, so each field
// passes the LMT test and is written with its companion.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time_text.h"
#include "db/resource_store.h"
#include "db/store.h"
#include "db/user_store.h"

namespace {

using velmor::base::Context;
using velmor::base::Time;
using namespace velmor::db;

// Each directory built by Directory holds this many file children, and BM_LoadSubResourcesOf1000
// checks the loaded count against it.
constexpr int kChildren = 1000;
// Every child file gets this same Hash, so only Key, Name and Size differ between files.
constexpr char kDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// One store in a scratch folder for all runs, removed at exit.
struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  DB db;

  // mkdtemp rewrites the XXXXXX in place, so pattern must be a writable buffer. A failed open
  // exits the process, since no benchmark can run without a store.
  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmor-bench-db-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    auto [opened, err] = Store::Open(dir);
    if (err) {
      fmt::print(stderr, "open store: {}\n", err.Text());
      std::exit(1);
    }
    store = std::move(opened);
    // Every benchmark uses database 0, and the error half of Select's result is ignored.
    db = store->Select(0).first;
  }
  // Runs at program exit because the fixture is a function-local static. The store is closed
  // before its folder is removed.
  ~Fixture() {
    store->Close();
    std::filesystem::remove_all(dir);
  }
};

// The fixture is built on the first call, so the store opens inside the first benchmark that runs
// and is shared by all later ones.
Fixture& F() {
  static Fixture fixture;
  return fixture;
}

User SampleUser(int n) {
  User u;
  u.Key = fmt::format("user-{}", n);
  u.Name = "Ann Example";
  u.Password = "5bc321d213e91c51bdc9f308e3206873acf1293f";
  u.Gender = "f";
  u.Address = "Main Street 1";
  u.Email = fmt::format("user{}@example.org", n);
  u.Desc = "likes folders";
  u.Avatar = "avatar-3";
  u.CreateTime = Time::Now();
  u.LastLoginTime = Time::Now();
  u.Level = UserLevel::kNormal;
  u.Trash = TrashKind::kLive;
  u.LastAccessEntry = QuickEntry{"/Docs/2019", "home/k1/k2"};
  u.QuickEntries = {{"/", "home"}, {"/Docs", "home/k1"}, {"/Music", "home/k3"}};
  return u;
}

void BM_SaveAndLoadUser(benchmark::State& state) {
  Context ctx;
  int n = 0;
  for (auto _ : state) {
    User u = SampleUser(n++);
    auto [count, err] = SaveUser(ctx, F().db, &u, Time::Now());
    User back;
    auto load_err = LoadUser(ctx, F().db, u.Key, &back);
    // A failure marks the run as skipped, but the loop still goes on.
    if (err || load_err) state.SkipWithError("save or load failed");
    benchmark::DoNotOptimize(back);
  }
  // One item is one save plus one load.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveAndLoadUser)->Unit(benchmark::kMicrosecond);

Resource Directory(const std::string& key) {
  Resource dir;
  dir.Key = key;
  dir.ParentKey = "home";
  dir.Name = "Photos";
  dir.Kind = ResourceKind::kDir;
  dir.Trash = TrashKind::kLive;
  dir.CreateTime = Time::Now();
  dir.SubResources.reserve(kChildren);
  for (int i = 0; i < kChildren; ++i) {
    Resource f;
    // For example, key "save-dir-3" and i = 42 give "save-dir-3-0042", and Size is 2,000,042.
    f.Key = fmt::format("{}-{:04}", key, i);
    f.ParentKey = key;
    f.Name = fmt::format("IMG_{:04}.jpg", i);
    f.Size = 2'000'000 + i;
    f.Hash = kDigest;
    f.Kind = ResourceKind::kFile;
    f.Trash = TrashKind::kLive;
    f.CreateTime = Time::Now();
    dir.SubResources.push_back(std::move(f));
  }
  return dir;
}

void BM_SaveDirectoryWith1000Files(benchmark::State& state) {
  Context ctx;
  int n = 0;
  for (auto _ : state) {
    // Building the children stays out of the timing, so only SaveResource is measured, each time
    // under a fresh directory key.
    state.PauseTiming();
    Resource dir = Directory(fmt::format("save-dir-{}", n++));
    state.ResumeTiming();
    auto [count, err] = SaveResource(ctx, F().db, &dir, Time::Now());
    if (err) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_SaveDirectoryWith1000Files)->Unit(benchmark::kMillisecond);

void BM_LoadSubResourcesOf1000(benchmark::State& state) {
  Context ctx;
  // The static initializer runs once per process, so "load-dir" is saved once and later runs reuse
  // the stored result.
  static const bool saved = [&] {
    Resource dir = Directory("load-dir");
    return !SaveResource(ctx, F().db, &dir, Time::Now()).second;
  }();
  if (!saved) state.SkipWithError("setup save failed");
  for (auto _ : state) {
    auto [subs, err] = LoadSubResources(ctx, F().db, "load-dir");
    // Any count other than kChildren means the listing lost or added children.
    if (err || subs.size() != kChildren) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(subs);
  }
}
BENCHMARK(BM_LoadSubResourcesOf1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
