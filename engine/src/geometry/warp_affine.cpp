#include "geometry/warp_affine.h"
#include "common/numeric.h"

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace lumaret {
namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// Reflect-101, sticking to the far edge beyond the first mirror image.
// Written so that no intermediate overflows, even for saturated indices.
int64_t border(int64_t i, int64_t n) {
  if (i < 0) return i <= -(n - 1) ? n - 1 : -i;
  if (i < n) return i;
  const int64_t r = (2 * n - 2) - i;
  return r > 0 ? r : 0;
}

struct Source {
  const uint8_t* pixels;
  int64_t width, height;
  size_t stride;
};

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

// The plain rule for any sample point, borders, saturation and NaN included.
void sample_general(const Source& src, float sx, float sy, uint8_t* dst) {
  const int64_t x0 = saturate_i64(std::floor(sx));
  const int64_t y0 = saturate_i64(std::floor(sy));
  const float fx = sx - static_cast<float>(x0);
  const float fy = sy - static_cast<float>(y0);
  const int64_t x1 = x0 == kMaxI64 ? x0 : x0 + 1;
  const int64_t y1 = y0 == kMaxI64 ? y0 : y0 + 1;
  const size_t c0 = size_t(border(x0, src.width)) * 3;
  const size_t c1 = size_t(border(x1, src.width)) * 3;
  const uint8_t* r0 = src.pixels + size_t(border(y0, src.height)) * src.stride;
  const uint8_t* r1 = src.pixels + size_t(border(y1, src.height)) * src.stride;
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
  for (int c = 0; c < 3; ++c) dst[c] = round_to_byte(bilinear(p00[c], p10[c], p01[c], p11[c], w00, w10, w01, w11));
}

// A pixel and its right neighbour as 16-bit lanes (r, g, b, junk, r, g, b, 0),
// reading nothing past the neighbour's last byte.
inline __m128i load_pair(const uint8_t* p) {
  uint32_t left, right;
  std::memcpy(&left, p, 4);
  std::memcpy(&right, p + 2, 4);
  const uint64_t both = uint64_t(left) | (uint64_t(right >> 8) << 32);
  return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(both)), _mm_setzero_si128());
}

// The rule for a sample whose four taps are all inside, so the border is the
// identity: the channels R, G, B ride in one vector's lanes, each lane doing the
// scalar sum's exact steps.
inline void sample_inside(const uint8_t* p00, size_t stride, const float* w, uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = load_pair(p00);
  const __m128i bottom = load_pair(p00 + stride);
  __m128 s = _mm_setzero_ps();
  s = _mm_add_ps(s, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(top, zero)), _mm_set1_ps(w[0])));
  s = _mm_add_ps(s, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(top, zero)), _mm_set1_ps(w[1])));
  s = _mm_add_ps(s, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(bottom, zero)), _mm_set1_ps(w[2])));
  s = _mm_add_ps(s, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(bottom, zero)), _mm_set1_ps(w[3])));
  const __m128i words = _mm_packs_epi32(round_to_bytes4(s), zero);
  const uint32_t rgb = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, zero)));
  dst[0] = uint8_t(rgb);
  dst[1] = uint8_t(rgb >> 8);
  dst[2] = uint8_t(rgb >> 16);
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

  const Source source{src.pixels.data(), src.width, src.height, size_t(src.width) * 3};

  // The x products do not depend on the row: compute them once, padded to
  // whole groups of four.
  const size_t padded = (size_t(width) + 3) & ~size_t(3);
  std::vector<float> ax(padded), dx(padded);
  for (size_t x = 0; x < padded; ++x) {
    ax[x] = ia * static_cast<float>(x);
    dx[x] = id * static_cast<float>(x);
  }

  // All four taps are inside when 0 <= sx < width - 1 and 0 <= sy < height - 1;
  // there truncation is floor. The limits are exact floats below 2^24.
  constexpr uint32_t kExactLimit = 1u << 24;
  const bool fast = src.width <= kExactLimit && src.height <= kExactLimit;
  const __m128 x_limit = _mm_set1_ps(static_cast<float>(src.width - 1));
  const __m128 y_limit = _mm_set1_ps(static_cast<float>(src.height - 1));
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 vtx = _mm_set1_ps(tx);
  const __m128 vty = _mm_set1_ps(ty);

  uint8_t* dst = out.pixels.data();
  for (uint32_t y = 0; y < height; ++y) {
    const float yf = static_cast<float>(y);
    const __m128 by = _mm_set1_ps(ib * yf);
    const __m128 ey = _mm_set1_ps(ie * yf);
    for (size_t x = 0; x < width; x += 4) {
      // Four samples at once, each lane the per-pixel formula.
      const __m128 sx = _mm_sub_ps(_mm_add_ps(_mm_loadu_ps(&ax[x]), by), vtx);
      const __m128 sy = _mm_sub_ps(_mm_add_ps(_mm_loadu_ps(&dx[x]), ey), vty);
      const __m128 inside = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(sx, zero), _mm_cmplt_ps(sx, x_limit)),
                                       _mm_and_ps(_mm_cmpge_ps(sy, zero), _mm_cmplt_ps(sy, y_limit)));
      const int inside_mask = fast ? _mm_movemask_ps(inside) : 0;
      const __m128i x0 = _mm_cvttps_epi32(sx);
      const __m128i y0 = _mm_cvttps_epi32(sy);
      const __m128 fx = _mm_sub_ps(sx, _mm_cvtepi32_ps(x0));
      const __m128 fy = _mm_sub_ps(sy, _mm_cvtepi32_ps(y0));
      const __m128 gx = _mm_sub_ps(one, fx);
      const __m128 gy = _mm_sub_ps(one, fy);
      __m128 w0 = _mm_mul_ps(gx, gy), w1 = _mm_mul_ps(fx, gy), w2 = _mm_mul_ps(gx, fy), w3 = _mm_mul_ps(fx, fy);
      _MM_TRANSPOSE4_PS(w0, w1, w2, w3);
      alignas(16) float weights[4][4];
      _mm_store_ps(weights[0], w0);
      _mm_store_ps(weights[1], w1);
      _mm_store_ps(weights[2], w2);
      _mm_store_ps(weights[3], w3);
      alignas(16) int32_t col[4], row[4];
      alignas(16) float px[4], py[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(col), x0);
      _mm_store_si128(reinterpret_cast<__m128i*>(row), y0);
      _mm_store_ps(px, sx);
      _mm_store_ps(py, sy);

      const size_t count = width - x < 4 ? width - x : 4;
      for (size_t k = 0; k < count; ++k, dst += 3) {
        if (inside_mask & (1 << k)) {
          const uint8_t* p00 = source.pixels + size_t(row[k]) * source.stride + size_t(col[k]) * 3;
          sample_inside(p00, source.stride, weights[k], dst);
        } else {
          sample_general(source, px[k], py[k], dst);
        }
      }
    }
  }
  return out;
}

}  // namespace lumaret
