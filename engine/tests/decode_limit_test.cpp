// Ordinary files close to the decode limit, one per format, still decode whole: what the
// libraries take beside the pixels leaves them room. Black images, so that the files cost
// little to make and every sample is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "image/codec.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

namespace {

namespace t = lumaret::testing;
using lumaret::DecodedImage;
using lumaret::PixelLayout;

struct NearTheLimit {
  const char* name;
  uint32_t width, height;
  PixelLayout layout;
};

std::string file_for(const NearTheLimit& c) {
  const std::string name = c.name;
  const std::string extension = name.substr(name.rfind('.') + 1);
  if (extension == "png") return t::zero_png(c.width, c.height, 0);
  if (extension == "jpg") return t::black_jpeg(c.width, c.height);
  if (extension == "webp") return t::zero_bit_webp(c.width, c.height);
  if (extension == "tiff") {
    t::ZeroTiff tiff;
    tiff.width = c.width;
    tiff.height = c.height;
    tiff.rows_per_strip = 64;
    return t::zero_tiff(tiff);
  }
  return t::bmp_header(c.width, c.height, 24);  // the pixels follow as a hole
}

TEST(DecodeNearTheLimit, OrdinaryFilesOfEachFormatDecodeWhole) {
  // Pixels within 1% of the 512 MiB (a lossless WebP's canvas of 4 bytes a pixel within 1%
  // of what is left beside the 3-byte image).
  const NearTheLimit cases[] = {
      {"photo.png", 23170, 23150, PixelLayout::L8},     {"photo.jpg", 13330, 13330, PixelLayout::Rgb8},
      {"photo.webp", 8300, 8300, PixelLayout::Rgb8},    {"photo.tiff", 13330, 13330, PixelLayout::Rgb8},
      {"photo.bmp", 13330, 13330, PixelLayout::Rgb8},
  };
  t::TempDir dir;
  for (const NearTheLimit& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    const std::string bytes = file_for(c);
    t::write_file(path, bytes);
    if (c.name == std::string("photo.bmp")) std::filesystem::resize_file(path, t::bmp_file_size(c.width, c.height, 24));
    auto image = lumaret::decode_image(path);
    ASSERT_TRUE(image) << image.error().text;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->layout, c.layout);
    const uint8_t* samples = image->samples.data();
    const size_t count = image->samples.size();
    ASSERT_EQ(count, size_t(c.width) * c.height * lumaret::channel_count(c.layout));
    EXPECT_TRUE(std::all_of(samples, samples + count, [](uint8_t v) { return v == 0; }));
    std::filesystem::remove(path);
  }
}

}  // namespace
