#include <cstddef>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/warp_affine.h"
#include "support/test_support.h"

namespace lumaret {
namespace {

// A w x 1 image whose column i holds (v[i], v[i] + 1, 255 - v[i]).
RgbBuffer row_of(const std::vector<uint8_t>& v) {
  RgbBuffer img(uint32_t(v.size()), 1);
  for (size_t i = 0; i < v.size(); ++i) {
    img.pixels[i * 3] = v[i];
    img.pixels[i * 3 + 1] = uint8_t(v[i] + 1);
    img.pixels[i * 3 + 2] = uint8_t(255 - v[i]);
  }
  return img;
}

AffineMatrix shift_x(float c) { return {1, 0, c, 0, 1, 0}; }

TEST(WarpAffine, IdentityIsAnExactCopy) {
  const RgbBuffer src = testing::noise_image(7, 5, 1);
  const RgbBuffer out = warp_affine(src, {1, 0, 0, 0, 1, 0}, 7, 5);
  EXPECT_EQ(out.width, 7u);
  EXPECT_EQ(out.height, 5u);
  EXPECT_EQ(out.pixels, src.pixels);
}

TEST(WarpAffine, IntegerShiftMirrorsPastTheRightEdge) {
  // Destination x = source x - 3: output column x reads source column x + 3,
  // and columns 6, 7, 8 mirror to 4, 3, 2 without repeating the edge.
  RgbBuffer src(6, 2);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 6; ++x) std::fill_n(src.at(x, y), 3, uint8_t(10 * x + y));
  const RgbBuffer out = warp_affine(src, shift_x(-3), 6, 2);
  const uint32_t cols[] = {3, 4, 5, 4, 3, 2};
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 6; ++x)
      EXPECT_EQ(std::vector<uint8_t>(out.at(x, y), out.at(x, y) + 3),
                std::vector<uint8_t>(src.at(cols[x], y), src.at(cols[x], y) + 3))
          << x << "," << y;
}

TEST(WarpAffine, HalfPixelShiftAveragesNeighboursRoundingHalvesUp) {
  // sx = x - 0.5: output 0 mixes columns 1 (mirror of -1) and 0. Every mean here
  // ends in .5 (10/11 -> 11, 244.5 -> 245, 239.5 -> 240) except 25 and 230.
  const RgbBuffer out = warp_affine(row_of({10, 11, 20, 30}), shift_x(0.5f), 4, 1);
  EXPECT_EQ(out.pixels, (std::vector<uint8_t>{11, 12, 245, 11, 12, 245, 16, 17, 240, 25, 26, 230}));
}

TEST(WarpAffine, FarOutsideClampsAfterOneMirrorImage) {
  // Column i of a 10-wide row holds 10 * i; a one-pixel output at shift -s reads index s.
  std::vector<uint8_t> v;
  for (int i = 0; i < 10; ++i) v.push_back(uint8_t(10 * i));
  const RgbBuffer src = row_of(v);
  const struct {
    float index;
    int column;
  } cases[] = {{-1, 1}, {-9, 9}, {-50, 9}, {10, 8}, {11, 7}, {18, 0}, {40, 0}, {1e6f, 0}, {-1e6f, 9}};
  for (const auto& c : cases) {
    const RgbBuffer out = warp_affine(src, shift_x(-c.index), 1, 1);
    EXPECT_EQ(out.pixels, row_of({v[size_t(c.column)]}).pixels) << "index " << c.index;
  }
}

TEST(WarpAffine, OnePixelWideOrHighSourceReadsItsOnlyColumnOrRow) {
  // A column source scaled and shifted along x: every output in row y is source row y.
  RgbBuffer column(1, 3);
  for (uint32_t y = 0; y < 3; ++y) std::fill_n(column.at(0, y), 3, uint8_t(40 + 50 * y));
  const RgbBuffer wide = warp_affine(column, {2.5f, 0, 3.3f, 0, 1, 0}, 9, 3);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(wide.at(x, y)[0], 40 + 50 * y) << x << "," << y;

  // Likewise a row source scaled and shifted along y: every output in column x is
  // source column x.
  const RgbBuffer row = row_of({10, 60, 110});
  const RgbBuffer tall = warp_affine(row, {1, 0, 0, 0, 2.5f, 3.3f}, 3, 9);
  for (uint32_t y = 0; y < 9; ++y)
    EXPECT_TRUE(std::equal(row.pixels.begin(), row.pixels.end(), tall.at(0, y))) << "row " << y;
}

TEST(WarpAffine, ZeroOutputSizeIsEmpty) {
  const RgbBuffer src = testing::noise_image(4, 4, 2);
  for (auto [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
    const RgbBuffer out = warp_affine(src, {1, 0, 0, 0, 1, 0}, w, h);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_TRUE(out.pixels.empty());
  }
  // The source is not read at all, so even an empty one is fine.
  EXPECT_TRUE(warp_affine(RgbBuffer(), {1, 0, 0, 0, 1, 0}, 0, 0).pixels.empty());
}

TEST(WarpAffine, ExtremeCoordinatesStayInBounds) {
  // Saturated indices and NaN coordinates must neither overflow nor read outside.
  const RgbBuffer src = testing::noise_image(5, 4, 3);
  const AffineMatrix mats[] = {
      shift_x(-1e30f), shift_x(1e30f), {1, 0, 0, 0, 1, 1e30f},
      {1e-30f, 0, 0, 0, 1e-30f, 0},  // determinant underflows to zero: NaN samples give 0
  };
  for (const auto& m : mats) {
    const RgbBuffer out = warp_affine(src, m, 3, 3);
    EXPECT_EQ(out.pixels.size(), 27u);
  }
  const RgbBuffer nan_out = warp_affine(src, {1e-30f, 0, 0, 0, 1e-30f, 0}, 3, 3);
  EXPECT_EQ(nan_out.pixels, std::vector<uint8_t>(27, 0));
}

// Literal transcription of the resampling rule, recomputing everything per pixel.
RgbBuffer ref_warp(const RgbBuffer& src, const AffineMatrix& m, uint32_t w, uint32_t h) {
  const float det = m[0] * m[4] - m[1] * m[3];
  const float ia = m[4] / det, ib = -m[1] / det, id = -m[3] / det, ie = m[0] / det;
  const float tx = ia * m[2] + ib * m[5], ty = id * m[2] + ie * m[5];
  // floor, then a saturating conversion with NaN -> 0.
  auto to_index = [](float v) -> int64_t {
    const float f = std::floor(v);
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775808.0f) return INT64_MAX;
    if (f < -9223372036854775808.0f) return INT64_MIN;
    return int64_t(f);
  };
  // Done in 128 bits so that saturated indices cannot overflow.
  auto border = [](int64_t i64, int64_t n64) {
    const __int128 i = i64, n = n64;
    return int64_t(i < 0 ? std::min(-i, n - 1) : i < n ? i : std::max(2 * n - 2 - i, __int128(0)));
  };
  auto next = [](int64_t i) { return i == INT64_MAX ? i : i + 1; };
  auto to_byte = [](float s) {
    if (std::isnan(s)) return uint8_t(0);
    return uint8_t(std::clamp(std::round(s), 0.0f, 255.0f));
  };
  RgbBuffer out(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const float sx = (ia * float(x) + ib * float(y)) - tx;
      const float sy = (id * float(x) + ie * float(y)) - ty;
      const int64_t x0 = to_index(sx), y0 = to_index(sy);
      const float fx = sx - float(x0), fy = sy - float(y0);
      const int64_t cx0 = border(x0, src.width), cx1 = border(next(x0), src.width);
      const int64_t ry0 = border(y0, src.height), ry1 = border(next(y0), src.height);
      for (int c = 0; c < 3; ++c) {
        float s = 0.0f;
        s += float(src.at(uint32_t(cx0), uint32_t(ry0))[c]) * ((1 - fx) * (1 - fy));
        s += float(src.at(uint32_t(cx1), uint32_t(ry0))[c]) * (fx * (1 - fy));
        s += float(src.at(uint32_t(cx0), uint32_t(ry1))[c]) * ((1 - fx) * fy);
        s += float(src.at(uint32_t(cx1), uint32_t(ry1))[c]) * (fx * fy);
        out.at(x, y)[c] = to_byte(s);
      }
    }
  return out;
}

TEST(WarpAffine, MatchesLiteralReferenceForSimilarityTransforms) {
  const RgbBuffer src = testing::noise_image(23, 17, 4);
  const AffineMatrix mats[] = {
      {0.866f, -0.5f, 4.25f, 0.5f, 0.866f, -3.5f},    // rotation with fractional shift
      {1.7f, 0.3f, -5.0f, -0.3f, 1.7f, 2.0f},         // enlarging similarity
      {0.41f, -0.2f, 1.0f, 0.2f, 0.41f, 0.5f},        // shrinking similarity
      {-1.0f, 0.0f, 22.0f, 0.0f, 1.0f, 0.0f},         // horizontal flip
  };
  for (const auto& m : mats) EXPECT_EQ(warp_affine(src, m, 31, 29).pixels, ref_warp(src, m, 31, 29).pixels);
}

TEST(WarpAffine, MatchesLiteralReferenceOnRandomFootprints) {
  // Random sources (down to one pixel wide or high) seen through random
  // rotations, similarities and general affine maps whose footprints lie
  // inside, across the edges of, or far outside the source.
  std::mt19937 gen(7);
  auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(gen); };
  for (int round = 0; round < 600; ++round) {
    const uint32_t sw = round % 10 == 0 ? pick(1, 3) : pick(2, 70);
    const uint32_t sh = round % 10 == 5 ? pick(1, 3) : pick(2, 70);
    const RgbBuffer src = testing::noise_image(sw, sh, uint32_t(round));
    const uint32_t w = pick(1, 80), h = pick(1, 80);
    const float angle = round % 4 == 0 ? 0.0f : uni(-3.2f, 3.2f);
    const float scale = std::exp(uni(-2.5f, 2.5f));
    const float ca = std::cos(angle) * scale, sa = std::sin(angle) * scale;
    AffineMatrix m = {ca, -sa, 0, sa, ca, 0};
    if (round % 7 == 3) m = {uni(-3, 3), uni(-3, 3), 0, uni(-3, 3), uni(-3, 3), 0};  // shear, mirror
    if (round % 11 == 4) m = {1, 0, 0, 0, 1, 0};                                     // whole-pixel steps
    // Where the source centre lands in the output, in output widths: around
    // the middle, over an edge, or far away.
    const float reach = round % 5 == 0 ? 40.0f : round % 5 == 1 ? 1.5f : 0.6f;
    const float cx = float(sw) / 2, cy = float(sh) / 2;
    m[2] = float(w) / 2 + uni(-reach, reach) * float(w) - (m[0] * cx + m[1] * cy);
    m[5] = float(h) / 2 + uni(-reach, reach) * float(h) - (m[3] * cx + m[4] * cy);
    if (round % 11 == 4) {
      m[2] = std::round(m[2]);
      m[5] = std::round(m[5]);
    }
    if (round % 50 == 9) m[2] = uni(-1, 1) * 1e12f;  // saturated indices
    ASSERT_EQ(warp_affine(src, m, w, h).pixels, ref_warp(src, m, w, h).pixels)
        << "round " << round << " source " << sw << "x" << sh << " output " << w << "x" << h << " matrix "
        << m[0] << " " << m[1] << " " << m[2] << " " << m[3] << " " << m[4] << " " << m[5];
  }
}

TEST(WarpAffine, MatchesLiteralReferenceForFaceAndScanCrops) {
  // The two real uses at their real sizes: a turned 512x512 face crop and an
  // upright cut of a rotated photo reaching past the scan's edges.
  const RgbBuffer photo = testing::noise_image(900, 700, 11);
  const float c = std::cos(0.2f) * 0.93f, s = std::sin(0.2f) * 0.93f;
  const AffineMatrix face = {c, -s, -190.3f, s, c, -120.7f};
  EXPECT_EQ(warp_affine(photo, face, 512, 512).pixels, ref_warp(photo, face, 512, 512).pixels);
  const float rc = std::cos(-0.1745f), rs = std::sin(-0.1745f);
  const AffineMatrix scan = {rc, -rs, -250.25f, rs, rc, 60.5f};
  EXPECT_EQ(warp_affine(photo, scan, 700, 640).pixels, ref_warp(photo, scan, 700, 640).pixels);
}

}  // namespace
}  // namespace lumaret
