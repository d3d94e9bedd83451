// Cost of the flow engine: a 5-step Waterfall of empty steps with debug
// logging to a rotating file (each step writes its begin and done lines).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "flow/flow.h"
#include "log/log.h"

namespace {

using velmor::base::Context;

struct emptyFlow : velmor::flow::Flow {
  void A(const Context&) {}
  void B(const Context&) {}
  void C(const Context&) {}
  void D(const Context&) {}
  void E(const Context&) {}
};

void BM_Waterfall5EmptySteps(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "velmor_flow_bench";
  std::filesystem::remove_all(dir);
  velmor::log::SetOutput({velmor::log::FileBackend(
      velmor::log::FileRotate{(dir / "app.log").string(), 50, 10, 1, false, false})});
  Context root = velmor::log::NewContext(Context(), "bench");
  for (auto _ : state) {
    auto [f, ctx] = velmor::flow::New<emptyFlow>(root);
    f->Waterfall(ctx, "bench", {FLOW_STEP(f, A), FLOW_STEP(f, B), FLOW_STEP(f, C),
                                FLOW_STEP(f, D), FLOW_STEP(f, E)});
  }
  state.counters["us_per_step"] = benchmark::Counter(
      5.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  velmor::log::SetOutput({});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Waterfall5EmptySteps);

}  // namespace

BENCHMARK_MAIN();
