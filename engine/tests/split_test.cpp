/*
 * Tests photo finding, 3x3 binary morphology and photo cropping on synthetic scans built here.
 * Helpers paint uniform pages, axis-aligned and rotated blocks, and textured photos resampled
 * bilinearly at an angle. find_photos is checked for exact rectangle geometry, its colour,
 * thickness, area and fill thresholds, gap closing, reading order and the reduced-copy path for
 * large scans. binary_morph3x3 is compared with a direct neighbourhood definition. crop_photo is
 * scored by the mean absolute difference from the photo it should recover. The last test feeds
 * find_photos straight into crop_photo.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "image/resize.h"
#include "split/crop_photo.h"
#include "split/find_photos.h"
#include "support/test_support.h"

namespace lumaret {
namespace {

using Rgb = std::array<uint8_t, 3>;

// Pixels are interleaved RGB, three bytes each, so pixel i's channels sit at 3i, 3i+1 and 3i+2.
RgbBuffer uniform(uint32_t w, uint32_t h, Rgb c) {
  RgbBuffer img(w, h);
  for (size_t i = 0; i < img.pixel_count(); ++i) {
    img.pixels[3 * i] = c[0];
    img.pixels[3 * i + 1] = c[1];
    img.pixels[3 * i + 2] = c[2];
  }
  return img;
}

// Paints the half-open box: columns x0 to x0+w-1 and rows y0 to y0+h-1.
void fill_rect(RgbBuffer& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, Rgb c) {
  for (uint32_t y = y0; y < y0 + h; ++y)
    for (uint32_t x = x0; x < x0 + w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
}

// Fills the pixels within a rectangle of the given full extents turned by `angle`.
void fill_rotated(RgbBuffer& img, float cx, float cy, float len_u, float len_v, float angle, Rgb c) {
  // Each pixel's offset from the centre is turned by -angle into the rectangle's own axes u and v.
  // It is painted when both lie within half the extents, boundary included.
  const double s = std::sin(angle), co = std::cos(angle);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      const double dx = x - cx, dy = y - cy;
      const double u = co * dx + s * dy, v = co * dy - s * dx;
      if (std::abs(u) <= len_u / 2 && std::abs(v) <= len_v / 2) {
        uint8_t* p = img.at(x, y);
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
      }
    }
}

// Uses exact float equality. Axis-aligned blocks must measure with no rounding: from first to last
// pixel centre, so a 40x30 block at (100, 200) gives centre 119.5, 214.5 and size 39 x 29.
void expect_rect_eq(const PhotoRect& r, float cx, float cy, float w, float h, float angle) {
  EXPECT_EQ(r.cx, cx);
  EXPECT_EQ(r.cy, cy);
  EXPECT_EQ(r.w, w);
  EXPECT_EQ(r.h, h);
  EXPECT_EQ(r.angle, angle);
}

// Page and ink differ by 180 in every channel, far beyond the difference of 40 that
// NothingStandsOut shows is not enough to stand out.
constexpr Rgb kPage{200, 200, 200};
constexpr Rgb kInk{20, 20, 20};

TEST(FindPhotos, AxisAlignedRectangleIsMeasuredExactly) {
  RgbBuffer scan = uniform(400, 300, kPage);
  fill_rect(scan, 100, 200, 40, 30, kInk);
  const auto rects = find_photos(scan);
  ASSERT_EQ(rects.size(), 1u);
  expect_rect_eq(rects[0], 119.5f, 214.5f, 39.0f, 29.0f, 0.0f);
}

// Each case must give no rectangle. The cases are a plain page, a patch differing from the page by
// at most 40 per channel (140 against 100, 60 against 100), per-byte noise within 40 of 100, and
// images with no pixels at all.
TEST(FindPhotos, NothingStandsOut) {
  struct Case {
    const char* name;
    RgbBuffer scan;
  };
  RgbBuffer within = uniform(400, 300, {100, 100, 100});
  fill_rect(within, 100, 100, 60, 60, {140, 60, 100});  // differs by exactly 40
  RgbBuffer noisy = uniform(300, 300, {100, 100, 100});
  std::mt19937 gen(7);
  // gen() % 41 is 0..40, so every byte is 80..120.
  for (auto& b : noisy.pixels) b = static_cast<uint8_t>(80 + gen() % 41);  // 80..120 around 100
  const Case cases[] = {
      {"uniform", uniform(400, 300, kPage)},
      {"within 40", within},
      {"noise within 40", noisy},
      {"no pixels", RgbBuffer()},
      {"zero width", RgbBuffer(0, 50)},
      {"zero height", RgbBuffer(50, 0)},
  };
  for (const auto& c : cases) EXPECT_TRUE(find_photos(c.scan).empty()) << c.name;
}

// w is the extent along the more horizontal axis. At 0.2 rad the long side stays first. At 1.0 rad
// the short side is more horizontal, so w and h swap and the angle is reported as 1.0 - pi/2,
// about -0.5708.
TEST(FindPhotos, RotatedRectanglesKeepTheMoreHorizontalAxisFirst) {
  {
    RgbBuffer scan = uniform(600, 500, kPage);
    fill_rotated(scan, 300, 250, 200, 80, 0.2f, kInk);
    const auto rects = find_photos(scan);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_NEAR(rects[0].angle, 0.2f, 0.01f);
    EXPECT_NEAR(rects[0].w, 200.0f, 3.0f);
    EXPECT_NEAR(rects[0].h, 80.0f, 3.0f);
    EXPECT_NEAR(rects[0].cx, 300.0f, 1.0f);
    EXPECT_NEAR(rects[0].cy, 250.0f, 1.0f);
  }
  {
    // Turned past 45 degrees: the short side becomes the more horizontal one.
    RgbBuffer scan = uniform(600, 500, kPage);
    fill_rotated(scan, 300, 250, 200, 80, 1.0f, kInk);
    const auto rects = find_photos(scan);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_NEAR(rects[0].angle, -0.5707964f, 0.01f);
    EXPECT_NEAR(rects[0].w, 80.0f, 3.0f);
    EXPECT_NEAR(rects[0].h, 200.0f, 3.0f);
    EXPECT_NEAR(rects[0].cx, 300.0f, 1.0f);
    EXPECT_NEAR(rects[0].cy, 250.0f, 1.0f);
  }
}

// Strips one or two pixels across are dropped even when 350 long. Three pixels across survives,
// and its measured thickness is 2, last row minus first.
TEST(FindPhotos, ThinStripsAreDroppedWhateverTheirLength) {
  struct Case {
    uint32_t x, y, w, h;
    size_t expected;
  };
  const Case cases[] = {
      {20, 100, 350, 2, 0},  // horizontal, two wide
      {100, 20, 2, 260, 0},  // vertical, two wide
      {20, 100, 350, 1, 0},
      {20, 100, 350, 3, 1},  // three wide measures 2 across and is kept
  };
  for (const auto& c : cases) {
    RgbBuffer scan = uniform(400, 300, kPage);
    fill_rect(scan, c.x, c.y, c.w, c.h, kInk);
    EXPECT_EQ(find_photos(scan).size(), c.expected) << c.w << "x" << c.h;
  }
}

// Two 40x30 blocks with a gap of 1 or 2 columns merge into one rectangle ending at the second
// block's last column, 179 + gap. With a gap of 2 that is column 181, giving centre x 140.5 and
// width 81. A gap of 3 leaves two rectangles, the left one first, the right one spanning 143..182.
TEST(FindPhotos, ClosingBridgesGapsOfAtMostTwoPixels) {
  for (uint32_t gap : {1u, 2u, 3u}) {
    RgbBuffer scan = uniform(400, 300, kPage);
    fill_rect(scan, 100, 200, 40, 30, kInk);
    fill_rect(scan, 140 + gap, 200, 40, 30, kInk);
    const auto rects = find_photos(scan);
    if (gap < 3) {
      ASSERT_EQ(rects.size(), 1u) << "gap " << gap;
      const float right = 179.0f + gap;
      expect_rect_eq(rects[0], (100.0f + right) / 2, 214.5f, right - 100.0f, 29.0f, 0.0f);
    } else {
      ASSERT_EQ(rects.size(), 2u) << "gap " << gap;
      expect_rect_eq(rects[0], 119.5f, 214.5f, 39.0f, 29.0f, 0.0f);
      expect_rect_eq(rects[1], 162.5f, 214.5f, 39.0f, 29.0f, 0.0f);
    }
  }
}

// Blocks at the top-left corner and flush with the bottom-right edges keep their edge pixels.
// Columns 0..39 give centre 19.5 and width 39; columns 350..399 give 374.5 and 49.
TEST(FindPhotos, RegionsTouchingTheEdgeKeepTheirEdgePixels) {
  RgbBuffer scan = uniform(400, 300, kPage);
  fill_rect(scan, 0, 0, 40, 30, kInk);
  fill_rect(scan, 350, 260, 50, 40, kInk);
  const auto rects = find_photos(scan);
  ASSERT_EQ(rects.size(), 2u);
  expect_rect_eq(rects[0], 19.5f, 14.5f, 39.0f, 29.0f, 0.0f);
  expect_rect_eq(rects[1], 374.5f, 279.5f, 49.0f, 39.0f, 0.0f);
}

TEST(FindPhotos, ComponentOfExactlyMinAreaIsKept) {
  // 400 px on the longer side: min_area = 256.
  RgbBuffer kept = uniform(400, 300, kPage);
  fill_rect(kept, 100, 100, 16, 16, kInk);
  const auto rects = find_photos(kept);
  ASSERT_EQ(rects.size(), 1u);
  // 16 x 16 is exactly 256 pixels and is kept, measuring 15 x 15. The 17 x 15 block below has 255
  // pixels and is dropped.
  expect_rect_eq(rects[0], 107.5f, 107.5f, 15.0f, 15.0f, 0.0f);

  RgbBuffer dropped = uniform(400, 300, kPage);
  fill_rect(dropped, 100, 100, 17, 15, kInk);  // 255 pixels
  EXPECT_TRUE(find_photos(dropped).empty());
}

TEST(FindPhotos, SparseComponentsFailTheFillTest) {
  // A hollow frame: 4 * 58 pixels over a 58 x 58 box.
  RgbBuffer scan = uniform(400, 300, kPage);
  fill_rect(scan, 100, 100, 60, 3, kInk);
  fill_rect(scan, 100, 157, 60, 3, kInk);
  fill_rect(scan, 100, 100, 3, 60, kInk);
  fill_rect(scan, 157, 100, 3, 60, kInk);
  // The frame's pixels far outnumber the 256 that keep a solid block, yet it is dropped, because
  // they cover only a thin border of its 60 x 60 box.
  EXPECT_TRUE(find_photos(scan).empty());
}

// Rectangles are listed by band first, then by x within a band. In case one, centres at y 150 and
// 210 fall in different bands, so (900, 150) leads despite its larger x. In case two, y 210 and
// 390 share a band, so x 100 leads.
TEST(FindPhotos, ReadingOrderIsBandThenColumn) {
  struct Case {
    std::array<float, 2> first_found, second_found;  // centres in seed order
    std::array<float, 2> first_listed;
  };
  const Case cases[] = {
      {{900, 150}, {100, 210}, {900, 150}},  // bands 0 and 1
      {{900, 210}, {100, 390}, {100, 390}},  // both band 1: column decides
  };
  for (const auto& c : cases) {
    RgbBuffer scan = uniform(1000, 500, kPage);
    for (const auto& centre : {c.first_found, c.second_found})
      fill_rect(scan, uint32_t(centre[0]) - 20, uint32_t(centre[1]) - 20, 41, 41, kInk);
    const auto rects = find_photos(scan);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].cx, c.first_listed[0]);
    EXPECT_EQ(rects[0].cy, c.first_listed[1]);
  }
}

TEST(FindPhotos, LargeScanWorksOnReducedCopyAndScalesBack) {
  // 1001 x 500 reduces to 999 x 499 (f = 1.001f), not 1000 x 499.
  RgbBuffer scan = uniform(1001, 500, kPage);
  fill_rect(scan, 200, 100, 300, 200, kInk);
  fill_rect(scan, 700, 150, 150, 250, {200, 60, 200});
  // The expected rectangles come from find_photos on the same reduced copy, so this test checks
  // only the scaling back by 1001/1000, not the detection itself.
  const RgbBuffer reduced = resize_image(scan, 999, 499, ResizeFilter::Triangle);
  const auto expected = find_photos(reduced);
  ASSERT_EQ(expected.size(), 2u);
  const auto rects = find_photos(scan);
  ASSERT_EQ(rects.size(), expected.size());
  const float f = 1001.0f / 1000.0f;
  for (size_t i = 0; i < rects.size(); ++i) {
    expect_rect_eq(rects[i], expected[i].cx * f, expected[i].cy * f, expected[i].w * f, expected[i].h * f,
                   expected[i].angle);
  }
}

TEST(FindPhotos, ComponentCoveringTheWholeImageNeedsNoRecursion) {
  // The one-pixel page margin closes up against the edge, so the component
  // is every reduced pixel; the float sums over a million pixels drift a little.
  RgbBuffer scan = uniform(1000, 1000, kPage);
  fill_rect(scan, 1, 1, 998, 998, kInk);
  const auto rects = find_photos(scan);
  ASSERT_EQ(rects.size(), 1u);
  // The expected centre and size are those of the full image, pixels 0..999, though ink covers
  // only 1..998.
  EXPECT_NEAR(rects[0].cx, 499.5f, 0.1f);
  EXPECT_NEAR(rects[0].cy, 499.5f, 0.1f);
  EXPECT_NEAR(rects[0].w, 999.0f, 0.1f);
  EXPECT_NEAR(rects[0].h, 999.0f, 0.1f);
}

// Clipped 3x3 neighbourhood straight from its definition.
std::vector<uint8_t> reference_morph(const std::vector<uint8_t>& m, size_t w, size_t h, bool dilate) {
  std::vector<uint8_t> out(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      uint8_t acc = dilate ? 0 : 1;
      for (size_t yy = (y > 0 ? y - 1 : 0); yy <= std::min(y + 1, h - 1); ++yy)
        for (size_t xx = (x > 0 ? x - 1 : 0); xx <= std::min(x + 1, w - 1); ++xx)
          acc = dilate ? (acc | m[yy * w + xx]) : (acc & m[yy * w + xx]);
      out[y * w + x] = acc;
    }
  return out;
}

// A mask whose length is not w * h (here 5 or 7 against 3 x 2) gives an empty result.
TEST(BinaryMorph, MaskOfAnotherSizeGivesNothing) {
  EXPECT_TRUE(binary_morph3x3(std::vector<uint8_t>(5, 1), 3, 2, true).empty());
  EXPECT_TRUE(binary_morph3x3(std::vector<uint8_t>(7, 1), 3, 2, false).empty());
}

// The tables pin down the clipped edges. A corner pixel grows only inward, the border is not
// eroded, single rows and columns use only their in-image neighbours, and zero-width or
// zero-height masks give empty output.
TEST(BinaryMorph, SmallTables) {
  struct Case {
    size_t w, h;
    bool dilate;
    std::vector<uint8_t> in, out;
  };
  const std::vector<Case> cases = {
      {4, 3, true,
       {0, 0, 0, 0,
        0, 1, 0, 0,
        0, 0, 0, 0},
       {1, 1, 1, 0,
        1, 1, 1, 0,
        1, 1, 1, 0}},
      {4, 3, true,  // corner pixel grows only inward
       {0, 0, 0, 1,
        0, 0, 0, 0,
        0, 0, 0, 0},
       {0, 0, 1, 1,
        0, 0, 1, 1,
        0, 0, 0, 0}},
      {4, 3, false,  // the edge is not eroded
       {1, 1, 1, 1,
        1, 1, 1, 1,
        1, 1, 1, 1},
       {1, 1, 1, 1,
        1, 1, 1, 1,
        1, 1, 1, 1}},
      {4, 3, false,
       {0, 1, 1, 1,
        1, 1, 1, 1,
        1, 1, 1, 1},
       {0, 0, 1, 1,
        0, 0, 1, 1,
        1, 1, 1, 1}},
      {1, 5, true, {0, 1, 0, 0, 1}, {1, 1, 1, 1, 1}},
      {1, 5, false, {1, 1, 0, 1, 1}, {1, 0, 0, 0, 1}},
      {5, 1, true, {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}},
      {5, 1, false, {1, 1, 1, 1, 0}, {1, 1, 1, 0, 0}},
      {1, 1, false, {1}, {1}},
      {0, 3, true, {}, {}},
      {3, 0, false, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binary_morph3x3(c.in, c.w, c.h, c.dilate), c.out) << c.w << "x" << c.h << " dilate " << c.dilate;
  }
}

TEST(BinaryMorph, MatchesDefinitionOnRandomMasks) {
  std::mt19937 gen(3);
  const std::pair<size_t, size_t> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {2, 7}, {13, 9}, {64, 33}};
  for (auto [w, h] : sizes) {
    for (int density : {2, 5, 8}) {
      std::vector<uint8_t> m(w * h);
      // gen() % 10 below the density sets about 20, 50 or 80 percent of the pixels.
      for (auto& b : m) b = (gen() % 10) < unsigned(density) ? 1 : 0;
      for (bool dilate : {true, false}) {
        const auto in_copy = m;
        EXPECT_EQ(binary_morph3x3(m, w, h, dilate), reference_morph(m, w, h, dilate))
            << w << "x" << h << " dilate " << dilate;
        // The input mask must come back unchanged after each call.
        EXPECT_EQ(m, in_copy);
      }
    }
  }
}

// The rectangle is centred at (500, 400), sized 200 x 100, at angle 0.
TEST(CropPhoto, AxisAlignedCropSamplesBetweenRows) {
  const RgbBuffer scan = testing::noise_image(1000, 800, 11);
  const RgbBuffer crop = crop_photo(scan, {500, 400, 200, 100, 0});
  ASSERT_EQ(crop.width, 198u);
  ASSERT_EQ(crop.height, 99u);
  // Crop pixel (X, Y) is the scan at (X + 401, Y + 350.5): the mean of two
  // rows, halves rounded up.
  for (uint32_t y = 0; y < crop.height; ++y)
    for (uint32_t x = 0; x < crop.width; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        // A half-row offset makes each crop pixel the mean of scan rows y+350 and y+351. (a + b +
        // 1) / 2 rounds halves up: 3 and 4 give 4.
        const int a = scan.at(x + 401, y + 350)[ch];
        const int b = scan.at(x + 401, y + 351)[ch];
        ASSERT_EQ(crop.at(x, y)[ch], (a + b + 1) / 2) << x << "," << y << " ch " << ch;
      }
}

// Widths and heights of 2, 0 or NaN give the minimum of 8. The other sizes map as tabulated (150
// to 149, 350 to 347), and the pixel buffer matches the reported size.
TEST(CropPhoto, SizeRoundsHalvesAwayFromZeroWithMinimumEight) {
  struct Case {
    float w, h;
    uint32_t cw, ch;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {150, 350, 149, 347}, {350, 150, 347, 149}, {2, 30, 8, 30}, {30, 0, 30, 8}, {nan, 20, 8, 20},
  };
  const RgbBuffer scan = testing::noise_image(64, 48, 5);
  for (const auto& c : cases) {
    const RgbBuffer crop = crop_photo(scan, {32, 24, c.w, c.h, 0});
    EXPECT_EQ(crop.width, c.cw) << c.w;
    EXPECT_EQ(crop.height, c.ch) << c.h;
    EXPECT_EQ(crop.pixels.size(), size_t(c.cw) * c.ch * 3);
  }
}

// Smooth texture, far from a near-white page in every pixel.
RgbBuffer textured_photo(uint32_t w, uint32_t h, float phase) {
  RgbBuffer img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      for (int c = 0; c < 3; ++c) {
        const double v = 110 + 60 * std::sin(x / 23.0 + phase + c) * std::cos(y / 31.0 - phase * c) +
                         0.1 * double(x + y) * (c == 1 ? 1 : -1) * 0.2;
        // Values are clamped to 30..190, well below the near-white pages (about 240 to 249) these
        // photos are planted on.
        p[c] = static_cast<uint8_t>(std::lround(std::clamp(v, 30.0, 190.0)));
      }
    }
  return img;
}

// Bilinear sample of `img` at (x, y), clamped to its edges.
double sample(const RgbBuffer& img, double x, double y, int c) {
  // Coordinates are clamped first, and x1 and y1 stop at the last column and row, so edge samples
  // never read outside. For example, x 2.25 mixes columns 2 and 3 with weights 0.75 and 0.25.
  x = std::clamp(x, 0.0, double(img.width - 1));
  y = std::clamp(y, 0.0, double(img.height - 1));
  const uint32_t x0 = uint32_t(x), y0 = uint32_t(y);
  const uint32_t x1 = std::min(x0 + 1, img.width - 1), y1 = std::min(y0 + 1, img.height - 1);
  const double fx = x - x0, fy = y - y0;
  return (img.at(x0, y0)[c] * (1 - fx) + img.at(x1, y0)[c] * fx) * (1 - fy) +
         (img.at(x0, y1)[c] * (1 - fx) + img.at(x1, y1)[c] * fx) * fy;
}

// A photo with the scan position of its centre and its turn in radians.
struct Planted {
  RgbBuffer photo;
  double cx, cy, angle;
};

// Draws the photo centred at (cx, cy), its x axis turned by `angle` toward +y.
void plant(RgbBuffer& scan, const Planted& p) {
  const double s = std::sin(p.angle), c = std::cos(p.angle);
  // hw and hh are half the distance between the photo's first and last pixel centres (119.5 for
  // 240 wide), so the photo's centre lands exactly on (cx, cy).
  const double hw = (p.photo.width - 1) / 2.0, hh = (p.photo.height - 1) / 2.0;
  for (uint32_t y = 0; y < scan.height; ++y)
    for (uint32_t x = 0; x < scan.width; ++x) {
      const double dx = x - p.cx, dy = y - p.cy;
      const double u = c * dx + s * dy + hw, v = -s * dx + c * dy + hh;
      // Scan pixels more than half a pixel outside the photo's grid are skipped and keep the page
      // colour.
      if (u < -0.5 || v < -0.5 || u > 2 * hw + 0.5 || v > 2 * hh + 0.5) continue;
      for (int ch = 0; ch < 3; ++ch) scan.at(x, y)[ch] = uint8_t(std::lround(sample(p.photo, u, v, ch)));
    }
}

// Mean absolute difference between the crop and the photo, assuming the crop
// is the photo upright, centred and trimmed.
double crop_error(const RgbBuffer& crop, const RgbBuffer& photo) {
  // Offsets align the crop's centre with the photo's. For a 237-wide crop of a 240-wide photo, ox
  // = 119.5 - 118.5 = 1.0, so crop column x is compared with photo column x + 1.
  const double ox = (photo.width - 1) / 2.0 - crop.width / 2.0;
  const double oy = (photo.height - 1) / 2.0 - crop.height / 2.0;
  double sum = 0;
  size_t n = 0;
  for (uint32_t y = 0; y < crop.height; ++y)
    for (uint32_t x = 0; x < crop.width; ++x)
      for (int c = 0; c < 3; ++c) {
        sum += std::abs(crop.at(x, y)[c] - sample(photo, x + ox, y + oy, c));
        ++n;
      }
  return sum / n;
}

// The photo is planted at 0.3 rad. Cropping with the matching rectangle gives 237 x 157 and a mean
// error under 2; the same rectangle at angle 0 errs by more than 10, so the angle is what brings
// it upright.
TEST(CropPhoto, RotatedPhotoComesBackUpright) {
  RgbBuffer scan = uniform(500, 400, {245, 245, 240});
  const Planted p{textured_photo(240, 160, 0.7f), 250.5, 200.5, 0.3};
  plant(scan, p);
  const RgbBuffer crop = crop_photo(scan, {250.5f, 200.5f, 239.0f, 159.0f, 0.3f});
  ASSERT_EQ(crop.width, 237u);
  ASSERT_EQ(crop.height, 157u);
  EXPECT_LT(crop_error(crop, p.photo), 2.0);
  // The same crop without turning back is far off.
  EXPECT_GT(crop_error(crop_photo(scan, {250.5f, 200.5f, 239.0f, 159.0f, 0.0f}), p.photo), 10.0);
}

TEST(SplitScan, FindsAndCropsPlantedPhotos) {
  RgbBuffer scan(1600, 1200);
  std::mt19937 gen(42);
  for (size_t i = 0; i < scan.pixel_count(); ++i) {
    // Jitter is -3..3 on a near-white page, well below the 40 that NothingStandsOut shows does not
    // stand out.
    const int jitter = int(gen() % 7) - 3;
    scan.pixels[3 * i] = uint8_t(246 + jitter);
    scan.pixels[3 * i + 1] = uint8_t(245 + jitter);
    scan.pixels[3 * i + 2] = uint8_t(240 + jitter);
  }
  // Listed in the order find_photos should report them.
  const std::vector<Planted> photos = {
      {textured_photo(300, 200, 0.0f), 250.0, 200.0, 0.0},
      {textured_photo(320, 220, 1.3f), 1000.0, 230.0, 0.1745},  // about 10 degrees
      {textured_photo(260, 340, 2.1f), 300.0, 800.0, 0.0},
      {textured_photo(400, 250, 3.3f), 1150.0, 850.0, 0.0},
  };
  for (const auto& p : photos) plant(scan, p);

  // The reported rectangles must match the planted photos in the listed order: centre within 2,
  // angle within 0.01, size within 4 of the pixel extents minus one. Each crop must be within a
  // mean error of 6.
  const auto rects = find_photos(scan);
  ASSERT_EQ(rects.size(), photos.size());
  for (size_t i = 0; i < rects.size(); ++i) {
    const auto& p = photos[i];
    const auto& r = rects[i];
    EXPECT_NEAR(r.cx, p.cx, 2.0) << i;
    EXPECT_NEAR(r.cy, p.cy, 2.0) << i;
    EXPECT_NEAR(r.angle, p.angle, 0.01) << i;
    EXPECT_NEAR(r.w, p.photo.width - 1.0, 4.0) << i;
    EXPECT_NEAR(r.h, p.photo.height - 1.0, 4.0) << i;
    const RgbBuffer crop = crop_photo(scan, r);
    EXPECT_LT(crop_error(crop, p.photo), 6.0) << i;
  }
}

}  // namespace
}  // namespace lumaret
