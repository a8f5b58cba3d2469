// Cost of opening a model and of a warm run, on the test upscaler (nearest x4).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "lib/engine.h"
#include "lib/session.h"

using namespace lumaret;

namespace {

const std::string kModelDir = std::string(LUMARET_TEST_MODELS_DIR) + "/core-upscale";

// The very first open of the process: includes creating the runtime environment.
void BM_FirstGetSessionColdEnvironment(benchmark::State& state) {
  for (auto _ : state) {
    Engine engine(kModelDir, Backend::Cpu);
    auto session = get_session(engine, ModelKind::Upscaler);
    if (!session) state.SkipWithError(session.error().text().c_str());
    benchmark::DoNotOptimize(session);
  }
}
BENCHMARK(BM_FirstGetSessionColdEnvironment)->Iterations(1)->Unit(benchmark::kMillisecond);

// First open on a fresh engine once the environment exists.
void BM_FirstGetSession(benchmark::State& state) {
  for (auto _ : state) {
    Engine engine(kModelDir, Backend::Cpu);
    auto session = get_session(engine, ModelKind::Upscaler);
    if (!session) state.SkipWithError(session.error().text().c_str());
    benchmark::DoNotOptimize(session);
  }
}
BENCHMARK(BM_FirstGetSession)->Unit(benchmark::kMillisecond);

// One tile in, run, first output read: what every upscale tile pays.
void BM_WarmRunSession(benchmark::State& state) {
  Engine engine(kModelDir, Backend::Cpu);
  auto session = get_session(engine, ModelKind::Upscaler);
  if (!session) {
    state.SkipWithError(session.error().text().c_str());
    return;
  }
  const int64_t side = state.range(0);
  const std::vector<float> tile(static_cast<size_t>(3 * side * side), 0.25f);
  for (auto _ : state) {
    auto tensor = make_tensor({1, 3, side, side}, tile);
    std::vector<NamedValue> inputs;
    inputs.emplace_back("input", std::move(*tensor));
    auto outputs = run_session(**session, std::move(inputs));
    if (!outputs) {
      state.SkipWithError(outputs.error().text().c_str());
      break;
    }
    auto view = read_tensor((*outputs)[0].second);
    benchmark::DoNotOptimize(view->data);
  }
}
BENCHMARK(BM_WarmRunSession)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
