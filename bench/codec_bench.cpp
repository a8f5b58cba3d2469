// Decode of a 24 MP JPEG and encode of the result as PNG: the codec floor that the
// restoration stages are compared with. Then the PNG writer on a 14 MP photo in 1 and
// in 8 bands against libpng's single stream, all on the same pixels.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "image/codec.h"
#include "image/png_writer.h"

namespace {

using namespace lumaret;

// A photo-like frame: smooth gradients with mild grain, so both encoders do typical work.
RgbBuffer photo_like(uint32_t w, uint32_t h) {
  RgbBuffer img(w, h);
  std::mt19937 rng(42);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      const int grain = int(rng() % 9) - 4;
      p[0] = uint8_t(std::clamp(int(x * 255 / w) + grain, 0, 255));
      p[1] = uint8_t(std::clamp(int(y * 255 / h) + grain, 0, 255));
      p[2] = uint8_t(std::clamp(int((x + y) * 255 / (w + h)) + grain, 0, 255));
    }
  return img;
}

struct Fixture {
  std::filesystem::path dir;
  std::string jpeg;
  std::string png;
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("lumaret-codec-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    jpeg = (dir / "photo.jpg").string();
    png = (dir / "photo.png").string();
    if (!save_image(photo_like(6000, 4000), jpeg)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DecodeJpeg24MP(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = decode_image(fixture().jpeg);
    if (!decoded) state.SkipWithError(decoded.error().text.c_str());
    RgbBuffer rgb = convert_to_rgb(std::move(*decoded));
    benchmark::DoNotOptimize(rgb.pixels.data());
  }
}

void BM_EncodePng24MP(benchmark::State& state) {
  const RgbBuffer rgb = convert_to_rgb(*decode_image(fixture().jpeg));
  for (auto _ : state) {
    if (!save_image(rgb, fixture().png)) state.SkipWithError("save failed");
  }
}

void BM_JpegToPng24MP(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = decode_image(fixture().jpeg);
    if (!decoded) state.SkipWithError(decoded.error().text.c_str());
    if (!save_image(convert_to_rgb(std::move(*decoded)), fixture().png)) state.SkipWithError("save failed");
  }
}

// The size of a 4x upscale of a 783x1146 photo.
const RgbBuffer& photo_14mp() {
  static const RgbBuffer img = photo_like(3132, 4584);
  return img;
}

// CPU seconds of every thread of the process so far.
double process_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Writes through a file opened as save_image opens it. all_threads_cpu_ms shows the
// work the bands add over one stream, whatever else the machine runs.
template <class Write>
void encode_14mp(benchmark::State& state, Write write) {
  const RgbBuffer& img = photo_14mp();
  long size = 0;
  const double cpu_start = process_cpu_s();
  for (auto _ : state) {
    std::FILE* f = std::fopen(fixture().png.c_str(), "wb");
    if (f == nullptr) {
      state.SkipWithError("cannot create the output file");
      return;
    }
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    const bool ok = bool(write(img, f));
    size = std::ftell(f);
    std::fclose(f);
    if (!ok) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.counters["all_threads_cpu_ms"] = (process_cpu_s() - cpu_start) * 1000.0 / double(state.iterations());
  state.counters["file_MiB"] = double(size) / 1048576.0;
  state.counters["MP_per_s"] =
      benchmark::Counter(double(img.pixel_count()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PngLibpng14MP(benchmark::State& state) { encode_14mp(state, codec_detail::encode_png_libpng); }

// Arg: bands.
void BM_PngBands14MP(benchmark::State& state) {
  const auto bands = unsigned(state.range(0));
  encode_14mp(state,
              [bands](const RgbBuffer& img, std::FILE* f) { return codec_detail::write_png_bands(img, f, bands); });
}

BENCHMARK(BM_PngLibpng14MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PngBands14MP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DecodeJpeg24MP)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EncodePng24MP)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_JpegToPng24MP)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
