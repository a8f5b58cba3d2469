// Upscaling: our own work per tile and for the final conversion, apart from
// the model; the real fast upscaler on a real photo when the shared folder has
// them; and the peak memory of a 1000x1000 and a 4000x3000 source at 4x.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/upscale.h"
#include "image/codec.h"

namespace {

using namespace lumaret;
namespace fs = std::filesystem;

RgbBuffer noise(uint32_t w, uint32_t h) {
  RgbBuffer b(w, h);
  std::mt19937 gen(w * 31 + h);
  for (auto& v : b.pixels) v = static_cast<uint8_t>(gen());
  return b;
}

std::vector<float> fake_output(uint64_t tw, uint64_t th) {
  std::vector<float> out(3 * 16 * tw * th);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (auto& v : out) v = unit(gen);
  return out;
}

// One full 256x256 tile: its input tensor and the accumulation of its
// 1024x1024 output into the canvas band of a 1000x1000 source (a tile of the
// top row, which the band holds from the start).
void BM_UpscaleTileOverhead(benchmark::State& state) {
  const RgbBuffer src = noise(1000, 1000);
  auto canvas = make_canvas(src.width, src.height);
  if (!canvas) {
    state.SkipWithError(canvas.error().text().c_str());
    return;
  }
  const Tile tile{208, 0, 256, 256};
  const std::vector<float> output = fake_output(tile.w, tile.h);
  for (auto _ : state) {
    std::vector<float> input = tile_input(src, tile);
    benchmark::DoNotOptimize(input.data());
    accumulate_tile(*canvas, tile, output.data(), 4 * tile.h, 4 * tile.w);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UpscaleTileOverhead)->Unit(benchmark::kMillisecond);

// The averaged 4000x4000 canvas of a 1000x1000 source to bytes.
void BM_UpscaleFinalConversion(benchmark::State& state) {
  auto canvas = make_canvas(1000, 1000);
  if (!canvas) {
    state.SkipWithError(canvas.error().text().c_str());
    return;
  }
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> unit(0.0f, 2.0f);
  for (auto& v : canvas->sums) v = unit(gen);
  for (size_t i = 0; i < canvas->weights.size(); ++i) canvas->weights[i] = float(1 + i % 4);
  RgbBuffer out(4000, 4000);
  for (auto _ : state) {
    resolve_canvas(*canvas, out);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.counters["source_MP/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_UpscaleFinalConversion)->Unit(benchmark::kMillisecond);

// A photo through the project's own codec; empty when it cannot be read.
RgbBuffer read_photo(const std::filesystem::path& path) {
  auto decoded = decode_image(path.string());
  return decoded ? convert_to_rgb(std::move(*decoded)) : RgbBuffer{};
}

// A model folder of its own under the temp folder, removed afterwards.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("lumaret-upscale-bench-" + std::to_string(getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Our own stages for src: planning, image and canvas band, every tile's
// input and accumulation (with a stand-in output), the band rolling down
// between tile rows, and the final conversion.
double our_seconds(const RgbBuffer& src) {
  const std::vector<float> output = fake_output(256, 256);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Tile> tiles = plan_tiles(src.width, src.height);
  RgbBuffer out(4 * src.width, 4 * src.height);
  auto canvas = make_canvas(src.width, src.height);
  for (size_t n = 0; n < tiles.size(); ++n) {
    std::vector<float> input = tile_input(src, tiles[n]);
    benchmark::DoNotOptimize(input.data());
    accumulate_tile(*canvas, tiles[n], output.data(), 4 * tiles[n].h, 4 * tiles[n].w);
    if (n + 1 < tiles.size() && tiles[n + 1].y != tiles[n].y) roll_canvas(*canvas, 4 * tiles[n + 1].y, out);
  }
  resolve_canvas(*canvas, out);
  benchmark::DoNotOptimize(out.pixels.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_UpscaleRealPhoto(benchmark::State& state) {
  const fs::path shared = LUMARET_SHARED_DIR;
  const fs::path model = shared / "models" / "realesr-animevideov3-x4.onnx";
  const fs::path photo_path = shared / "photos" / "astronaut.png";
  if (!fs::exists(model) || !fs::exists(photo_path)) {
    state.SkipWithError("the real upscaler or the photo is not in the shared folder");
    return;
  }
  const RgbBuffer photo = read_photo(photo_path);
  ScratchDir dir;
  fs::copy_file(model, dir.path / "realesr_general_x4v3.onnx");
  Engine engine(dir.path.string(), Backend::Cpu);
  auto warm = upscale_image(engine, noise(8, 8), false, 4, {});  // opens the session
  if (!warm) {
    state.SkipWithError(warm.error().text().c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = upscale_image(engine, photo, false, 4, {});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
  }
  const double megapixels = double(photo.pixel_count()) / 1e6;
  const double per_run = total / double(state.iterations());
  const double ours = our_seconds(photo);
  state.counters["s_per_input_MP"] = per_run / megapixels;
  state.counters["ours_s_per_input_MP"] = ours / megapixels;
  state.counters["our_share_%"] = 100.0 * ours / per_run;
}
BENCHMARK(BM_UpscaleRealPhoto)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Peak resident memory while a source goes to 4x with a cheap generated
// model; the peak is reset first so earlier runs don't count. Args: source
// width and height (4000x3000 runs 18x14 tiles).
void BM_UpscalePeakRss(benchmark::State& state) {
  const std::string models = std::string(LUMARET_TEST_MODELS_DIR) + "/color-upscale";
  if (!fs::exists(fs::path(models) / "realesr_general_x4v3.onnx")) {
    state.SkipWithError("generated test models are missing; build the test_models target");
    return;
  }
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const RgbBuffer src = noise(w, h);
  Engine engine(models, Backend::Cpu);
  auto warm = upscale_image(engine, noise(8, 8), false, 4, {});
  if (!warm) {
    state.SkipWithError(warm.error().text().c_str());
    return;
  }
  long before = 0, peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    before = status_kib("VmRSS:");
    auto out = upscale_image(engine, src, false, 4, {});
    peak = status_kib("VmHWM:");
    if (!out || !out->has_value()) {
      state.SkipWithError("the upscale failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  const double image_mib = 3.0 * 16 * w * h / (1 << 20);
  const double full_canvas_mib = 16.0 * 16 * w * h / (1 << 20);
  state.counters["rss_before_MiB"] = double(before) / 1024;
  state.counters["peak_rss_MiB"] = double(peak) / 1024;
  state.counters["growth_MiB"] = double(peak - before) / 1024;
  state.counters["image_4x_MiB"] = image_mib;
  // What a canvas over the whole 4x grid would take on top of the image.
  state.counters["full_canvas_MiB"] = full_canvas_mib;
  state.counters["growth_per_image"] = double(peak - before) / 1024 / image_mib;
}
BENCHMARK(BM_UpscalePeakRss)->Args({1000, 1000})->Args({4000, 3000})->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseRealTime();

}  // namespace
