// The chunked upload manager against the plain system calls beneath it:
// - SaveChunk of 4 MiB chunks filling a 1 GiB upload, against pwrite of the
//   same chunks into a file made at full length the same way;
// - RenameFile2Hash of that 1 GiB upload (SHA-1 of the file, then the move
//   into the store), against SHA-1 of 16 KiB blocks held in memory, the
//   figure `openssl speed -evp sha1 -bytes 16384` reports.
// Files are written under the temporary folder (TMPDIR) and deleted after.
// Each runs seven times, the repetitions interleaved; after the runs it
// prints the throughput ratios of the median and of the fastest ("best")
// repetitions, computed from their times. (On the "best" rows the library
// also applies the minimum to bytes_per_second, so that column shows the
// slowest rate; read the time column there.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "biz/upload_manager.h"
#include "log/log.h"

namespace {

namespace fs = std::filesystem;
using velmor::biz::UpFileMeta;
using velmor::biz::UploadManager;

constexpr std::int64_t kChunk = 4 << 20;
constexpr std::int64_t kSize = std::int64_t{1} << 30;
constexpr std::uint32_t kChunks = kSize / kChunk;

const std::string& ChunkData() {
  static const std::string data = [] {
    std::string out(kChunk, '\0');
    for (std::size_t i = 0; i < out.size(); i++)
      out[i] = static_cast<char>((i * 131 + i / 7) % 251);
    return out;
  }();
  return data;
}

// A fresh folder with the store and its "tmp" sub-folder, removed at the end.
class Dirs {
 public:
  Dirs() {
    std::string pattern = (fs::temp_directory_path() / "vupload-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(Tmp());
  }
  ~Dirs() { fs::remove_all(root_); }
  std::string Store() const { return (root_ / "upload").string(); }
  std::string Tmp() const { return (root_ / "upload" / "tmp").string(); }

 private:
  fs::path root_;
};

UpFileMeta BenchMeta() {
  return UpFileMeta{"u1", "big.bin", 17, kSize, kChunk};
}

void BM_SaveChunk(benchmark::State& state) {
  Dirs dirs;
  const std::string& data = ChunkData();
  velmor::base::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    UploadManager mgr(dirs.Store(), dirs.Tmp());
    auto [file, err] = mgr.Must(ctx, BenchMeta());
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    state.ResumeTiming();
    for (std::uint32_t i = 0; i < kChunks; i++) {
      if (velmor::base::Error e = file->SaveChunk(ctx, i, data); e) {
        state.SkipWithError(e.Text().c_str());
        break;
      }
    }
    state.PauseTiming();
    mgr.RemoveFile(ctx, BenchMeta());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawPwrite(benchmark::State& state) {
  Dirs dirs;
  const std::string& data = ChunkData();
  std::string path = dirs.Tmp() + "/raw";
  for (auto _ : state) {
    state.PauseTiming();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, kSize) != 0) {
      state.SkipWithError("create raw file failed");
      break;
    }
    state.ResumeTiming();
    for (std::uint32_t i = 0; i < kChunks; i++) {
      if (::pwrite(fd, data.data(), data.size(), off_t{i} * kChunk) != kChunk) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
    state.PauseTiming();
    ::close(fd);
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_RenameFile2Hash(benchmark::State& state) {
  Dirs dirs;
  velmor::base::Context ctx;
  auto [tmp_path, bit_path] = BenchMeta().FilePaths(dirs.Tmp());
  std::string bit_bytes;
  {
    UploadManager mgr(dirs.Store(), dirs.Tmp());
    auto [file, err] = mgr.Must(ctx, BenchMeta());
    for (std::uint32_t i = 0; err.Ok() && i < kChunks; i++)
      err = file->SaveChunk(ctx, i, ChunkData());
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    bit_bytes = ReadAll(bit_path);
  }
  std::string stored;
  for (auto _ : state) {
    state.PauseTiming();
    // Put the finished upload back in place: the file, its full bitmap.
    if (!stored.empty()) fs::rename(stored, tmp_path);
    std::ofstream(bit_path, std::ios::binary | std::ios::trunc) << bit_bytes;
    UploadManager mgr(dirs.Store(), dirs.Tmp());
    auto [file, err] = mgr.Must(ctx, BenchMeta());
    if (err || !file->IsAllChunksDone()) {
      state.SkipWithError("upload not complete");
      break;
    }
    state.ResumeTiming();
    std::lock_guard lock(file->Lock());
    auto [digest, rename_err] = file->RenameFile2Hash(ctx);
    if (rename_err) {
      state.SkipWithError(rename_err.Text().c_str());
      break;
    }
    state.PauseTiming();
    stored = dirs.Store() + "/" + digest;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Sha1Memory16K(benchmark::State& state) {
  const std::string block = ChunkData().substr(0, 16384);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(block.data(), block.size(), digest, &len, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}

// Seven repetitions each, reported as aggregates, with the fastest one
// ("best") beside the usual mean, median and spread: on a shared machine the
// least disturbed repetition tells the cost of the code best.
benchmark::internal::Benchmark* Repeated(benchmark::internal::Benchmark* b) {
  return b->Repetitions(7)->ReportAggregatesOnly()->UseRealTime()->ComputeStatistics(
      "best", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK(BM_SaveChunk)->Apply([](auto* b) {
  Repeated(b->Unit(benchmark::kMillisecond)->Iterations(2));
});
BENCHMARK(BM_RawPwrite)->Apply([](auto* b) {
  Repeated(b->Unit(benchmark::kMillisecond)->Iterations(2));
});
BENCHMARK(BM_RenameFile2Hash)->Apply([](auto* b) {
  Repeated(b->Unit(benchmark::kMillisecond)->Iterations(2));
});
BENCHMARK(BM_Sha1Memory16K)->Apply([](auto* b) { Repeated(b); });

// Writes one 1 GiB file (deleted with its folder), so that the first
// benchmark does not pay alone for the kernel's first page-cache growth.
void WarmUp() {
  Dirs dirs;
  std::string path = dirs.Tmp() + "/warm";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::uint32_t i = 0; i < kChunks; i++) {
    if (::pwrite(fd, ChunkData().data(), kChunk, off_t{i} * kChunk) != kChunk) break;
  }
  ::close(fd);
}

// Console output plus, per benchmark, the seconds one iteration took in the
// median and in the fastest repetition, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate) continue;
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      seconds_[run.run_name.function_name][run.aggregate_name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints throughput(ours) / throughput(base), each given its bytes per iteration.
  void PrintRatio(const char* what, const std::string& ours, double ours_bytes,
                  const std::string& base, double base_bytes) {
    auto ratio = [&](const char* stat) {
      double a = seconds_[ours][stat], b = seconds_[base][stat];
      return a > 0 && b > 0 ? (ours_bytes / a) / (base_bytes / b) : 0.0;
    };
    std::printf("%s: %s/%s throughput ratio median %.2f, best %.2f (goal >= 0.80)\n", what,
                ours.c_str(), base.c_str(), ratio("median"), ratio("best"));
  }

 private:
  std::map<std::string, std::map<std::string, double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // One info line per saved chunk would only measure the console.
  velmor::log::StandardLogger().SetLevel(velmor::log::Level::kWarning);
  // Repetitions of the benchmarks run interleaved, so that a busy spell of
  // the machine falls on all of them alike (a later flag overrides this).
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  WarmUp();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("chunk saves", "BM_SaveChunk", kSize, "BM_RawPwrite", kSize);
  reporter.PrintRatio("hash and move", "BM_RenameFile2Hash", kSize, "BM_Sha1Memory16K", 16384);
  benchmark::Shutdown();
  return 0;
}
