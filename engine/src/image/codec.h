#pragma once
// Decoding and encoding of image files, the format chosen by the file's extension.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.h"
#include "image/image_format.h"
#include "image/rgb_buffer.h"
#include "platform/io_error.h"

namespace lumaret {

enum class ImageErrorKind {
  FormatUndetermined,     // the path has no extension
  ExtensionUnrecognized,  // the extension names no known format
  DecodingUnsupported,    // a known format that is not decoded
  EncodingUnsupported,    // a known format that is not encoded
  MemoryLimit,            // decoded pixels would exceed kDecodeMemoryLimit
  DecodeFailed,           // the decoder rejected the content
  EncodeFailed,           // the encoder failed
  ColorTypeUnsupported,
  FeatureUnsupported,
  Io,                     // open/read/create/write failed
};

struct ImageError {
  ImageErrorKind kind;
  std::string text;  // the message as the client sees it
  IoError io{};      // set for ImageErrorKind::Io
};

std::string image_error_text(ImageError error);

// Upper bound on the bytes a decode holds at once, checked from the header before any
// large buffer is allocated: the decoded pixels in the decoder's own output layout
// (width x height x channels x bytes per sample) together with every whole-image or
// whole-strip buffer the decoding library keeps beside them (JPEG coefficients of
// multi-scan files, the WebP file's bytes and lossless canvas, TIFF strips and tiles, the
// indices of a run-length BMP).
inline constexpr uint64_t kDecodeMemoryLimit = 536870912;  // 512 MiB

// The error of a decode that would pass kDecodeMemoryLimit, or whose memory ran out.
ImageError memory_limit_error();

enum class PixelLayout { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16 };

size_t channel_count(PixelLayout layout);
bool is_16bit(PixelLayout layout);

// A decoded image in the file's own layout: 8-bit samples in `samples`, 16-bit samples in
// `samples16`, interleaved, row-major from the top row, no padding. Palette images arrive
// expanded to Rgb8/Rgba8.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;
  std::vector<uint8_t> samples;
  std::vector<uint16_t> samples16;
};

// Reads and decodes the file at path. The format comes from the extension alone.
// Orientation tags are not applied.
Expected<DecodedImage, ImageError> decode_image(const std::string& path);

// To 8-bit RGB: alpha dropped, grey replicated, 16-bit samples rounded to the nearest
// 8-bit value ((v + 128) / 257, the same as round(v * 255 / 65535)).
RgbBuffer convert_to_rgb(const DecodedImage& image);
// The same, taking over the decoded buffer when it already is 8-bit RGB, or when it is
// 8-bit RGBA, which loses its alpha in place.
RgbBuffer convert_to_rgb(DecodedImage&& image);

// Writes 8-bit RGB with the encoder chosen by the path's extension and its default
// settings (JPEG quality 75, WebP lossless, TIFF uncompressed). A missing, unknown or
// unencodable extension fails before any file is created. The destination itself is never
// opened: the image goes to a new file beside it, which is then renamed over it whole. A
// link there is replaced, not followed; a file there keeps its permissions (and, where the
// process may set them, owner and group), and one the user may not write is refused. On
// any failure, an exception included, the new file is removed and the destination is left
// as it was; only when the system leaves the destination holding neither file (Windows) does
// the new file stay, under its temporary name.
Expected<void, ImageError> save_image(const RgbBuffer& image, const std::string& path);

}  // namespace lumaret
