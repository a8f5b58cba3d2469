#pragma once
// PNG writing on several threads. The rows are cut into bands; each band is filtered
// and deflated on its own thread, primed with the window of data before it, and the
// bands join into one zlib stream written as one IDAT sequence. With one band the file
// is byte for byte what libpng writes with its default settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/expected.h"
#include "image/codec.h"
#include "image/rgb_buffer.h"

namespace lumaret::codec_detail {

// Filtered data a band should at least carry, so that small images are not split
// into bands whose start-up costs more than their deflate.
inline constexpr size_t kMinPngBandBytes = size_t(256) << 10;

// About one band per thread, none smaller than kMinPngBandBytes, at most one per row.
unsigned png_band_count(uint32_t width, uint32_t height, unsigned threads);

// Writes image (non-empty, pixel buffer of width * height * 3 bytes) as an 8-bit RGB
// PNG through file, in `bands` row bands (clamped to 1..height). Write failures give
// the file's IoError; zlib failures "Format error encoding Png:\n" and zlib's text.
Expected<void, ImageError> write_png_bands(const RgbBuffer& image, std::FILE* file, unsigned bands);

// libpng's own single-stream writer with its default settings: the reference the band
// writer is checked and measured against.
Expected<void, ImageError> encode_png_libpng(const RgbBuffer& image, std::FILE* file);

}  // namespace lumaret::codec_detail
