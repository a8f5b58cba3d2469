#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/rgb_buffer.h"
#include "split/photo_rect.h"

namespace lumaret {

// Finds the separate photos on a flatbed scan, listed in reading order
// (200-pixel bands top to bottom, left to right within a band).
std::vector<PhotoRect> find_photos(const RgbBuffer& scan);

// 3x3 dilation (`dilate` true) or erosion of a 0/1 mask. The neighbourhood is
// clipped to the image: outside pixels neither add nor remove foreground.
// A mask whose size is not width x height gives an empty array.
std::vector<uint8_t> binary_morph3x3(const std::vector<uint8_t>& mask, size_t width, size_t height, bool dilate);

}  // namespace lumaret
