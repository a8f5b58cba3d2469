#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumaret {

// 8-bit RGB image, row-major from the top row, no row padding.
struct RgbBuffer {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes

  RgbBuffer() = default;
  RgbBuffer(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h * 3, 0) {}

  size_t pixel_count() const { return size_t(width) * height; }
  bool empty() const { return width == 0 || height == 0; }
  uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (size_t(y) * width + x) * 3; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return pixels.data() + (size_t(y) * width + x) * 3; }
};

}  // namespace lumaret
