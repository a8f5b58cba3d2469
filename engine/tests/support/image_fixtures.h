#pragma once
// Image files built byte by byte (or through the codec libraries directly) for tests that
// need content the codec's own encoders never write.
#include <cstdint>
#include <string>

#include "image/rgb_buffer.h"

namespace lumaret::testing {

void put_be32(std::string& s, size_t pos, uint32_t v);
void put_le32(std::string& s, size_t pos, uint32_t v);
void put_le16(std::string& s, size_t pos, uint16_t v);

// CRC-32 as PNG chunks use it.
uint32_t png_crc(const char* data, size_t n);

// A whole PNG (signature, IHDR, one tiny IDAT, IEND) whose header claims the given size,
// bit depth and colour type; the pixel data is nowhere near enough for it.
std::string png_header_file(uint32_t width, uint32_t height, uint8_t depth, uint8_t color);

// The image as a progressive JPEG (quality 75, the library's simple progression).
std::string progressive_jpeg(const RgbBuffer& image);
// The image as JPEG in three sequential scans, one per component: a cut between them
// loses whole components.
std::string one_scan_per_component_jpeg(const RgbBuffer& image);

// The JPEG with the width and height of its frame header replaced.
std::string with_jpeg_frame_size(std::string jpeg, uint16_t width, uint16_t height);

// A lossless WebP header (RIFF + VP8L) for the given size, followed by nothing; the RIFF
// size field claims riff_size bytes.
std::string webp_header(uint32_t width, uint32_t height, uint32_t riff_size);

}  // namespace lumaret::testing
