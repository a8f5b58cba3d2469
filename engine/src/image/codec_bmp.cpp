// BMP through stb_image (decoding) and stb_image_write (encoding), compiled here with
// static linkage so they cannot clash with another copy in the program.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/codec_internal.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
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
      if (!src->os_error) src->os_error = errno ? errno : EIO;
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

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

struct BmpSink {
  std::FILE* file;
  int os_error = 0;
};

void write_bmp_data(void* user, void* data, int size) {
  auto* sink = static_cast<BmpSink*>(user);
  if (sink->os_error || size <= 0) return;
  if (std::fwrite(data, 1, static_cast<size_t>(size), sink->file) != static_cast<size_t>(size))
    sink->os_error = errno ? errno : EIO;
}

}  // namespace

Expected<DecodedImage, ImageError> decode_bmp(std::FILE* file) {
  BmpSource src{file};
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_callbacks(&kCallbacks, &src, &width, &height, &channels)) {
    if (src.os_error) return unexpected(io_error(src.os_error));
    return unexpected(decode_error(ImageFormat::Bmp, stbi_failure_reason()));
  }
  // A negative height marks a top-down file; stb_image reports it as the header has it.
  const uint64_t rows = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
  if (width <= 0 || rows == 0) return unexpected(decode_error(ImageFormat::Bmp, "image has zero width or height"));
  if (exceeds_memory_limit(uint64_t(width), rows, uint64_t(channels < 3 ? 3 : channels)))
    return unexpected(memory_limit_error());

  std::rewind(file);
  src = BmpSource{file};
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_callbacks(&kCallbacks, &src, &width, &height, &channels, 0));
  if (src.os_error) return unexpected(io_error(src.os_error));
  if (!pixels) return unexpected(decode_error(ImageFormat::Bmp, stbi_failure_reason()));
  // stb_image pads a short file with zeros; a file that ends inside the pixels is corrupt.
  if (src.ran_dry) return unexpected(decode_error(ImageFormat::Bmp, "unexpected end of file"));

  DecodedImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  switch (channels) {
    case 1: image.layout = PixelLayout::L8; break;
    case 2: image.layout = PixelLayout::La8; break;
    case 3: image.layout = PixelLayout::Rgb8; break;
    case 4: image.layout = PixelLayout::Rgba8; break;
    default: return unexpected(decode_error(ImageFormat::Bmp, "unexpected channel count"));
  }
  image.samples.assign(pixels.get(), pixels.get() + size_t(width) * height * channels);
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
