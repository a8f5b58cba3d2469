#include "support/image_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace lumaret::testing {

void put_be32(std::string& s, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = char(v >> (24 - 8 * i));
}
void put_le32(std::string& s, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = char(v >> (8 * i));
}
void put_le16(std::string& s, size_t pos, uint16_t v) {
  s[pos] = char(v & 0xFF);
  s[pos + 1] = char(v >> 8);
}

uint32_t png_crc(const char* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= static_cast<unsigned char>(data[i]);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

namespace {

void append_chunk(std::string& out, const char* type, const std::string& data) {
  std::string chunk(8, '\0');
  put_be32(chunk, 0, static_cast<uint32_t>(data.size()));
  chunk.replace(4, 4, type, 4);
  chunk += data;
  std::string crc(4, '\0');
  put_be32(crc, 0, png_crc(chunk.data() + 4, chunk.size() - 4));
  out += chunk + crc;
}

}  // namespace

std::string png_header_file(uint32_t width, uint32_t height, uint8_t depth, uint8_t color) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr(13, '\0');
  put_be32(ihdr, 0, width);
  put_be32(ihdr, 4, height);
  ihdr[8] = char(depth);
  ihdr[9] = char(color);
  append_chunk(png, "IHDR", ihdr);
  append_chunk(png, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));  // one zero byte
  append_chunk(png, "IEND", "");
  return png;
}

namespace {

// The image as JPEG (quality 75), with the scan layout that set_scans chooses.
std::string jpeg_with_scans(const RgbBuffer& image, void (*set_scans)(jpeg_compress_struct&)) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  set_scans(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < image.height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + size_t(cinfo.next_scanline) * image.width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace

std::string progressive_jpeg(const RgbBuffer& image) {
  return jpeg_with_scans(image, [](jpeg_compress_struct& cinfo) { jpeg_simple_progression(&cinfo); });
}

std::string one_scan_per_component_jpeg(const RgbBuffer& image) {
  return jpeg_with_scans(image, [](jpeg_compress_struct& cinfo) {
    static jpeg_scan_info scans[3];
    for (int c = 0; c < 3; ++c) scans[c] = jpeg_scan_info{1, {c, 0, 0, 0}, 0, 63, 0, 0};
    cinfo.scan_info = scans;
    cinfo.num_scans = 3;
  });
}

std::string with_jpeg_frame_size(std::string jpeg, uint16_t width, uint16_t height) {
  // The first SOFn marker (C0..CF, except DHT C4, JPG C8 and DAC CC).
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF || m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC)
      continue;
    jpeg[i + 5] = char(height >> 8);
    jpeg[i + 6] = char(height & 0xFF);
    jpeg[i + 7] = char(width >> 8);
    jpeg[i + 8] = char(width & 0xFF);
    return jpeg;
  }
  throw std::runtime_error("no frame header");
}

std::string webp_header(uint32_t width, uint32_t height, uint32_t riff_size) {
  std::string s = std::string("RIFF") + std::string(4, '\0') + "WEBPVP8L" + std::string(4, '\0');
  put_le32(s, 4, riff_size);
  put_le32(s, 16, riff_size - 12);
  // VP8L: signature byte, then 14-bit width-1, 14-bit height-1, alpha bit, 3-bit version.
  const uint32_t bits = (width - 1) | ((height - 1) << 14);
  s += char(0x2f);
  s += std::string(4, '\0');
  put_le32(s, 21, bits);
  s += std::string(16, '\0');
  return s;
}

}  // namespace lumaret::testing
