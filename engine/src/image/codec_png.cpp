// PNG through libpng. libpng reports errors by longjmp: every setjmp frame below holds
// only plain data, and all owned state lives in the caller's frame.
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <thread>
#include <vector>

#include "image/codec_internal.h"
#include "image/png_writer.h"

namespace lumaret::codec_detail {
namespace {

struct PngIo {
  std::FILE* file = nullptr;
  int os_error = 0;  // set when the file itself failed
  char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void read_png_data(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, io->file) == length) return;
  if (std::ferror(io->file)) {
    io->os_error = last_stream_error_code();
    png_error(png, "read error");
  }
  png_error(png, "unexpected end of file");
}

void write_png_data(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, io->file) == length) return;
  io->os_error = last_stream_error_code();
  png_error(png, "write error");
}

void flush_png(png_structp) {}

struct PngRead {
  PngIo io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  DecodedImage image;
  bool over_limit = false;
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Sample count per pixel and bytes per sample after the expansions read_png asks for
// (palette and tRNS to RGB/alpha, low-depth grey to 8 bits), from the header alone.
struct PngOutput {
  int channels;
  int bytes_per_sample;
};

PngOutput png_output(int color, int depth, bool has_trns) {
  int channels = 0;
  switch (color) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: case PNG_COLOR_TYPE_PALETTE: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: break;
  }
  if (has_trns && (channels == 1 || channels == 3)) ++channels;
  return {channels, depth == 16 ? 2 : 1};
}

// Returns false on a libpng error (message in st.io) or when over the memory limit.
bool read_png(PngRead& st) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_read_fn(st.png, &st.io, read_png_data);
  png_set_user_limits(st.png, 0x7fffffff, 0x7fffffff);  // no width/height limit of our own
  // Ancillary chunks (text, profiles) never need more than this, however large the image.
  png_set_chunk_malloc_max(st.png, 8u << 20);
  // Nothing but the pixels is used: every ancillary chunk except tRNS is skipped unread, so
  // that a file of a thousand small compressed text chunks cannot have libpng inflate and
  // keep gigabytes of text.
  png_set_keep_unknown_chunks(st.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(st.png, st.info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(st.png, st.info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  const bool has_trns = png_get_valid(st.png, st.info, PNG_INFO_tRNS) != 0;
  // Checked before png_read_update_info: that call allocates libpng's two row buffers
  // (the row being unfiltered and the previous one, neither wider than an output row),
  // so a header claiming a huge width must be refused first, and the rows count.
  const PngOutput out = png_output(color, depth, has_trns);
  if (out.channels == 0) png_error(st.png, "unexpected colour type");
  if (exceeds_memory_limit(width, uint64_t(height) + 2, uint64_t(out.channels) * out.bytes_per_sample)) {
    st.over_limit = true;
    return false;
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(st.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(st.png);
  if (has_trns) png_set_tRNS_to_alpha(st.png);
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(st.png);
  const int passes = png_set_interlace_handling(st.png);
  png_read_update_info(st.png, st.info);

  const int channels = png_get_channels(st.png, st.info);
  const int out_depth = png_get_bit_depth(st.png, st.info);
  if (channels != out.channels || out_depth != out.bytes_per_sample * 8) png_error(st.png, "unexpected pixel layout");
  const bool wide = out_depth == 16;
  static constexpr PixelLayout k8[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout k16[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
  st.image.width = width;
  st.image.height = height;
  st.image.layout = wide ? k16[channels - 1] : k8[channels - 1];
  // Row by row: no row-pointer table, which for a tall image would outgrow the pixels
  // themselves. A plain file's rows are added as they come, so a file that ends early
  // costs what it held; an interlaced one fills rows all over the image from its first pass.
  if (passes == 1) {
    reserve_samples(st.image);
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(st.png, append_row(st.image), nullptr);
    return true;
  }
  allocate_samples(st.image);
  uint8_t* base = wide ? reinterpret_cast<uint8_t*>(st.image.samples16.data()) : st.image.samples.data();
  const size_t stride = size_t(width) * channels * (wide ? 2 : 1);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(st.png, base + y * stride, nullptr);
  return true;
}

struct PngWrite {
  PngIo io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

bool write_png(PngWrite& st, const RgbBuffer& image) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_write_fn(st.png, &st.io, write_png_data, flush_png);
  png_set_IHDR(st.png, st.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(st.png, st.info);
  const size_t stride = size_t(image.width) * 3;
  for (uint32_t y = 0; y < image.height; ++y)
    png_write_row(st.png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  png_write_end(st.png, nullptr);
  return true;
}

}  // namespace

Expected<DecodedImage, ImageError> decode_png(std::FILE* file) {
  PngRead st;
  st.io.file = file;
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st.io, on_png_error, on_png_warning);
  if (st.png) st.info = png_create_info_struct(st.png);
  if (!st.png || !st.info) return unexpected(decode_error(ImageFormat::Png, "out of memory"));
  if (read_png(st)) return std::move(st.image);
  if (st.over_limit) return unexpected(memory_limit_error());
  if (st.io.os_error) return unexpected(io_error(st.io.os_error));
  return unexpected(decode_error(ImageFormat::Png, st.io.message));
}

Expected<void, ImageError> encode_png(const RgbBuffer& image, std::FILE* file) {
  return write_png_bands(image, file, png_band_count(image.width, image.height, std::thread::hardware_concurrency()));
}

Expected<void, ImageError> encode_png_libpng(const RgbBuffer& image, std::FILE* file) {
  PngWrite st;
  st.io.file = file;
  st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st.io, on_png_error, on_png_warning);
  if (st.png) st.info = png_create_info_struct(st.png);
  if (!st.png || !st.info) return unexpected(encode_error(ImageFormat::Png, "out of memory"));
  if (write_png(st, image)) return {};
  if (st.io.os_error) return unexpected(io_error(st.io.os_error));
  return unexpected(encode_error(ImageFormat::Png, st.io.message));
}

}  // namespace lumaret::codec_detail
