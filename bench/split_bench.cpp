// Scan splitting on a 600 dpi A4 page with four photos.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "a4_scan.h"
#include "image/resize.h"
#include "split/crop_photo.h"
#include "split/find_photos.h"

namespace {

using lumaret::RgbBuffer;

// Built on first use and kept for the process, so making the scan never falls inside a timed loop
// and every benchmark reads the same pixels.
const RgbBuffer& a4_scan() {
  static const RgbBuffer scan = lumaret::bench::make_a4_scan();
  return scan;
}

// Same reduced size as find_photos picks for the A4 page.
lumaret::RgbBuffer reduce(const RgbBuffer& scan) {
  // The factor brings the longer side down to 1000 px and is at least 1, so smaller images keep
  // their size; a 7000x5000 scan gives f = 7 and 1000x714, the cast dropping the fraction and the
  // max keeping each side at least 1 px.
  const float f = std::max(float(std::max(scan.width, scan.height)) / 1000.0f, 1.0f);
  return lumaret::resize_image(scan, std::max(uint32_t(float(scan.width) / f), 1u),
                               std::max(uint32_t(float(scan.height) / f), 1u), lumaret::ResizeFilter::Triangle);
}

// ru_maxrss is read as KiB, so dividing by 1024 gives MiB; it is the peak of the whole process,
// earlier benchmarks included.
void report_peak_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}

void BM_FindPhotosA4(benchmark::State& state) {
  const RgbBuffer& scan = a4_scan();
  // Holds the count from the last iteration, reported once the loop ends.
  size_t found = 0;
  for (auto _ : state) {
    auto rects = lumaret::find_photos(scan);
    found = rects.size();
    benchmark::DoNotOptimize(rects);
  }
  state.counters["photos"] = double(found);
  report_peak_rss(state);
}

void BM_FindPhotosA4ResizeOnly(benchmark::State& state) {
  const RgbBuffer& scan = a4_scan();
  for (auto _ : state) {
    auto reduced = reduce(scan);
    benchmark::DoNotOptimize(reduced);
  }
}

// Everything after the resize: the reduced image is at most 1000 px, so
// find_photos works on it directly.
void BM_FindPhotosA4AfterResize(benchmark::State& state) {
  // Reduced once, outside the loop, so only the work after the resize is timed.
  const RgbBuffer reduced = reduce(a4_scan());
  for (auto _ : state) {
    auto rects = lumaret::find_photos(reduced);
    benchmark::DoNotOptimize(rects);
  }
  state.counters["reduced_w"] = reduced.width;
  state.counters["reduced_h"] = reduced.height;
}

void BM_CropPhoto1800x1200(benchmark::State& state) {
  const RgbBuffer& scan = a4_scan();
  // A fixed rectangle, not one from find_photos, so the crop is timed alone.
  const lumaret::PhotoRect rect{3650.0f, 1600.0f, 1818.2f, 1212.2f, 0.1745f};
  for (auto _ : state) {
    auto crop = lumaret::crop_photo(scan, rect);
    benchmark::DoNotOptimize(crop);
  }
  report_peak_rss(state);
}

BENCHMARK(BM_FindPhotosA4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPhotosA4ResizeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPhotosA4AfterResize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CropPhoto1800x1200)->Unit(benchmark::kMillisecond);

}  // namespace
