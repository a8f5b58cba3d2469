#pragma once
// Image files built byte by byte (or through the codec libraries directly) for tests that
// need content the codec's own encoders never write.
#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// A baseline JPEG (quality 75) of black pixels, written a row at a time.
std::string black_jpeg(uint32_t width, uint32_t height);
// The image as a progressive JPEG (quality 75, the library's simple progression).
std::string progressive_jpeg(const RgbBuffer& image);
// The image as JPEG in three sequential scans, one per component: a cut between them
// loses whole components.
std::string one_scan_per_component_jpeg(const RgbBuffer& image);

// Grey samples, row by row, as a baseline JPEG (quality 75).
std::string grey_jpeg(uint32_t width, uint32_t height, const std::string& samples);

// The JPEG with the width and height of its frame header replaced.
std::string with_jpeg_frame_size(std::string jpeg, uint16_t width, uint16_t height);

// A lossless WebP header (RIFF + VP8L) for the given size, followed by nothing; the RIFF
// size field claims riff_size bytes.
std::string webp_header(uint32_t width, uint32_t height, uint32_t riff_size);

// ---- TIFF in any compression --------------------------------------------------------------

// An image that libtiff writes in one strip.
struct TiffStrip {
  uint32_t width = 0, height = 0;
  uint16_t samples = 3, bits = 8, photometric = PHOTOMETRIC_RGB, compression = COMPRESSION_NONE;
  std::string data;  // the rows as the codec takes them; with `raw`, the strip as stored
  bool raw = false;
  std::function<void(TIFF*)> settings;  // the codec's own fields, set after the compression
};
void write_tiff(const std::string& path, const TiffStrip& image);

// A little-endian TIFF whose one strip follows the header and whose directory holds the
// given entries (single SHORT or LONG values) and the strip's offset and byte count: for
// compressions that libtiff reads but cannot write.
struct TiffEntry {
  uint16_t tag, type;
  uint32_t value;
};
std::string one_strip_tiff(std::vector<TiffEntry> entries, const std::string& strip);

// ---- crafted files: tiny on disk, huge or slow to decode ----------------------------------

// A zlib stream that inflates to count bytes of one value: one deflated block with its own
// window, repeated, about a kilobyte per mebibyte.
std::string zlib_repeat(uint64_t count, uint8_t value);

// A PNG of 8-bit samples, all zero, in the given colour type (0 grey, 2 RGB, 4 grey+alpha,
// 6 RGBA).
std::string zero_png(uint32_t width, uint32_t height, uint8_t color);

// A 1x1 grey PNG carrying `chunks` compressed text chunks, each inflating to text_bytes.
std::string text_bomb_png(uint32_t chunks, uint32_t text_bytes);

// The 54 bytes before the pixels of an uncompressed bottom-up 24- or 32-bit BMP; the
// caller extends the file to bmp_file_size with zero pixels (a sparse file holds them for
// free).
std::string bmp_header(uint32_t width, uint32_t height, uint16_t bits);
uint64_t bmp_file_size(uint32_t width, uint32_t height, uint16_t bits);

// The headers of an uncompressed bottom-up BMP with an info header of info_size bytes (12,
// 40, 56, 108 or 124) and, at 8 bits a pixel or fewer, a whole palette: everything before
// the pixels.
std::string bmp_headers(uint32_t info_size, uint32_t width, uint32_t height, uint16_t bits);

// A run-length BMP (RLE4 or RLE8, two palette entries) whose data ends the bitmap at once.
std::string empty_run_length_bmp(uint32_t width, uint32_t height, bool four_bit);

// A lossless WebP without alpha whose five Huffman codes each hold a single symbol, so no
// pixel takes a bit: 28 bytes for any size.
std::string zero_bit_webp(uint32_t width, uint32_t height);

// An 8-bit TIFF whose samples are all zero, every strip or tile a zlib stream of zeros.
struct ZeroTiff {
  uint32_t width = 1, height = 1;
  uint16_t samples = 3;          // per pixel
  uint16_t photometric = 2;      // 1 grey, 2 RGB
  uint16_t compression = 8;      // 8 Deflate, 32909 PixarLog
  uint16_t planar = 1;           // 1 contiguous, 2 one plane per sample
  uint16_t extra_samples = 0;    // the ExtraSamples value when non-zero (2: alpha)
  uint32_t tile_width = 0, tile_height = 0;  // tiles when non-zero, strips otherwise
  uint32_t rows_per_strip = 0xffffffff;
  uint64_t claimed_bytes = 0;    // when non-zero, the byte count claimed for every chunk
};
std::string zero_tiff(const ZeroTiff& layout);
// A tiled, deflate-compressed 8-bit RGB TIFF whose samples are all zero.
std::string zero_tiled_tiff(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height);

// The simple lossless WebP file of the given canvas size rewritten in the extended layout,
// with an ICC profile chunk of icc_bytes zeros ahead of the image.
std::string with_icc_profile(const std::string& lossless_webp, uint32_t width, uint32_t height, uint32_t icc_bytes);

// A progressive greyscale JPEG: one DC scan, then ac_scans scans of the whole AC band made
// only of end-of-band runs. Every scan visits every block, at a few hundred bytes a scan.
std::string eob_run_jpeg(uint16_t width, uint16_t height, int ac_scans);

}  // namespace lumaret::testing
