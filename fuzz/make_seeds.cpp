// Writes the starting corpus of the decoder fuzzers, one folder per format: small images
// from the project's own encoders, and through the libraries the layouts those encoders
// never write (grey, alpha, palette, 16-bit, interlaced, progressive, compressed), so the
// fuzzers start from files that reach every layout the decoders handle.
#include <cstdio>  // before jpeglib.h, which needs FILE and size_t
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills count bytes from a 32-bit xorshift generator, one step per byte, keeping the low eight
// bits of each step. A given count and seed always give the same bytes, so the corpus comes out
// the same on every run. The seed is XORed into a fixed start, and the small seeds used here leave
// the state nonzero.
Bytes noise(size_t count, uint32_t seed) {
  Bytes out(count);
  uint32_t state = 2463534242u ^ seed;
  for (auto& v : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = static_cast<uint8_t>(state);
  }
  return out;
}

// One PNG seed: the file name stem, libpng's colour type, bit depth and interlace method, and
// whether to add a transparency chunk.
struct PngSeed {
  const char* name;
  int color_type, bit_depth, interlace;
  bool trns;
};

// Writes a 5x4 noise PNG through libpng with exactly the header the seed asks for. Returns false
// if the file cannot be opened or libpng reports an error.
bool write_png_seed(const std::filesystem::path& path, const PngSeed& seed) {
  constexpr uint32_t kWidth = 5, kHeight = 4;
  // Samples per pixel: grey and palette store one, grey with alpha two, RGB three, and anything
  // else (RGBA here) four.
  const int channels = seed.color_type == PNG_COLOR_TYPE_GRAY || seed.color_type == PNG_COLOR_TYPE_PALETTE ? 1
                     : seed.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                     : seed.color_type == PNG_COLOR_TYPE_RGB ? 3 : 4;
  // Packed row size rounded up to whole bytes. Grey at 1 bit gives (5*1*1 + 7) / 8 = 1 byte, and
  // RGBA at 16 bits gives (5*4*16 + 7) / 8 = 40 bytes.
  const size_t row = (size_t(kWidth) * channels * seed.bit_depth + 7) / 8;
  // No two seeds in the table share a colour type and depth, so each gets its own noise: grey at 1
  // bit seeds 1, RGBA at 16 bits seeds 6*31 + 16 = 202.
  Bytes pixels = noise(row * kHeight, static_cast<uint32_t>(seed.color_type * 31 + seed.bit_depth));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this branch frees both structs and closes the
  // file. It has to be set before any libpng call that can fail.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kWidth, kHeight, seed.bit_depth, seed.color_type, seed.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette has one entry per possible index, 1 << bit_depth, so every noise index in the
  // pixels names an existing entry: 4 entries at 2 bits, 256 at 8.
  std::vector<png_color> palette(size_t(1) << seed.bit_depth);
  png_byte alphas[256];
  png_color_16 key{};
  if (seed.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (size_t i = 0; i < palette.size(); ++i)
      palette[i] = {uint8_t(i * 37), uint8_t(255 - i), uint8_t(i * 11)};
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (seed.trns) {
    // Alpha i*3 wraps past 255, so entry 100 gets 300 - 256 = 44.
    for (int i = 0; i < 256; ++i) alphas[i] = uint8_t(i * 3);
    key.gray = key.red = key.green = key.blue = 1;
    // Palette images take one alpha per palette entry. Grey and RGB images instead take a single
    // colour key, 1 in every channel.
    if (seed.color_type == PNG_COLOR_TYPE_PALETTE)
      png_set_tRNS(png, info, alphas, static_cast<int>(palette.size()), nullptr);
    else
      png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // The header and the chunks set above go out before the rows, and png_write_end closes the
  // stream after them.
  png_write_info(png, info);
  std::vector<png_bytep> rows(kHeight);
  // Full rows into the packed noise buffer. When Adam7 is asked for, png_write_image splits these
  // rows into the interlace passes itself.
  for (uint32_t y = 0; y < kHeight; ++y) rows[y] = pixels.data() + y * row;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // A failed flush on close also counts as failure.
  return std::fclose(f) == 0;
}

// Writes a 19x11 noise JPEG at quality 50, grey or RGB, baseline or progressive. Neither side is a
// multiple of 8, so the right and bottom blocks are partial.
bool write_jpeg_seed(const std::filesystem::path& path, bool grey, bool progressive) {
  constexpr uint32_t kWidth = 19, kHeight = 11;
  const int components = grey ? 1 : 3;
  Bytes pixels = noise(size_t(kWidth) * kHeight * components, kWidth + components);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);  // exits on error: acceptable for a build step
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = components;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the input description must come first. The
  // progression script must come after, because the defaults clear any scan script.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 50, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // Writes one scanline per call, finding the row from next_scanline, which the library advances
  // after each write.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = pixels.data() + size_t(cinfo.next_scanline) * kWidth * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(f) == 0;
}

// Encodes a 13x9 noise image with libwebp's one-call encoders (lossy at quality 50 or lossless,
// RGB or RGBA) and writes the encoded bytes as they are.
bool write_webp_seed(const std::filesystem::path& path, bool lossless, bool alpha) {
  constexpr int kWidth = 13, kHeight = 9;
  const int channels = alpha ? 4 : 3;
  Bytes pixels = noise(size_t(kWidth) * kHeight * channels, kWidth * 3u + channels);
  uint8_t* encoded = nullptr;
  const int stride = kWidth * channels;
  const size_t size = lossless ? (alpha ? WebPEncodeLosslessRGBA(pixels.data(), kWidth, kHeight, stride, &encoded)
                                        : WebPEncodeLosslessRGB(pixels.data(), kWidth, kHeight, stride, &encoded))
                               : (alpha ? WebPEncodeRGBA(pixels.data(), kWidth, kHeight, stride, 50, &encoded)
                                        : WebPEncodeRGB(pixels.data(), kWidth, kHeight, stride, 50, &encoded));
  // A size of 0 means the encoder failed. In that case no file is opened and the function returns
  // false.
  std::FILE* f = size ? std::fopen(path.c_str(), "wb") : nullptr;
  const bool ok = f && std::fwrite(encoded, 1, size, f) == size;
  WebPFree(encoded);
  // fclose runs before ok is tested, so the file is closed even when the write came up short. The
  // result is true only if the write was complete and the close succeeded.
  return f && std::fclose(f) == 0 && ok;
}

// One TIFF seed: the file name stem, samples per pixel, bits per sample, photometric
// interpretation, compression scheme, and whether to write a tile instead of strips.
struct TiffSeed {
  const char* name;
  uint16_t samples, bits, photometric, compression;
  bool tiled;
};

// Writes a 16x16 noise TIFF through libtiff with interleaved samples, stored as either one tile or
// four strips of four rows.
bool write_tiff_seed(const std::filesystem::path& path, const TiffSeed& seed) {
  constexpr uint32_t kWidth = 16, kHeight = 16;  // one 16x16 tile when tiled
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, seed.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, seed.bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, seed.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, seed.compression);
  // With two or four samples, the last sample is marked as unassociated alpha, which gives grey
  // plus alpha and RGBA.
  if (seed.samples == 2 || seed.samples == 4) {
    const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  // The colour map is three planes of 1 << bits entries each: red, then green, then blue. At 4
  // bits that is 48 values in planes of 16, and the values wrap at 16 bits.
  std::vector<uint16_t> colormap(size_t(3) << seed.bits);
  if (seed.photometric == PHOTOMETRIC_PALETTE) {
    for (size_t i = 0; i < colormap.size(); ++i) colormap[i] = uint16_t(i * 2477);
    const size_t n = colormap.size() / 3;
    TIFFSetField(t, TIFFTAG_COLORMAP, colormap.data(), colormap.data() + n, colormap.data() + 2 * n);
  }
  // Bilevel rows take (16*1*1 + 7) / 8 = 2 bytes, and RGB at 16 bits takes 16*3*16 / 8 = 96 bytes.
  const size_t row = (size_t(kWidth) * seed.samples * seed.bits + 7) / 8;
  Bytes pixels = noise(row * kHeight, seed.samples * 7u + seed.bits);
  bool ok = true;
  // The tile is exactly the image, so the whole row-packed buffer is written as tile 0.
  if (seed.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_TILELENGTH, kHeight);
    ok = TIFFWriteEncodedTile(t, 0, pixels.data(), static_cast<tmsize_t>(pixels.size())) >= 0;
  } else {
    // Four rows per strip gives four strips. Rows go out in order, and the loop stops at the first
    // failure.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    for (uint32_t y = 0; ok && y < kHeight; ++y) ok = TIFFWriteScanline(t, pixels.data() + y * row, y, 0) >= 0;
  }
  TIFFClose(t);
  return ok;
}

// A noise RGB image for the project's own encoders. The buffer is replaced by exactly
// width*height*3 bytes seeded from the size, so each size gets its own pixels.
lumaret::RgbBuffer pattern(uint32_t width, uint32_t height) {
  lumaret::RgbBuffer image(width, height);
  image.pixels = noise(size_t(width) * height * 3, width * 131u + height);
  return image;
}

}  // namespace

// Takes the output folder as its only argument. Returns 2 on misuse, 1 as soon as any seed fails,
// and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const struct {
    const char* folder;
    const char* extension;
  } formats[] = {{"png", "png"}, {"jpeg", "jpg"}, {"webp", "webp"}, {"tiff", "tif"}, {"bmp", "bmp"}};
  const struct {
    uint32_t width, height;
  } sizes[] = {{1, 1}, {7, 5}, {16, 16}};
  for (const auto& format : formats) {
    // This also creates the format folders that the library-written seeds below go into, so this
    // loop has to run first.
    std::filesystem::create_directories(out / format.folder);
    for (const auto& size : sizes) {
      const auto path = out / format.folder /
                        (std::to_string(size.width) + "x" + std::to_string(size.height) + "." + format.extension);
      // The extension in each path is the only thing that differs between formats in these calls,
      // for example 7x5.tif in the tiff folder.
      auto saved = lumaret::save_image(pattern(size.width, size.height), path.string());
      if (!saved) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), saved.error().text.c_str());
        return 1;
      }
    }
  }

  // Nine layouts, each written with its own noise by write_png_seed.
  const PngSeed pngs[] = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE, false},
      {"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, true},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_NONE, false},
      {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE, false},
      {"palette2_trns", PNG_COLOR_TYPE_PALETTE, 2, PNG_INTERLACE_NONE, true},
      {"palette8_interlaced", PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_ADAM7, false},
      {"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7, false},
      {"rgb16_trns", PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_NONE, true},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE, false},
  };
  for (const auto& seed : pngs) {
    if (!write_png_seed(out / "png" / (std::string(seed.name) + ".png"), seed)) {
      std::fprintf(stderr, "writing the %s PNG seed failed\n", seed.name);
      return 1;
    }
  }
  if (!write_jpeg_seed(out / "jpeg" / "grey.jpg", true, false) ||
      !write_jpeg_seed(out / "jpeg" / "progressive.jpg", false, true) ||
      !write_jpeg_seed(out / "jpeg" / "grey_progressive.jpg", true, true)) {
    std::fprintf(stderr, "writing a JPEG seed failed\n");
    return 1;
  }
  if (!write_webp_seed(out / "webp" / "lossy.webp", false, false) ||
      !write_webp_seed(out / "webp" / "lossy_alpha.webp", false, true) ||
      !write_webp_seed(out / "webp" / "lossless_alpha.webp", true, true)) {
    std::fprintf(stderr, "writing a WebP seed failed\n");
    return 1;
  }
  // 32 bits per pixel with an alpha mask, in the larger header that goes with it.
  const Bytes bgra = noise(6 * 5 * 4, 99);
  // stbi_write_bmp returns 0 on failure. The data has four components per pixel.
  if (!stbi_write_bmp((out / "bmp" / "rgba32.bmp").c_str(), 6, 5, 4, bgra.data())) {
    std::fprintf(stderr, "writing the BMP seed failed\n");
    return 1;
  }
  // Any seed that libtiff cannot write stops the run, so every compression listed here has to be
  // available in the linked library.
  const TiffSeed tiffs[] = {
      {"bilevel", 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false},
      {"grey8_lzw", 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, false},
      {"grey16_alpha", 2, 16, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false},
      {"palette4", 1, 4, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS, false},
      {"rgb16_deflate", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, false},
      {"rgba8_tiled", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, true},
      {"rgb8_jpeg_tiled", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_JPEG, true},
      {"grey8_lzma", 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZMA, false},
      {"rgb8_zstd", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ZSTD, false},
      {"rgba8_webp", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_WEBP, false},
  };
  for (const auto& seed : tiffs) {
    if (!write_tiff_seed(out / "tiff" / (std::string(seed.name) + ".tif"), seed)) {
      std::fprintf(stderr, "writing the %s TIFF seed failed\n", seed.name);
      return 1;
    }
  }
  return 0;
}
