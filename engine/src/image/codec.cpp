#include "image/codec.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "image/codec_internal.h"
#include "memory/allocation_limit.h"
#include "platform/file_io.h"
#include "platform/native_path.h"
#include "platform/paths.h"

namespace lumaret {

using namespace codec_detail;

ImageError memory_limit_error() { return {ImageErrorKind::MemoryLimit, "Memory limit exceeded"}; }

namespace codec_detail {

ImageError io_error(int os_code) {
  IoError io = IoError::from_os(os_code);
  std::string text = io_error_text(io);
  return {ImageErrorKind::Io, std::move(text), std::move(io)};
}

ImageError decode_error(ImageFormat format, std::string_view detail) {
  std::string text = "Format error decoding ";
  text += format_name(format);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return {ImageErrorKind::DecodeFailed, std::move(text)};
}

ImageError encode_error(ImageFormat format, std::string_view detail) {
  std::string text = "Format error encoding ";
  text += format_name(format);
  if (!detail.empty()) {
    text += ":\n";
    text += detail;
  }
  return {ImageErrorKind::EncodeFailed, std::move(text)};
}

ImageError color_type_error(ImageFormat format, std::string_view type) {
  std::string text = "The encoder or decoder for ";
  text += format_name(format);
  text += " does not support the color type `";
  text += type;
  text += "`";
  return {ImageErrorKind::ColorTypeUnsupported, std::move(text)};
}

ImageError feature_error(ImageFormat format, std::string_view description) {
  std::string text = "The decoder for ";
  text += format_name(format);
  text += " does not support the format features ";
  text += description;
  return {ImageErrorKind::FeatureUnsupported, std::move(text)};
}

bool exceeds_memory_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  if (width == 0 || height == 0 || bytes_per_pixel == 0) return false;
  // Divide instead of multiplying so that no product can wrap:
  // w * h * b > L  <=>  w > floor(floor(L / h) / b).
  return width > kDecodeMemoryLimit / height / bytes_per_pixel;
}

DecodeFootprint& DecodeFootprint::add(uint64_t count, uint64_t size) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes) || __builtin_add_overflow(bytes_, bytes, &bytes_))
    bytes_ = UINT64_MAX;
  return *this;
}

void allocate_samples(DecodedImage& image) {
  const size_t count = size_t(image.width) * image.height * channel_count(image.layout);
  if (is_16bit(image.layout))
    image.samples16.assign(count, 0);
  else
    image.samples.assign(count, 0);
}

void reserve_samples(DecodedImage& image) {
  const size_t count = size_t(image.width) * image.height * channel_count(image.layout);
  if (is_16bit(image.layout))
    image.samples16.reserve(count);
  else
    image.samples.reserve(count);
}

uint8_t* append_row(DecodedImage& image) {
  const size_t count = size_t(image.width) * channel_count(image.layout);
  if (is_16bit(image.layout)) {
    image.samples16.resize(image.samples16.size() + count);
    return reinterpret_cast<uint8_t*>(image.samples16.data() + image.samples16.size() - count);
  }
  image.samples.resize(image.samples.size() + count);
  return image.samples.data() + image.samples.size() - count;
}

}  // namespace codec_detail

namespace {

enum class Direction { Decode, Encode };

Expected<ImageFormat, ImageError> format_for_path(const std::string& path, Direction direction) {
  const auto extension = file_extension(path);
  if (!extension) return unexpected(ImageError{ImageErrorKind::FormatUndetermined,
                                               "The image format could not be determined"});
  const auto format = format_from_extension(*extension);
  if (!format)
    return unexpected(ImageError{ImageErrorKind::ExtensionUnrecognized,
                                 "The file extension `." + *extension +
                                     "` was not recognized as an image format"});
  const std::string name(format_name(*format));
  if (direction == Direction::Decode && !is_decodable(*format))
    return unexpected(ImageError{ImageErrorKind::DecodingUnsupported,
                                 "The image format " + name + " is not supported"});
  if (direction == Direction::Encode && !is_encodable(*format))
    return unexpected(ImageError{ImageErrorKind::EncodingUnsupported,
                                 "The image format `" + name + "` is not supported"});
  return *format;
}

ImageError file_error(IoError io) {
  std::string text = io_error_text(io);
  return ImageError{ImageErrorKind::Io, std::move(text), std::move(io)};
}

Expected<FilePtr, ImageError> open_file(const std::string& path) {
  auto opened = open_for_reading(path);
  if (!opened) return unexpected(file_error(std::move(opened).error()));
  std::setvbuf(opened->get(), nullptr, _IOFBF, kIoBufferSize);
  return std::move(*opened);
}

// The new file beside the destination. It is removed on every way out, an exception's
// included, unless it took the destination's place or holds the only copy of the result.
class TemporaryFile {
 public:
  TemporaryFile(FilePtr file, std::string path, NativePath native)
      : file_(std::move(file)), path_(std::move(path)), native_(std::move(native)) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : file_(std::move(other.file_)), path_(std::move(other.path_)), native_(std::exchange(other.native_, {})) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    file_.reset();  // a file still open cannot be removed everywhere
    if (!native_.empty()) remove_file(native_);
  }

  std::FILE* file() const { return file_.get(); }
  FilePtr take_file() { return std::move(file_); }

  // Puts the file, written and closed, in the destination's place.
  Expected<void, ImageError> replace(const std::string& destination) {
    auto replaced = replace_file(path_, destination);
    if (replaced || replaced.error().keep_from) native_.clear();
    if (!replaced) return unexpected(file_error(std::move(replaced).error().error));
    return {};
  }

 private:
  FilePtr file_;
  std::string path_;
  NativePath native_;  // empty once there is nothing to remove
};

// Created in the destination's own folder so that the final rename stays on one file system.
Expected<TemporaryFile, ImageError> create_temporary_beside(const std::string& destination) {
  for (unsigned attempt = 0;; ++attempt) {
    std::string candidate = work_name_beside(destination, attempt, "tmp");
    // Made before the file: once it exists, nothing may fail before its owner holds it.
    NativePath native = native_path(candidate);
    auto created = create_new_file(candidate);
    if (created) {
      std::setvbuf(created->get(), nullptr, _IOFBF, kIoBufferSize);
      return TemporaryFile(std::move(*created), std::move(candidate), std::move(native));
    }
    // Only a name already taken is worth another try; any other failure would repeat. The
    // create's own answer decides: a look afterwards may find a dangling link "missing", or
    // another writer's file already renamed away.
    if (!is_name_taken(created.error()) || attempt + 1 == kWorkNameAttempts)
      return unexpected(file_error(std::move(created).error()));
  }
}

// Limits that the encoders would only report after the file was created.
std::optional<ImageError> check_encodable(const RgbBuffer& image, ImageFormat format) {
  if (image.empty()) return encode_error(format, "image has zero width or height");
  if (image.pixels.size() != image.pixel_count() * 3)
    return encode_error(format, "pixel buffer does not match the image size");
  const uint32_t side = std::max(image.width, image.height);
  switch (format) {
    case ImageFormat::Jpeg:
      if (side > 65500) return encode_error(format, "Maximum supported image dimension is 65500 pixels");
      break;
    case ImageFormat::WebP:
      if (side > 16383) return encode_error(format, "image dimensions exceed the WebP limit of 16383 pixels");
      break;
    case ImageFormat::Bmp: {
      // The file size is a signed 32-bit field.
      const uint64_t row = (uint64_t(image.width) * 3 + 3) / 4 * 4;
      if (row * image.height + 54 > 0x7fffffff) return encode_error(format, "image too large for BMP");
      break;
    }
    case ImageFormat::Png:
      if (side > 0x7fffffff) return encode_error(format, "image dimensions exceed the PNG limit");
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace

size_t channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8: case PixelLayout::L16: return 1;
    case PixelLayout::La8: case PixelLayout::La16: return 2;
    case PixelLayout::Rgb8: case PixelLayout::Rgb16: return 3;
    case PixelLayout::Rgba8: case PixelLayout::Rgba16: return 4;
  }
  return 0;
}

bool is_16bit(PixelLayout layout) {
  return layout == PixelLayout::L16 || layout == PixelLayout::La16 || layout == PixelLayout::Rgb16 ||
         layout == PixelLayout::Rgba16;
}

std::string image_error_text(ImageError error) { return std::move(error.text); }

namespace {

Expected<DecodedImage, ImageError> decode_as(std::FILE* file, ImageFormat format, const std::string& name) {
  switch (format) {
    case ImageFormat::Png: return decode_png(file);
    case ImageFormat::Jpeg: return decode_jpeg(file);
    case ImageFormat::WebP: return decode_webp(file);
    case ImageFormat::Tiff: return decode_tiff(file, name);
    case ImageFormat::Bmp: return decode_bmp(file);
    default: break;
  }
  return unexpected(ImageError{ImageErrorKind::DecodingUnsupported,
                               "The image format " + std::string(format_name(format)) + " is not supported"});
}

}  // namespace

namespace codec_detail {

Expected<DecodedImage, ImageError> decode_file(std::FILE* file, ImageFormat format, const std::string& name) {
  std::optional<Expected<DecodedImage, ImageError>> result;
  {
    // The footprint checks refuse most oversized files from their headers; the limit holds
    // for whatever they cannot foresee, and memory running out below it fails the same way.
    AllocationLimit limit(kDecodeMemoryLimit);
    try {
      result.emplace(decode_as(file, format, name));
      // A library that met a refused allocation words it its own way, if at all.
      if (!*result && limit.exceeded()) result.reset();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  // Worded once the limit is gone: it may have no room left for the text.
  if (!result) return unexpected(memory_limit_error());
  return std::move(*result);
}

}  // namespace codec_detail

Expected<DecodedImage, ImageError> decode_image(const std::string& path) {
  auto format = format_for_path(path, Direction::Decode);
  if (!format) return unexpected(std::move(format).error());
  auto file = open_file(path);
  if (!file) return unexpected(std::move(file).error());
  return decode_file(file->get(), *format, path);
}

RgbBuffer convert_to_rgb(const DecodedImage& image) {
  RgbBuffer out(image.width, image.height);
  const size_t n = out.pixel_count();
  const size_t channels = channel_count(image.layout);
  uint8_t* dst = out.pixels.data();
  if (is_16bit(image.layout)) {
    const uint16_t* src = image.samples16.data();
    if (image.samples16.size() < n * channels) return out;
    for (size_t i = 0; i < n; ++i, src += channels, dst += 3) {
      // Round to nearest: (v + 128) / 257 == round(v * 255 / 65535).
      if (channels < 3) {
        dst[0] = dst[1] = dst[2] = static_cast<uint8_t>((src[0] + 128u) / 257u);
      } else {
        dst[0] = static_cast<uint8_t>((src[0] + 128u) / 257u);
        dst[1] = static_cast<uint8_t>((src[1] + 128u) / 257u);
        dst[2] = static_cast<uint8_t>((src[2] + 128u) / 257u);
      }
    }
    return out;
  }
  const uint8_t* src = image.samples.data();
  if (image.samples.size() < n * channels) return out;
  if (channels == 3) {
    std::copy(src, src + n * 3, dst);
    return out;
  }
  for (size_t i = 0; i < n; ++i, src += channels, dst += 3) {
    if (channels < 3) {
      dst[0] = dst[1] = dst[2] = src[0];
    } else {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  return out;
}

RgbBuffer convert_to_rgb(DecodedImage&& image) {
  const size_t n = size_t(image.width) * image.height;
  if (image.layout == PixelLayout::Rgba8 && image.samples.size() == n * 4) {
    // Each pixel moves to a lower address than it had, so one forward pass never
    // overwrites a sample it has yet to read; the buffer is not reallocated.
    uint8_t* p = image.samples.data();
    for (size_t i = 0; i < n; ++i) {
      p[3 * i] = p[4 * i];
      p[3 * i + 1] = p[4 * i + 1];
      p[3 * i + 2] = p[4 * i + 2];
    }
    image.samples.resize(n * 3);
    image.layout = PixelLayout::Rgb8;
  }
  if (image.layout != PixelLayout::Rgb8 || image.samples.size() != n * 3)
    return convert_to_rgb(static_cast<const DecodedImage&>(image));
  RgbBuffer out;
  out.width = image.width;
  out.height = image.height;
  out.pixels = std::move(image.samples);
  return out;
}

namespace {

// Encodes into file and closes it; on return the file is closed, whatever happened.
Expected<void, ImageError> write_encoded(const RgbBuffer& image, ImageFormat format, FilePtr file,
                                         const std::string& name) {
  Expected<void, ImageError> written = [&]() -> Expected<void, ImageError> {
    switch (format) {
      case ImageFormat::Png: return encode_png(image, file.get());
      case ImageFormat::Jpeg: return encode_jpeg(image, file.get());
      case ImageFormat::WebP: return encode_webp(image, file.get());
      case ImageFormat::Tiff: return encode_tiff(image, file.get(), name);
      case ImageFormat::Bmp: return encode_bmp(image, file.get());
      default: return unexpected(ImageError{ImageErrorKind::EncodingUnsupported, "unreachable"});
    }
  }();
  if (!written) return written;
  // Buffered bytes reach the disk only here; a full disk shows up now, not earlier.
  if (std::fflush(file.get()) != 0) return unexpected(io_error(last_stream_error_code()));
  if (std::fclose(file.release()) != 0) return unexpected(io_error(last_stream_error_code()));
  return {};
}

}  // namespace

Expected<void, ImageError> save_image(const RgbBuffer& image, const std::string& path) {
  auto format = format_for_path(path, Direction::Encode);
  if (!format) return unexpected(std::move(format).error());
  if (auto problem = check_encodable(image, *format)) return unexpected(std::move(*problem));
  // The destination itself is never opened: the image goes to a new file beside it, which
  // then takes its place whole. A link there is replaced rather than followed (so it cannot
  // lead to the original photo), a FIFO or device there cannot block, and a failed write
  // leaves whatever was there untouched.
  auto temporary = create_temporary_beside(path);
  if (!temporary) return unexpected(std::move(temporary).error());
  // Before any encoding: a destination the user protected is refused, and what the user set
  // on the file being replaced carries over.
  if (auto prepared = prepare_replacement(temporary->file(), path); !prepared)
    return unexpected(file_error(std::move(prepared).error()));
  if (auto written = write_encoded(image, *format, temporary->take_file(), path); !written) return written;
  return temporary->replace(path);
}

}  // namespace lumaret
