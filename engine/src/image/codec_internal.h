#pragma once
// Shared pieces of the per-format codec files. Not part of the public codec interface.
#include <cstdio>
#include <memory>
#include <string_view>

#include "image/codec.h"

namespace lumaret::codec_detail {

// Buffer size for every file the codec reads or writes.
inline constexpr size_t kIoBufferSize = 8192;

ImageError io_error(int os_code);
ImageError decode_error(ImageFormat format, std::string_view detail);
ImageError encode_error(ImageFormat format, std::string_view detail);
ImageError color_type_error(ImageFormat format, std::string_view type);
ImageError feature_error(ImageFormat format, std::string_view description);

// width * height * bytes_per_pixel > kDecodeMemoryLimit, without overflow.
bool exceeds_memory_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel);

// The bytes of the buffers a decode holds at once, summed without overflow.
class DecodeFootprint {
 public:
  // A buffer of count elements of size bytes each.
  DecodeFootprint& add(uint64_t count, uint64_t size = 1);
  bool exceeds_limit() const { return bytes_ > kDecodeMemoryLimit; }

 private:
  uint64_t bytes_ = 0;  // stays at UINT64_MAX once a sum no longer fits
};

// Allocates the sample buffer of image for its width, height and layout.
void allocate_samples(DecodedImage& image);
// Takes the sample buffer of image for its width, height and layout, but leaves it empty:
// rows are added by append_row as they are decoded, so a file that ends early costs the
// rows it held, not the picture its header claims.
void reserve_samples(DecodedImage& image);
// Adds one zeroed row to the samples and returns where it starts.
uint8_t* append_row(DecodedImage& image);

// Decoders read from an open file positioned at its start; encoders write to a freshly
// created file. Read and write failures come back as ImageErrorKind::Io.
Expected<DecodedImage, ImageError> decode_png(std::FILE* file);
Expected<DecodedImage, ImageError> decode_jpeg(std::FILE* file);
Expected<DecodedImage, ImageError> decode_webp(std::FILE* file);
Expected<DecodedImage, ImageError> decode_tiff(std::FILE* file, const std::string& name);
Expected<DecodedImage, ImageError> decode_bmp(std::FILE* file);

// Decodes the open file in the given format, every allocation of the decode counted
// against kDecodeMemoryLimit: one that would pass it fails, and so does the decode, with
// memory_limit_error(). `name` is the path as given, for the libraries' messages.
Expected<DecodedImage, ImageError> decode_file(std::FILE* file, ImageFormat format, const std::string& name);

Expected<void, ImageError> encode_png(const RgbBuffer& image, std::FILE* file);
Expected<void, ImageError> encode_jpeg(const RgbBuffer& image, std::FILE* file);
Expected<void, ImageError> encode_webp(const RgbBuffer& image, std::FILE* file);
Expected<void, ImageError> encode_tiff(const RgbBuffer& image, std::FILE* file, const std::string& name);
Expected<void, ImageError> encode_bmp(const RgbBuffer& image, std::FILE* file);

}  // namespace lumaret::codec_detail
