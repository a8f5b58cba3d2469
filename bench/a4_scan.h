#pragma once
// The benchmarks' flatbed scan: a near-white 600 dpi A4 page with four
// textured photos, one turned by about 10 degrees.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "image/rgb_buffer.h"

namespace lumaret::bench {

inline constexpr uint32_t kA4Width = 4960;
inline constexpr uint32_t kA4Height = 7016;

// `grain` adds noise of up to that many levels to the photos, as film grain
// does; it matters to the encoders, not to the detection.
inline RgbBuffer make_a4_scan(int grain = 0) {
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
  std::mt19937 gen(7);
  for (const auto& p : photos) {
    const double s = std::sin(p.angle), c = std::cos(p.angle);
    const double reach = (p.w + p.h) / 2;
    const auto y0 = uint32_t(std::max(0.0, p.cy - reach)), y1 = uint32_t(std::min<double>(kA4Height, p.cy + reach));
    const auto x0 = uint32_t(std::max(0.0, p.cx - reach)), x1 = uint32_t(std::min<double>(kA4Width, p.cx + reach));
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) {
        const double dx = x - p.cx, dy = y - p.cy;
        const double u = c * dx + s * dy, v = c * dy - s * dx;
        if (std::abs(u) > p.w / 2 || std::abs(v) > p.h / 2) continue;
        const int noise = grain > 0 ? int(gen() % uint32_t(2 * grain + 1)) - grain : 0;
        uint8_t* px = img.at(x, y);
        px[0] = uint8_t(110 + 70 * std::sin(u / 90) + noise);
        px[1] = uint8_t(100 + 60 * std::cos(v / 70) + noise);
        px[2] = uint8_t(90 + 50 * std::sin((u + v) / 150) + noise);
      }
  }
  return img;
}

}  // namespace lumaret::bench
