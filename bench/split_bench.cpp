// Scan splitting on a 600 dpi A4 page with four photos.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/resize.h"
#include "split/crop_photo.h"
#include "split/find_photos.h"

namespace {

using lumaret::RgbBuffer;

constexpr uint32_t kA4Width = 4960;
constexpr uint32_t kA4Height = 7016;

// Near-white page with four textured photos, one turned by about 10 degrees.
const RgbBuffer& a4_scan() {
  static const RgbBuffer scan = [] {
    RgbBuffer img(kA4Width, kA4Height);
    std::fill(img.pixels.begin(), img.pixels.end(), uint8_t(243));
    struct Photo {
      double cx, cy, w, h, angle;
    };
    const Photo photos[] = {
        {1250, 1500, 1800, 1200, 0.0},
        {3650, 1600, 1800, 1200, 0.1745},
        {1300, 4300, 1500, 2100, 0.0},
        {3700, 4500, 1700, 2300, -0.03},
    };
    for (const auto& p : photos) {
      const double s = std::sin(p.angle), c = std::cos(p.angle);
      const double reach = (p.w + p.h) / 2;
      const uint32_t y0 = uint32_t(std::max(0.0, p.cy - reach)), y1 = uint32_t(std::min<double>(kA4Height, p.cy + reach));
      const uint32_t x0 = uint32_t(std::max(0.0, p.cx - reach)), x1 = uint32_t(std::min<double>(kA4Width, p.cx + reach));
      for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) {
          const double dx = x - p.cx, dy = y - p.cy;
          const double u = c * dx + s * dy, v = c * dy - s * dx;
          if (std::abs(u) > p.w / 2 || std::abs(v) > p.h / 2) continue;
          uint8_t* px = img.at(x, y);
          px[0] = uint8_t(110 + 70 * std::sin(u / 90));
          px[1] = uint8_t(100 + 60 * std::cos(v / 70));
          px[2] = uint8_t(90 + 50 * std::sin((u + v) / 150));
        }
    }
    return img;
  }();
  return scan;
}

// Same reduced size as find_photos picks for the A4 page.
lumaret::RgbBuffer reduce(const RgbBuffer& scan) {
  const float f = std::max(float(std::max(scan.width, scan.height)) / 1000.0f, 1.0f);
  return lumaret::resize_image(scan, std::max(uint32_t(float(scan.width) / f), 1u),
                               std::max(uint32_t(float(scan.height) / f), 1u), lumaret::ResizeFilter::Triangle);
}

void report_peak_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}

void BM_FindPhotosA4(benchmark::State& state) {
  const RgbBuffer& scan = a4_scan();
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
