// TIFF through libtiff, over our own FILE* so reads and writes go through the codec's
// buffer. Messages are captured per handle; libtiff's process-wide stderr handlers are
// switched off once.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image/codec_internal.h"

namespace lumaret::codec_detail {
namespace {

struct TiffIo {
  std::FILE* file = nullptr;
  int os_error = 0;
  char message[512] = {};
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* io = static_cast<TiffIo*>(h);
  const size_t n = std::fread(buf, 1, static_cast<size_t>(size), io->file);
  if (n < static_cast<size_t>(size) && std::ferror(io->file) && !io->os_error) io->os_error = last_stream_error_code();
  return static_cast<tmsize_t>(n);
}

tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t size) {
  auto* io = static_cast<TiffIo*>(h);
  const size_t n = std::fwrite(buf, 1, static_cast<size_t>(size), io->file);
  if (n < static_cast<size_t>(size) && !io->os_error) io->os_error = last_stream_error_code();
  return static_cast<tmsize_t>(n);
}

toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* io = static_cast<TiffIo*>(h);
  if (offset > static_cast<toff_t>(INT64_MAX)) return static_cast<toff_t>(-1);
  // A seek writes out the buffered bytes first, so a full disk or a size limit may show up
  // here rather than in a write; without the OS error libtiff would only report the bogus
  // offset ("Maximum TIFF file size exceeded").
  if (fseeko(io->file, static_cast<off_t>(offset), whence) != 0) {
    if (!io->os_error) io->os_error = last_stream_error_code();
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(ftello(io->file));
}

int tiff_close(thandle_t) { return 0; }  // the caller owns the file

toff_t tiff_size(thandle_t h) {
  auto* io = static_cast<TiffIo*>(h);
  const off_t here = ftello(io->file);
  if (here < 0 || fseeko(io->file, 0, SEEK_END) != 0) return 0;
  const off_t size = ftello(io->file);
  fseeko(io->file, here, SEEK_SET);
  return size < 0 ? 0 : static_cast<toff_t>(size);
}

int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int on_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* io = static_cast<TiffIo*>(user);
  if (io->message[0] == '\0') {  // the first message names the cause; later ones follow from it
    int used = 0;
    if (module && *module) used = std::snprintf(io->message, sizeof io->message, "%s: ", module);
    if (used >= 0 && static_cast<size_t>(used) < sizeof io->message)
      std::vsnprintf(io->message + used, sizeof io->message - used, fmt, ap);
  }
  return 1;  // handled: keep it off stderr
}

int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr open_tiff(TiffIo& io, const std::string& name, const char* mode) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_tiff_error, &io);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_tiff_warning, &io);
  // No single allocation inside libtiff may exceed what the decoded pixels may take.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kDecodeMemoryLimit));
  TIFF* tif = TIFFClientOpenExt(name.c_str(), mode, &io, tiff_read, tiff_write, tiff_seek, tiff_close,
                                tiff_size, tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  return TiffPtr(tif);
}

// A compression this build cannot decode, refused before either reader starts: libtiff
// would say it in one way from the scanline reader and in another from the RGBA one.
std::optional<ImageError> unsupported_compression(TIFF* tif) {
  uint16_t scheme = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &scheme);
  if (TIFFIsCODECConfigured(scheme)) return std::nullopt;
  const TIFFCodec* codec = TIFFFindCODEC(scheme);
  std::string detail = "compression scheme ";
  if (codec) detail += std::string(codec->name) + " (" + std::to_string(scheme) + ")";
  else detail += std::to_string(scheme);
  return decode_error(ImageFormat::Tiff, detail + " is not supported");
}

ImageError tiff_failure(const TiffIo& io, bool decoding) {
  if (io.os_error) return io_error(io.os_error);
  const char* detail = io.message[0] ? io.message : "unknown error";
  return decoding ? decode_error(ImageFormat::Tiff, detail) : encode_error(ImageFormat::Tiff, detail);
}

// 8/16-bit unsigned grey or RGB, contiguous, in strips: read row by row as stored.
std::optional<PixelLayout> plain_layout(TIFF* tif) {
  uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // libtiff's old-style JPEG reader ends its session after the first row it is asked for:
  // it decodes whole strips only, as the RGBA reader reads them.
  if (compression == COMPRESSION_OJPEG) return std::nullopt;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
  if (TIFFIsTiled(tif) || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT) return std::nullopt;
  if (bps != 8 && bps != 16) return std::nullopt;
  const bool wide = bps == 16;
  if (photometric == PHOTOMETRIC_MINISBLACK && spp == 1) return wide ? PixelLayout::L16 : PixelLayout::L8;
  if (photometric == PHOTOMETRIC_MINISBLACK && spp == 2) return wide ? PixelLayout::La16 : PixelLayout::La8;
  if (photometric == PHOTOMETRIC_RGB && spp == 3) return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
  if (photometric == PHOTOMETRIC_RGB && spp == 4) return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
  return std::nullopt;
}

struct RgbaReaderEnd {
  void operator()(TIFFRGBAImage* reader) const { TIFFRGBAImageEnd(reader); }
};

// The bytes of the largest strip or tile as the file stores it, no more than the file holds.
uint64_t largest_stored_chunk(TIFF* tif, TiffIo& io) {
  uint64_t largest = 0;
  const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < count; ++i) largest = std::max(largest, TIFFGetStrileByteCount(tif, i));
  return std::min(largest, uint64_t(tiff_size(&io)));
}

}  // namespace

Expected<DecodedImage, ImageError> decode_tiff(std::FILE* file, const std::string& name) {
  TiffIo io;
  io.file = file;
  TiffPtr tif = open_tiff(io, name, "rm");
  if (!tif) return unexpected(tiff_failure(io, true));
  if (auto refused = unsupported_compression(tif.get())) return unexpected(std::move(*refused));

  uint32_t width = 0, height = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  if (width == 0 || height == 0) return unexpected(decode_error(ImageFormat::Tiff, "image has zero width or height"));

  DecodedImage image;
  image.width = width;
  image.height = height;
  // libtiff reads each strip or tile whole, as stored, before decoding it.
  const uint64_t stored = largest_stored_chunk(tif.get(), io);
  if (auto layout = plain_layout(tif.get())) {
    image.layout = *layout;
    const size_t row_bytes = size_t(width) * channel_count(*layout) * (is_16bit(*layout) ? 2 : 1);
    // Rows are decoded straight into the image.
    if (DecodeFootprint().add(row_bytes, height).add(stored).exceeds_limit()) return unexpected(memory_limit_error());
    if (static_cast<uint64_t>(TIFFScanlineSize64(tif.get())) != row_bytes)
      return unexpected(decode_error(ImageFormat::Tiff, "unexpected scanline size"));
    // Added as they come: a file whose strips end early costs the rows it held.
    reserve_samples(image);
    for (uint32_t y = 0; y < height; ++y)
      if (TIFFReadScanline(tif.get(), append_row(image), y, 0) < 0) return unexpected(tiff_failure(io, true));
    return image;
  }

  // Everything else (palette, bilevel, min-is-white, YCbCr, CMYK, tiles, planes) through
  // libtiff's RGBA reader.
  char reason[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), reason)) return unexpected(feature_error(ImageFormat::Tiff, reason));
  TIFFRGBAImage reader{};
  if (!TIFFRGBAImageBegin(&reader, tif.get(), 0, reason)) return unexpected(feature_error(ImageFormat::Tiff, reason));
  const std::unique_ptr<TIFFRGBAImage, RgbaReaderEnd> reading(&reader);
  reader.req_orientation = reader.orientation;  // pixels as stored: no flip
  // The reader decodes one strip or tile at a time into a buffer of its own (one per
  // sample plane when the planes are separate), sized as the reader has set libtiff up,
  // and converts it into the image.
  uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  const uint64_t chunk = uint64_t(TIFFIsTiled(tif.get()) ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get()));
  if (DecodeFootprint()
          .add(width, uint64_t(height) * 4)
          .add(chunk, planar == PLANARCONFIG_SEPARATE ? samples : 1)
          .add(stored)
          .exceeds_limit())
    return unexpected(memory_limit_error());
  image.layout = PixelLayout::Rgba8;
  allocate_samples(image);
  auto* raster = reinterpret_cast<uint32_t*>(image.samples.data());
  if (!TIFFRGBAImageGet(&reader, raster, width, height)) return unexpected(tiff_failure(io, true));
  uint8_t* p = image.samples.data();
  for (size_t i = 0, n = size_t(width) * height; i < n; ++i, p += 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    p[0] = static_cast<uint8_t>(TIFFGetR(v));
    p[1] = static_cast<uint8_t>(TIFFGetG(v));
    p[2] = static_cast<uint8_t>(TIFFGetB(v));
    p[3] = static_cast<uint8_t>(TIFFGetA(v));
  }
  return image;
}

Expected<void, ImageError> encode_tiff(const RgbBuffer& image, std::FILE* file, const std::string& name) {
  TiffIo io;
  io.file = file;
  TiffPtr tif = open_tiff(io, name, "w");
  if (!tif) return unexpected(tiff_failure(io, false));
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  const size_t stride = size_t(image.width) * 3;
  std::vector<uint8_t> row(stride);  // libtiff may scribble on the row it is given
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(row.data(), image.pixels.data() + y * stride, stride);
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return unexpected(tiff_failure(io, false));
  }
  if (!TIFFWriteDirectory(t) || io.os_error) return unexpected(tiff_failure(io, false));
  tif.reset();
  if (io.os_error) return unexpected(tiff_failure(io, false));
  return {};
}

}  // namespace lumaret::codec_detail
