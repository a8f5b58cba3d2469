#include <cstddef>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "image/resize.h"
#include "support/test_support.h"

namespace lumaret {
namespace {

RgbBuffer image(uint32_t w, uint32_t h, std::vector<uint8_t> px) {
  RgbBuffer img(w, h);
  img.pixels = std::move(px);
  return img;
}

// One channel of a 1-row image, the other two held constant at 7 and 255 so that
// normalisation (and clamping of 255) is checked on every case too.
RgbBuffer row_of(const std::vector<uint8_t>& r) {
  RgbBuffer img(uint32_t(r.size()), 1);
  for (size_t i = 0; i < r.size(); ++i) {
    img.pixels[i * 3] = r[i];
    img.pixels[i * 3 + 1] = 7;
    img.pixels[i * 3 + 2] = 255;
  }
  return img;
}

std::vector<uint8_t> red_of(const RgbBuffer& img) {
  std::vector<uint8_t> r;
  for (size_t i = 0; i < img.pixel_count(); ++i) {
    EXPECT_EQ(img.pixels[i * 3 + 1], 7) << "pixel " << i;
    EXPECT_EQ(img.pixels[i * 3 + 2], 255) << "pixel " << i;
    r.push_back(img.pixels[i * 3]);
  }
  return r;
}

// Expected values worked out by hand from the filter definitions.
struct HandCase {
  const char* name;
  ResizeFilter filter;
  std::vector<uint8_t> src;
  std::vector<uint8_t> expected;
};

TEST(ResizeImage, HandComputedRows) {
  const HandCase cases[] = {
      // 2 -> 4: weights (1,0), (.75,.25), (.25,.75), (0,1).
      {"triangle enlarge", ResizeFilter::Triangle, {0, 100}, {0, 25, 75, 100}},
      // 4 -> 2: the kernel widens to support 2, weights (3,3,1)/7 and (1,3,3)/7;
      // an unwidened kernel would give 35 and 175.
      {"triangle shrink widens", ResizeFilter::Triangle, {0, 70, 140, 210}, {50, 160}},
      // 2 -> 4: weights (1.0882,-0.0882), (0.7929,0.2071) and mirrored; overshoot clamps.
      {"catmull-rom enlarge", ResizeFilter::CatmullRom, {100, 0}, {109, 79, 21, 0}},
      // 4 -> 2: taps (.8672,.8672,.2266,-.0703)/1.8906 and mirrored.
      {"catmull-rom shrink", ResizeFilter::CatmullRom, {0, 70, 140, 210}, {41, 169}},
  };
  for (const auto& c : cases) {
    const RgbBuffer out = resize_image(row_of(c.src), uint32_t(c.expected.size()), 1, c.filter);
    ASSERT_EQ(out.width, c.expected.size()) << c.name;
    ASSERT_EQ(out.height, 1u) << c.name;
    EXPECT_EQ(red_of(out), c.expected) << c.name;
  }
}

TEST(ResizeImage, HalvesRoundAwayFromZero) {
  // 2 -> 4 triangle on (0, 2): the second output is exactly 0.5, the third 1.5.
  const RgbBuffer out = resize_image(image(2, 1, {0, 0, 0, 2, 2, 2}), 4, 1, ResizeFilter::Triangle);
  EXPECT_EQ(out.pixels, (std::vector<uint8_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
}

TEST(ResizeImage, VerticalAxisUsesTheSameWeights) {
  // The column 0,70,140,210 shrunk to two rows: the widened-kernel case above.
  RgbBuffer src(1, 4);
  const uint8_t v[] = {0, 70, 140, 210};
  for (int y = 0; y < 4; ++y) std::fill_n(src.at(0, y), 3, v[y]);
  const RgbBuffer out = resize_image(src, 1, 2, ResizeFilter::Triangle);
  EXPECT_EQ(out.pixels, (std::vector<uint8_t>{50, 50, 50, 160, 160, 160}));
}

TEST(ResizeImage, DegenerateSizes) {
  const RgbBuffer noise = testing::noise_image(5, 4, 1);
  for (auto filter : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
    // Empty source: all zero at the new size.
    const RgbBuffer from_empty = resize_image(RgbBuffer(0, 4), 3, 2, filter);
    EXPECT_EQ(from_empty.width, 3u);
    EXPECT_EQ(from_empty.height, 2u);
    EXPECT_EQ(from_empty.pixels, std::vector<uint8_t>(18, 0));

    // Same size: an exact copy.
    EXPECT_EQ(resize_image(noise, 5, 4, filter).pixels, noise.pixels);

    // Zero target in either axis: empty image of that size.
    for (auto [w, h] : {std::pair{0u, 3u}, std::pair{3u, 0u}, std::pair{0u, 0u}}) {
      const RgbBuffer out = resize_image(noise, w, h, filter);
      EXPECT_EQ(out.width, w);
      EXPECT_EQ(out.height, h);
      EXPECT_TRUE(out.pixels.empty());
    }
  }
}

TEST(ResizeImage, OnePixelSourceFillsTheTarget) {
  // One tap per output whatever the filter: every output pixel is the source pixel.
  const RgbBuffer one = image(1, 1, {12, 200, 99});
  for (auto filter : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
    const RgbBuffer out = resize_image(one, 4, 3, filter);
    for (size_t i = 0; i < out.pixel_count(); ++i) {
      EXPECT_EQ(out.pixels[i * 3], 12);
      EXPECT_EQ(out.pixels[i * 3 + 1], 200);
      EXPECT_EQ(out.pixels[i * 3 + 2], 99);
    }
  }
  // A one-pixel-high source stretched vertically keeps its row in every row.
  const RgbBuffer row = testing::noise_image(6, 1, 3);
  const RgbBuffer tall = resize_image(row, 6, 5, ResizeFilter::CatmullRom);
  for (uint32_t y = 0; y < 5; ++y)
    EXPECT_TRUE(std::equal(row.pixels.begin(), row.pixels.end(), tall.at(0, y))) << "row " << y;
}

// Literal transcription of the resampling rule: weights recomputed for every
// sample, a full float intermediate image, then the horizontal pass.
float ref_kernel(ResizeFilter f, float x) {
  const float a = std::fabs(x);
  if (f == ResizeFilter::Triangle) return a < 1.0f ? 1.0f - a : 0.0f;
  if (a < 1.0f) return (9.0f * (a * a * a) - 15.0f * (a * a) + 6.0f) / 6.0f;
  if (a < 2.0f) return (-3.0f * (a * a * a) + 15.0f * (a * a) - 24.0f * a + 12.0f) / 6.0f;
  return 0.0f;
}

template <class Get>
float ref_sample(ResizeFilter f, uint32_t n, uint32_t m, uint32_t o, Get get) {
  const float ratio = float(n) / float(m);
  const float scale = std::max(ratio, 1.0f);
  const float support = (f == ResizeFilter::Triangle ? 1.0f : 2.0f) * scale;
  const float centre = (float(o) + 0.5f) * ratio;
  const long left = std::clamp(long(std::floor(centre - support)), 0L, long(n) - 1);
  const long right = std::clamp(long(std::ceil(centre + support)), left + 1, long(n));
  float sum = 0.0f;
  for (long i = left; i < right; ++i) sum += ref_kernel(f, (float(i) - (centre - 0.5f)) / scale);
  float acc = 0.0f;
  for (long i = left; i < right; ++i)
    acc += (ref_kernel(f, (float(i) - (centre - 0.5f)) / scale) / sum) * get(size_t(i));
  return acc;
}

RgbBuffer ref_resize(const RgbBuffer& src, uint32_t w, uint32_t h, ResizeFilter f) {
  std::vector<float> mid(size_t(src.width) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < src.width; ++x)
      for (int c = 0; c < 3; ++c)
        mid[(size_t(y) * src.width + x) * 3 + c] =
            ref_sample(f, src.height, h, y, [&](size_t i) { return float(src.at(x, uint32_t(i))[c]); });
  RgbBuffer out(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const float v = ref_sample(f, src.width, w, x,
                                   [&](size_t i) { return mid[(size_t(y) * src.width + i) * 3 + c]; });
        out.at(x, y)[c] = uint8_t(std::round(std::clamp(v, 0.0f, 255.0f)));
      }
  return out;
}

TEST(ResizeImage, MatchesLiteralReferenceOnNoise) {
  struct Size {
    uint32_t sw, sh, dw, dh;
  };
  const Size sizes[] = {
      {37, 23, 11, 7},   // shrink, non-integer ratios
      {13, 9, 41, 30},   // enlarge
      {40, 8, 9, 29},    // shrink one axis, enlarge the other
      {17, 17, 17, 5},   // same width, different height
      {3, 2, 100, 1},    // tiny source, wide target
      {200, 3, 7, 3},    // heavy shrink: many taps per output
  };
  uint32_t seed = 10;
  for (const auto& s : sizes) {
    const RgbBuffer src = testing::noise_image(s.sw, s.sh, seed++);
    for (auto f : {ResizeFilter::Triangle, ResizeFilter::CatmullRom}) {
      const RgbBuffer out = resize_image(src, s.dw, s.dh, f);
      EXPECT_EQ(out.pixels, ref_resize(src, s.dw, s.dh, f).pixels)
          << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " filter " << int(f);
    }
  }
}

}  // namespace
}  // namespace lumaret
