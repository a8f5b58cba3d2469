/*
 * Tests the image codec's public entry points (decode_image, convert_to_rgb, save_image) and, on
 * Windows, the per-format codec_detail encoders and decoders. Fixtures are either written straight
 * through libpng and libtiff or made by patching bytes of files the codec itself saved. Each one
 * is then decoded and compared with exact RGB bytes or exact error texts. The operating-system
 * texts differ between Windows and other systems. One test drives saves under AllocationLimit
 * scopes found by binary search, and checks after each failure that the folder is left as it was.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image/codec.h"
#include "image/codec_internal.h"
#include "memory/allocation_limit.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace lumaret {
namespace {

using testing::png_crc;
using testing::put_be32;
using testing::put_le32;
using testing::TempDir;
using Bytes = std::vector<unsigned char>;

// Copies the bytes into a std::string so that substr, find and comparisons with string literals
// can be used on file contents.
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A smooth ramp that JPEG reproduces closely. w and h must both be at least 2, since the code
// divides by w - 1 and h - 1. With w = 64, x = 63 gives red 255, and blue (x + y) * 127 / (w + h)
// always stays below 127.
RgbBuffer gradient(uint32_t w, uint32_t h) {
  RgbBuffer img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>((x + y) * 127 / (w + h));
    }
  return img;
}

// Decode and convert in one step. A failure's ImageError is moved out unchanged, so callers can
// print its text.
Expected<RgbBuffer, ImageError> load_rgb(const std::string& path) {
  auto decoded = decode_image(path);
  if (!decoded) return unexpected(std::move(decoded).error());
  return convert_to_rgb(std::move(*decoded));
}

// Gives the "<decoded>" marker on success, so one string comparison covers both outcomes in the
// error tests.
std::string error_text(const std::string& path) {
  auto decoded = decode_image(path);
  return decoded ? std::string("<decoded>") : image_error_text(decoded.error());
}

// ---- fixtures written straight through libpng / libtiff --------------------------------

struct PngFixture {
  uint32_t width, height;
  int color_type, bit_depth;
  // One entry per image row; write_png_file writes exactly these, so their count must equal
  // height.
  std::vector<Bytes> rows;  // raw PNG row bytes (16-bit samples big-endian)
  // Empty means no PLTE chunk is written, and likewise an empty trns means no tRNS chunk.
  std::vector<png_color> palette;
  Bytes trns;
};

// Writes a non-interlaced PNG through libpng with the default filters. ASSERT_NE in a void helper
// only returns from the helper, so a failed open still lets the calling test go on to its own
// checks.
void write_png_file(const std::string& path, const PngFixture& s) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
  png_write_info(png, info);
  for (const auto& row : s.rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Scales a 16-bit sample to 8 bits, rounding to nearest. For example, 129 * 255 / 65535 is about
// 0.502, which gives 1, while 128 gives about 0.498, which gives 0.
uint8_t round16(unsigned v) { return static_cast<uint8_t>(std::lround(v * 255.0 / 65535.0)); }

TEST(CodecConvert, PngColourTypesToExactRgb) {
  TempDir dir;
  struct Case {
    const char* name;
    PngFixture fixture;
    Bytes want;
  };
  // 16-bit samples straddling the rounding points: 128 -> 0, 129 -> 1, 32896 -> 128.
  const unsigned s16[] = {128, 129, 32896, 65535, 0, 257};
  Bytes rgb16;
  // PNG stores 16-bit samples big-endian, so the high byte goes first.
  for (unsigned v : s16) { rgb16.push_back(uint8_t(v >> 8)); rgb16.push_back(uint8_t(v & 0xFF)); }
  Bytes want16;
  for (unsigned v : s16) want16.push_back(round16(v));
  Bytes grey16_row{0x12, 0x34, 0xFF, 0x7F};  // 0x1234, 0xFF7F
  // In palette2_trns the 2-bit indices run 0,1,2,3 then 3,2,1,0. The tRNS entries give alpha to
  // entries 0 and 1 only, and the expected RGB is the plain palette colour, with alpha dropped
  // rather than blended. In grey1, bits 1,0,1 mean white, black, white.
  const Case cases[] = {
      {"grey8", {3, 1, PNG_COLOR_TYPE_GRAY, 8, {{0, 77, 255}}, {}, {}}, {0, 0, 0, 77, 77, 77, 255, 255, 255}},
      {"grey1", {3, 1, PNG_COLOR_TYPE_GRAY, 1, {{0b10100000}}, {}, {}}, {255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {"grey_alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{9, 0, 200, 128}}, {}, {}}, {9, 9, 9, 200, 200, 200}},
      {"rgba8", {2, 1, PNG_COLOR_TYPE_RGBA, 8, {{1, 2, 3, 0, 4, 5, 6, 255}}, {}, {}}, {1, 2, 3, 4, 5, 6}},
      {"rgb16", {2, 1, PNG_COLOR_TYPE_RGB, 16, {rgb16}, {}, {}}, want16},
      {"grey16", {2, 1, PNG_COLOR_TYPE_GRAY, 16, {grey16_row}, {}, {}},
       {round16(0x1234), round16(0x1234), round16(0x1234), round16(0xFF7F), round16(0xFF7F), round16(0xFF7F)}},
      {"palette2_trns",
       {4, 2, PNG_COLOR_TYPE_PALETTE, 2, {{0b00011011}, {0b11100100}},
        {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {200, 210, 220}}, {0, 128}},
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 210, 220, 200, 210, 220, 70, 80, 90, 40, 50, 60, 10, 20, 30}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".png");
    write_png_file(path, c.fixture);
    auto rgb = load_rgb(path);
    // The decode error's text is printed, so a failing case shows why it failed.
    ASSERT_TRUE(rgb) << c.name << ": " << rgb.error().text;
    EXPECT_EQ(rgb->width, c.fixture.width) << c.name;
    EXPECT_EQ(rgb->height, c.fixture.height) << c.name;
    EXPECT_EQ(rgb->pixels, c.want) << c.name;
  }
}

struct TiffFixture {
  uint32_t width, height;
  // spp is samples per pixel and bps is bits per sample; both are written to the TIFF tags as
  // given.
  uint16_t spp, bps, photometric;
  Bytes data;  // contiguous rows as stored (16-bit samples in native order)
  std::vector<uint16_t> colormap;  // r, g, b tables for palette images
  // Written to the Orientation tag; the cases check that decoding leaves rows in stored order
  // whatever this says.
  uint16_t orientation = ORIENTATION_TOPLEFT;
  // Zero means no ExtraSamples tag. Otherwise this is the kind of the single extra sample, for
  // example unassociated alpha.
  uint16_t extra_alpha = 0;
};

// Writes one row per strip with TIFFWriteScanline. The row length is derived as data.size() /
// height, so data must hold exactly height rows of equal size.
void write_tiff_file(const std::string& path, const TiffFixture& s) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
  if (s.extra_alpha) {
    uint16_t kind = s.extra_alpha;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  if (!s.colormap.empty()) {
    const size_t n = s.colormap.size() / 3;
    std::vector<uint16_t> cm = s.colormap;
    // The flat colormap is split into its three tables of n = size / 3 entries each: red, then
    // green, then blue.
    TIFFSetField(t, TIFFTAG_COLORMAP, cm.data(), cm.data() + n, cm.data() + 2 * n);
  }
  const size_t row = s.data.size() / s.height;
  // TIFFWriteScanline takes a non-const buffer, so a copy of the fixture's bytes is passed
  // instead.
  Bytes copy = s.data;
  for (uint32_t y = 0; y < s.height; ++y) TIFFWriteScanline(t, copy.data() + y * row, y, 0);
  TIFFClose(t);
}

// Copies the values in host byte order, matching the native order in which libtiff is given 16-bit
// samples.
Bytes native16(std::initializer_list<uint16_t> values) {
  Bytes out(values.size() * 2);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(CodecConvert, TiffLayoutsToExactRgbIgnoringOrientation) {
  TempDir dir;
  std::vector<uint16_t> cmap(3 * 256, 0);
  // Entries are i * 257 so that 16-to-8-bit scaling gives back i exactly. For example, index 10
  // maps to red 10, green 245 and blue 5.
  for (int i = 0; i < 256; ++i) {  // 16-bit entries that are exact multiples of 257
    cmap[i] = uint16_t(i * 257);
    cmap[256 + i] = uint16_t((255 - i) * 257);
    cmap[512 + i] = uint16_t((i / 2) * 257);
  }
  struct Case {
    const char* name;
    TiffFixture fixture;
    Bytes want;
  };
  const Case cases[] = {
      {"grey8", {2, 2, 1, 8, PHOTOMETRIC_MINISBLACK, {0, 50, 100, 255}, {}},
       {0, 0, 0, 50, 50, 50, 100, 100, 100, 255, 255, 255}},
      {"rgba16_unassociated",
       {2, 1, 4, 16, PHOTOMETRIC_RGB, native16({128, 129, 32896, 0, 65535, 0, 257, 65535}), {}, ORIENTATION_TOPLEFT,
        EXTRASAMPLE_UNASSALPHA},
       {0, 1, 128, 255, 0, 1}},
      // Bottom-left orientation is recorded but not applied: rows stay as stored.
      {"rgb8_botleft", {1, 2, 3, 8, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5, 6}, {}, ORIENTATION_BOTLEFT},
       {1, 2, 3, 4, 5, 6}},
      {"palette_botleft", {2, 2, 1, 8, PHOTOMETRIC_PALETTE, {0, 10, 200, 255}, cmap, ORIENTATION_BOTLEFT},
       {0, 255, 0, 10, 245, 5, 200, 55, 100, 255, 0, 127}},
      {"miniswhite", {3, 1, 1, 8, PHOTOMETRIC_MINISWHITE, {0, 100, 255}, {}}, {255, 255, 255, 155, 155, 155, 0, 0, 0}},
  };
  // Height is not compared here; the pixel bytes would differ anyway if it were wrong.
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".tif");
    write_tiff_file(path, c.fixture);
    auto rgb = load_rgb(path);
    ASSERT_TRUE(rgb) << c.name << ": " << rgb.error().text;
    EXPECT_EQ(rgb->width, c.fixture.width) << c.name;
    EXPECT_EQ(rgb->pixels, c.want) << c.name;
  }
}

// ---- round trips -------------------------------------------------------------------------

TEST(CodecRoundTrip, LosslessFormatsAreByteExact) {
  TempDir dir;
  const RgbBuffer img = testing::noise_image(37, 23, 7);
  // The extensions vary in case ("b.APNG", "e.TIFF") to check that matching ignores case; APNG is
  // also saved and read back exactly.
  for (const char* name : {"a.png", "b.APNG", "c.webp", "d.tif", "e.TIFF", "f.bmp"}) {
    const std::string path = dir.file(name);
    ASSERT_TRUE(save_image(img, path)) << name;
    auto back = load_rgb(path);
    ASSERT_TRUE(back) << name << ": " << back.error().text;
    EXPECT_EQ(back->width, img.width) << name;
    EXPECT_EQ(back->height, img.height) << name;
    EXPECT_EQ(back->pixels, img.pixels) << name;
  }
}

TEST(CodecRoundTrip, EncodersFollowTheExtensionNotTheDefault) {
  TempDir dir;
  const RgbBuffer img = testing::noise_image(8, 8, 1);
  // Each extension's file must start with that format's signature. ".JFIF" counts as JPEG and
  // ".tif" as little-endian TIFF.
  const std::pair<const char*, std::string> magic[] = {
      {"x.png", "\x89PNG"}, {"x.jpg", "\xFF\xD8\xFF"}, {"x.JFIF", "\xFF\xD8\xFF"}, {"x.webp", "RIFF"},
      {"x.tif", "II*"},     {"x.bmp", "BM"},
  };
  for (const auto& [name, prefix] : magic) {
    ASSERT_TRUE(save_image(img, dir.file(name))) << name;
    EXPECT_EQ(as_string(testing::read_file(dir.file(name))).substr(0, prefix.size()), prefix) << name;
  }
}

TEST(CodecRoundTrip, JpegIsClose) {
  TempDir dir;
  const RgbBuffer img = gradient(64, 48);
  ASSERT_TRUE(save_image(img, dir.file("g.jpeg")));
  auto decoded = decode_image(dir.file("g.jpeg"));
  ASSERT_TRUE(decoded);
  // A JPEG decoded from this three-channel source is expected to come back as the Rgb8 layout.
  EXPECT_EQ(decoded->layout, PixelLayout::Rgb8);
  const RgbBuffer back = convert_to_rgb(*decoded);
  ASSERT_EQ(back.pixels.size(), img.pixels.size());
  double total = 0;
  int worst = 0;
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    const int d = std::abs(int(img.pixels[i]) - int(back.pixels[i]));
    total += d;
    worst = std::max(worst, d);
  }
  // A loose bound for lossy output: the mean absolute channel difference must be under 2, and the
  // worst under 24.
  EXPECT_LT(total / img.pixels.size(), 2.0);
  EXPECT_LT(worst, 24);
}

TEST(CodecSave, ReplacesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  // A 100000-byte file stands at the destination first; a result under 1000 bytes shows the old
  // file was replaced, not overwritten in place.
  testing::write_file(path, std::string(100000, 'x'));
  const RgbBuffer img = testing::noise_image(5, 4, 3);
  ASSERT_TRUE(save_image(img, path));
  auto back = load_rgb(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->pixels, img.pixels);
  EXPECT_LT(std::filesystem::file_size(path), 1000u);
}

// The image goes to a file beside the destination first; whatever happens, the folder
// ends up holding only what it held plus, on success, the destination.
TEST(CodecSave, LeavesOnlyTheDestinationInItsFolder) {
  TempDir dir;
  const RgbBuffer img = testing::noise_image(5, 4, 3);
  auto names = [&] {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::u8string name = e.path().filename().u8string();
      found.emplace(name.begin(), name.end());
    }
    return found;
  };
  // The longest name a folder entry holds, in two-byte characters: the file written
  // beside it must still fit.
  std::string longest = "a";
  // The name is 1 + 124 * 2 + 6 = 255 bytes of UTF-8, since each "é" takes two bytes.
  for (int i = 0; i < 124; ++i) longest += "\xC3\xA9";
  longest += "xy.png";
  ASSERT_EQ(longest.size(), 255u);
  ASSERT_TRUE(save_image(img, dir.file(longest)));
  EXPECT_EQ(load_rgb(dir.file(longest))->pixels, img.pixels);
  // Only the destination remains, so whatever was written beside it during the save is gone.
  EXPECT_EQ(names(), std::set<std::string>{longest});

  // A folder with an image name as the destination: the save must fail with the system's error and
  // leave the folder in place.
  std::filesystem::create_directory(dir.file("folder.png"));
  auto saved = save_image(img, dir.file("folder.png"));
  ASSERT_FALSE(saved);
#ifdef _WIN32
  EXPECT_EQ(image_error_text(saved.error()), testing::os_error_text(5));  // access denied
#else
  EXPECT_EQ(image_error_text(saved.error()), "Is a directory (os error 21)");
#endif
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder.png")));
  EXPECT_EQ(names(), (std::set<std::string>{longest, "folder.png"}));
}

// A save whose memory runs out, its temporary file open and the encoder under way, leaves the
// folder as it was, whether the encoder reports the failure or throws: the earlier file
// whole and no temporary file. Failing allocations are swept from just before the file is
// created on, and the last one, at the save's peak inside the encoder.
TEST(CodecSave, MemoryRunningOutMidEncodeLeavesNoTemporaryFile) {
  TempDir dir;
  const RgbBuffer img = testing::noise_image(16, 12, 5);
  const std::string earlier = "an earlier result";
  // The save under a limit: whether it worked, false also when it threw.
  auto save_under = [&](const std::string& path, uint64_t limit) {
    AllocationLimit scope(limit);
    try {
      return save_image(img, path).has_value();
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  // The least limit in [low, high) that `works` under, for a `works` that holds from some limit on.
  auto least = [](uint64_t low, uint64_t high, auto works) {
    while (low < high) {
      const uint64_t mid = low + (high - low) / 2;
      if (works(mid)) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    return low;
  };
  constexpr uint64_t kPlenty = uint64_t(1) << 24;
  for (const char* name : {"out.png", "out.jpg", "out.tif"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    // About where the save gets as far as creating its file: in a missing folder that fails
    // with the system's error rather than for want of memory, once there is room for the
    // error's text as well.
    const uint64_t creates = least(0, kPlenty, [&](uint64_t limit) {
      AllocationLimit scope(limit);
      try {
        auto saved = save_image(img, dir.file(std::string("missing/") + name));
        return !saved && saved.error().kind == ImageErrorKind::Io && saved.error().io.code != 0;
      } catch (const std::bad_alloc&) {
        return false;
      }
    });
    // The least limit under which a real save of this format succeeds.
    const uint64_t works = least(0, kPlenty, [&](uint64_t limit) { return save_under(path, limit); });
    std::vector<uint64_t> limits;
    // Sweeps in steps of 8 from 1024 below the creation point up to 2048 past it, or to works if
    // that comes first. Every limit here is below works, so each save is expected to fail.
    for (uint64_t limit = creates > 1024 ? creates - 1024 : 0; limit < std::min(works, creates + 2048); limit += 8)
      limits.push_back(limit);
    // The largest failing limit, just under the save's peak.
    limits.push_back(works - 1);
    for (uint64_t limit : limits) {
      // The earlier content is written again before each attempt, so each check sees whether this
      // attempt alone disturbed it.
      testing::write_file(path, earlier);
      ASSERT_FALSE(save_under(path, limit)) << limit;
      ASSERT_EQ(testing::entry_names(dir.str()), std::set<std::string>{name}) << "under a limit of " << limit;
      ASSERT_EQ(testing::read_file(path), Bytes(earlier.begin(), earlier.end())) << "under a limit of " << limit;
    }
    // Removed so that the next format's check that the folder holds only its own name is not upset
    // by this file.
    std::filesystem::remove(path);
  }
}

// ---- error texts -------------------------------------------------------------------------

TEST(CodecErrors, ExtensionRulesForDecodeAndSave) {
  TempDir dir;
  const RgbBuffer img = testing::noise_image(4, 4, 2);
  struct Case {
    const char* name;
    const char* decode_text;
    const char* save_text;
  };
  // Without an extension, or with only a leading dot, the format is undetermined. "a." reports the
  // bare dot as its extension. Known but unsupported formats are named, with backticks in the save
  // text only.
  const Case cases[] = {
      {"scan", "The image format could not be determined", "The image format could not be determined"},
      {".scan", "The image format could not be determined", "The image format could not be determined"},
      {"a.XyZ", "The file extension `.XyZ` was not recognized as an image format",
       "The file extension `.XyZ` was not recognized as an image format"},
      {"a.", "The file extension `.` was not recognized as an image format",
       "The file extension `.` was not recognized as an image format"},
      {"a.gif", "The image format Gif is not supported", "The image format `Gif` is not supported"},
      {"a.PGM", "The image format Pnm is not supported", "The image format `Pnm` is not supported"},
      {"a.exr", "The image format OpenExr is not supported", "The image format `OpenExr` is not supported"},
      {"a.ff", "The image format Farbfeld is not supported", "The image format `Farbfeld` is not supported"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    auto saved = save_image(img, path);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(image_error_text(saved.error()), c.save_text) << c.name;
    // A save refused for its extension must not leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name << " must not be created";
    // GIF content under each name shows that decoding picks its outcome from the extension, not
    // from what the file holds.
    testing::write_file(path, "GIF89a");
    EXPECT_EQ(error_text(path), c.decode_text) << c.name;
  }
}

TEST(CodecErrors, FileSystemFailuresGiveTheOsText) {
  TempDir dir;
#ifdef _WIN32
  const unsigned long kNoFile = 2, kNoPath = 3;
  const std::string no_file = testing::os_error_text(kNoFile), no_path = testing::os_error_text(kNoPath);
  const std::string is_folder = testing::os_error_text(5);  // access denied
#else
  const int kNoPath = 2;
  const std::string no_file = "No such file or directory (os error 2)", no_path = no_file;
  const std::string is_folder = "Is a directory (os error 21)";
#endif
  EXPECT_EQ(error_text(dir.file("missing.png")), no_file);
  std::filesystem::create_directory(dir.file("folder.png"));
  EXPECT_EQ(error_text(dir.file("folder.png")), is_folder);
  auto saved = save_image(testing::noise_image(2, 2, 1), dir.file("no/such/out.png"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ImageErrorKind::Io);
  // The raw system code is kept: 3 (path not found) on Windows and 2 elsewhere.
  EXPECT_EQ(saved.error().io.code, static_cast<int>(kNoPath));
  EXPECT_EQ(image_error_text(saved.error()), no_path);
}

TEST(CodecErrors, SavingAnEmptyImageFailsWithoutCreatingTheFile) {
  TempDir dir;
  // Zero width with nonzero height is still an empty image; it fails as an encode error before any
  // file is created.
  auto saved = save_image(RgbBuffer(0, 5), dir.file("e.png"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ImageErrorKind::EncodeFailed);
  EXPECT_EQ(saved.error().text.rfind("Format error encoding Png:\n", 0), 0u) << saved.error().text;
  EXPECT_FALSE(std::filesystem::exists(dir.file("e.png")));
}

TEST(CodecErrors, ContentOfAnotherFormatFailsInTheExtensionsDecoder) {
  TempDir dir;
  ASSERT_TRUE(save_image(testing::noise_image(4, 4, 1), dir.file("real.png")));
  std::filesystem::copy_file(dir.file("real.png"), dir.file("fake.jpg"));
  // PNG bytes under a .jpg name go to the JPEG decoder, and its message quotes the first two bytes
  // it found.
  EXPECT_EQ(error_text(dir.file("fake.jpg")), "Format error decoding Jpeg: Not a JPEG file: starts with 0x89 0x50");
  std::filesystem::copy_file(dir.file("real.png"), dir.file("fake.bmp"));
  EXPECT_EQ(error_text(dir.file("fake.bmp")).rfind("Format error decoding Bmp: ", 0), 0u);
}

TEST(CodecErrors, TruncatedAndEmptyFilesGiveFormatErrors) {
  TempDir dir;
  const RgbBuffer img = gradient(40, 30);
  const std::pair<const char*, const char*> formats[] = {
      {"png", "Png"}, {"jpg", "Jpeg"}, {"webp", "WebP"}, {"tif", "Tiff"}, {"bmp", "Bmp"}};
  for (const auto& [ext, name] : formats) {
    const std::string whole = dir.file(std::string("whole.") + ext);
    ASSERT_TRUE(save_image(img, whole));
    const std::string bytes = as_string(testing::read_file(whole));
    const std::string prefix = std::string("Format error decoding ") + name;
    // Cuts at 0 bytes, 8 bytes, half, and 40 bytes short. Each must give a format error naming the
    // format, never a crash or a different kind of error.
    for (size_t keep : {size_t{0}, size_t{8}, bytes.size() / 2, bytes.size() - 40}) {
      const std::string cut = dir.file("cut" + std::to_string(keep) + "." + ext);
      testing::write_file(cut, bytes.substr(0, keep));
      const std::string text = error_text(cut);
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << ext << " cut at " << keep << ": " << text;
    }
  }
}

// Patches the IHDR chunk of a PNG: width at byte 16, height at 20, bit depth at 24 and colour type
// at 25. The CRC covers the 4-byte chunk type plus the 13 data bytes from byte 12, and is stored
// at byte 29. Colour type 0 is grey, 2 is RGB and 6 is RGBA.
std::string png_with_size(const std::string& png, uint32_t w, uint32_t h, uint8_t depth, uint8_t color) {
  std::string s = png;
  put_be32(s, 16, w);
  put_be32(s, 20, h);
  s[24] = char(depth);
  s[25] = char(color);
  const uint32_t crc = png_crc(s.data() + 12, 17);
  put_be32(s, 29, crc);
  return s;
}

TEST(CodecErrors, HeadersClaimingTooManyPixelsHitTheMemoryLimit) {
  TempDir dir;
  const RgbBuffer img = gradient(16, 16);
  for (const char* ext : {"png", "jpg", "bmp", "tif"}) ASSERT_TRUE(save_image(img, dir.file(std::string("s.") + ext)));
  const std::string png = as_string(testing::read_file(dir.file("s.png")));

  struct Case {
    std::string name, bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"huge.png", png_with_size(png, 40000, 40000, 8, 2)});
  // The count compared is width x height x channels x bytes per sample, as decoded,
  // plus libpng's two rows: 3 x (178956969 + 2) grey bytes is 536870913, one byte over.
  cases.push_back({"over_by_one.png", png_with_size(png, 3, 178956969, 8, 0)});
  // 8192 x 8193 pixels x 4 channels x 2 bytes is 536936448, already 65536 bytes over the 536870912
  // implied by the case above, before libpng's rows are added.
  cases.push_back({"rgba16.png", png_with_size(png, 8192, 8193, 16, 6)});
  // One row of 200 MB fits, but libpng's two row buffers of that width come on top.
  cases.push_back({"wide_row.png", png_with_size(png, 200000000, 1, 8, 0)});

  std::string jpg = as_string(testing::read_file(dir.file("s.jpg")));
  // In a baseline SOF segment, the marker is followed by two length bytes and a precision byte,
  // then height and width, each two bytes big-endian.
  const size_t sof = jpg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpg[sof + 5] = jpg[sof + 7] = char(0x9C);  // 40000 x 40000
  jpg[sof + 6] = jpg[sof + 8] = char(0x40);
  cases.push_back({"huge.jpg", jpg});

  std::string bmp = as_string(testing::read_file(dir.file("s.bmp")));
  // The BITMAPINFOHEADER width is at offset 18 and the height at 22.
  put_le32(bmp, 18, 40000);
  put_le32(bmp, 22, 40000);
  cases.push_back({"huge.bmp", bmp});

  // Buffers the libraries hold besides the pixels count too: a progressive JPEG's
  // coefficients (its pixels alone, 13377 x 13377 x 3, fit), and the bytes of a WebP file,
  // which libwebp decodes from memory.
  cases.push_back({"progressive.jpg", testing::with_jpeg_frame_size(testing::progressive_jpeg(img), 13377, 13377)});
  cases.push_back({"huge.webp", testing::webp_header(16383, 16383, 1000)});
  cases.push_back({"sparse.webp", testing::webp_header(64, 64, 0x7ffffff8)});
  // Library buffers that alone, or with the pixels beside them, pass the limit: libwebp's
  // lossless ARGB canvas, libtiff's buffer for one tile, SDL's run-length indices in rows
  // padded to four bytes (7 bytes a pixel in all).
  cases.push_back({"lossless_canvas.webp", testing::zero_bit_webp(13377, 13377)});
  cases.push_back({"big_tile.tif", testing::zero_tiled_tiff(11584, 11584, 16384, 8192)});
  cases.push_back({"padded_rows.bmp", testing::empty_run_length_bmp(1, 76695845, false)});
  cases.push_back({"padded_rows_rle4.bmp", testing::empty_run_length_bmp(1, 76695845, true)});

  for (const auto& c : cases) {
    testing::write_file(dir.file(c.name), c.bytes);
    // The header declares nearly 2 GiB of data; resizing the file to 2 GiB makes those bytes
    // present, as zeros.
    if (c.name == "sparse.webp") std::filesystem::resize_file(dir.file(c.name), 0x80000000ull);
    EXPECT_EQ(error_text(dir.file(c.name)), "Memory limit exceeded") << c.name;
  }

}

#ifdef _WIN32
// The C runtime turns the system's codes into a few numbers of its own; a failed read or
// write inside any codec must still report the system's code and message.
TEST(CodecErrors, StreamFailuresGiveTheSystemsOwnCode) {
  TempDir dir;
  // Handles on which every write or every read fails, each with the system's answer for it.
  auto broken_pipe = [] {
    HANDLE r = nullptr, w = nullptr;
    EXPECT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
    ::CloseHandle(r);
    return w;
  };
  auto opened = [](const std::string& path, DWORD access) {
    return ::CreateFileW(testing::long_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  };
  testing::write_file(dir.file("probe"), "x");
  auto read_only = [&] { return opened(dir.file("probe"), GENERIC_READ); };
  // Performs one write or read that must fail, and records the system's message for it before
  // closing the handle.
  auto answer = [](HANDLE h, bool write) {
    char byte = 'x';
    DWORD done = 0;
    const BOOL ok = write ? ::WriteFile(h, &byte, 1, &done, nullptr) : ::ReadFile(h, &byte, 1, &done, nullptr);
    EXPECT_FALSE(ok);
    const std::string text = testing::os_error_text(::GetLastError());
    ::CloseHandle(h);
    return text;
  };
  const std::string pipe_text = answer(broken_pipe(), true);
  const std::string read_only_text = answer(read_only(), true);
  const std::string write_only_text = answer(opened(dir.file("probe"), GENERIC_WRITE), false);
  auto stream = [](HANDLE h, int flags, const char* mode) {
    // Wraps the handle in a C runtime FILE. Unbuffered, each codec read or write reaches the
    // system at once, so a failure cannot wait until fclose.
    std::FILE* f = ::_fdopen(::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY), mode);
    std::setvbuf(f, nullptr, _IONBF, 0);  // every call reaches the system
    return f;
  };

  const RgbBuffer img = testing::noise_image(40, 30, 5);
  for (const char* ext : {"png", "jpg", "webp", "tif", "bmp"}) {
    SCOPED_TRACE(ext);
    const ImageFormat format = *format_from_extension(ext);
    const std::string path = dir.file(std::string("photo.") + ext);
    ASSERT_TRUE(save_image(img, path));
    struct Target {
      HANDLE handle;
      std::string text;
    };
    // A read-only handle makes every write fail, whatever the format.
    std::vector<Target> targets = {{read_only(), read_only_text}};
    // libtiff seeks, which a pipe refuses before any write reaches it.
    if (format != ImageFormat::Tiff) targets.push_back({broken_pipe(), pipe_text});
    for (const Target& target : targets) {
      std::FILE* out = stream(target.handle, _O_WRONLY, "wb");
      const Expected<void, ImageError> written = [&] {
        switch (format) {
          case ImageFormat::Png: return codec_detail::encode_png(img, out);
          case ImageFormat::Jpeg: return codec_detail::encode_jpeg(img, out);
          case ImageFormat::WebP: return codec_detail::encode_webp(img, out);
          case ImageFormat::Tiff: return codec_detail::encode_tiff(img, out, path);
          default: return codec_detail::encode_bmp(img, out);
        }
      }();
      std::fclose(out);
      // The result is read only after fclose, so the handle is closed even when the assertion
      // fails.
      ASSERT_FALSE(written);
      EXPECT_EQ(image_error_text(written.error()), target.text);
    }

    // A write-only handle makes every read fail, so each decoder must report the system's text for
    // that read.
    std::FILE* in = stream(opened(path, GENERIC_WRITE), _O_RDONLY, "rb");
    const Expected<DecodedImage, ImageError> read = [&] {
      switch (format) {
        case ImageFormat::Png: return codec_detail::decode_png(in);
        case ImageFormat::Jpeg: return codec_detail::decode_jpeg(in);
        case ImageFormat::WebP: return codec_detail::decode_webp(in);
        case ImageFormat::Tiff: return codec_detail::decode_tiff(in, path);
        default: return codec_detail::decode_bmp(in);
      }
    }();
    std::fclose(in);
    ASSERT_FALSE(read);
    EXPECT_EQ(image_error_text(read.error()), write_only_text);
  }
}
#endif

TEST(CodecErrors, ZeroSizedImagesAreRejected) {
  TempDir dir;
  ASSERT_TRUE(save_image(gradient(16, 16), dir.file("s.png")));
  ASSERT_TRUE(save_image(gradient(16, 16), dir.file("s.bmp")));
  const std::string png = as_string(testing::read_file(dir.file("s.png")));
  // Zero width in a PNG and in a BMP must each give a format error from that format's decoder, not
  // an empty image.
  testing::write_file(dir.file("zero.png"), png_with_size(png, 0, 16, 8, 2));
  EXPECT_EQ(error_text(dir.file("zero.png")).rfind("Format error decoding Png", 0), 0u);
  std::string bmp = as_string(testing::read_file(dir.file("s.bmp")));
  put_le32(bmp, 18, 0);
  testing::write_file(dir.file("zero.bmp"), bmp);
  EXPECT_EQ(error_text(dir.file("zero.bmp")).rfind("Format error decoding Bmp", 0), 0u);
}

// Corrupted and cut-short files of every format: each decode returns (an image or an
// error) instead of crashing; run under the sanitizer build to catch bad reads.
TEST(CodecErrors, CorruptFilesNeverCrashTheDecoders) {
  TempDir dir;
  const RgbBuffer img = testing::noise_image(24, 17, 5);
  std::mt19937 rng(1234);
  for (const char* ext : {"png", "jpg", "webp", "tif", "bmp"}) {
    const std::string whole = dir.file(std::string("w.") + ext);
    ASSERT_TRUE(save_image(img, whole));
    const std::string bytes = as_string(testing::read_file(whole));
    const std::string path = dir.file(std::string("c.") + ext);
    for (int round = 0; round < 150; ++round) {
      std::string damaged = bytes;
      const int flips = 1 + int(rng() % 8);
      // Overwrites one to eight random bytes with random values. Every third round, the file is
      // also cut to a random length shorter than the whole file.
      for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] = char(rng());
      if (round % 3 == 0) damaged.resize(rng() % damaged.size());
      testing::write_file(path, damaged);
      auto decoded = decode_image(path);
      if (decoded) {
        const RgbBuffer rgb = convert_to_rgb(*decoded);
        // Whatever a damaged file decodes to, the RGB buffer must hold exactly width x height x 3
        // bytes, and a failure must carry a nonempty text.
        EXPECT_EQ(rgb.pixels.size(), size_t(rgb.width) * rgb.height * 3);
      } else {
        EXPECT_FALSE(decoded.error().text.empty());
      }
    }
  }
}

}  // namespace
}  // namespace lumaret
