// Decoding of valid files in layouts the codec's own encoders never write, and the line
// between a whole JPEG and a cut one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image/codec.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace lumaret {
namespace {

using testing::TempDir;

std::string as_string(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

std::string decode_text(const std::string& path, RgbBuffer* out = nullptr) {
  auto decoded = decode_image(path);
  if (!decoded) return image_error_text(decoded.error());
  if (out != nullptr) *out = convert_to_rgb(std::move(*decoded));
  return "<decoded>";
}

// ---- BMP ----------------------------------------------------------------------------------

// 7x5 (odd width: rows need padding) in 16 palette colours, with runs for RLE.
constexpr uint32_t kW = 7, kH = 5;
constexpr uint8_t kIndex[kH][kW] = {
    {0, 0, 0, 1, 2, 3, 3}, {4, 4, 4, 4, 4, 4, 4}, {5, 6, 7, 8, 9, 10, 11}, {12, 12, 13, 13, 14, 15, 15}, {1, 2, 1, 2, 1, 2, 1},
};

uint8_t palette_channel(uint8_t index, int channel) { return uint8_t(index * 16 + channel * 5 + 3); }

RgbBuffer bmp_reference() {
  RgbBuffer img(kW, kH);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) img.at(x, y)[c] = palette_channel(kIndex[y][x], c);
  return img;
}

// BITMAPFILEHEADER + BITMAPINFOHEADER (+ palette) + pixel data.
std::string bmp_file(uint16_t bits, int32_t height, uint32_t compression, const std::string& pixels) {
  const uint32_t colours = bits <= 8 ? (1u << bits) : 0;
  const uint32_t offset = 14 + 40 + colours * 4;
  std::string s(offset, '\0');
  s[0] = 'B';
  s[1] = 'M';
  testing::put_le32(s, 2, uint32_t(offset + pixels.size()));
  testing::put_le32(s, 10, offset);
  testing::put_le32(s, 14, 40);
  testing::put_le32(s, 18, kW);
  testing::put_le32(s, 22, uint32_t(height));
  testing::put_le16(s, 26, 1);
  testing::put_le16(s, 28, bits);
  testing::put_le32(s, 30, compression);
  testing::put_le32(s, 34, uint32_t(pixels.size()));
  testing::put_le32(s, 46, colours);
  for (uint32_t i = 0; i < colours; ++i)
    for (int c = 0; c < 3; ++c) s[54 + i * 4 + c] = char(palette_channel(uint8_t(i), 2 - c));  // BGR0
  return s + pixels;
}

std::string bmp_rows(bool top_down, const std::function<std::string(uint32_t y)>& row) {
  std::string out;
  for (uint32_t i = 0; i < kH; ++i) {
    std::string r = row(top_down ? i : kH - 1 - i);
    r.resize((r.size() + 3) / 4 * 4, '\0');
    out += r;
  }
  return out;
}

std::string bgr_row(uint32_t y) {
  std::string r;
  for (uint32_t x = 0; x < kW; ++x)
    for (int c = 2; c >= 0; --c) r += char(palette_channel(kIndex[y][x], c));
  return r;
}

// Run-length rows, bottom-up: each run of equal indices as (count, value), where RLE4
// packs the index twice in the value; rows end with (0, 0), the bitmap with (0, 1).
// The middle row goes in absolute mode, (0, n) followed by the indices.
std::string bmp_rle(bool four_bit) {
  std::string out;
  for (uint32_t i = 0; i < kH; ++i) {
    const uint32_t y = kH - 1 - i;
    if (y == 2) {
      std::string literal;
      for (uint32_t x = 0; x < kW; x += four_bit ? 2 : 1)
        literal += four_bit ? char((kIndex[y][x] << 4) | (x + 1 < kW ? kIndex[y][x + 1] : 0)) : char(kIndex[y][x]);
      if (literal.size() % 2) literal += '\0';  // absolute runs end on a 16-bit boundary
      out += std::string{'\0', char(kW)} + literal;
    } else {
      for (uint32_t x = 0; x < kW;) {
        uint32_t n = 1;
        while (x + n < kW && kIndex[y][x + n] == kIndex[y][x]) ++n;
        const uint8_t v = kIndex[y][x];
        out += char(n);
        out += char(four_bit ? (v << 4) | v : v);
        x += n;
      }
    }
    out += std::string{'\0', '\0'};
  }
  out[out.size() - 1] = '\1';  // the last end of line becomes the end of the bitmap
  return out;
}

void expect_reference_pixels(const std::vector<std::pair<const char*, std::string>>& files) {
  TempDir dir;
  const RgbBuffer want = bmp_reference();
  for (const auto& [name, bytes] : files) {
    const std::string path = dir.file(std::string(name) + ".bmp");
    testing::write_file(path, bytes);
    RgbBuffer got;
    ASSERT_EQ(decode_text(path, &got), "<decoded>") << name;
    EXPECT_EQ(got.width, kW) << name;
    EXPECT_EQ(got.height, kH) << name;
    EXPECT_EQ(got.pixels, want.pixels) << name;
  }
}

TEST(BmpLayouts, UncompressedLayoutsGiveThePixelsOfTheBottomUpTwin) {
  expect_reference_pixels({
      {"bgr24_bottom_up", bmp_file(24, kH, 0, bmp_rows(false, bgr_row))},
      {"bgr24_top_down", bmp_file(24, -int32_t(kH), 0, bmp_rows(true, bgr_row))},
      {"palette8_top_down",
       bmp_file(8, -int32_t(kH), 0, bmp_rows(true, [](uint32_t y) { return std::string(kIndex[y], kIndex[y] + kW); }))},
  });
}

TEST(BmpLayouts, RunLengthEncodedFilesGiveThePixelsOfTheBottomUpTwin) {
  expect_reference_pixels({
      {"rle8", bmp_file(8, kH, 1, bmp_rle(false))},
      {"rle4", bmp_file(4, kH, 2, bmp_rle(true))},
  });
}

TEST(BmpLayouts, CutOrOversizedRunLengthFilesAreRefused) {
  TempDir dir;
  const std::string rle8 = bmp_file(8, kH, 1, bmp_rle(false));
  std::string huge = rle8;
  testing::put_le32(huge, 18, 40000);
  testing::put_le32(huge, 22, 40000);
  const std::pair<const char*, std::string> cases[] = {
      {"cut", rle8.substr(0, rle8.size() - 9)},
      {"top_down", bmp_file(8, -int32_t(kH), 1, bmp_rle(false))},
  };
  for (const auto& [name, bytes] : cases) {
    testing::write_file(dir.file(std::string(name) + ".bmp"), bytes);
    const std::string text = decode_text(dir.file(std::string(name) + ".bmp"));
    EXPECT_EQ(text.rfind("Format error decoding Bmp: ", 0), 0u) << name << ": " << text;
  }
  testing::write_file(dir.file("huge.bmp"), huge);
  EXPECT_EQ(decode_text(dir.file("huge.bmp")), "Memory limit exceeded");
}

// The last row needs no padding after it; a byte less is a cut file, refused before any
// row is read, however many rows the header claims.
TEST(BmpLayouts, FilesEndingBeforeTheirLastPixelAreRefusedAtOnce) {
  TempDir dir;
  const std::string whole = bmp_file(24, kH, 0, bmp_rows(false, bgr_row));
  const size_t last_padding = (4 - kW * 3 % 4) % 4;
  const std::string unpadded = whole.substr(0, whole.size() - last_padding);
  expect_reference_pixels({{"without_last_padding", unpadded}});
  const std::pair<const char*, std::string> cut[] = {
      {"one_byte_short", unpadded.substr(0, unpadded.size() - 1)},
      {"no_pixels_for_134217728_rows", testing::bmp_header(1, 134217728, 24)},
  };
  for (const auto& [name, bytes] : cut) {
    const std::string path = dir.file(std::string(name) + ".bmp");
    testing::write_file(path, bytes);
    EXPECT_EQ(decode_text(path), "Format error decoding Bmp: unexpected end of file") << name;
  }
}

// The old 12-byte header: 16-bit sizes, no compression field, three-byte palette entries.
// Entry i holds the colour of reference index i - first; rows are bottom-up.
std::string core_bmp_file(uint16_t bits, uint8_t first, const std::string& pixels) {
  std::string s = testing::bmp_headers(12, kW, kH, bits);
  for (uint32_t i = 0; i < (1u << bits); ++i)
    for (int c = 0; c < 3; ++c) s[26 + i * 3 + c] = i < first ? '\0' : char(palette_channel(uint8_t(i - first), 2 - c));  // BGR
  return s + pixels;
}

// The reference indices plus first, packed at bits per pixel, most significant first.
std::string packed_row(uint32_t y, uint16_t bits, uint8_t first) {
  std::string r((kW * bits + 7) / 8, '\0');
  for (uint32_t x = 0; x < kW; ++x)
    r[x * bits / 8] = char(r[x * bits / 8] | uint8_t(kIndex[y][x] + first) << (8 - bits - x * bits % 8));
  return r;
}

// stb_image reads four entries too few of such a palette: the indices used here include the
// last four, and the 8-bit file lacks its last row's padding as well.
TEST(BmpLayouts, PaletteFilesBehindTheOldHeaderUseTheirWholePalette) {
  const std::string eight = core_bmp_file(8, 240, bmp_rows(false, [](uint32_t y) { return packed_row(y, 8, 240); }));
  expect_reference_pixels({
      {"core_palette4", core_bmp_file(4, 0, bmp_rows(false, [](uint32_t y) { return packed_row(y, 4, 0); }))},
      {"core_palette8_without_last_padding", eight.substr(0, eight.size() - (4 - kW % 4))},
  });
  // Two colours: the reference's odd indices light up.
  TempDir dir;
  std::string one = core_bmp_file(1, 0, bmp_rows(false, [](uint32_t y) {
    std::string r(1, '\0');
    for (uint32_t x = 0; x < kW; ++x) r[0] = char(r[0] | (kIndex[y][x] & 1) << (7 - x));
    return r;
  }));
  testing::write_file(dir.file("core_palette1.bmp"), one);
  RgbBuffer got;
  ASSERT_EQ(decode_text(dir.file("core_palette1.bmp"), &got), "<decoded>");
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(got.at(x, y)[c], palette_channel(kIndex[y][x] & 1, c)) << x << "," << y;
}

// The decoder's buffer becomes the RGB image: a BMP is never held twice.
TEST(BmpLayouts, TheDecodedSamplesBecomeTheRgbImage) {
  TempDir dir;
  const std::string path = dir.file("s.bmp");
  for (uint16_t bits : {24, 32}) {
    std::string file = testing::bmp_header(kW, kH, bits);
    file.resize(testing::bmp_file_size(kW, kH, bits), '\x7f');
    testing::write_file(path, file);
    auto decoded = decode_image(path);
    ASSERT_TRUE(decoded) << bits;
    const uint8_t* samples = decoded->samples.data();
    const RgbBuffer rgb = convert_to_rgb(std::move(*decoded));
    EXPECT_EQ(rgb.pixels.data(), samples) << bits;
    EXPECT_EQ(rgb.pixels, std::vector<uint8_t>(kW * kH * 3, 0x7f)) << bits;
  }
}

// ---- JPEG: whole or cut -------------------------------------------------------------------

RgbBuffer photo_like(uint32_t w, uint32_t h) {
  RgbBuffer img = testing::noise_image(w, h, 11);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t((x * 255 / w + p[0] / 8) & 0xFF);
      p[1] = uint8_t((y * 255 / h + p[1] / 8) & 0xFF);
    }
  return img;
}

TEST(JpegTruncation, WholeDataDecodesWithOrWithoutEndMarkerAndCutDataFails) {
  TempDir dir;
  const RgbBuffer img = photo_like(640, 480);
  ASSERT_TRUE(save_image(img, dir.file("baseline.jpg")));
  const std::string eoi("\xFF\xD9", 2);
  struct Source {
    const char* name;
    std::string bytes;
    bool several_scans;
  };
  const Source sources[] = {
      {"baseline", as_string(testing::read_file(dir.file("baseline.jpg"))), false},
      {"progressive", testing::progressive_jpeg(img), true},
      {"one_scan_per_component", testing::one_scan_per_component_jpeg(img), true},
  };
  for (const auto& src : sources) {
    ASSERT_EQ(src.bytes.substr(src.bytes.size() - 2), eoi) << src.name;
    const std::string body = src.bytes.substr(0, src.bytes.size() - 2);
    const std::string half = src.bytes.substr(0, src.bytes.size() / 2);
    // The start of the last scan: cutting there keeps only whole scans.
    const std::string before_last_scan = src.bytes.substr(0, src.bytes.rfind("\xFF\xDA"));
    struct Case {
      std::string name, bytes;
      bool decodes;
    };
    std::vector<Case> cases = {
        {"full", src.bytes, true},
        {"without_eoi", body, true},
        {"half_plus_eoi", half + eoi, false},
        {"half", half, false},
    };
    if (src.several_scans) {
      cases.push_back({"whole_scans_plus_eoi", before_last_scan + eoi, false});
      cases.push_back({"whole_scans", before_last_scan, false});
    }
    RgbBuffer full;
    for (const auto& c : cases) {
      const std::string label = std::string(src.name) + "/" + c.name;
      const std::string path = dir.file(std::string(src.name) + "_" + c.name + ".jpg");
      testing::write_file(path, c.bytes);
      RgbBuffer got;
      const std::string text = decode_text(path, &got);
      if (!c.decodes) {
        EXPECT_EQ(text.rfind("Format error decoding Jpeg: ", 0), 0u) << label << ": " << text;
        continue;
      }
      ASSERT_EQ(text, "<decoded>") << label;
      if (c.name == "full")
        full = got;
      else
        EXPECT_EQ(got.pixels, full.pixels) << label;
    }
  }
}

// ---- JPEG: scans past the cap --------------------------------------------------------------

// Each scan is a pass over every block, however few bytes it takes: 256 scans decode, one
// more is refused before its pass.
TEST(JpegScans, TheScanAfterTheTwoHundredFiftySixthIsRefused) {
  TempDir dir;
  struct Case {
    const char* name;
    int ac_scans;  // after the DC scan
    std::string want;
  };
  const Case cases[] = {
      {"two_scans", 1, "<decoded>"},
      {"at_the_cap", 255, "<decoded>"},
      {"past_the_cap", 256, "Format error decoding Jpeg: more than 256 scans"},
      {"far_past_the_cap", 5000, "Format error decoding Jpeg: more than 256 scans"},
  };
  RgbBuffer first;
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".jpg");
    testing::write_file(path, testing::eob_run_jpeg(40, 24, c.ac_scans));
    RgbBuffer got;
    ASSERT_EQ(decode_text(path, &got), c.want) << c.name;
    if (c.want != "<decoded>") continue;
    // Runs of empty blocks leave every coefficient zero: the level shift's mid grey.
    EXPECT_EQ(got.width, 40u) << c.name;
    EXPECT_EQ(got.pixels, std::vector<uint8_t>(40 * 24 * 3, 128)) << c.name;
  }
}


// ---- TIFF: one set of compressions on every build ------------------------------------------

// libtiff's own schemes, Deflate and PixarLog, JPEG and old-style JPEG, WebP, LZMA and
// ZSTD; not JBIG or LERC. The Linux and the Windows build are held to the same list.
TEST(TiffCompressions, EveryBuildHasTheSameSet) {
  for (uint16_t scheme :
       {COMPRESSION_NONE, COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4, COMPRESSION_CCITTRLEW,
        COMPRESSION_LZW, COMPRESSION_OJPEG, COMPRESSION_JPEG, COMPRESSION_NEXT, COMPRESSION_PACKBITS,
        COMPRESSION_THUNDERSCAN, COMPRESSION_PIXARLOG, COMPRESSION_DEFLATE, COMPRESSION_ADOBE_DEFLATE,
        COMPRESSION_SGILOG, COMPRESSION_SGILOG24, COMPRESSION_LZMA, COMPRESSION_ZSTD, COMPRESSION_WEBP})
    EXPECT_TRUE(TIFFIsCODECConfigured(scheme)) << scheme;
  for (uint16_t scheme : {COMPRESSION_JBIG, COMPRESSION_LERC}) EXPECT_FALSE(TIFFIsCODECConfigured(scheme)) << scheme;
}

RgbBuffer grey_rgb(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t x, uint32_t y)>& level) {
  RgbBuffer img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.at(x, y)[0] = img.at(x, y)[1] = img.at(x, y)[2] = level(x, y);
  return img;
}

std::string pixel_bytes(const RgbBuffer& img) { return std::string(img.pixels.begin(), img.pixels.end()); }

// Samples of `bits` each, packed from the most significant bit, each row to whole bytes.
std::string packed_rows(uint32_t w, uint32_t h, int bits, const std::function<uint8_t(uint32_t, uint32_t)>& value) {
  std::string out;
  for (uint32_t y = 0; y < h; ++y) {
    std::string row((w * bits + 7) / 8, '\0');
    for (uint32_t x = 0; x < w; ++x) row[x * bits / 8] = char(row[x * bits / 8] | value(x, y) << (8 - bits - x * bits % 8));
    out += row;
  }
  return out;
}

RgbBuffer decoded(const std::string& path) {
  RgbBuffer out;
  EXPECT_EQ(decode_text(path, &out), "<decoded>") << path;
  return out;
}

// A small file per compression, each compared with the pixels it was made from: exactly
// for the lossless ones, and for JPEG with the same JPEG data decoded as a JPEG file.
TEST(TiffCompressions, EachOfTheSetDecodes) {
  TempDir dir;
  const RgbBuffer colour = testing::noise_image(32, 16, 5);
  using testing::TiffStrip;
  const auto rgb = [&](uint16_t compression, std::function<void(TIFF*)> settings = {}) {
    return TiffStrip{colour.width, colour.height, 3, 8, PHOTOMETRIC_RGB, compression, pixel_bytes(colour), false,
                     std::move(settings)};
  };
  // Bilevel, 0 white; grey in 4 and 2 bits; LogL luminance at the middle of each grey level.
  const auto ink = [](uint32_t x, uint32_t y) { return uint8_t((x * 3 + y * 5) % 7 < 3); };
  const auto level4 = [](uint32_t x, uint32_t y) { return uint8_t((x + 3 * y) % 16); };
  const auto level2 = [](uint32_t x, uint32_t y) { return uint8_t((x + y) % 4); };
  const auto grey = [](uint32_t x, uint32_t y) { return uint8_t((x * 17 + y * 90) % 256); };
  const auto fax = [&](uint16_t compression) {
    return TiffStrip{24, 6, 1, 1, PHOTOMETRIC_MINISWHITE, compression, packed_rows(24, 6, 1, ink), false, {}};
  };
  const RgbBuffer bilevel = grey_rgb(24, 6, [&](uint32_t x, uint32_t y) { return ink(x, y) ? 0 : 255; });
  std::string thunder, next, luminance;
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 16; ++x) thunder += char(0xc0 | level4(x, y));  // raw 4-bit runs
  for (uint32_t y = 0; y < 4; ++y) next += '\0' + packed_rows(16, 1, 2, [&](uint32_t x, uint32_t) { return level2(x, y); });
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 15; ++x) {
      const float v = float(std::pow((grey(x, y) + 0.5) / 256, 2));
      luminance.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  std::string old_jpeg_samples;
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 24; ++x) old_jpeg_samples += char(colour.at(x, y)[1]);
  const std::string old_jpeg = testing::grey_jpeg(24, 16, old_jpeg_samples);
  testing::write_file(dir.file("grey.jpg"), old_jpeg);
  ASSERT_TRUE(save_image(colour, dir.file("colour.jpg")));

  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    RgbBuffer want;
  };
  const auto written = [](TiffStrip strip) {
    return [strip](const std::string& path) { testing::write_tiff(path, strip); };
  };
  const std::vector<Case> cases = {
      {"none", written(rgb(COMPRESSION_NONE)), colour},
      {"lzw_predictor", written(rgb(COMPRESSION_LZW, [](TIFF* t) { TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL); })),
       colour},
      {"packbits", written(rgb(COMPRESSION_PACKBITS)), colour},
      {"deflate", written(rgb(COMPRESSION_DEFLATE)), colour},
      {"adobe_deflate", written(rgb(COMPRESSION_ADOBE_DEFLATE)), colour},
      {"pixarlog", written(rgb(COMPRESSION_PIXARLOG)), colour},
      {"lzma", written(rgb(COMPRESSION_LZMA)), colour},
      {"zstd", written(rgb(COMPRESSION_ZSTD)), colour},
      {"webp_lossless", written(rgb(COMPRESSION_WEBP, [](TIFF* t) { TIFFSetField(t, TIFFTAG_WEBP_LOSSLESS, 1); })), colour},
      {"jpeg_ycbcr",
       written({colour.width, colour.height, 3, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, pixel_bytes(colour), false,
                [](TIFF* t) { TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); }}),
       decoded(dir.file("colour.jpg"))},
      // A whole JPEG stream, pointed at as the interchange format and as the strip; a grey
      // one, as libtiff converts YCbCr itself here.
      {"old_jpeg",
       [&](const std::string& path) {
         testing::write_file(path, testing::one_strip_tiff({{256, 3, 24}, {257, 3, 16}, {258, 3, 8}, {259, 3, COMPRESSION_OJPEG},
                                                           {262, 3, PHOTOMETRIC_MINISBLACK}, {277, 3, 1}, {278, 3, 16},
                                                           {513, 4, 8}, {514, 4, uint32_t(old_jpeg.size())}},
                                                          old_jpeg));
       },
       decoded(dir.file("grey.jpg"))},
      {"ccitt_rle", written(fax(COMPRESSION_CCITTRLE)), bilevel},
      {"ccitt_group3", written(fax(COMPRESSION_CCITTFAX3)), bilevel},
      {"ccitt_group4", written(fax(COMPRESSION_CCITTFAX4)), bilevel},
      {"thunderscan", written({16, 4, 1, 4, PHOTOMETRIC_MINISBLACK, COMPRESSION_THUNDERSCAN, thunder, true, {}}),
       grey_rgb(16, 4, [&](uint32_t x, uint32_t y) { return uint8_t(level4(x, y) * 17); })},
      {"next", written({16, 4, 1, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_NEXT, next, true, {}}),
       grey_rgb(16, 4, [&](uint32_t x, uint32_t y) { return uint8_t(level2(x, y) * 85); })},
      {"sgilog",
       written({15, 3, 1, 32, PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, luminance, false,
                [](TIFF* t) {
                  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
                  TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
                }}),
       grey_rgb(15, 3, grey)},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".tif");
    c.write(path);
    RgbBuffer got;
    ASSERT_EQ(decode_text(path, &got), "<decoded>") << c.name;
    EXPECT_EQ(got.width, c.want.width) << c.name;
    EXPECT_EQ(got.pixels, c.want.pixels) << c.name;
  }
}

// Outside the set, whichever of libtiff's readers the layout would take: one text.
TEST(TiffCompressions, OthersAreRefusedNamingTheScheme) {
  TempDir dir;
  struct Case {
    const char* name;
    uint16_t compression, bits, photometric;
    std::string want;
  };
  const Case cases[] = {
      {"jbig_bilevel", COMPRESSION_JBIG, 1, PHOTOMETRIC_MINISWHITE, "compression scheme ISO JBIG (34661) is not supported"},
      {"lerc_grey", COMPRESSION_LERC, 8, PHOTOMETRIC_MINISBLACK, "compression scheme LERC (34887) is not supported"},
      {"unknown_grey", 12345, 8, PHOTOMETRIC_MINISBLACK, "compression scheme 12345 is not supported"},
      {"unknown_bilevel", 34712, 1, PHOTOMETRIC_MINISWHITE, "compression scheme 34712 is not supported"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".tif");
    testing::write_file(path, testing::one_strip_tiff({{256, 3, 8}, {257, 3, 2}, {258, 3, c.bits}, {259, 3, c.compression},
                                                       {262, 3, c.photometric}, {277, 3, 1}, {278, 3, 2}},
                                                      std::string(16, '\x55')));
    EXPECT_EQ(decode_text(path), "Format error decoding Tiff: " + c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumaret
