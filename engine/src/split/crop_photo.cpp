#include "split/crop_photo.h"
#include "common/numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/warp_affine.h"

namespace lumaret {
namespace {

constexpr float kTrim = 0.99f;
constexpr float kMinSide = 8.0f;

// Trimmed crop side: halves round away from zero, NaN counts as the minimum.
float crop_side(float extent) {
  const float v = std::round(extent * kTrim);
  if (std::isnan(v)) return kMinSide;
  return std::max(v, kMinSide);
}

}  // namespace

RgbBuffer crop_photo(const RgbBuffer& scan, const PhotoRect& rect) {
  const float w = crop_side(rect.w);
  const float h = crop_side(rect.h);
  const float s = sinf(rect.angle);
  const float c = cosf(rect.angle);
  // Scan to crop: turn back by the angle and put the centre at (w/2, h/2).
  const AffineMatrix m = {
      c, s, w * 0.5f - (s * rect.cy + c * rect.cx),
      -s, c, (rect.cx * s - rect.cy * c) + 0.5f * h,
  };
  return warp_affine(scan, m, saturate_u32(w), saturate_u32(h));
}

}  // namespace lumaret
