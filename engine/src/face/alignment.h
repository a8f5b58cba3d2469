#pragma once
// Similarity fit that carries a face's five landmarks onto the 512x512 crop
// template.
#include <array>
#include <cstddef>
#include <optional>

#include "geometry/warp_affine.h"

namespace lumaret {

inline constexpr uint32_t kFaceCropSide = 512;

// Template mean and the offset of each point from it, in crop pixels.
inline constexpr float kTemplateMeanX = 256.5737f;
inline constexpr float kTemplateMeanY = 307.34433f;
inline constexpr std::array<std::array<float, 2>, 5> kTemplateOffsets = {{
    {-63.592316f, -67.39725f},
    {62.32907f, -67.15073f},
    {0.060455322f, 6.6750183f},
    {-55.31253f, 64.0661f},
    {56.51535f, 63.806854f},
}};

// Photo-to-crop matrix (a, -b, tx, b, a, ty), or nothing when the landmarks
// give no usable fit (collapsed, non-finite or vanishing scale).
std::optional<AffineMatrix> fit_alignment(const std::array<float, 10>& landmarks);

}  // namespace lumaret
