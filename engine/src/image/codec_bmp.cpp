// BMP through stb_image (decoding) and stb_image_write (encoding), compiled here with
// static linkage so they cannot clash with another copy in the program. Run-length
// encoded files, which stb_image does not read, go through SDL's BMP loader.
#include <SDL_error.h>
#include <SDL_rwops.h>
#include <SDL_surface.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codec_internal.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
// The decoded image keeps stb_image's buffer and frees it with std::free.
#define STBI_MALLOC(size) std::malloc(size)
#define STBI_REALLOC(p, size) std::realloc(p, size)
#define STBI_FREE(p) std::free(p)
// Dimensions are bounded by the memory limit, checked before loading.
#define STBI_MAX_DIMENSIONS (1 << 30)
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace lumaret::codec_detail {
namespace {

struct BmpSource {
  std::FILE* file;
  int os_error = 0;
  bool ran_dry = false;  // the decoder asked for bytes past the end of the file
};

int read_bmp(void* user, char* data, int size) {
  auto* src = static_cast<BmpSource*>(user);
  const size_t n = std::fread(data, 1, static_cast<size_t>(size), src->file);
  if (n == 0 && size > 0) {
    if (std::ferror(src->file)) {
      if (!src->os_error) src->os_error = last_stream_error_code();
    } else {
      src->ran_dry = true;
    }
  }
  return static_cast<int>(n);
}

void skip_bmp(void* user, int n) {
  auto* src = static_cast<BmpSource*>(user);
  fseeko(src->file, n, SEEK_CUR);
}

int at_end_of_bmp(void* user) {
  auto* src = static_cast<BmpSource*>(user);
  return std::feof(src->file) || std::ferror(src->file);
}

constexpr stbi_io_callbacks kCallbacks{read_bmp, skip_bmp, at_end_of_bmp};

// The header fields that pick the decoder and bound its reading, from an info header of 40
// bytes or more: sizes, where the pixels start, bits per pixel and the compression (1 is
// RLE8, 2 is RLE4).
struct BmpHeader {
  int64_t width = 0, height = 0;
  uint32_t offset = 0, bits = 0, compression = 0;
  bool known = false;
};

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

BmpHeader peek_header(std::FILE* file) {
  unsigned char h[34] = {};
  BmpHeader header;
  const size_t n = std::fread(h, 1, sizeof h, file);
  std::rewind(file);
  if (n < sizeof h || h[0] != 'B' || h[1] != 'M' || le32(h + 14) < 40) return header;
  header.offset = le32(h + 10);
  header.width = int32_t(le32(h + 18));
  header.height = int32_t(le32(h + 22));
  header.bits = h[28] | h[29] << 8;
  header.compression = le32(h + 30);
  header.known = true;
  return header;
}

// Whether the file ends before the pixels stb_image reads for the header: every row but
// the last with its padding to four bytes (pixels wider than 32 bits are read as 32).
// stb_image reads on past the end, row by row, so a file of a few bytes claiming a hundred
// million rows would cost minutes before failing. For an image within the memory limit,
// so that no product here can overflow.
bool ends_inside_pixels(std::FILE* file, const BmpHeader& header) {
  if (!header.known || header.width <= 0 || header.height == 0) return false;
  if (header.bits != 1 && header.bits != 4 && header.bits != 8 && header.bits < 16) return false;  // not read
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t size = ftello(file);
  std::rewind(file);
  if (size < 0) return false;
  const uint64_t rows = uint64_t(header.height < 0 ? -header.height : header.height);
  const uint64_t row = (uint64_t(header.width) * std::min<uint32_t>(header.bits, 32) + 7) / 8;
  const uint64_t needed = header.offset + (rows - 1) * ((row + 3) / 4 * 4) + row;
  return uint64_t(size) < needed;
}

bool is_run_length(const BmpHeader& header) { return header.compression == 1 || header.compression == 2; }

// SDL reads through our FILE*: the stream keeps the codec's buffer, and no C runtime
// object crosses into the library.
Sint64 rw_size(SDL_RWops*) { return -1; }

Sint64 rw_seek(SDL_RWops* rw, Sint64 offset, int whence) {
  auto* src = static_cast<BmpSource*>(rw->hidden.unknown.data1);
  const int origin = whence == RW_SEEK_CUR ? SEEK_CUR : whence == RW_SEEK_END ? SEEK_END : SEEK_SET;
  if (fseeko(src->file, off_t(offset), origin) != 0) return SDL_SetError("seek failed");
  return Sint64(ftello(src->file));
}

size_t rw_read(SDL_RWops* rw, void* data, size_t size, size_t count) {
  auto* src = static_cast<BmpSource*>(rw->hidden.unknown.data1);
  const size_t n = std::fread(data, size, count, src->file);
  if (n < count && std::ferror(src->file) && !src->os_error) src->os_error = last_stream_error_code();
  return n;
}

size_t rw_write(SDL_RWops*, const void*, size_t, size_t) { return 0; }
int rw_close(SDL_RWops*) { return 0; }

struct RwFree {
  void operator()(SDL_RWops* rw) const { SDL_FreeRW(rw); }
};
struct SurfaceFree {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};

Expected<DecodedImage, ImageError> decode_run_length_bmp(std::FILE* file, const BmpHeader& header) {
  // Run-length files are bottom-up by definition.
  if (header.height < 0) return unexpected(decode_error(ImageFormat::Bmp, "run-length data in a top-down file"));
  if (header.width <= 0 || header.height == 0)
    return unexpected(decode_error(ImageFormat::Bmp, "image has zero width or height"));
  // SDL holds the indices, one byte a pixel in rows padded to four bytes, while the RGB
  // image is filled from them.
  const uint64_t pitch = (uint64_t(header.width) + 3) / 4 * 4;
  if (DecodeFootprint().add(pitch, uint64_t(header.height)).add(uint64_t(header.width) * 3, uint64_t(header.height))
          .exceeds_limit())
    return unexpected(memory_limit_error());

  BmpSource src{file};
  std::unique_ptr<SDL_RWops, RwFree> rw(SDL_AllocRW());
  if (!rw) return unexpected(decode_error(ImageFormat::Bmp, "out of memory"));
  rw->size = rw_size;
  rw->seek = rw_seek;
  rw->read = rw_read;
  rw->write = rw_write;
  rw->close = rw_close;
  rw->type = SDL_RWOPS_UNKNOWN;
  rw->hidden.unknown.data1 = &src;
  std::unique_ptr<SDL_Surface, SurfaceFree> surface(SDL_LoadBMP_RW(rw.get(), 0));
  if (src.os_error) return unexpected(io_error(src.os_error));
  if (!surface) return unexpected(decode_error(ImageFormat::Bmp, SDL_GetError()));
  const SDL_Palette* palette = surface->format->palette;
  if (surface->format->BytesPerPixel != 1 || palette == nullptr || surface->w != header.width ||
      surface->h != header.height)
    return unexpected(decode_error(ImageFormat::Bmp, "unexpected pixel layout"));

  DecodedImage image;
  image.width = static_cast<uint32_t>(surface->w);
  image.height = static_cast<uint32_t>(surface->h);
  image.layout = PixelLayout::Rgb8;
  allocate_samples(image);
  uint8_t* out = image.samples.data();
  for (int y = 0; y < surface->h; ++y) {
    const auto* row = static_cast<const uint8_t*>(surface->pixels) + size_t(y) * surface->pitch;
    for (int x = 0; x < surface->w; ++x, out += 3) {
      // Indices past the palette's end read as black.
      const SDL_Color c = row[x] < palette->ncolors ? palette->colors[row[x]] : SDL_Color{0, 0, 0, 255};
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
    }
  }
  return image;
}

struct BmpSink {
  std::FILE* file;
  int os_error = 0;
};

void write_bmp_data(void* user, void* data, int size) {
  auto* sink = static_cast<BmpSink*>(user);
  if (sink->os_error || size <= 0) return;
  if (std::fwrite(data, 1, static_cast<size_t>(size), sink->file) != static_cast<size_t>(size))
    sink->os_error = last_stream_error_code();
}

}  // namespace

Expected<DecodedImage, ImageError> decode_bmp(std::FILE* file) {
  const BmpHeader header = peek_header(file);
  if (is_run_length(header)) return decode_run_length_bmp(file, header);
  BmpSource src{file};
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_callbacks(&kCallbacks, &src, &width, &height, &channels)) {
    if (src.os_error) return unexpected(io_error(src.os_error));
    return unexpected(decode_error(ImageFormat::Bmp, stbi_failure_reason()));
  }
  // A negative height marks a top-down file; stb_image reports it as the header has it.
  const uint64_t rows = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
  if (width <= 0 || rows == 0) return unexpected(decode_error(ImageFormat::Bmp, "image has zero width or height"));
  // stb_image's own buffer is all the decode holds: it becomes the image's samples.
  if (exceeds_memory_limit(uint64_t(width), rows, uint64_t(channels < 3 ? 3 : channels)))
    return unexpected(memory_limit_error());
  if (ends_inside_pixels(file, header)) return unexpected(decode_error(ImageFormat::Bmp, "unexpected end of file"));

  std::rewind(file);
  src = BmpSource{file};
  DecodedImage image;
  image.library_samples.reset(stbi_load_from_callbacks(&kCallbacks, &src, &width, &height, &channels, 0));
  if (src.os_error) return unexpected(io_error(src.os_error));
  if (!image.library_samples) return unexpected(decode_error(ImageFormat::Bmp, stbi_failure_reason()));
  // stb_image pads a short file with zeros; a file that ends inside the pixels is corrupt.
  if (src.ran_dry) return unexpected(decode_error(ImageFormat::Bmp, "unexpected end of file"));

  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  switch (channels) {
    case 1: image.layout = PixelLayout::L8; break;
    case 2: image.layout = PixelLayout::La8; break;
    case 3: image.layout = PixelLayout::Rgb8; break;
    case 4: image.layout = PixelLayout::Rgba8; break;
    default: return unexpected(decode_error(ImageFormat::Bmp, "unexpected channel count"));
  }
  return image;
}

Expected<void, ImageError> encode_bmp(const RgbBuffer& image, std::FILE* file) {
  BmpSink sink{file};
  const int ok = stbi_write_bmp_to_func(write_bmp_data, &sink, static_cast<int>(image.width),
                                        static_cast<int>(image.height), 3, image.pixels.data());
  if (sink.os_error) return unexpected(io_error(sink.os_error));
  if (!ok) return unexpected(encode_error(ImageFormat::Bmp, "the encoder rejected the image"));
  return {};
}

}  // namespace lumaret::codec_detail
