#include "geometry/warp_affine.h"
#include "common/numeric.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace lumaret {
namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

// Reflect-101, sticking to the far edge beyond the first mirror image.
// Written so that no intermediate overflows, even for saturated indices.
int64_t border(int64_t i, int64_t n) {
  if (i < 0) return i <= -(n - 1) ? n - 1 : -i;
  if (i < n) return i;
  const int64_t r = (2 * n - 2) - i;
  return r > 0 ? r : 0;
}

// Summed from 0 in this fixed order so results are reproducible bit for bit.
inline float bilinear(uint8_t p00, uint8_t p10, uint8_t p01, uint8_t p11, float w00, float w10, float w01,
                      float w11) {
  float s = 0.0f;
  s += static_cast<float>(p00) * w00;
  s += static_cast<float>(p10) * w10;
  s += static_cast<float>(p01) * w01;
  s += static_cast<float>(p11) * w11;
  return s;
}

}  // namespace

RgbBuffer warp_affine(const RgbBuffer& src, const AffineMatrix& m, uint32_t width, uint32_t height) {
  RgbBuffer out(width, height);
  // An empty source has no pixel to read; the result stays black rather than
  // reading out of bounds.
  if (out.empty() || src.empty()) return out;

  const float a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5];
  const float det = a * e - b * d;
  const float ia = e / det, ib = -b / det, id = -d / det, ie = a / det;
  const float tx = ia * c + ib * f;
  const float ty = id * c + ie * f;

  const int64_t sw = src.width;
  const int64_t sh = src.height;
  const size_t stride = size_t(src.width) * 3;
  const uint8_t* sp = src.pixels.data();

  // The x products do not depend on the row: compute them once.
  std::vector<float> ax(width), dx(width);
  for (uint32_t x = 0; x < width; ++x) {
    ax[x] = ia * static_cast<float>(x);
    dx[x] = id * static_cast<float>(x);
  }

  uint8_t* dst = out.pixels.data();
  for (uint32_t y = 0; y < height; ++y) {
    const float yf = static_cast<float>(y);
    const float by = ib * yf;
    const float ey = ie * yf;
    for (uint32_t x = 0; x < width; ++x, dst += 3) {
      const float sx = (ax[x] + by) - tx;
      const float sy = (dx[x] + ey) - ty;
      const int64_t x0 = saturate_i64(std::floor(sx));
      const int64_t y0 = saturate_i64(std::floor(sy));
      const float fx = sx - static_cast<float>(x0);
      const float fy = sy - static_cast<float>(y0);

      size_t c0, c1;
      const uint8_t* r0;
      const uint8_t* r1;
      if (static_cast<uint64_t>(x0) < static_cast<uint64_t>(sw - 1) &&
          static_cast<uint64_t>(y0) < static_cast<uint64_t>(sh - 1)) {
        // All four taps inside: the border rule is the identity.
        c0 = size_t(x0) * 3;
        c1 = c0 + 3;
        r0 = sp + size_t(y0) * stride;
        r1 = r0 + stride;
      } else {
        const int64_t x1 = x0 == kMaxI64 ? x0 : x0 + 1;
        const int64_t y1 = y0 == kMaxI64 ? y0 : y0 + 1;
        c0 = size_t(border(x0, sw)) * 3;
        c1 = size_t(border(x1, sw)) * 3;
        r0 = sp + size_t(border(y0, sh)) * stride;
        r1 = sp + size_t(border(y1, sh)) * stride;
      }
      const uint8_t* p00 = r0 + c0;
      const uint8_t* p10 = r0 + c1;
      const uint8_t* p01 = r1 + c0;
      const uint8_t* p11 = r1 + c1;

      const float gx = 1.0f - fx;
      const float gy = 1.0f - fy;
      const float w00 = gx * gy;
      const float w10 = fx * gy;
      const float w01 = gx * fy;
      const float w11 = fx * fy;

      dst[0] = round_to_byte(bilinear(p00[0], p10[0], p01[0], p11[0], w00, w10, w01, w11));
      dst[1] = round_to_byte(bilinear(p00[1], p10[1], p01[1], p11[1], w00, w10, w01, w11));
      dst[2] = round_to_byte(bilinear(p00[2], p10[2], p01[2], p11[2], w00, w10, w01, w11));
    }
  }
  return out;
}

}  // namespace lumaret
