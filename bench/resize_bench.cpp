#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "image/resize.h"

namespace {

lumaret::RgbBuffer noise(uint32_t w, uint32_t h) {
  lumaret::RgbBuffer img(w, h);
  std::mt19937 gen(7);
  for (auto& b : img.pixels) b = static_cast<uint8_t>(gen() & 0xFF);
  return img;
}

void run(benchmark::State& state, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
         lumaret::ResizeFilter filter) {
  const lumaret::RgbBuffer src = noise(sw, sh);
  for (auto _ : state) {
    lumaret::RgbBuffer out = lumaret::resize_image(src, dw, dh, filter);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  // Source megapixels per second.
  state.counters["src_MP/s"] = benchmark::Counter(double(sw) * sh / 1e6 * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// 24 MP photo to a 1000 px long side, as the face detector's input is made.
void BM_TriangleShrink24MP(benchmark::State& state) {
  run(state, 6000, 4000, 1000, 667, lumaret::ResizeFilter::Triangle);
}
BENCHMARK(BM_TriangleShrink24MP)->Unit(benchmark::kMillisecond);

// The 4x upscale's halving to 2x.
void BM_CatmullRomHalve(benchmark::State& state) {
  run(state, 2000, 1500, 1000, 750, lumaret::ResizeFilter::CatmullRom);
}
BENCHMARK(BM_CatmullRomHalve)->Unit(benchmark::kMillisecond);

}  // namespace
