// Big directories through the resource flows, in process: `Mkdir` into a
// directory of 0, 1,000 and 10,000 live children, and `GetResourceByKey` of
// directories with 1,000 and 10,000 children (with the announcement the
// call makes: a replication manager without overlay builds the unit, and
// its JSON for the hold-back key, but sends nothing).
//
// Every Mkdir iteration trashes the directory it made (outside the timing),
// so the parent keeps its size. The anchor, measured in the same run, is
// Mkdir into the empty directory: the figures print as ratios against it.
// Log lines below warning level are off (they would measure the logger).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apisvr/resources/resource_mkdir.h"
#include "apisvr/resources/resource_query.h"
#include "biz/accounts.h"
#include "biz/drive.h"
#include "biz/upload_manager.h"
#include "biz/user_token.h"
#include "conduct/repair/repair_man.h"
#include "db/resource_store.h"
#include "db/store.h"
#include "db/user_store.h"
#include "env/config.h"
#include "env/random.h"
#include "log/log.h"

namespace {

using namespace velmor;

std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-dir-bench-XXXXXX").string();
  return std::string(mkdtemp(pattern.data()));
}

std::string NewKey() {
  return env::NewKey().first;
}

db::Resource NewDir(const std::string& parent, std::string name) {
  db::Resource r;
  r.Key = NewKey();
  r.ParentKey = parent;
  r.Name = std::move(name);
  r.Kind = db::ResourceKind::kDir;
  r.Trash = db::TrashKind::kLive;
  r.CreateTime = r.LastModifyTime = base::Time::Now();
  return r;
}

void Fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

// One node over a scratch store: a user with a home holding one directory
// per size, filled once.
struct Fixture {
  std::string dir = TempDir();
  env::config config;
  std::shared_ptr<biz::Drive> node = std::make_shared<biz::Drive>();
  std::shared_ptr<repair::repairMan> manager;
  std::string token;
  // children -> directory key; Mkdir fills its own directories with
  // trashed children, so the lookups read directories of their own.
  std::map<int, std::string> mkdir_dirs;
  std::map<int, std::string> lookup_dirs;

  Fixture() {
    std::filesystem::create_directories(dir + "/upload/tmp");
    auto [store, err] = db::Store::Open(dir + "/db");
    if (err) Fail("open store", err);
    node->store = std::shared_ptr<db::Store>(std::move(store));
    node->raw = node->store->Select(0).first;
    node->cache = node->store->Select(1).first;
    node->config = &config;
    node->peer_id = "peer-bench";
    node->uploads = std::make_shared<biz::UploadManager>(dir + "/upload", dir + "/upload/tmp");
    node->accounts = biz::Accounts::New("bench-signing-key-0123456789abcdef", "velmor",
                                        node->clock);
    manager = repair::repairMan::New(node);
    node->repair = manager;

    base::Time now = base::Time::Now();
    db::Resource home = NewDir("", "/");
    home.CreateTime = home.LastModifyTime = now;
    db::User user;
    user.Key = NewKey();
    user.Name = "bench";
    user.CreateTime = now;
    user.Level = db::UserLevel::kNormal;
    user.Trash = db::TrashKind::kLive;
    user.LastAccessEntry = db::QuickEntry{"/", home.Key};
    user.QuickEntries.push_back({"/", home.Key});
    base::Context ctx;
    if (auto e = db::SaveUser(ctx, node->raw, &user, now).second) Fail("save user", e);
    if (auto e = db::SaveResource(ctx, node->raw, &home, now).second) Fail("save home", e);
    auto [t, terr] = biz::MakeUserToken(*node, ctx, user.Key);
    if (terr) Fail("token", terr);
    token = t;
    for (int children : {0, 1000, 10000}) mkdir_dirs[children] = Fill(home.Key, children);
    for (int children : {1000, 10000}) lookup_dirs[children] = Fill(home.Key, children);
    if (std::getenv("DIR_BENCH_REOPEN")) {
      // A node that has run a while reads its records from its tables, not
      // from the write buffer: closing flushes the buffer into tables.
      node->store->Close();
      auto [again, rerr] = db::Store::Open(dir + "/db");
      if (rerr) Fail("reopen store", rerr);
      node->store = std::shared_ptr<db::Store>(std::move(again));
      node->raw = node->store->Select(0).first;
      node->cache = node->store->Select(1).first;
    }
  }

  // A new directory below `parent` holding `children` empty directories.
  std::string Fill(const std::string& parent, int children) {
    db::Resource d = NewDir(parent, "dir-" + NewKey());
    for (int i = 0; i < children; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "child-%05d", i);
      d.SubResources.push_back(NewDir(d.Key, name));
    }
    if (auto e = db::SaveResource(base::Context(), node->raw, &d, base::Time::Now()).second) {
      Fail("fill directory", e);
    }
    return d.Key;
  }
  ~Fixture() {
    node->repair.reset();
    manager.reset();
    node.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Mkdir(benchmark::State& state) {
  Fixture& f = F();
  const std::string& parent = f.mkdir_dirs.at(static_cast<int>(state.range(0)));
  base::Context ctx;
  int n = 0;
  for (auto _ : state) {
    auto [made, err] = apisvr::Mkdir(*f.node, f.token, parent, "made-" + std::to_string(n++));
    if (!err.empty() || !made) {
      state.SkipWithError(err.c_str());
      break;
    }
    state.PauseTiming();
    db::SetResourceAsTrash(ctx, f.node->raw, parent, made->key, base::Time::Now(), nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mkdir)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_GetResourceByKey(benchmark::State& state) {
  Fixture& f = F();
  const std::string& key = f.lookup_dirs.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto [res, err] = apisvr::GetResourceByKeyMethod(*f.node, f.token, "", key);
    if (!err.empty() || !res || res->subResources.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError(("GetResourceByKey: " + err).c_str());
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_GetResourceByKey)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same lookup on a node whose replication is not running: no
// announcement, so what is left is the store's part and the answer's.
void BM_GetResourceByKeyUnannounced(benchmark::State& state) {
  Fixture& f = F();
  f.node->repair.reset();
  BM_GetResourceByKey(state);
  f.node->repair = f.manager;
}
BENCHMARK(BM_GetResourceByKeyUnannounced)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The store's listing of a directory's live children (what every lookup
// with children costs before any announcement).
void BM_ListChildren(benchmark::State& state) {
  Fixture& f = F();
  const std::string& key = f.lookup_dirs.at(static_cast<int>(state.range(0)));
  base::Context ctx;
  for (auto _ : state) {
    auto [subs, err] = db::LoadSubResources(ctx, f.node->raw, key);
    if (err || subs.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("LoadSubResources failed");
      break;
    }
    benchmark::DoNotOptimize(subs);
  }
}
BENCHMARK(BM_ListChildren)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Prints each figure as calls/s or ms, and as a ratio against Mkdir into
// the empty directory.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median (reported after the runs) stands.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      seconds_[run.run_name.str()] = run.GetAdjustedRealTime() / 1e3;  // ms -> s
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintFigures() {
    double anchor = seconds_["BM_Mkdir/0"];
    if (anchor <= 0) return;
    for (const auto& [name, s] : seconds_) {
      std::printf("%-28s %9.2f ms  %8.1f calls/s  %7.2fx the anchor's time\n", name.c_str(),
                  s * 1e3, 1 / s, s / anchor);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  velmor::log::StandardLogger().SetLevel(velmor::log::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  F();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintFigures();
  benchmark::Shutdown();
  return 0;
}
