#pragma once
#include <array>
#include <cstdint>

#include "image/rgb_buffer.h"

namespace lumaret {

// Row-major 2x3 matrix a, b, c, d, e, f mapping a SOURCE point to a DESTINATION point.
using AffineMatrix = std::array<float, 6>;

// Bilinear resampling through the inverse of `m`, reflect-101 border clamped
// beyond one mirror image. The matrix must be invertible.
RgbBuffer warp_affine(const RgbBuffer& src, const AffineMatrix& m, uint32_t width, uint32_t height);

}  // namespace lumaret
