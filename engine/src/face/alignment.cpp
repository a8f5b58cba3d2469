/*
 * Fits a least-squares similarity from the five landmarks to the template by centring the points,
 * correlating them with the template offsets to get a and b, and then placing the translation.
 */
#include "face/alignment.h"

#include <cmath>

namespace lumaret {

std::optional<AffineMatrix> fit_alignment(const std::array<float, 10>& p) {
  float sum_x = 0.0f;
  float sum_y = 0.0f;
  for (size_t k = 0; k < 5; ++k) {
    sum_x += p[2 * k];
    sum_y += p[2 * k + 1];
  }
  const float mx = sum_x / 5.0f;
  const float my = sum_y / 5.0f;

  std::array<float, 5> qx{};
  std::array<float, 5> qy{};
  float s = 0.0f;
  for (size_t k = 0; k < 5; ++k) {
    qx[k] = p[2 * k] - mx;
    qy[k] = p[2 * k + 1] - my;
    s += qx[k] * qx[k] + qy[k] * qy[k];
  }
  // All five points coincide, so no scale can be found.
  if (s < 1e-6f) return std::nullopt;

  float xx = 0.0f, yy = 0.0f, xy = 0.0f, yx = 0.0f;
  for (size_t k = 0; k < 5; ++k) {
    const float tx = kTemplateOffsets[k][0];
    const float ty = kTemplateOffsets[k][1];
    xx += qx[k] * tx;
    yy += qy[k] * ty;
    xy += qx[k] * ty;
    yx += qy[k] * tx;
  }
  const float a = (xx + yy) / s;
  const float b = (xy - yx) / s;
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  if (a * a + b * b < 1e-12f) return std::nullopt;

  // Chosen so that the landmark mean maps onto the template mean.
  const float tx = (b * my - a * mx) + kTemplateMeanX;
  const float ty = kTemplateMeanY - (a * my + b * mx);
  return AffineMatrix{a, -b, tx, b, a, ty};
}

}  // namespace lumaret
