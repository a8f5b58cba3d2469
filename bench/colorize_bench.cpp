// Colorization cost apart from the model run, on a 12 MP photo: the stages
// alone and together (resize to 512x512, grey input planes, the per-pixel
// Lab recombination). Figures are megapixels of the photo per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "image/resize.h"
#include "lib/colorize.h"

namespace {

using namespace lumaret;

// The photo is 4000 by 3000, which is 12 million pixels, and every figure below divides by that
// count.
constexpr uint32_t kWidth = 4000, kHeight = 3000;

// The photo is built once, on the first call, because the lambda initializes a function-local
// static; the fill cost therefore stays outside every timed loop. Fixed seed 1 gives each run the
// same random bytes.
const RgbBuffer& photo() {
  static const RgbBuffer img = [] {
    RgbBuffer b(kWidth, kHeight);
    std::mt19937 gen(1);
    for (auto& v : b.pixels) v = static_cast<uint8_t>(gen());
    return b;
  }();
  return img;
}

// Fills kChromaValues floats drawn uniformly from -60 to 60 with fixed seed 2, so apply_chroma
// gets identical planes in every run.
std::vector<float> chroma_planes() {
  std::vector<float> planes(kChromaValues);
  std::mt19937 gen(2);
  std::uniform_real_distribution<float> chroma(-60.0f, 60.0f);
  for (auto& v : planes) v = chroma(gen);
  return planes;
}

// With kIsIterationInvariantRate the counter is multiplied by the iteration count and divided by
// the elapsed time. For example, 12 MP at 40 ms per iteration reports 300 MP/s.
void set_rate(benchmark::State& state, double pixels) {
  state.counters["MP/s"] =
      benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ColorizePerPixelStage(benchmark::State& state) {
  const RgbBuffer& src = photo();
  const std::vector<float> planes = chroma_planes();
  // Allocated once, outside the loop, so this figure is the recombination alone.
  RgbBuffer out(src.width, src.height);
  for (auto _ : state) {
    apply_chroma(src, planes.data(), 1.0f, out);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  set_rate(state, double(src.pixel_count()));
}
BENCHMARK(BM_ColorizePerPixelStage)->Unit(benchmark::kMillisecond);

void BM_ColorizeInputStage(benchmark::State& state) {
  const RgbBuffer& src = photo();
  for (auto _ : state) {
    // The whole 12 MP photo is shrunk to 512x512 before the grey planes are made, yet the rate is
    // still counted in source pixels.
    std::vector<float> input = grey_planes(resize_image(src, 512, 512, ResizeFilter::Triangle));
    benchmark::DoNotOptimize(input.data());
  }
  set_rate(state, double(src.pixel_count()));
}
BENCHMARK(BM_ColorizeInputStage)->Unit(benchmark::kMillisecond);

// Everything colorize_image does except the model run itself.
void BM_ColorizeWithoutModel(benchmark::State& state) {
  const RgbBuffer& src = photo();
  const std::vector<float> planes = chroma_planes();
  for (auto _ : state) {
    std::vector<float> input = grey_planes(resize_image(src, 512, 512, ResizeFilter::Triangle));
    benchmark::DoNotOptimize(input.data());
    // Allocated inside the loop here, unlike in the per-pixel stage, so this figure also pays for
    // a fresh 36,000,000-byte buffer each iteration.
    RgbBuffer out(src.width, src.height);
    apply_chroma(src, planes.data(), 1.0f, out);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  set_rate(state, double(src.pixel_count()));
}
BENCHMARK(BM_ColorizeWithoutModel)->Unit(benchmark::kMillisecond);

}  // namespace
