// Hash field writes and reads through the Store against raw RocksDB Put and
// Get of the same keys and values (RocksDB key = hash key + field), both
// with the same engine settings: LZ4 blocks, a bloom filter, the
// write-ahead log on. After the runs it prints store/raw throughput ratios.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/store.h"

namespace {

// The 2000 hash keys times the ten fields below give 20,000 items, and the write and read loops
// cycle through them by index modulo that count.
constexpr int kHashes = 2000;
const char* const kFields[] = {"Key",  "ParentKey", "Name",     "Name.lmt", "Size",
                               "Kind", "Trash",     "Hash.lmt", "Desc",     "CreateTime"};
constexpr int kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

struct Item {
  std::string key;
  std::string field;
  std::string value;
};

// Hash keys and field values shaped like resource records.
const std::vector<Item>& Items() {
  // Built once, on the first call, and shared by all four benchmarks. The first group of each key
  // is h * 2654435761 wrapped to 32 bits, and the last group is h in hex, so the 2000 keys stay
  // distinct. Every field of one hash gets the same value: a fixed time text followed by the key.
  static const std::vector<Item> items = [] {
    std::vector<Item> out;
    for (int h = 0; h < kHashes; ++h) {
      char key[64];
      std::snprintf(key, sizeof key, "res|%08x-1d2e-11ee-8c90-0242ac12%04x", h * 2654435761u, h);
      for (const char* field : kFields) {
        out.push_back(Item{key, field, std::string("2024-05-17T10:21:33.123456789+02:00|") + key});
      }
    }
    return out;
  }();
  return items;
}

std::string TempDir(const char* name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters with a unique suffix and creates the folder, returning
  // its path.
  return std::string(mkdtemp(pattern.data()));
}

// The store and the raw RocksDB instance, opened once for all runs.
struct Fixture {
  // Member initializers run in declaration order, so both folders exist before the constructor
  // body opens databases in them.
  std::string store_dir = TempDir("velmor-bench-store");
  std::string raw_dir = TempDir("velmor-bench-raw");
  std::unique_ptr<velmor::db::Store> store;
  velmor::db::DB db;
  std::unique_ptr<rocksdb::DB> raw;

  Fixture() {
    auto [s, err] = velmor::db::Store::Open(store_dir);
    if (err) {
      std::fprintf(stderr, "open store: %s\n", err.Text().c_str());
      std::exit(1);
    }
    store = std::move(s);
    // Logical database 0 of the store; every store benchmark reads and writes through this handle.
    db = store->Select(0).first;

    rocksdb::Options opts;
    opts.create_if_missing = true;
    opts.compression = rocksdb::kLZ4Compression;
    rocksdb::BlockBasedTableOptions table;
    // A filter of 10 bits per key lets Get skip blocks that cannot hold the key.
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB* r = nullptr;
    rocksdb::Status st = rocksdb::DB::Open(opts, raw_dir, &r);
    if (!st.ok()) {
      std::fprintf(stderr, "open rocksdb: %s\n", st.ToString().c_str());
      std::exit(1);
    }
    raw.reset(r);
  }
  // Both handles are released before their folders are removed, so neither database still has
  // files open there.
  ~Fixture() {
    store.reset();
    raw.reset();
    std::filesystem::remove_all(store_dir);
    std::filesystem::remove_all(raw_dir);
  }
};

Fixture& Env() {
  // The fixture is built when a benchmark first calls Env and is destroyed at program exit.
  static Fixture fixture;
  return fixture;
}

void BM_StoreHSet(benchmark::State& state) {
  const auto& items = Items();
  auto& db = Env().db;
  std::size_t i = 0;
  for (auto _ : state) {
    // After the first 20,000 iterations, every HSet overwrites a field that already exists.
    const Item& it = items[i++ % items.size()];
    if (auto err = db.HSet(it.key, it.field, it.value)) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawPut(benchmark::State& state) {
  const auto& items = Items();
  auto* raw = Env().raw.get();
  std::size_t i = 0;
  std::string k;
  for (auto _ : state) {
    const Item& it = items[i++ % items.size()];
    k.assign(it.key).append(it.field);
    if (!raw->Put(rocksdb::WriteOptions(), k, it.value).ok()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreHGet(benchmark::State& state) {
  const auto& items = Items();
  auto& db = Env().db;
  // Fills every item before timing starts, so each timed read finds its value.
  for (const Item& it : items) db.HSet(it.key, it.field, it.value);
  std::size_t i = 0;
  for (auto _ : state) {
    // A step of 7919 scatters the reads instead of following write order; for example i = 3 reads
    // item 23757 % 20000 = 3757. Since 7919 shares no factor with 20,000, every item is read once
    // per 20,000 iterations.
    const Item& it = items[(i++ * 7919) % items.size()];
    auto [value, err] = db.HGet(it.key, it.field);
    // Only the length of the value is compared, not its bytes.
    if (err || value.size() != it.value.size()) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawGet(benchmark::State& state) {
  const auto& items = Items();
  auto* raw = Env().raw.get();
  std::string k;
  for (const Item& it : items) {
    // The raw key is the hash key with the field name appended and no separator, the same as
    // BM_RawPut builds it.
    k.assign(it.key).append(it.field);
    raw->Put(rocksdb::WriteOptions(), k, it.value);
  }
  std::size_t i = 0;
  std::string value;
  for (auto _ : state) {
    const Item& it = items[(i++ * 7919) % items.size()];
    k.assign(it.key).append(it.field);
    if (!raw->Get(rocksdb::ReadOptions(), k, &value).ok() || value.size() != it.value.size()) {
      state.SkipWithError("bad read");
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreHSet);
BENCHMARK(BM_RawPut);
BENCHMARK(BM_StoreHGet);
BENCHMARK(BM_RawGet);

// Console output plus a record of each run's throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the mean, reported after the single runs, wins.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      // SetItemsProcessed is what produces items_per_second; runs without that counter are not
      // recorded.
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const char* store, const char* raw) {
    // Prints nothing when either run is absent, for example when excluded by a benchmark filter,
    // or when the raw rate is zero, which would otherwise divide by zero.
    if (!rates_.count(store) || !rates_.count(raw) || rates_[raw] == 0) return;
    // For example, 150,000 store items/s against 300,000 raw items/s prints 0.50.
    std::printf("%s: store/raw throughput ratio %.2f (goal >= 0.50)\n", what,
                rates_[store] / rates_[raw]);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unrecognized flags end the program with status 1 before any run; the ratios print after all
  // benchmarks finish, below the console table.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("hash field writes", "BM_StoreHSet", "BM_RawPut");
  reporter.PrintRatio("hash field reads", "BM_StoreHGet", "BM_RawGet");
  benchmark::Shutdown();
  return 0;
}
