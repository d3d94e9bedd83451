// Costs of the logger: a debug call that the level drops, and lines with
// three fields to the rotating file, next to the same line through spdlog's
// synchronous rotating file logger.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log/log.h"

namespace velmor::log {
namespace {

constexpr std::size_t kMaxBytes = 50 * 1024 * 1024;

// A scratch folder for one benchmark's files.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vlog-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// (a) A debug call on an entry that carries fields, level info.
void BM_DebugDroppedByLevel(benchmark::State& state) {
  Logger logger;
  logger.SetLevel(Level::kInfo);
  Entry entry = logger.NewEntry().WithFields({{"vlog_id", "1234567890"}, {"userKey", "k1"}});
  int i = 0;
  for (auto _ : state) {
    entry.Debugf("chunk {} of {} written", i++, "file");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DebugDroppedByLevel);

// The same with the entry built from a context on every call, as code does.
void BM_DebugDroppedByLevelWithC(benchmark::State& state) {
  StandardLogger().SetLevel(Level::kInfo);
  base::Context ctx = NewContext(base::Context());
  int i = 0;
  for (auto _ : state) {
    C(ctx).Debugf("chunk {} of {} written", i++, "file");
    benchmark::ClobberMemory();
  }
  StandardLogger().SetLevel(Level::kDebug);
}
BENCHMARK(BM_DebugDroppedByLevelWithC);

// (b) Lines with three fields (and a log id) to the rotating file.
void BM_RotatingFileLine(benchmark::State& state) {
  Folder folder;
  Logger logger;
  FileRotate settings{folder.File("app.log")};
  settings.MaxSize = 50;
  settings.MaxBackups = 2;
  logger.SetOutput({FileBackend(settings)});
  Entry base = logger.NewEntry().WithField("vlog_id", NewLogId());
  std::int64_t i = 0;
  for (auto _ : state) {
    base.WithFields({{"userKey", "3f1c2a9e-1b7d-11ef-9c4a-0242ac120002"},
                     {"dstFile", "ab/cd/abcdef0123456789abcdef0123456789abcdef01"},
                     {"size", i}})
        .Infof("file synced {}", i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RotatingFileLine);

// (c) The same line through spdlog's synchronous rotating file logger;
// state.range(0) == 1 flushes every line as the velmor output does.
void BM_SpdlogRotatingFileLine(benchmark::State& state) {
  Folder folder;
  auto sink =
      std::make_shared<spdlog::sinks::rotating_file_sink_st>(folder.File("app.log"), kMaxBytes, 2);
  spdlog::logger logger("bench", sink);
  logger.set_pattern("[%L][%Y-%m-%d %H:%M:%S.%f][%s:%#] %v");
  if (state.range(0) == 1) logger.flush_on(spdlog::level::info);
  std::string id = NewLogId();
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.info("[{}] src/x/y.cc:42 file synced {} {{dstFile:{}, size:{}, userKey:{}}} ", id, i,
                "ab/cd/abcdef0123456789abcdef0123456789abcdef01", i,
                "3f1c2a9e-1b7d-11ef-9c4a-0242ac120002");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogRotatingFileLine)->ArgName("flush_each_line")->Arg(0)->Arg(1);

}  // namespace
}  // namespace velmor::log

BENCHMARK_MAIN();
