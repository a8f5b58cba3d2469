// The band PNG writer against libpng: one band gives libpng's file byte for byte; more
// bands give the same filtered rows in one valid zlib stream, within 1% of its size.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/codec.h"
#include "image/codec_internal.h"
#include "image/png_writer.h"
#include "support/test_support.h"

namespace lumaret {
namespace {

using Bytes = std::vector<uint8_t>;
using codec_detail::encode_png_libpng;
using codec_detail::write_png_bands;


// Runs a writer into a temporary file and returns what it wrote.
Bytes write_with(const std::function<Expected<void, ImageError>(std::FILE*)>& writer) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  const auto written = writer(f);
  EXPECT_TRUE(written) << (written ? "" : written.error().text);
  std::fflush(f);
  Bytes out(size_t(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

Bytes banded(const RgbBuffer& image, unsigned bands) {
  return write_with([&](std::FILE* f) { return write_png_bands(image, f, bands); });
}

Bytes libpng_reference(const RgbBuffer& image) {
  return write_with([&](std::FILE* f) { return encode_png_libpng(image, f); });
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Walks the chunks, checking each CRC, and returns the IDAT data joined. Fails the
// test on a bad layout.
Bytes idat_stream(const Bytes& png) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes stream;
  if (png.size() < 8 || std::memcmp(png.data(), kSig, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return stream;
  }
  size_t at = 8;
  std::vector<std::string> order;
  while (at + 12 <= png.size()) {
    const uint32_t len = be32(&png[at]);
    if (at + 12 + len > png.size()) break;
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const uLong crc = crc32(0, &png[at + 4], 4 + len);
    EXPECT_EQ(be32(&png[at + 8 + len]), uint32_t(crc)) << type << " CRC";
    if (type == "IDAT") stream.insert(stream.end(), &png[at + 8], &png[at + 8] + len);
    if (order.empty() || order.back() != type) order.push_back(type);
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size()) << "bytes after the last chunk";
  EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  return stream;
}

// Inflates a zlib stream with zlib itself, which checks the header and the Adler-32
// trailer. Fails the test unless the stream ends exactly where the data does.
Bytes inflate_all(const Bytes& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  Bytes out;
  uint8_t buf[65536];
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    ret = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (ret == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  EXPECT_EQ(ret, Z_STREAM_END) << (z.msg ? z.msg : "stream ended early");
  EXPECT_EQ(z.avail_in, 0u) << "data after the end of the zlib stream";
  inflateEnd(&z);
  return out;
}

// Decodes with libpng's simplified reader into 8-bit RGB.
RgbBuffer libpng_decode(const Bytes& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  RgbBuffer out;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    ADD_FAILURE() << "libpng: " << img.message;
    return out;
  }
  img.format = PNG_FORMAT_RGB;
  out = RgbBuffer(img.width, img.height);
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) ADD_FAILURE() << "libpng: " << img.message;
  return out;
}

// Smooth shading under fine grain, as a scanned photo looks to the filters.
RgbBuffer noisy_photo(uint32_t w, uint32_t h) {
  RgbBuffer img(w, h);
  std::mt19937 gen(5);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const int grain = int(gen() % 13) - 6;
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(std::clamp(int(128 + 90 * std::sin(x / 41.0 + y / 97.0)) + grain, 0, 255));
      p[1] = uint8_t(std::clamp(int(110 + 70 * std::cos(y / 63.0)) + grain, 0, 255));
      p[2] = uint8_t(std::clamp(int(x * 200 / w + 20) + grain, 0, 255));
    }
  return img;
}

// Pixels alternating between 128 and 64 grey along the line: the Average filter would
// win on it, but libpng does not try filters that a single row or column cannot use.
RgbBuffer stripes(uint32_t w, uint32_t h) {
  RgbBuffer img(w, h);
  for (size_t i = 0; i < img.pixel_count(); ++i) std::fill_n(img.pixels.data() + 3 * i, 3, uint8_t(i % 2 ? 64 : 128));
  return img;
}

struct SizeCase {
  const char* name;
  RgbBuffer image;
};

std::vector<SizeCase> size_cases() {
  return {
      {"1x1", testing::noise_image(1, 1, 1)},
      {"odd 7x5", testing::noise_image(7, 5, 2)},
      {"odd 333x41", noisy_photo(333, 41)},
      {"one row", stripes(257, 1)},
      {"one column", stripes(1, 301)},
      {"4000x3", noisy_photo(4000, 3)},
      {"3x4000", noisy_photo(3, 4000)},
      {"noise 1x4000, narrowed window", testing::noise_image(1, 4000, 3)},
      {"noisy photo 900x700", noisy_photo(900, 700)},
      {"pure noise 300x200", testing::noise_image(300, 200, 4)},
  };
}

TEST(PngWriter, BandsRoundTripThroughLibpngAndZlib) {
  for (const SizeCase& c : size_cases()) {
    const Bytes reference = libpng_reference(c.image);
    const Bytes reference_rows = inflate_all(idat_stream(reference));
    for (unsigned bands : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bands) + " band(s)");
      const Bytes png = banded(c.image, bands);
      if (bands == 1) {
        EXPECT_TRUE(png == reference) << "one band must be libpng's file byte for byte";
      }
      // The same filter choice for every row, wherever the bands are cut.
      EXPECT_TRUE(inflate_all(idat_stream(png)) == reference_rows);
      const RgbBuffer decoded = libpng_decode(png);
      EXPECT_EQ(decoded.width, c.image.width);
      EXPECT_EQ(decoded.height, c.image.height);
      EXPECT_TRUE(decoded.pixels == c.image.pixels);
    }
  }
}

// Each band is primed with the data before it, so splitting costs a few bytes a band.
TEST(PngWriter, EightBandsStayWithinOnePercentOfLibpng) {
  struct Photo {
    std::string name;
    RgbBuffer image;
  };
  std::vector<Photo> photos = {{"noisy photo", noisy_photo(1200, 900)}};
  const auto real = testing::shared_dir() / "photos" / "astronaut.png";
  if (auto decoded = decode_image(real.string())) {
    photos.push_back({"astronaut.png", convert_to_rgb(std::move(*decoded))});
  }
  for (const Photo& p : photos) {
    const double reference = double(libpng_reference(p.image).size());
    const double eight = double(banded(p.image, 8).size());
    EXPECT_LE(std::abs(eight - reference) / reference, 0.01) << p.name << ": " << eight << " vs " << reference;
  }
  if (photos.size() == 1) GTEST_SKIP() << "no real photo at " << real << "; checked the generated one only";
}

TEST(PngWriter, WriteFailuresGiveTheFilesOsError) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
  std::setvbuf(full, nullptr, _IOFBF, codec_detail::kIoBufferSize);
  // Large enough that the first band's IDATs overflow the file buffer while the other
  // bands are still deflating.
  const auto written = write_png_bands(testing::noise_image(400, 400, 9), full, 4);
  std::fclose(full);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ImageErrorKind::Io);
#ifdef _WIN32
  EXPECT_EQ(image_error_text(written.error()), testing::os_error_text(112));  // disk full
#else
  EXPECT_EQ(image_error_text(written.error()), "No space left on device (os error 28)");
#endif
}

TEST(PngWriter, BandCountFollowsThreadsAndSize) {
  const uint32_t big = 4000;  // 12 MB of filtered rows: enough for any thread count here
  struct Case {
    uint32_t w, h;
    unsigned threads, bands;
  } cases[] = {
      {big, big, 8, 8}, {big, big, 1, 1}, {big, big, 0, 1},
      {1, 1, 8, 1},                   // tiny: one band
      {300, 300, 8, 1},               // 270 KB: one band's worth
      {1000, 200, 8, 2},              // 600 KB
      {big * 8, 1, 8, 1},             // one row cannot be split
      {1, 1u << 20, 8, 8},            // one column, many rows
  };
  for (const Case& c : cases)
    EXPECT_EQ(codec_detail::png_band_count(c.w, c.h, c.threads), c.bands) << c.w << "x" << c.h << " on " << c.threads;
}

}  // namespace
}  // namespace lumaret
