#pragma once
#include <cstdint>

#include "image/rgb_buffer.h"

namespace lumaret {

enum class ResizeFilter { Triangle, CatmullRom };

// Resamples to exactly new_width x new_height: vertical pass then horizontal,
// float intermediate, normalised separable weights, pixel-centre sampling.
RgbBuffer resize_image(const RgbBuffer& src, uint32_t new_width, uint32_t new_height, ResizeFilter filter);

}  // namespace lumaret
