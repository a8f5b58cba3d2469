#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "geometry/warp_affine.h"

namespace {

// A 512x512 aligned face crop out of a 12 MP photo: rotated, scaled similarity.
void BM_FaceCrop512From12MP(benchmark::State& state) {
  lumaret::RgbBuffer src(4000, 3000);
  std::mt19937 gen(7);
  for (auto& b : src.pixels) b = static_cast<uint8_t>(gen() & 0xFF);
  // Source -> destination: scale 0.7, rotate about 12 degrees, face near the middle.
  const lumaret::AffineMatrix m = {0.6847f, -0.1455f, -1010.0f, 0.1455f, 0.6847f, -1070.0f};
  for (auto _ : state) {
    lumaret::RgbBuffer out = lumaret::warp_affine(src, m, 512, 512);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.counters["ns/px"] = benchmark::Counter(512.0 * 512.0 * double(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FaceCrop512From12MP)->Unit(benchmark::kMicrosecond);

}  // namespace
