#include "image/resize.h"
#include "common/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace lumaret {
namespace {

// Every step is in 32-bit floats: the output bytes are fixed by this arithmetic.

float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

float catmull_rom_kernel(float x) {
  const float a = std::fabs(x);
  const float a2 = a * a;
  const float a3 = a2 * a;
  if (a < 1.0f) return ((9.0f * a3 - 15.0f * a2) + 6.0f) / 6.0f;
  if (a < 2.0f) return (((-3.0f * a3 + 15.0f * a2) - 24.0f * a) + 12.0f) / 6.0f;
  return 0.0f;
}

// Taps of one axis: output o reads source indices start[o] .. start[o] + count[o] - 1
// with the normalised weights at weights[offset[o] ...].
struct AxisWeights {
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<size_t> offset;
  std::vector<float> weights;
};

AxisWeights axis_weights(uint32_t n, uint32_t m, ResizeFilter filter) {
  const bool cubic = filter == ResizeFilter::CatmullRom;
  const float filter_support = cubic ? 2.0f : 1.0f;
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  const float scale = std::max(ratio, 1.0f);
  const float support = filter_support * scale;
  const int64_t last = static_cast<int64_t>(n) - 1;

  AxisWeights aw;
  aw.start.resize(m);
  aw.count.resize(m);
  aw.offset.resize(m);
  aw.weights.reserve(size_t(m) * (static_cast<size_t>(std::ceil(support)) * 2 + 2));
  for (uint32_t o = 0; o < m; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const int64_t left = std::clamp(saturate_i64(std::floor(centre - support)), int64_t{0}, last);
    const int64_t right = std::clamp(saturate_i64(std::ceil(centre + support)), left + 1, static_cast<int64_t>(n));
    const float origin = centre - 0.5f;
    const size_t first = aw.weights.size();
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float x = (static_cast<float>(i) - origin) / scale;
      const float w = cubic ? catmull_rom_kernel(x) : triangle_kernel(x);
      aw.weights.push_back(w);
      sum += w;
    }
    for (size_t k = first; k < aw.weights.size(); ++k) aw.weights[k] /= sum;
    aw.start[o] = static_cast<uint32_t>(left);
    aw.count[o] = static_cast<uint32_t>(right - left);
    aw.offset[o] = first;
  }
  return aw;
}

// acc[k] = sum over taps t, in tap order, of w[t] * rows[t][k]. Columns go in
// fixed-size blocks held in registers across all taps, which the compiler turns
// into vector code; the order of each column's sum is unchanged.
void vertical_pass(const uint8_t* rows, size_t row_len, const float* w, uint32_t taps, float* acc) {
  constexpr size_t kBlock = 16;
  size_t k = 0;
  for (; k + kBlock <= row_len; k += kBlock) {
    float blk[kBlock] = {};
    const uint8_t* s = rows + k;
    for (uint32_t t = 0; t < taps; ++t, s += row_len) {
      const float wt = w[t];
      for (size_t j = 0; j < kBlock; ++j) blk[j] += wt * static_cast<float>(s[j]);
    }
    for (size_t j = 0; j < kBlock; ++j) acc[k + j] = blk[j];
  }
  for (; k < row_len; ++k) {
    float a = 0.0f;
    const uint8_t* s = rows + k;
    for (uint32_t t = 0; t < taps; ++t, s += row_len) a += w[t] * static_cast<float>(*s);
    acc[k] = a;
  }
}

}  // namespace

RgbBuffer resize_image(const RgbBuffer& src, uint32_t new_width, uint32_t new_height, ResizeFilter filter) {
  RgbBuffer out(new_width, new_height);
  if (out.empty() || src.empty()) return out;
  if (new_width == src.width && new_height == src.height) {
    out.pixels = src.pixels;
    return out;
  }

  const AxisWeights vert = axis_weights(src.height, new_height, filter);
  const AxisWeights horiz = axis_weights(src.width, new_width, filter);

  // One intermediate row at a time: the vertical result of a row is final before
  // the horizontal pass reads it, so a full intermediate image is never needed.
  // One spare float lets the horizontal pass load a whole 4-lane pixel at the end.
  const size_t row_len = size_t(src.width) * 3;
  std::vector<float> row(row_len + 1, 0.0f);
  const uint8_t* src_px = src.pixels.data();
  uint8_t* dst = out.pixels.data();

  for (uint32_t oy = 0; oy < new_height; ++oy) {
    const float* wy = vert.weights.data() + vert.offset[oy];
    const uint8_t* first_row = src_px + size_t(vert.start[oy]) * row_len;
    vertical_pass(first_row, row_len, wy, vert.count[oy], row.data());

    for (uint32_t ox = 0; ox < new_width; ++ox, dst += 3) {
      const float* wx = horiz.weights.data() + horiz.offset[ox];
      const float* p = row.data() + size_t(horiz.start[ox]) * 3;
      // Lane 3 picks up the next pixel's red (or the spare float) and is dropped.
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (uint32_t t = 0; t < horiz.count[ox]; ++t, p += 3) {
        const float w = wx[t];
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
      }
      dst[0] = round_to_byte(acc[0]);
      dst[1] = round_to_byte(acc[1]);
      dst[2] = round_to_byte(acc[2]);
    }
  }
  return out;
}

}  // namespace lumaret
