// BMP through stb_image (decoding) and stb_image_write (encoding), compiled here with
// static linkage so they cannot clash with another copy in the program. Run-length
// encoded files, which stb_image does not read, and palette files behind the old 12-byte
// header, whose palette it misreads, go through SDL's BMP loader.
#include <SDL_error.h>
#include <SDL_rwops.h>
#include <SDL_surface.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "image/codec_internal.h"

namespace lumaret::codec_detail {
namespace {

// A BMP decode makes one allocation in stb_image, its output, and that allocation gets the
// storage of the image's own samples, so the pixels are never held twice. stb_image's
// allocation macros carry no context: the storage passes through this thread's slot for
// the one call. Any other request fails, and a failed decode frees nothing of ours.
thread_local std::span<uint8_t> t_stb_output;

void* hand_out_stb_output(size_t size) {
  if (size != t_stb_output.size() || t_stb_output.empty()) return nullptr;
  void* block = t_stb_output.data();
  t_stb_output = {};
  return block;
}

}  // namespace
}  // namespace lumaret::codec_detail

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STBI_MALLOC(size) lumaret::codec_detail::hand_out_stb_output(size)
#define STBI_REALLOC(p, size) ((void)(p), (void)(size), nullptr)
#define STBI_FREE(p) ((void)(p))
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
  // Zero bytes SDL may read past the end, once: the last row's padding, which a file may
  // lack. SDL reads 8-bit rows together with their padding.
  size_t missing_padding = 0;
};

// Once the file has run dry, stb_image still walks every row the header claims, reading
// zeros and skipping each row's padding: the callbacks then touch the file no more, so
// those rows cost no system calls.
int read_bmp(void* user, char* data, int size) {
  auto* src = static_cast<BmpSource*>(user);
  if (src->ran_dry || src->os_error) return 0;
  const size_t n = std::fread(data, 1, static_cast<size_t>(size), src->file);
  if (n == 0 && size > 0) {
    if (std::ferror(src->file)) {
      src->os_error = last_stream_error_code();
    } else {
      src->ran_dry = true;
    }
  }
  return static_cast<int>(n);
}

void skip_bmp(void* user, int n) {
  auto* src = static_cast<BmpSource*>(user);
  if (src->ran_dry || src->os_error) return;
  fseeko(src->file, n, SEEK_CUR);
}

int at_end_of_bmp(void* user) {
  auto* src = static_cast<BmpSource*>(user);
  return src->ran_dry || std::feof(src->file) || std::ferror(src->file);
}

constexpr stbi_io_callbacks kCallbacks{read_bmp, skip_bmp, at_end_of_bmp};

ImageError ends_early() { return decode_error(ImageFormat::Bmp, "unexpected end of file"); }

// The header fields that pick the decoder: the info header's size, the image's size and
// depth and, in headers of 40 bytes or more, the compression (1 is RLE8, 2 is RLE4). The
// size stays 0 when the file is too short to tell.
struct BmpHeader {
  uint32_t info_size = 0;
  uint32_t offset = 0;  // where the pixels start
  int64_t width = 0, height = 0;
  uint32_t bits = 0, compression = 0;
};

uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

BmpHeader peek_header(std::FILE* file) {
  unsigned char h[34] = {};
  BmpHeader header;
  const size_t n = std::fread(h, 1, sizeof h, file);
  std::rewind(file);
  if (n < 26 || h[0] != 'B' || h[1] != 'M') return header;
  const uint32_t info_size = le32(h + 14);
  if (info_size == 12) {
    header.width = le16(h + 18);
    header.height = le16(h + 20);
    header.bits = le16(h + 24);
  } else if (info_size >= 40 && n == sizeof h) {
    header.width = int32_t(le32(h + 18));
    header.height = int32_t(le32(h + 22));
    header.bits = le16(h + 28);
    header.compression = le32(h + 30);
  } else {
    return header;
  }
  header.info_size = info_size;
  header.offset = le32(h + 10);
  return header;
}

bool is_run_length(const BmpHeader& header) {
  return header.info_size >= 40 && (header.compression == 1 || header.compression == 2);
}

// stb_image counts four palette entries too few behind a 12-byte header: the last four are
// left as whatever its stack held, and a 1-bit file's palette is not read at all.
bool has_short_palette_entries(const BmpHeader& header) {
  return header.info_size == 12 && (header.bits == 1 || header.bits == 4 || header.bits == 8);
}

// Whether the file is too short for the rows its header claims, at any depth: a row takes
// at least a bit a pixel, padded to four bytes, and only the last row may lack its padding.
// The header and palette are left out, so a file this refuses is short by more than them.
// For an image within the memory limit, so that no product here can overflow.
bool too_short_for_rows(std::FILE* file, uint64_t width, uint64_t rows) {
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t size = ftello(file);
  std::rewind(file);
  if (size < 0) return false;
  const uint64_t row = (width + 7) / 8;
  return uint64_t(size) < (rows - 1) * ((row + 3) / 4 * 4) + row;
}

// Whether a run-length stream, read from the pixel offset as SDL reads it, ends before its
// end-of-bitmap code: SDL refuses such a file, but only once it has taken and cleared the
// picture's indices, which a file of a few bytes may claim by the hundred megabytes. Each
// code's length follows from its own bytes alone, so the walk costs the file's length and
// holds one buffer.
Expected<bool, ImageError> run_length_stream_ends_early(std::FILE* file, uint32_t offset, bool four_bit) {
  if (fseeko(file, off_t(offset), SEEK_SET) != 0) return true;  // the pixels start past the end
  std::vector<uint8_t> buffer(kIoBufferSize);
  size_t at = 0, held = 0;
  uint64_t skip = 0;  // bytes of the last code still to pass over
  auto next = [&](uint8_t& byte) {
    while (at + skip >= held) {
      skip -= held - at;
      at = held = 0;
      held = std::fread(buffer.data(), 1, buffer.size(), file);
      if (held == 0) return false;
    }
    at += skip;
    skip = 0;
    byte = buffer[at++];
    return true;
  };
  bool ended = false;
  for (uint8_t count = 0, code = 0; next(count) && next(code);) {
    if (count != 0 || code == 0) continue;  // a run of one value, or the end of a line
    if (code == 1) {
      ended = true;
      break;
    }
    if (code == 2) {
      skip = 2;  // a move: across, then up
    } else {
      const uint64_t bytes = four_bit ? (code + 1) / 2 : code;  // single pixels, to an even count
      skip = bytes + (bytes & 1);
    }
  }
  const bool failed = std::ferror(file);
  std::rewind(file);
  if (failed) return unexpected(io_error(last_stream_error_code()));
  return !ended;
}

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
  size_t n = std::fread(data, size, count, src->file);
  if (n < count) {
    if (std::ferror(src->file)) {
      if (!src->os_error) src->os_error = last_stream_error_code();
    } else if (size == 1 && n > 0 && count - n <= src->missing_padding) {
      std::memset(static_cast<char*>(data) + n, 0, count - n);
      src->missing_padding = 0;
      n = count;
    } else {
      src->ran_dry = true;
    }
  }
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

// Run-length files, and palette files behind a 12-byte header, through SDL: one byte a
// pixel, expanded to RGB here.
Expected<DecodedImage, ImageError> decode_with_sdl(std::FILE* file, const BmpHeader& header) {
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
  // SDL takes the indices before reading them; runs may paint any image from a few bytes.
  if (is_run_length(header)) {
    auto ends = run_length_stream_ends_early(file, header.offset, header.compression == 2);
    if (!ends) return unexpected(std::move(ends).error());
    if (*ends) return unexpected(ends_early());
  } else if (too_short_for_rows(file, uint64_t(header.width), uint64_t(header.height))) {
    return unexpected(ends_early());
  }

  BmpSource src{file};
  if (header.bits == 8 && !is_run_length(header)) src.missing_padding = size_t(pitch - uint64_t(header.width));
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
  if (!surface) return unexpected(src.ran_dry ? ends_early() : decode_error(ImageFormat::Bmp, SDL_GetError()));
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
  if (is_run_length(header) || has_short_palette_entries(header)) return decode_with_sdl(file, header);
  BmpSource src{file};
  int width = 0, height = 0, channels = 0;
  const bool parsed = stbi_info_from_callbacks(&kCallbacks, &src, &width, &height, &channels);
  if (src.os_error) return unexpected(io_error(src.os_error));
  // stb_image reads a cut header as zeros: whatever it made of them, the file ended first.
  if (src.ran_dry) return unexpected(ends_early());
  if (!parsed) return unexpected(decode_error(ImageFormat::Bmp, stbi_failure_reason()));
  // A negative height marks a top-down file; stb_image reports it as the header has it.
  const uint64_t rows = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
  if (width <= 0 || rows == 0) return unexpected(decode_error(ImageFormat::Bmp, "image has zero width or height"));
  if (channels != 3 && channels != 4) return unexpected(decode_error(ImageFormat::Bmp, "unexpected channel count"));
  // The samples are all the decode holds.
  if (exceeds_memory_limit(uint64_t(width), rows, uint64_t(channels))) return unexpected(memory_limit_error());
  // Before the samples are taken: stb_image fills every claimed row, even past the end.
  if (too_short_for_rows(file, uint64_t(width), rows)) return unexpected(ends_early());

  DecodedImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(rows);
  image.layout = channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  allocate_samples(image);
  std::rewind(file);
  src = BmpSource{file};
  t_stb_output = image.samples;
  const stbi_uc* decoded = stbi_load_from_callbacks(&kCallbacks, &src, &width, &height, &channels, 0);
  t_stb_output = {};
  if (src.os_error) return unexpected(io_error(src.os_error));
  if (decoded == nullptr) return unexpected(decode_error(ImageFormat::Bmp, stbi_failure_reason()));
  // stb_image pads a short file with zeros; a file that ends inside the pixels is corrupt.
  if (src.ran_dry) return unexpected(ends_early());
  if (decoded != image.samples.data() || uint32_t(width) != image.width || uint32_t(height) != image.height ||
      size_t(channels) != channel_count(image.layout))
    return unexpected(decode_error(ImageFormat::Bmp, "unexpected pixel layout"));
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
