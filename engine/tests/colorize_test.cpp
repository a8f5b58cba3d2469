// Lab conversions and colorization against a generated colorizer whose
// chroma planes are linear in x and y: a = x/4 - 64 + y/128 and
// b = y/4 - 64 - x/128 (x column, y row). Bilinear sampling of a linear
// plane is the plane at the sample point, so the expected chroma is known
// exactly wherever the sample step is a power of two.
#include "lib/colorize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "support/test_support.h"

namespace lumaret {
namespace {

using testing::noise_image;
using testing::test_models_dir;

// Clamps to [0, 1], scales to 255 and rounds to nearest, so 0.5 gives 128. NaN becomes 0 because
// clamp would pass NaN on to the cast.
uint8_t to_byte(float c) {
  if (std::isnan(c)) return 0;
  return static_cast<uint8_t>(std::round(std::clamp(c, 0.0f, 1.0f) * 255.0f));
}

// L of an 8-bit pixel. Expected colours keep the source's lightness and take only chroma from the
// model.
float lightness(const uint8_t* p) { return rgb_to_lab(p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f).l; }

TEST(LabConversion, KnownColours) {
  const Lab black = rgb_to_lab(0, 0, 0);
  EXPECT_EQ(black.l, 0.0f);
  EXPECT_EQ(black.a, 0.0f);
  EXPECT_EQ(black.b, 0.0f);

  const Lab white = rgb_to_lab(1, 1, 1);
  EXPECT_NEAR(white.l, 100.0f, 1e-4f);
  EXPECT_NEAR(white.a, 0.0f, 1e-4f);
  EXPECT_NEAR(white.b, 0.0f, 1e-4f);

  const Lab red = rgb_to_lab(1, 0, 0);
  EXPECT_NEAR(red.l, 53.24f, 0.01f);
  EXPECT_NEAR(red.a, 80.09f, 0.01f);
  EXPECT_NEAR(red.b, 67.20f, 0.01f);

  const Srgb back = lab_to_rgb(0, 0, 0);
  EXPECT_EQ(back.r, 0.0f);
  EXPECT_EQ(back.g, 0.0f);
  EXPECT_EQ(back.b, 0.0f);
}

TEST(LabConversion, ColoursOutsideSrgbAreNotClamped) {
  // Lightness above 100 or below 0 is carried through, so callers rely on to_byte to clamp.
  EXPECT_GT(lab_to_rgb(110, 0, 0).g, 1.0f);
  EXPECT_LT(lab_to_rgb(-10, 0, 0).g, 0.0f);
}

TEST(LabConversion, EveryGreyLevelRoundTrips) {
  // Every byte value taken to L and back with zero chroma must land on the same byte in all three
  // channels. The grey-level check in StrengthZeroGivesTheGreyVersion rests on this.
  for (int v = 0; v < 256; ++v) {
    const float c = v / 255.0f;
    const Srgb g = lab_to_rgb(rgb_to_lab(c, c, c).l, 0, 0);
    EXPECT_EQ(to_byte(g.r), v) << v;
    EXPECT_EQ(to_byte(g.g), v) << v;
    EXPECT_EQ(to_byte(g.b), v) << v;
  }
}

TEST(LabConversion, NanPassesThroughWithoutCrashing) {
  const Lab lab = rgb_to_lab(NAN, 0.5f, 0.5f);
  EXPECT_TRUE(std::isnan(lab.a));
  const Srgb c = lab_to_rgb(NAN, 0, 0);
  // Passes whether the channel comes back as NaN, which to_byte maps to 0, or as a value at or
  // below zero.
  EXPECT_EQ(to_byte(c.r), 0);
}

class Colorize : public ::testing::Test {
 protected:
  // Each test gets an Engine on the CPU backend over the generated colorizer model directory.
  Engine engine{test_models_dir() + "/color-colorizer", Backend::Cpu};
};

struct SampleCase {
  uint32_t width, height;
  float strength;
};

// Position along a 512-long plane axis sampled by output index i of n.
double plane_pos(uint32_t i, uint32_t n) {
  // Maps output index i of n onto the 512-long plane with centre alignment and clamps the result
  // to the plane's ends. For n = 512 it gives i itself. For n = 1024 it gives -0.25 for i = 0 and
  // 511.25 for i = 1023, and both clamp. For n = 256 it gives 2i + 0.5, a half step. For n = 1 it
  // gives 255.5.
  const double s = (i + 0.5) * (512.0 / n) - 0.5;
  return std::clamp(s, 0.0, 511.0);
}

// For each case, every output pixel must equal the source lightness combined with the analytic
// chroma at the sampled plane position, scaled by strength and converted to bytes.
TEST_F(Colorize, SamplesModelChromaAtEveryPixel) {
  const SampleCase cases[] = {
      {512, 512, 1.0f},  {512, 512, 2.0f}, {512, 512, -1.0f},  // plane centres; strength scales
      {1, 1, 1.0f},                                            // mean of the four central values
      {1024, 512, 1.0f},                                       // columns clamp at -0.25 and 511.25
      {256, 2048, 1.0f},                                       // rows clamp, columns at half steps
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.width) + "x" + std::to_string(tc.height) + " strength " +
                 std::to_string(tc.strength));
    // Width plus height seeds the noise, so each size gets different content.
    const RgbBuffer src = noise_image(tc.width, tc.height, tc.width + tc.height);
    auto out = colorize_image(engine, src, tc.strength);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->width, tc.width);
    ASSERT_EQ(out->height, tc.height);
    int mismatches = 0;
    for (uint32_t y = 0; y < tc.height; ++y) {
      const double sy = plane_pos(y, tc.height);
      // The mismatch count carries across rows. After five failures each remaining row skips its
      // columns, which caps the report.
      for (uint32_t x = 0; x < tc.width && mismatches < 5; ++x) {
        const double sx = plane_pos(x, tc.width);
        const auto a = static_cast<float>(sx / 4 - 64 + sy / 128);
        const auto b = static_cast<float>(sy / 4 - 64 - sx / 128);
        // A negative strength flips both chroma signs, and strength 2 doubles them.
        const Srgb c = lab_to_rgb(lightness(src.at(x, y)), a * tc.strength, b * tc.strength);
        const uint8_t* got = out->at(x, y);
        const bool same = got[0] == to_byte(c.r) && got[1] == to_byte(c.g) && got[2] == to_byte(c.b);
        if (!same) {
          ++mismatches;
          ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
        }
      }
    }
  }
}

TEST_F(Colorize, StrengthZeroGivesTheGreyVersion) {
  RgbBuffer src = noise_image(64, 48, 7);
  // The first 256 pixels are the first four 64-wide rows. Each is set to grey v.
  for (uint32_t v = 0; v < 64 * 4; ++v) {  // the first rows are grey levels 0..255
    uint8_t* p = src.pixels.data() + 3 * v;
    p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
  }
  auto out = colorize_image(engine, src, 0.0f);
  ASSERT_TRUE(out) << out.error().text();
  for (uint32_t i = 0; i < src.pixel_count(); ++i) {
    const uint8_t* s = src.pixels.data() + 3 * i;
    const uint8_t* d = out->pixels.data() + 3 * i;
    // With zero strength the output must be the zero-chroma colour of the source lightness, equal
    // in all three channels.
    const Srgb g = lab_to_rgb(lightness(s), 0, 0);
    ASSERT_EQ(d[0], to_byte(g.r)) << i;
    ASSERT_EQ(d[1], d[0]) << i;
    ASSERT_EQ(d[2], d[0]) << i;
    if (i < 256) {
      // Grey inputs must come back unchanged, which the grey round trip guarantees.
      ASSERT_EQ(d[0], s[0]) << "grey level " << i;
    }
  }
}

TEST_F(Colorize, EmptyImageStillRunsTheModel) {
  // Zero width with height 7. The output keeps both dimensions and has no pixels, yet the
  // colorizer session is still created.
  const RgbBuffer src(0, 7);
  auto out = colorize_image(engine, src, 1.0f);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->width, 0u);
  EXPECT_EQ(out->height, 7u);
  EXPECT_TRUE(out->pixels.empty());
  EXPECT_TRUE(engine.sessions[size_t(ModelKind::Colorizer)].has_value());
}

TEST(ColorizeErrors, ShortOutputAndMissingModel) {
  const RgbBuffer src = noise_image(4, 4, 1);

  Engine short_output(test_models_dir() + "/color-short", Backend::Cpu);
  auto out = colorize_image(short_output, src, 1.0f);
  ASSERT_FALSE(out);
  // The short model's output is rejected with a message naming the 262144 values expected, which
  // is two 512 by 512 chroma planes.
  EXPECT_NE(out.error().text().find("262144 values"), std::string::npos) << out.error().text();

  // An empty directory makes loading fail. The message starts with "loading " and names the model
  // file.
  testing::TempDir empty;
  Engine missing(empty.str(), Backend::Cpu);
  out = colorize_image(missing, src, 1.0f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text().rfind("loading ", 0), 0u) << out.error().text();
  EXPECT_NE(out.error().text().find("ddcolor_fp16.onnx"), std::string::npos);
}

}  // namespace
}  // namespace lumaret
