#include "face/paste_back.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <emmintrin.h>

#include "face/alignment.h"
#include "common/numeric.h"

namespace lumaret {
namespace {

constexpr float kLargest = 3.4028235e38f;

// Mask weight of four crop points, one per lane. paste_back runs this; the scalar form
// below is the same code on one lane.
inline __m128 mask_weight4(__m128 u, __m128 v) {
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 du = _mm_div_ps(_mm_sub_ps(u, _mm_set1_ps(256.0f)), _mm_set1_ps(170.0f));
  const __m128 dv = _mm_div_ps(_mm_sub_ps(v, _mm_set1_ps(300.0f)), _mm_set1_ps(220.0f));
  const __m128 r = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(du, du), _mm_mul_ps(dv, dv)));
  const __m128 w = _mm_add_ps(_mm_div_ps(_mm_sub_ps(one, r), _mm_set1_ps(0.1f)), one);
  return _mm_min_ps(_mm_max_ps(w, _mm_setzero_ps()), one);
}

}  // namespace

float face_mask_weight(float u, float v) { return _mm_cvtss_f32(mask_weight4(_mm_set1_ps(u), _mm_set1_ps(v))); }

PasteBox paste_box(const AffineMatrix& m, uint32_t width, uint32_t height) {
  const float a = m[0], nb = m[1], tx = m[2], b = m[3], ty = m[5];
  const float det = a * a - nb * b;
  const float p = a / det;
  const float q = b / det;
  const float r = nb / det;
  const float off_x = p * tx + q * ty;
  const float off_y = r * tx + p * ty;

  const float side = static_cast<float>(kFaceCropSide);
  const std::array<std::array<float, 2>, 4> corners = {{{0, 0}, {side, 0}, {0, side}, {side, side}}};
  float x_min = kLargest, y_min = kLargest, x_max = -kLargest, y_max = -kLargest;
  for (const auto& [u, v] : corners) {
    const float x = (p * u + q * v) - off_x;
    const float y = (r * u + p * v) - off_y;
    x_min = min_ignoring_nan(x_min, x);
    y_min = min_ignoring_nan(y_min, y);
    x_max = max_ignoring_nan(x_max, x);
    y_max = max_ignoring_nan(y_max, y);
  }

  if (width == 0 || height == 0) return PasteBox{1, 1, 0, 0};
  PasteBox box;
  box.x_lo = saturate_u32(max_ignoring_nan(std::floor(x_min), 0.0f));
  box.y_lo = saturate_u32(max_ignoring_nan(std::floor(y_min), 0.0f));
  box.x_hi = saturate_u32(min_ignoring_nan(std::ceil(x_max), static_cast<float>(width - 1)));
  box.y_hi = saturate_u32(min_ignoring_nan(std::ceil(y_max), static_cast<float>(height - 1)));
  // W - 1 may round up as a float on very wide images; never pass the last pixel.
  box.x_hi = std::min(box.x_hi, width - 1);
  box.y_hi = std::min(box.y_hi, height - 1);
  return box;
}

namespace {

inline __m128 bytes_to_floats(__m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}

// The crop pixels at columns x0 and x1 of one row, as float lanes (r, g, b, junk),
// reading only bytes of the row.
inline void load_taps(const uint8_t* row, int x0, int x1, __m128& left, __m128& right) {
  uint32_t l, r;
  if (x1 > x0) {
    std::memcpy(&l, row + 3 * x0, 4);
    std::memcpy(&r, row + 3 * x0 + 2, 4);
  } else {  // the last column, read from its left so nothing past the row is touched
    std::memcpy(&l, row + 3 * x0 - 1, 4);
    l >>= 8;
    r = l << 8;
  }
  left = bytes_to_floats(_mm_cvtsi32_si128(int(l)));
  right = bytes_to_floats(_mm_cvtsi32_si128(int(r >> 8)));
}

// The per-pixel rule for one crop point inside the crop with a positive mask
// weight; channels R, G, B ride in the lanes, each doing the scalar steps.
inline void blend_pixel(const RgbBuffer& crop, float u, float v, float weight, uint8_t* d) {
  constexpr int kLast = kFaceCropSide - 1;
  // u and v are known non-negative here, so truncation is floor.
  const int x0 = static_cast<int>(u);
  const int y0 = static_cast<int>(v);
  const int x1 = std::min(x0 + 1, kLast);
  const int y1 = std::min(y0 + 1, kLast);
  const __m128 fx = _mm_set1_ps(u - static_cast<float>(x0));
  const __m128 fy = _mm_set1_ps(v - static_cast<float>(y0));
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 gx = _mm_sub_ps(one, fx);
  const __m128 gy = _mm_sub_ps(one, fy);
  __m128 c00, c10, c01, c11;
  load_taps(crop.at(0, uint32_t(y0)), x0, x1, c00, c10);
  load_taps(crop.at(0, uint32_t(y1)), x0, x1, c01, c11);
  __m128 s = _mm_mul_ps(_mm_mul_ps(c00, gx), gy);
  s = _mm_add_ps(s, _mm_mul_ps(_mm_mul_ps(c10, fx), gy));
  s = _mm_add_ps(s, _mm_mul_ps(_mm_mul_ps(c01, gx), fy));
  s = _mm_add_ps(s, _mm_mul_ps(_mm_mul_ps(c11, fx), fy));

  const __m128 dst = _mm_cvtepi32_ps(_mm_setr_epi32(d[0], d[1], d[2], 0));
  const __m128 w = _mm_set1_ps(weight);
  const __m128 blended = _mm_add_ps(_mm_mul_ps(dst, _mm_set1_ps(1.0f - weight)), _mm_mul_ps(s, w));
  const __m128i zero = _mm_setzero_si128();
  const __m128i words = _mm_packs_epi32(round_to_bytes4(blended), zero);
  const uint32_t rgb = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, zero)));
  d[0] = uint8_t(rgb);
  d[1] = uint8_t(rgb >> 8);
  d[2] = uint8_t(rgb >> 16);
}

}  // namespace

void paste_back(RgbBuffer& photo, const RgbBuffer& crop, const AffineMatrix& m) {
  const PasteBox box = paste_box(m, photo.width, photo.height);
  if (box.empty()) return;
  const float a = m[0], nb = m[1], tx = m[2], b = m[3], ty = m[5];

  // The column products do not depend on the row: compute them once, padded to
  // whole groups of four.
  const size_t span = size_t(box.x_hi - box.x_lo) + 1;
  const size_t padded = (span + 3) & ~size_t(3);
  std::vector<float> ax(padded), bx(padded);
  for (size_t i = 0; i < padded; ++i) {
    const float fx_col = static_cast<float>(box.x_lo + i);
    ax[i] = a * fx_col;
    bx[i] = b * fx_col;
  }

  const __m128 zero = _mm_setzero_ps();
  const __m128 side = _mm_set1_ps(static_cast<float>(kFaceCropSide));
  const __m128 vtx = _mm_set1_ps(tx), vty = _mm_set1_ps(ty);
  for (uint32_t y = box.y_lo; y <= box.y_hi; ++y) {
    const float fy_row = static_cast<float>(y);
    const __m128 nby = _mm_set1_ps(nb * fy_row);
    const __m128 ay = _mm_set1_ps(a * fy_row);
    uint8_t* out = photo.at(box.x_lo, y);
    for (size_t i = 0; i < span; i += 4) {
      // Crop point and mask weight of four pixels.
      const __m128 u = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(&ax[i]), nby), vtx);
      const __m128 v = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(&bx[i]), ay), vty);
      const __m128 inside = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(u, zero), _mm_cmplt_ps(u, side)),
                                       _mm_and_ps(_mm_cmpge_ps(v, zero), _mm_cmplt_ps(v, side)));
      if (_mm_movemask_ps(inside) == 0) continue;
      const __m128 weight = mask_weight4(u, v);
      int active = _mm_movemask_ps(_mm_and_ps(inside, _mm_cmpgt_ps(weight, zero)));
      if (active == 0) continue;

      alignas(16) float us[4], vs[4], ws[4];
      _mm_store_ps(us, u);
      _mm_store_ps(vs, v);
      _mm_store_ps(ws, weight);
      const size_t count = std::min<size_t>(4, span - i);
      for (size_t k = 0; k < count; ++k) {
        if (active & (1 << k)) blend_pixel(crop, us[k], vs[k], ws[k], out + 3 * (i + k));
      }
    }
  }
}

}  // namespace lumaret
