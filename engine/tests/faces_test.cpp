// Face alignment, paste-back and repair, and detection through the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <filesystem>
#include <limits>
#include <string>

#include "face/alignment.h"
#include "face/paste_back.h"
#include "image/codec.h"
#include "lib/engine.h"
#include "lib/face_repair.h"
#include "support/test_support.h"
#include "yunet/detect_faces.h"

using namespace lumaret;
namespace lt = lumaret::testing;
namespace fs = std::filesystem;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The template's five points moved so that crop point (256, 300) lands on
// (cx, cy), scaled by `scale` and turned by `angle` around it.
std::array<float, 10> face_landmarks(float cx, float cy, float scale, float angle = 0.0f) {
  std::array<float, 10> lm{};
  const float c = std::cos(angle), s = std::sin(angle);
  for (size_t k = 0; k < 5; ++k) {
    // The offset of template point k from the crop anchor (256, 300), scaled; the rotation then
    // places it around (cx, cy), so an exact fit maps every point back onto the template.
    const float dx = (kTemplateMeanX + kTemplateOffsets[k][0] - 256.0f) * scale;
    const float dy = (kTemplateMeanY + kTemplateOffsets[k][1] - 300.0f) * scale;
    lm[2 * k] = cx + c * dx - s * dy;
    lm[2 * k + 1] = cy + s * dx + c * dy;
  }
  return lm;
}

// Only the landmarks are filled; box and score stay at their defaults.
FaceRecord face_at(float cx, float cy, float scale) {
  FaceRecord f;
  f.landmarks = face_landmarks(cx, cy, scale);
  return f;
}

RgbBuffer constant_image(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbBuffer img(w, h);
  for (size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

// Copies one pixel out so that whole pixels compare with EXPECT_EQ.
std::array<uint8_t, 3> pixel(const RgbBuffer& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2]};
}

std::string models(const std::string& folder) { return lt::test_models_dir() + "/" + folder; }

// Reads the engine's per-kind slot directly to tell whether a call opened the model.
bool session_open(const Engine& engine, ModelKind kind) {
  return engine.sessions[static_cast<size_t>(kind)].has_value();
}

}  // namespace

// ---- alignment ----

TEST(FaceAlignment, CarriesTheLandmarksOntoTheTemplate) {
  struct Case {
    float cx, cy, scale, angle;
  };
  // The last angle is about -pi/2, a quarter turn.
  const Case cases[] = {{150, 140, 0.5f, 0.0f}, {900, 700, 2.0f, 0.5f}, {40, 60, 0.25f, -1.5707964f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.scale << " " << c.angle);
    const auto lm = face_landmarks(c.cx, c.cy, c.scale, c.angle);
    const auto m = fit_alignment(lm);
    ASSERT_TRUE(m.has_value());
    const AffineMatrix& a = *m;
    // Equal diagonals and opposite off-diagonals make a similarity transform: rotation and uniform
    // scale, no shear.
    EXPECT_EQ(a[0], a[4]);
    EXPECT_EQ(a[1], -a[3]);
    // The matrix maps photo to crop, so a face drawn at `scale` is enlarged by 1 / scale; the
    // tolerance grows with it.
    EXPECT_NEAR(std::hypot(a[0], a[3]), 1.0f / c.scale, 1e-4f / c.scale);
    for (size_t k = 0; k < 5; ++k) {
      // Applying the matrix to each landmark must land within 0.02 px of its template point.
      const float u = a[0] * lm[2 * k] + a[1] * lm[2 * k + 1] + a[2];
      const float v = a[3] * lm[2 * k] + a[4] * lm[2 * k + 1] + a[5];
      EXPECT_NEAR(u, kTemplateMeanX + kTemplateOffsets[k][0], 2e-2f);
      EXPECT_NEAR(v, kTemplateMeanY + kTemplateOffsets[k][1], 2e-2f);
    }
  }
}

TEST(FaceAlignment, UnusableLandmarksGiveNoFit) {
  std::array<float, 10> same{};
  same.fill(37.0f);
  std::array<float, 10> tiny = same;  // spread far below a pixel: S < 1e-6
  tiny[0] += 1e-4f;
  std::array<float, 10> nan = face_landmarks(100, 100, 1);
  nan[3] = kNan;
  std::array<float, 10> inf = face_landmarks(100, 100, 1);
  inf[4] = std::numeric_limits<float>::infinity();
  const std::array<float, 10> huge = face_landmarks(0, 0, 1e7f);  // scale ~1e-7: a^2 + b^2 < 1e-12
  for (const auto& lm : {same, tiny, nan, inf, huge}) EXPECT_FALSE(fit_alignment(lm).has_value());
  // A face at scale 1e5 still fits, while 1e7 does not.
  EXPECT_TRUE(fit_alignment(face_landmarks(0, 0, 1e5f)).has_value());
}

// ---- mask and paste-back ----

TEST(FaceMask, WeightIsFullInsideAndFeathersToZeroAtOnePointOne) {
  struct Case {
    float u, v, weight;
  };
  // The mask is an ellipse around crop point (256, 300) with semi-axes 170 across and 220 down.
  // 426 = 256 + 170 and 80 = 300 - 220 sit at r = 1, 443 = 256 + 187 at r = 1.1.
  const Case cases[] = {
      {256, 300, 1.0f},      {426, 300, 1.0f},  // r = 1
      {256, 80, 1.0f},       {256, 520, 1.0f},  // ends of the long axis
      {443, 300, 0.0f},      {256, 542, 0.0f},  // r = 1.1
      {0, 0, 0.0f},          {511, 511, 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(face_mask_weight(c.u, c.v), c.weight) << c.u << "," << c.v;
  // Between r = 1 and 1.1 the weight falls linearly: 178.5 / 170 = 1.05 gives half weight.
  EXPECT_NEAR(face_mask_weight(434.5f, 300), 0.5f, 1e-5f);  // r = 1.05
  EXPECT_NEAR(face_mask_weight(256, 300 - 231), 0.5f, 1e-5f);
}

TEST(PasteBox, CoversTheFootprintClampedToThePhoto) {
  const AffineMatrix identity = {1, 0, 0, 0, 1, 0};
  // paste_box is the inclusive photo rectangle where the crop's 512x512 square can land; since the
  // matrix maps photo to crop, under `half` u = 0 at x = 20 and u = 512 at x = 1044.
  PasteBox b = paste_box(identity, 300, 200);
  EXPECT_EQ(b.x_lo, 0u);
  EXPECT_EQ(b.y_lo, 0u);
  EXPECT_EQ(b.x_hi, 299u);
  EXPECT_EQ(b.y_hi, 199u);

  const AffineMatrix half = {0.5f, 0, -10, 0, 0.5f, -20};  // footprint x 20..1044, y 40..1064
  b = paste_box(half, 2000, 2000);
  EXPECT_EQ(b.x_lo, 20u);
  EXPECT_EQ(b.y_lo, 40u);
  EXPECT_EQ(b.x_hi, 1044u);
  EXPECT_EQ(b.y_hi, 1064u);

  // u = x - 1000 puts the footprint at x 1000..1512, wholly past a 300-wide photo.
  const AffineMatrix far_right = {1, 0, -1000, 0, 1, 0};
  EXPECT_TRUE(paste_box(far_right, 300, 200).empty());
  // Entirely above the photo: the saturated box is row 0, where nothing lands.
  const AffineMatrix above = {1, 0, 0, 0, 1, 600};  // footprint y -600..-88
  RgbBuffer photo = lt::noise_image(300, 200, 2);
  const RgbBuffer before = photo;
  paste_back(photo, constant_image(512, 512, 9, 9, 9), above);
  EXPECT_EQ(photo.pixels, before.pixels);
  // A photo of zero width or height gives an empty box.
  EXPECT_TRUE(paste_box(identity, 0, 200).empty());
  EXPECT_TRUE(paste_box(identity, 300, 0).empty());
}

TEST(PasteBack, FeathersAConstantCropIntoAConstantPhoto) {
  // Photo pixel (x, y) sits at crop point (x / 2, y / 2).
  const AffineMatrix m = {0.5f, 0, 0, 0, 0.5f, 0};
  RgbBuffer photo = constant_image(1100, 1100, 100, 100, 100);
  const RgbBuffer crop = constant_image(512, 512, 200, 200, 200);
  // Photo (512, 600) is crop (256, 300), the mask centre; crop u = 426, 434.5 and 443 give r = 1,
  // 1.05 and 1.1, hence weights 1, 0.5 and 0, and 100 * 0.5 + 200 * 0.5 = 150.
  paste_back(photo, crop, m);
  using P = std::array<uint8_t, 3>;
  EXPECT_EQ(pixel(photo, 512, 600), (P{200, 200, 200}));   // mask centre
  EXPECT_EQ(pixel(photo, 852, 600), (P{200, 200, 200}));   // r = 1
  EXPECT_EQ(pixel(photo, 869, 600), (P{150, 150, 150}));   // r = 1.05
  EXPECT_EQ(pixel(photo, 886, 600), (P{100, 100, 100}));   // r = 1.1
  EXPECT_EQ(pixel(photo, 512, 1023), (P{200, 200, 200}));  // hard edge at the crop's last row
  // Row 1024 is v = 512, outside the crop, so it is skipped even though the mask weight there
  // would still be 1.
  EXPECT_EQ(pixel(photo, 512, 1024), (P{100, 100, 100}));
  EXPECT_EQ(pixel(photo, 512, 100), (P{100, 100, 100}));   // r > 1.1 above the face
  // Every blend lies between photo and crop values, and nothing is written where u or v reaches
  // 512.
  for (uint32_t y = 0; y < photo.height; ++y) {
    for (uint32_t x = 0; x < photo.width; ++x) {
      const uint8_t v = photo.at(x, y)[0];
      ASSERT_TRUE(v >= 100 && v <= 200) << x << "," << y;
      if (x >= 1024 || y >= 1024) {
        ASSERT_EQ(v, 100) << x << "," << y;
      }
    }
  }
}

TEST(PasteBack, BilinearSampleRoundsHalvesAwayAndClampsAtTheLastRow) {
  const AffineMatrix m = {0.5f, 0, 0, 0, 0.5f, 0};
  RgbBuffer crop(512, 512);
  // R holds x / 2 and G holds y / 2, so the interpolated bytes can be read off the coordinates.
  for (uint32_t y = 0; y < 512; ++y) {
    for (uint32_t x = 0; x < 512; ++x) {
      uint8_t* p = crop.at(x, y);
      p[0] = uint8_t(x / 2);
      p[1] = uint8_t(y / 2);
      p[2] = 7;
    }
  }
  RgbBuffer photo = constant_image(1024, 1024, 0, 0, 0);
  paste_back(photo, crop, m);
  using P = std::array<uint8_t, 3>;
  // u = 101.5 between columns holding 50 and 51: 50.5 rounds up.
  EXPECT_EQ(pixel(photo, 203, 600), (P{51, 150, 7}));
  // u = 100.5 between two 50s.
  EXPECT_EQ(pixel(photo, 201, 600), (P{50, 150, 7}));
  // v = 511.5 reads row 511 twice.
  EXPECT_EQ(pixel(photo, 512, 1023), (P{128, 255, 7}));
}

// Literal transcription of the blend over the box, recomputing everything per pixel.
void ref_paste_back(RgbBuffer& photo, const RgbBuffer& crop, const AffineMatrix& m) {
  // Only five entries are read: the second diagonal is taken to equal the first, as in the
  // similarity matrices the random test builds.
  const float a = m[0], nb = m[1], tx = m[2], b = m[3], ty = m[5];
  const PasteBox box = paste_box(m, photo.width, photo.height);
  if (box.empty()) return;
  // NaN becomes 0; anything else is rounded, halves away from zero, and clamped to a byte.
  auto to_byte = [](float s) { return std::isnan(s) ? uint8_t(0) : uint8_t(std::clamp(std::round(s), 0.0f, 255.0f)); };
  for (uint32_t y = box.y_lo; y <= box.y_hi; ++y) {
    for (uint32_t x = box.x_lo; x <= box.x_hi; ++x) {
      const float u = (a * float(x) + nb * float(y)) + tx;
      const float v = (b * float(x) + a * float(y)) + ty;
      // The bounds are written negated, so a NaN coordinate is skipped as well.
      if (!(0.0f <= u && u < 512.0f && 0.0f <= v && v < 512.0f)) continue;
      const float du = (u - 256.0f) / 170.0f, dv = (v - 300.0f) / 220.0f;
      const float r = std::sqrt(du * du + dv * dv);
      // Weight is 1 up to r = 1 and falls by 10 per unit of r, reaching 0 at r = 1.1.
      const float weight = std::clamp((1.0f - r) / 0.1f + 1.0f, 0.0f, 1.0f);
      if (weight <= 0.0f) continue;
      const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
      // The far neighbours are clamped to 511, so a point past the last centre reads the last row
      // or column twice.
      const int x1 = std::min(x0 + 1, 511), y1 = std::min(y0 + 1, 511);
      const float fx = u - float(x0), fy = v - float(y0);
      uint8_t* d = photo.at(x, y);
      for (int c = 0; c < 3; ++c) {
        const float s = float(crop.at(x0, y0)[c]) * (1 - fx) * (1 - fy) + float(crop.at(x1, y0)[c]) * fx * (1 - fy) +
                        float(crop.at(x0, y1)[c]) * (1 - fx) * fy + float(crop.at(x1, y1)[c]) * fx * fy;
        // Blends from the photo's current byte toward the sample by the mask weight.
        d[c] = to_byte(float(d[c]) * (1 - weight) + s * weight);
      }
    }
  }
}

TEST(PasteBack, MatchesLiteralReferenceOnRandomAlignments) {
  // Random photos and turned, scaled faces placed inside the photo, across its
  // edges or mostly outside it; a few whole-number matrices land crop points
  // exactly on the crop's last row and column.
  std::mt19937 gen(5);
  auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
  const RgbBuffer crop = lt::noise_image(512, 512, 99);
  for (int round = 0; round < 40; ++round) {
    const uint32_t w = uint32_t(uni(150, 700)), h = uint32_t(uni(150, 600));
    // Every fifth round is axis-aligned, with scale 0.5, 1.5 or 1 for rounds 0, 5 and 10, and its
    // translation is rounded to whole numbers.
    const float angle = round % 5 == 0 ? 0.0f : uni(-3.2f, 3.2f);
    const float scale = round % 5 == 0 ? float(1 + round % 3) / 2 : std::exp(uni(-1.0f, 1.2f));  // crop px per photo px
    const float a = std::cos(angle) * scale, b = std::sin(angle) * scale;
    // The mask centre (256, 300) lands at photo point (px, py).
    const float px = uni(-0.3f, 1.3f) * float(w), py = uni(-0.3f, 1.3f) * float(h);
    // Built so that (px, py) maps to exactly (256, 300): u = a px - b py + 256 - (a px - b py).
    AffineMatrix m = {a, -b, 256.0f - (a * px - b * py), b, a, 300.0f - (b * px + a * py)};
    if (round % 5 == 0) {
      m[2] = std::round(m[2]);
      m[5] = std::round(m[5]);
    }
    RgbBuffer photo = lt::noise_image(w, h, uint32_t(round));
    RgbBuffer expected = photo;
    paste_back(photo, crop, m);
    ref_paste_back(expected, crop, m);
    // The comparison is byte for byte, so a single rounding difference fails.
    ASSERT_EQ(photo.pixels, expected.pixels) << "round " << round << " photo " << w << "x" << h << " matrix "
                                             << m[0] << " " << m[1] << " " << m[2] << " " << m[3] << " " << m[5];
  }
}

// ---- repaired crop conversion ----

TEST(RepairTensors, InputAndOutputConversions) {
  RgbBuffer crop(512, 512);
  // Bytes map to [-1, 1] as v / 255 * 2 - 1, one plane per channel in R, G, B order: pixel 0's R
  // of 255 gives in[0] = 1, and pixel 1's R, left at 0, gives in[1] = -1.
  crop.at(0, 0)[0] = 255;  // R of pixel 0
  crop.at(1, 0)[1] = 255;  // G of pixel 1
  crop.at(2, 0)[2] = 0;
  const auto in = repair_input(crop);
  ASSERT_EQ(in.size(), kRepairValues);
  EXPECT_EQ(in[0], 1.0f);
  EXPECT_EQ(in[1], -1.0f);
  EXPECT_EQ(in[kRepairPlane + 1], 1.0f);
  EXPECT_EQ(in[2 * kRepairPlane + 2], -1.0f);

  // Every untouched output value is -1, which converts to byte 0.
  std::vector<float> out(kRepairValues, -1.0f);
  // Conversion is (o + 1) / 2 clamped to [0, 1], times 255 and rounded; values past either end
  // saturate, and NaNs of either sign give 0.
  const float values[] = {-1.0f, 1.0f, 0.0f, kNan, 3.0f, -3.0f, -kNan, 0.5f};
  const uint8_t bytes[] = {0, 255, 128, 0, 255, 0, 0, 191};  // 127.5 -> 128, 191.25 -> 191
  for (size_t i = 0; i < 8; ++i) out[kRepairPlane + i] = values[i];  // the G plane
  out[2 * kRepairPlane + 5] = 1.0f;                                   // B of pixel 5
  const RgbBuffer repaired = repaired_crop(out.data());
  ASSERT_EQ(repaired.width, 512u);
  ASSERT_EQ(repaired.height, 512u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(repaired.pixels[3 * i], 0) << i;
    EXPECT_EQ(repaired.pixels[3 * i + 1], bytes[i]) << i;
  }
  EXPECT_EQ(repaired.pixels[3 * 5 + 2], 255);
  // Pixel 4's blue stays 0, so the 1.0 written for pixel 5 landed nowhere else.
  EXPECT_EQ(repaired.pixels[3 * 4 + 2], 0);
}

TEST(RepairTensors, RepairedCropMatchesLiteralConversion) {
  // Every value class: inside and beyond [-1, 1], values whose byte lies
  // exactly on a half, infinities and NaNs, in all three planes.
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> spread(-1.6f, 1.6f);
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {kNan, -kNan, inf, -inf, -0.0f, 0.0f, 1.0f, -1.0f, 0.5f / 255 * 2 - 1,
                            1.5f / 255 * 2 - 1, 254.5f / 255 * 2 - 1, std::nextafter(1.0f, 2.0f),
                            std::nextafter(-1.0f, -2.0f), 3.4e38f, -3.4e38f, 1e-30f};
  std::vector<float> out(kRepairValues);
  for (size_t i = 0; i < out.size(); ++i) {
    // Every third value cycles through the specials; the rest spread past both ends of [-1, 1].
    out[i] = i % 3 == 0 ? specials[(i / 3) % std::size(specials)] : spread(gen);
    // k / 2 / 255 * 2 - 1 puts the byte on a whole number or an exact half.
    if (i % 5 == 1) out[i] = (float(gen() % 511) / 2) / 255 * 2 - 1;  // near a half
  }
  const RgbBuffer repaired = repaired_crop(out.data());
  for (size_t p = 0; p < kRepairPlane; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      const float o = out[c * kRepairPlane + p];
      const float t = std::clamp((o + 1) * 0.5f, 0.0f, 1.0f);
      const uint8_t expected = std::isnan(t) ? 0 : uint8_t(std::clamp(std::round(t * 255), 0.0f, 255.0f));
      ASSERT_EQ(repaired.pixels[3 * p + c], expected) << "pixel " << p << " channel " << c << " value " << o;
    }
  }
}

// ---- repair_faces through the runtime ----

TEST(RepairFaces, SkippedFacesNeverLoadTheModel) {
  // With no faces, or only faces whose landmarks all coincide so that no alignment fits, the photo
  // comes back unchanged and the model is never opened; in the empty folder any load would fail.
  lt::TempDir empty;  // no model files at all
  Engine engine(empty.str(), Backend::Cpu);
  const RgbBuffer photo = lt::noise_image(64, 48, 7);
  FaceRecord collapsed;
  collapsed.landmarks.fill(20.0f);
  for (const auto& faces : {std::vector<FaceRecord>{}, std::vector<FaceRecord>{collapsed, collapsed}}) {
    auto result = repair_faces(engine, photo, faces);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->width, photo.width);
    EXPECT_EQ(result->height, photo.height);
    EXPECT_EQ(result->pixels, photo.pixels);
  }
  EXPECT_FALSE(session_open(engine, ModelKind::FaceRepairer));
}

TEST(RepairFaces, PhotoWithoutPixelsComesBackAsIs) {
  lt::TempDir empty;
  Engine engine(empty.str(), Backend::Cpu);
  // Zero-sized photos are returned before the model is needed, so the empty folder causes no
  // error.
  for (const RgbBuffer& photo : {RgbBuffer(), RgbBuffer(0, 40), RgbBuffer(40, 0)}) {
    auto result = repair_faces(engine, photo, {face_at(0, 0, 0.5f)});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->width, photo.width);
    EXPECT_EQ(result->height, photo.height);
    EXPECT_TRUE(result->pixels.empty());
  }
}

TEST(RepairFaces, MissingModelFailsWithTheLoadingError) {
  lt::TempDir empty;
  Engine engine(empty.str(), Backend::Cpu);
  // A face that aligns forces the model to load, so the empty folder's missing file surfaces as
  // the loading error.
  auto result = repair_faces(engine, lt::noise_image(300, 300, 1), {face_at(150, 150, 0.5f)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "loading " + empty.file("gfpgan_v1.4_fp16.onnx"));
}

TEST(RepairFaces, NegatingModelInvertsTheFaceOfAConstantPhoto) {
  // The face is drawn at half scale around (150, 160), so each photo pixel spans two crop pixels
  // and the mask ellipse is 85 by 110 photo pixels.
  Engine engine(models("faces-repairer"), Backend::Cpu);
  const RgbBuffer photo = constant_image(300, 320, 60, 120, 200);
  auto result = repair_faces(engine, photo, {face_at(150, 160, 0.5f)});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // (v/255 - 0.5) * 2 negated, then back to bytes: 255 - v.
  using P = std::array<uint8_t, 3>;
  // 60, 120, 200 invert to 255 - v = 195, 135, 55.
  EXPECT_EQ(pixel(*result, 150, 160), (P{195, 135, 55}));
  EXPECT_EQ(pixel(*result, 150, 230), (P{195, 135, 55}));  // crop row 440, still inside
  // Row 20 is crop v = 300 - 140 * 2 = 20, about r = 1.27, beyond the mask.
  EXPECT_EQ(pixel(*result, 150, 20), (P{60, 120, 200}));   // above the mask
  EXPECT_EQ(pixel(*result, 5, 160), (P{60, 120, 200}));
  EXPECT_EQ(pixel(*result, 295, 315), (P{60, 120, 200}));
  size_t inverted = 0, blended = 0;
  for (uint32_t y = 0; y < photo.height; ++y) {
    for (uint32_t x = 0; x < photo.width; ++x) {
      const P p = pixel(*result, x, y);
      // Each channel stays between the photo value and its inverse.
      ASSERT_TRUE(p[0] >= 60 && p[0] <= 195 && p[2] >= 55 && p[2] <= 200) << x << "," << y;
      if (p == P{195, 135, 55}) {
        ++inverted;
      } else if (p != P{60, 120, 200}) {
        ++blended;
      }
    }
  }
  // The half-size ellipse covers about pi * 85 * 110 pixels, and its rim more.
  EXPECT_NEAR(double(inverted), 3.14159 * 85 * 110, 600.0);
  EXPECT_GT(blended, 1000u);
  // The model is opened once a face is actually repaired.
  EXPECT_TRUE(session_open(engine, ModelKind::FaceRepairer));
}

TEST(RepairFaces, EachCropComesFromTheInputPhotoAndBlendsOverTheResult) {
  Engine engine(models("faces-repairer"), Backend::Cpu);
  const RgbBuffer photo = constant_image(300, 320, 60, 120, 200);
  const FaceRecord face = face_at(150, 160, 0.5f);
  auto once = repair_faces(engine, photo, {face});
  auto twice = repair_faces(engine, photo, {face, face});
  ASSERT_TRUE(once.has_value() && twice.has_value());
  // A crop cut from the result would be inverted back to the photo's colour.
  EXPECT_EQ(pixel(*twice, 150, 160), (std::array<uint8_t, 3>{195, 135, 55}));
  // On the rim the second blend starts from the first one's bytes.
  size_t moved = 0;
  for (size_t i = 0; i < photo.pixels.size(); i += 3) {
    // Red only moves upward, from 60 toward 195, so the second blend can only add to the first.
    ASSERT_GE(twice->pixels[i], once->pixels[i]);
    if (twice->pixels[i] > once->pixels[i]) ++moved;
  }
  EXPECT_GT(moved, 1000u);
}

TEST(RepairFaces, OutputBeyondUnitRangeSaturates) {
  Engine engine(models("faces-repairer-x4"), Backend::Cpu);
  const RgbBuffer photo = constant_image(300, 320, 10, 250, 40);
  auto result = repair_faces(engine, photo, {face_at(150, 160, 0.5f)});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The clamp turns values past -1 and 1 into exactly 0 and 255 rather than wrapping.
  EXPECT_EQ(pixel(*result, 150, 160), (std::array<uint8_t, 3>{0, 255, 0}));
}

TEST(RepairFaces, ShortModelOutputIsAnError) {
  // The needed count is 3 * 512 * 512 = 786432; this model returns 1536 fewer.
  Engine engine(models("faces-repairer-short"), Backend::Cpu);
  auto result = repair_faces(engine, lt::noise_image(300, 320, 3), {face_at(150, 160, 0.5f)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "face repair output `output` holds 784896 values, expected at least 786432");
}

TEST(RepairFaces, FaceAtTheCornerChangesOnlyPixelsInsideItsFootprint) {
  Engine engine(models("faces-repairer"), Backend::Cpu);
  const RgbBuffer photo = lt::noise_image(200, 160, 11);
  // Crop point (256, 300) on the photo's top-left corner: the footprint spans
  // x -128..128 and y -150..106.
  const FaceRecord face = face_at(0, 0, 0.5f);
  auto result = repair_faces(engine, photo, {face});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  size_t changed = 0;
  for (uint32_t y = 0; y < photo.height; ++y) {
    for (uint32_t x = 0; x < photo.width; ++x) {
      const bool same = pixel(*result, x, y) == pixel(photo, x, y);
      // Pixels past x 129 or y 107 must be unchanged, allowing one pixel beyond the footprint
      // edges named above.
      if (x > 129 || y > 107) {
        ASSERT_TRUE(same) << x << "," << y;
      }
      if (!same) ++changed;
    }
  }
  // The part of the mask that falls inside the photo must still change a substantial area.
  EXPECT_GT(changed, 2000u);
}

// ---- detect_faces through the runtime ----

TEST(DetectFaces, GeneratedDetectorGivesThePlantedFacesInImagePixels) {
  Engine engine(models("faces-detector"), Backend::Cpu);
  // 1280x720 letterboxes at scale 2, so model-space positions double: the first box sits at (160,
  // 78) in the 640 input.
  const RgbBuffer image = lt::noise_image(1280, 720, 5);  // scale 2
  auto faces = detect_faces(engine, image);
  ASSERT_TRUE(faces.has_value()) << faces.error().text();
  ASSERT_EQ(faces->size(), 2u);
  const FaceRecord& a = (*faces)[0];
  // Faces come sorted by score: sqrt(0.81) = 0.9 ahead of sqrt(0.75), about 0.866.
  EXPECT_EQ(a.score, std::sqrt(0.81f));
  EXPECT_EQ((std::array<float, 4>{a.x, a.y, a.w, a.h}), (std::array<float, 4>{320, 156, 16, 16}));
  EXPECT_EQ(a.landmarks, (std::array<float, 10>{304, 144, 336, 144, 320, 168, 308, 184, 332, 184}));
  const FaceRecord& b = (*faces)[1];
  EXPECT_EQ(b.score, std::sqrt(0.75f));
  EXPECT_EQ((std::array<float, 4>{b.x, b.y, b.w, b.h}), (std::array<float, 4>{416, 288, 64, 64}));
  EXPECT_EQ(b.landmarks, (std::array<float, 10>{432, 304, 464, 304, 448, 320, 440, 336, 456, 336}));
  EXPECT_TRUE(session_open(engine, ModelKind::FaceDetector));

  // The session is reused by later calls.
  auto again = detect_faces(engine, lt::noise_image(320, 240, 6));  // scale 0.5
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].x, 80.0f);

  // A 0x0 image has scale 0: every coordinate collapses to 0, and boxes of
  // zero size never suppress each other.
  auto none = detect_faces(engine, RgbBuffer());
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->size(), 2u);
  for (const FaceRecord& f : *none) {
    EXPECT_EQ((std::array<float, 4>{f.x, f.y, f.w, f.h}), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(f.landmarks, (std::array<float, 10>{}));
  }
}

TEST(DetectFaces, MalformedDetectorOutputsAreNamed) {
  struct Case {
    const char* folder;
    std::string text;
  };
  // Each folder holds a detector that breaks one rule: the stride-32 landmarks are 10 short of 400
  // * 10, or an output is absent.
  const Case cases[] = {
      {"faces-detector-short", "detector output `kps_32` holds 3990 values, expected at least 4000"},
      {"faces-detector-missing", "detector output `obj_16` is missing"},
  };
  for (const Case& c : cases) {
    Engine engine(models(c.folder), Backend::Cpu);
    auto faces = detect_faces(engine, lt::noise_image(64, 64, 1));
    ASSERT_FALSE(faces.has_value()) << c.folder;
    EXPECT_EQ(faces.error().text(), c.text);
  }
}

TEST(DetectFaces, MissingModelFailsWithTheLoadingError) {
  lt::TempDir empty;
  Engine engine(empty.str(), Backend::Cpu);
  auto faces = detect_faces(engine, lt::noise_image(64, 64, 1));
  ASSERT_FALSE(faces.has_value());
  EXPECT_EQ(faces.error().text(), "loading " + empty.file("yunet_2023mar.onnx"));
}

TEST(DetectFaces, RealDetectorFindsTheFaceInSharedPhotos) {
  const fs::path model = lt::shared_dir() / "models" / "yunet_2023mar.onnx";
  // The test runs only where the real model and sample photos exist: each missing photo is
  // skipped, and the whole test skips if none was found.
  if (!fs::exists(model)) GTEST_SKIP() << "no real face detector at " << model << "; skipped";
  lt::TempDir dir;
  fs::copy_file(model, dir.path() / "yunet_2023mar.onnx");
  Engine engine(dir.str(), Backend::Cpu);
  size_t photos = 0;
  for (const char* name : {"astronaut.png", "camera.png", "messi5.jpg"}) {
    SCOPED_TRACE(name);
    const fs::path path = lt::shared_dir() / "photos" / name;
    if (!fs::exists(path)) continue;
    auto decoded = decode_image(path.string());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    const RgbBuffer photo = convert_to_rgb(*decoded);
    auto faces = detect_faces(engine, photo);
    ASSERT_TRUE(faces.has_value()) << faces.error().text();
    ASSERT_FALSE(faces->empty());
    const FaceRecord& f = faces->front();
    const auto& lm = f.landmarks;
    EXPECT_GE(f.score, 0.7f);
    // Landmarks are five x, y pairs: left eye, right eye, nose tip, then two mouth points.
    EXPECT_LT(lm[0], lm[2]);                                       // left eye left of right eye
    EXPECT_LT(std::max(lm[1], lm[3]), std::min(lm[7], lm[9]));     // eyes above the mouth
    EXPECT_LT(std::max(lm[1], lm[3]), lm[5]);                      // and above the nose tip
    for (size_t k = 0; k < 5; ++k) {
      EXPECT_TRUE(lm[2 * k] > f.x && lm[2 * k] < f.x + f.w) << k;
      EXPECT_TRUE(lm[2 * k + 1] > f.y && lm[2 * k + 1] < f.y + f.h) << k;
    }
    // A real face is wider than 3% of the photo, and its box may reach at most 5% past the right
    // edge.
    EXPECT_GT(f.w, 0.03f * float(photo.width));
    EXPECT_LT(f.x + f.w, 1.05f * float(photo.width));
    ++photos;
  }
  if (photos == 0) GTEST_SKIP() << "no photos in " << (lt::shared_dir() / "photos") << "; skipped";
}
