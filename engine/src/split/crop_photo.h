#pragma once
#include <cstddef>  // rgb_buffer.h uses size_t

#include "image/rgb_buffer.h"
#include "split/photo_rect.h"

namespace lumaret {

// Cuts one photo out of the scan upright, trimmed to 0.99 of its measured
// size (at least 8x8).
RgbBuffer crop_photo(const RgbBuffer& scan, const PhotoRect& rect);

}  // namespace lumaret
