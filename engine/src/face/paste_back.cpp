#include "face/paste_back.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "face/alignment.h"
#include "common/numeric.h"

namespace lumaret {
namespace {

constexpr float kLargest = 3.4028235e38f;


}  // namespace

float face_mask_weight(float u, float v) {
  const float du = (u - 256.0f) / 170.0f;
  const float dv = (v - 300.0f) / 220.0f;
  const float r = std::sqrt(du * du + dv * dv);
  const float w = (1.0f - r) / 0.1f + 1.0f;
  return std::clamp(w, 0.0f, 1.0f);
}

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

void paste_back(RgbBuffer& photo, const RgbBuffer& crop, const AffineMatrix& m) {
  const PasteBox box = paste_box(m, photo.width, photo.height);
  if (box.empty()) return;
  const float a = m[0], nb = m[1], tx = m[2], b = m[3], ty = m[5];
  const float side = static_cast<float>(kFaceCropSide);
  constexpr int kLast = kFaceCropSide - 1;

  for (uint32_t y = box.y_lo; y <= box.y_hi; ++y) {
    const float fy_row = static_cast<float>(y);
    uint8_t* out = photo.at(0, y);
    for (uint32_t x = box.x_lo; x <= box.x_hi; ++x) {
      const float fx_col = static_cast<float>(x);
      const float u = (a * fx_col + nb * fy_row) + tx;
      const float v = (b * fx_col + a * fy_row) + ty;
      if (!(u >= 0.0f && u < side && v >= 0.0f && v < side)) continue;
      const float weight = face_mask_weight(u, v);
      if (weight <= 0.0f) continue;

      // u and v are known non-negative here, so truncation is floor.
      const int x0 = static_cast<int>(u);
      const int y0 = static_cast<int>(v);
      const float u0 = static_cast<float>(x0);
      const float v0 = static_cast<float>(y0);
      const int x1 = std::min(x0 + 1, kLast);
      const int y1 = std::min(y0 + 1, kLast);
      const float fx = u - u0;
      const float fy = v - v0;
      const float gx = 1.0f - fx;
      const float gy = 1.0f - fy;
      const uint8_t* c00 = crop.at(x0, y0);
      const uint8_t* c10 = crop.at(x1, y0);
      const uint8_t* c01 = crop.at(x0, y1);
      const uint8_t* c11 = crop.at(x1, y1);
      const float keep = 1.0f - weight;
      uint8_t* d = out + 3 * size_t(x);
      for (int c = 0; c < 3; ++c) {
        const float s = ((float(c00[c]) * gx * gy + float(c10[c]) * fx * gy) + float(c01[c]) * gx * fy) +
                        float(c11[c]) * fx * fy;
        d[c] = round_to_byte(float(d[c]) * keep + s * weight);
      }
    }
  }
}

}  // namespace lumaret
