// WebP through libwebp: decoded into our own buffer, encoded lossless.
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "image/codec_internal.h"

namespace lumaret::codec_detail {
namespace {

const char* decode_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "unexpected end of file";
    default: return "unknown error";
  }
}

const char* encode_status_text(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory for the bitstream";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "missing parameter";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "bad image dimensions";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
    case VP8_ENC_ERROR_BAD_WRITE: return "write error";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "file too big";
    case VP8_ENC_ERROR_USER_ABORT: return "aborted";
    default: return "unknown error";
  }
}

struct WebPSink {
  std::FILE* file;
  int os_error;
};

int write_webp_data(const uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* sink = static_cast<WebPSink*>(picture->custom_ptr);
  if (size == 0 || std::fwrite(data, 1, size, sink->file) == size) return 1;
  sink->os_error = last_stream_error_code();
  return 0;
}

// A lossless bitstream is decoded whole into a 4-byte ARGB canvas with a cache of 17 rows,
// and its transform and entropy sub-images take at most 4 bytes per 4x4 block each.
uint64_t lossless_bytes(uint64_t width, uint64_t height) {
  const uint64_t blocks = (width + 3) / 4 * ((height + 3) / 4);
  return 4 * (width * height + 17 * width) + 3 * 4 * blocks;
}

// The whole-image buffers libwebp allocates beside the output: the lossless canvas, or for
// a lossy image with alpha two alpha planes and, for compressed alpha, a lossless canvas.
uint64_t library_bytes(const WebPBitstreamFeatures& features) {
  const uint64_t width = uint64_t(features.width), height = uint64_t(features.height);
  if (features.format == 2) return lossless_bytes(width, height);
  if (features.has_alpha) return 2 * width * height + lossless_bytes(width, height);
  return 0;
}

}  // namespace

Expected<DecodedImage, ImageError> decode_webp(std::FILE* file) {
  // A RIFF container is at most 4 GiB plus its 8-byte header: anything longer is not WebP.
  uint64_t file_size = 0;
  if (fseeko(file, 0, SEEK_END) == 0) {
    const off_t size = ftello(file);
    if (size > off_t{0xFFFFFFFF} + 8) return unexpected(decode_error(ImageFormat::WebP, "file too large"));
    if (size > 0) file_size = uint64_t(size);
    std::rewind(file);
  }
  // The header first: the size is known before the rest of the file is read.
  std::vector<uint8_t> data;
  uint8_t chunk[kIoBufferSize];
  bool at_end = false;
  auto read_chunk = [&]() -> bool {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file);
    at_end = n < sizeof chunk;
    data.insert(data.end(), chunk, chunk + n);
    return !std::ferror(file);
  };

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return unexpected(decode_error(ImageFormat::WebP, "library version mismatch"));
  VP8StatusCode header = VP8_STATUS_NOT_ENOUGH_DATA;
  while (header == VP8_STATUS_NOT_ENOUGH_DATA && !at_end) {
    if (!read_chunk()) return unexpected(io_error(last_stream_error_code()));
    header = WebPGetFeatures(data.data(), data.size(), &config.input);
    // An extended header gives the canvas size before the chunks that say whether there
    // is alpha; a size over the limit even without alpha needs no more of the file.
    if (header == VP8_STATUS_NOT_ENOUGH_DATA && config.input.width > 0 && config.input.height > 0 &&
        exceeds_memory_limit(uint64_t(config.input.width), uint64_t(config.input.height), 3))
      return unexpected(memory_limit_error());
  }
  if (header != VP8_STATUS_OK) return unexpected(decode_error(ImageFormat::WebP, decode_status_text(header)));
  if (config.input.has_animation) return unexpected(feature_error(ImageFormat::WebP, "animation"));
  const bool alpha = config.input.has_alpha != 0;
  const int width = config.input.width, height = config.input.height;
  if (width <= 0 || height <= 0) return unexpected(decode_error(ImageFormat::WebP, "image has zero width or height"));
  // libwebp decodes from memory, so the file's bytes are held beside the pixels and
  // libwebp's own buffers; sides are at most 16383, so no sum here can overflow.
  const uint64_t held = library_bytes(config.input) + uint64_t(width) * uint64_t(height) * (alpha ? 4 : 3);
  if (held + std::max<uint64_t>(file_size, data.size()) > kDecodeMemoryLimit) return unexpected(memory_limit_error());
  data.reserve(size_t(std::max<uint64_t>(file_size, data.size())));
  while (!at_end) {
    if (!read_chunk()) return unexpected(io_error(last_stream_error_code()));
    if (held + data.size() > kDecodeMemoryLimit) return unexpected(memory_limit_error());  // it grew
  }

  DecodedImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  allocate_samples(image);
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.samples.data();
  config.output.u.RGBA.stride = width * (alpha ? 4 : 3);
  config.output.u.RGBA.size = image.samples.size();
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_UNSUPPORTED_FEATURE)
    return unexpected(feature_error(ImageFormat::WebP, decode_status_text(status)));
  if (status != VP8_STATUS_OK) return unexpected(decode_error(ImageFormat::WebP, decode_status_text(status)));
  return image;
}

Expected<void, ImageError> encode_webp(const RgbBuffer& image, std::FILE* file) {
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
    return unexpected(encode_error(ImageFormat::WebP, "library version mismatch"));
  config.lossless = 1;
  WebPSink sink{file, 0};
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.writer = write_webp_data;
  picture.custom_ptr = &sink;
  const bool ok = WebPPictureImportRGB(&picture, image.pixels.data(), static_cast<int>(image.width * 3)) &&
                  WebPEncode(&config, &picture);
  const WebPEncodingError error = picture.error_code;
  WebPPictureFree(&picture);
  if (ok) return {};
  if (sink.os_error) return unexpected(io_error(sink.os_error));
  return unexpected(encode_error(ImageFormat::WebP, encode_status_text(error)));
}

}  // namespace lumaret::codec_detail
