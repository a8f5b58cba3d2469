#pragma once
// Blends a repaired 512x512 face crop back into the photo through an
// elliptical mask with a feathered rim.
#include <cstddef>
#include <cstdint>

#include "geometry/warp_affine.h"
#include "image/rgb_buffer.h"

namespace lumaret {

// Mask weight at crop point (u, v): 1 inside the ellipse centred at
// (256, 300) with semi-axes 170 and 220, falling linearly to 0 at 1.1 times
// its size.
float face_mask_weight(float u, float v);

// Inclusive photo pixel box covering the crop's footprint, clamped to the
// photo; empty when lo > hi on either axis.
struct PasteBox {
  uint32_t x_lo = 0, y_lo = 0, x_hi = 0, y_hi = 0;
  bool empty() const { return x_lo > x_hi || y_lo > y_hi; }
};

// `alignment` maps photo points to crop points (a, -b, tx, b, a, ty).
PasteBox paste_box(const AffineMatrix& alignment, uint32_t width, uint32_t height);

// Blends `crop` (512x512) over `photo` in place.
void paste_back(RgbBuffer& photo, const RgbBuffer& crop, const AffineMatrix& alignment);

}  // namespace lumaret
