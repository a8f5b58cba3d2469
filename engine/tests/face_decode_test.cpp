// Letterbox geometry, model input layout and the decoding of detector outputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "yunet/detect_faces.h"

using namespace lumaret;

namespace {

// Builds every output at its exact expected length, filled with zeros. Index i picks the stride by
// i % 3 and the value kind by i / 3: 6400, 1600 and 400 anchors are the 80x80, 40x40 and 20x20
// grids of strides 8, 16 and 32 on a 640 input, times 1 class, 1 objectness, 4 box or 10 landmark
// values per anchor; i = 11 gives 400 * 10 = 4000 values.
DetectorOutputs zero_outputs() {
  DetectorOutputs out;
  const size_t anchors[3] = {6400, 1600, 400};
  const size_t per[4] = {1, 1, 4, 10};
  for (size_t i = 0; i < kDetectorOutputNames.size(); ++i) {
    detector_output(out, i).assign(anchors[i % 3] * per[i / 3], 0.0f);
  }
  return out;
}

// Raw values for one anchor: class and objectness scores, box centre offsets and log sizes in
// stride units, and five landmark points.
struct Plant {
  int stride;
  size_t anchor;
  float cls, obj;
  std::array<float, 4> bbox;
  std::array<float, 10> kps;
};

void plant(DetectorOutputs& out, const Plant& p) {
  // Any stride other than 8 or 16 lands in the stride-32 outputs.
  const size_t si = p.stride == 8 ? 0 : p.stride == 16 ? 1 : 2;
  detector_output(out, si)[p.anchor] = p.cls;
  // Output groups follow the zero_outputs layout: objectness at 3 + si, boxes at 6 + si with four
  // values per anchor, landmarks at 9 + si with ten.
  detector_output(out, 3 + si)[p.anchor] = p.obj;
  for (size_t k = 0; k < 4; ++k) detector_output(out, 6 + si)[4 * p.anchor + k] = p.bbox[k];
  for (size_t k = 0; k < 10; ++k) detector_output(out, 9 + si)[10 * p.anchor + k] = p.kps[k];
}

FaceRecord box(float x, float y, float w, float h) {
  FaceRecord f;
  f.x = x;
  f.y = y;
  f.w = w;
  f.h = h;
  return f;
}

}  // namespace

// scale is the longer side divided by 640, and each new side is the old one divided by it, rounded
// and never below 1: 6000x4000 gives 9.375 and 4000 / 9.375 = 426.67, so 427; a zero side still
// gives 1, and 0x0 gives scale 0.
TEST(Letterbox, FitsTheLongerSideTo640) {
  struct Case {
    uint32_t w, h;
    float scale;
    uint32_t new_w, new_h;
  };
  const Case cases[] = {
      {1280, 720, 2.0f, 640, 360},  {320, 240, 0.5f, 640, 480},   {640, 480, 1.0f, 640, 480},
      {100, 5000, 7.8125f, 13, 640}, {10000, 10, 15.625f, 640, 1}, {6000, 4000, 9.375f, 640, 427},
      {0, 0, 0.0f, 1, 1},            {0, 100, 0.15625f, 1, 640},   {100, 0, 0.15625f, 640, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Letterbox box = compute_letterbox(c.w, c.h);
    EXPECT_EQ(box.scale, c.scale);
    EXPECT_EQ(box.new_width, c.new_w);
    EXPECT_EQ(box.new_height, c.new_h);
  }
}

TEST(DetectorInput, UnchangedSizeCopiesBytesAsBgrPlanes) {
  RgbBuffer img(640, 480);
  // The value depends on the row through i / 1920 (640 pixels of 3 bytes), so a shifted row or a
  // swapped plane would show.
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 7 + i / 1920);
  const auto t = detector_input(img, compute_letterbox(640, 480));
  // Three 640x640 planes whatever the image size; 409600 = 640 * 640 is the offset of each next
  // plane.
  ASSERT_EQ(t.size(), 3u * 640 * 640);
  for (uint32_t y = 0; y < 640; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      const size_t i = size_t(y) * 640 + x;
      if (y < 480) {
        const uint8_t* p = img.at(x, y);
        // The first plane is blue, then green, then red, holding the raw 0..255 byte values with
        // no scaling.
        ASSERT_EQ(t[i], p[2]) << x << "," << y;
        ASSERT_EQ(t[409600 + i], p[1]);
        ASSERT_EQ(t[819200 + i], p[0]);
      } else {
        // Rows below the image are zero padding: the image sits at the top, not centred.
        ASSERT_EQ(t[i], 0.0f);
        ASSERT_EQ(t[409600 + i], 0.0f);
        ASSERT_EQ(t[819200 + i], 0.0f);
      }
    }
  }
}

// The filled region is exactly the letterbox's new size at the top left: 640x360 for 1280x720 and
// 13x640 for 100x5000.
TEST(DetectorInput, ResizedImageFillsOnlyTheTopLeftCorner) {
  // A constant colour survives the resize, so the filled region is exact.
  for (auto [w, h, fill_w, fill_h] : {std::array<uint32_t, 4>{1280, 720, 640, 360}, {100, 5000, 13, 640}}) {
    RgbBuffer img(w, h);
    for (size_t i = 0; i < img.pixels.size(); i += 3) {
      img.pixels[i] = 30;
      img.pixels[i + 1] = 20;
      img.pixels[i + 2] = 10;
    }
    const auto t = detector_input(img, compute_letterbox(w, h));
    for (uint32_t y = 0; y < 640; ++y) {
      for (uint32_t x = 0; x < 640; ++x) {
        const bool inside = x < fill_w && y < fill_h;
        const size_t i = size_t(y) * 640 + x;
        ASSERT_EQ(t[i], inside ? 10.0f : 0.0f) << w << "x" << h << " at " << x << "," << y;
        ASSERT_EQ(t[409600 + i], inside ? 20.0f : 0.0f);
        ASSERT_EQ(t[819200 + i], inside ? 30.0f : 0.0f);
      }
    }
  }
}

TEST(DecodeDetections, PlantedAnchorGivesExactBoxLandmarksAndScore) {
  DetectorOutputs out = zero_outputs();
  // Stride 16, column 5, row 3.
  plant(out, {16, 3 * 40 + 5, 1.0f, 0.64f, {0.5f, -0.25f, 0.0f, 0.0f},
              {0, 0, 1, 0, 0.5f, 0.5f, 0, 1, 1, 1}});
  // Scale 2 multiplies every decoded coordinate: the box corner (88 - 8, 44 - 8) = (80, 36)
  // becomes (160, 72), and a zero log size gives 16 * e^0 = 16, doubled to 32.
  const auto faces = decode_detections(out, 2.0f);
  ASSERT_EQ(faces.size(), 1u);
  const FaceRecord& f = faces[0];
  // centre ((0.5 + 5) * 16, (-0.25 + 3) * 16) = (88, 44), size 16, then x2.
  EXPECT_EQ(f.x, 160.0f);
  EXPECT_EQ(f.y, 72.0f);
  EXPECT_EQ(f.w, 32.0f);
  EXPECT_EQ(f.h, 32.0f);
  // Each landmark is (value + column, value + row) * 16, then doubled: the first pair (0, 0) gives
  // (80, 48) and so (160, 96).
  const std::array<float, 10> lm = {160, 96, 192, 96, 176, 112, 160, 128, 192, 128};
  EXPECT_EQ(f.landmarks, lm);
  // The score is the geometric mean sqrt(cls * obj), here sqrt(1 * 0.64).
  EXPECT_EQ(f.score, std::sqrt(0.64f));
}

TEST(DecodeDetections, ScoreThresholdAndClamping) {
  const float t = 0.7f;
  ASSERT_EQ(std::sqrt(t * t), t);  // c = o = 0.7 lands exactly on the threshold
  const float below = std::nextafter(t, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float cls, obj;
    bool kept;
  };
  // Scores are clamped to [0, 1] before the product: 5 becomes 1 and sqrt(1 * 0.49) = 0.7 passes,
  // while -1 becomes 0. A NaN in either input gives a NaN score, and such a face is kept.
  const Case cases[] = {
      {t, t, true},          {below, below, false}, {5.0f, t * t, true},  // cls clamps to 1
      {-1.0f, 1.0f, false},  {1.0f, 0.0f, false},   {nan, 1.0f, true},  {1.0f, nan, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cls << " " << c.obj);
    DetectorOutputs out = zero_outputs();
    // Anchor 399 is the last cell of the 20x20 stride-32 grid; its box values stay zero.
    plant(out, {32, 399, c.cls, c.obj, {}, {}});
    EXPECT_EQ(decode_detections(out, 1.0f).size(), c.kept ? 1u : 0u);
  }
}

TEST(DecodeDetections, NanScoresSortBySignBit) {
  // Faces come out ordered by score from high to low, with NaNs placed by their sign bit: a
  // positive NaN ahead of every number and a negative one after.
  DetectorOutputs out = zero_outputs();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  plant(out, {8, 0, -nan, 1.0f, {}, {}});       // decoded first, sorts last
  plant(out, {8, 3000, 0.9f, 0.9f, {}, {}});    // an ordinary face
  plant(out, {32, 399, nan, 1.0f, {}, {}});     // decoded last, sorts first
  const auto faces = decode_detections(out, 1.0f);
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_TRUE(std::isnan(faces[0].score) && !std::signbit(faces[0].score));
  EXPECT_EQ(faces[1].score, std::sqrt(0.9f * 0.9f));
  EXPECT_TRUE(std::isnan(faces[2].score) && std::signbit(faces[2].score));
  EXPECT_EQ(faces[0].x, 592.0f);  // anchor 399 of stride 32: column 19, row 19
  EXPECT_EQ(faces[2].x, -4.0f);   // anchor 0 of stride 8, partly outside the image
}

TEST(DecodeDetections, EqualScoresKeepDecodingOrderAndTheFirstSurvives) {
  DetectorOutputs out = zero_outputs();
  // Stride 16 at column 1 gives a centre of (0.25 + 1) * 16 = 20 and size 16; stride 8 at column 2
  // gives (0.5 + 2) * 8 = 20 and size e^ln2 * 8 = 16. Stride 8 is decoded first, so with equal
  // scores it stays ahead and suppression drops the stride-16 copy.
  const float ln2 = std::log(2.0f);
  // The same 16x16 box centred at (20, 20) from stride 16 and from stride 8;
  // the landmarks tell them apart.
  plant(out, {16, 1 * 40 + 1, 0.8f, 0.8f, {0.25f, 0.25f, 0, 0}, {16, 16, 16, 16, 16, 16, 16, 16, 16, 16}});
  plant(out, {8, 2 * 80 + 2, 0.8f, 0.8f, {0.5f, 0.5f, ln2, ln2}, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8}});
  // A separate face with the same score at stride 32 stays after it.
  plant(out, {32, 399, 0.8f, 0.8f, {}, {}});
  const auto faces = decode_detections(out, 1.0f);
  ASSERT_EQ(faces.size(), 2u);
  // (8 + 2) * 8 = 80 can only be the stride-8 landmark, which shows which duplicate survived.
  EXPECT_EQ(faces[0].landmarks[0], (8.0f + 2.0f) * 8.0f);
  EXPECT_EQ(faces[1].x, 592.0f);
}

TEST(DecodeDetections, NoPassingAnchorGivesNoFaces) {
  EXPECT_TRUE(decode_detections(zero_outputs(), 1.0f).empty());
}

// Each output in turn is one value short. The check names it with the held and needed counts, and
// decode returns no faces even though a passing anchor is planted, so it never reads the short
// buffer.
TEST(DecodeDetections, ShortOutputIsReportedAndNeverRead) {
  for (size_t i = 0; i < kDetectorOutputNames.size(); ++i) {
    DetectorOutputs out = zero_outputs();
    auto& v = detector_output(out, i);
    const size_t need = v.size();
    v.resize(need - 1);
    plant(out, {8, 0, 1.0f, 1.0f, {}, {}});  // a face that a full set would report
    const auto error = check_detector_outputs(out);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), "detector output `" + std::string(kDetectorOutputNames[i]) + "` holds " +
                                 std::to_string(need - 1) + " values, expected at least " +
                                 std::to_string(need));
    EXPECT_TRUE(decode_detections(out, 1.0f).empty());
  }
  // Longer outputs pass: the rule is at least, not exactly, the expected count.
  DetectorOutputs longer = zero_outputs();
  for (size_t i = 0; i < kDetectorOutputNames.size(); ++i) detector_output(longer, i).push_back(1.0f);
  EXPECT_FALSE(check_detector_outputs(longer).has_value());
}

// Overlap is intersection over union, and a later face is dropped only above 0.3: a 10x3 box
// inside a 10x10 one gives 30 / 100 = 0.3 and stays, while 10x4 gives 0.4 and goes. Touching edges
// share zero area, and two zero-width boxes are both kept.
TEST(SuppressOverlaps, RatioAboveThresholdDropsTheLaterFace) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    FaceRecord first, second;
    bool second_kept;
  };
  const Case cases[] = {
      {"ratio exactly 0.3", box(0, 0, 10, 10), box(0, 0, 10, 3), true},
      {"ratio 0.4", box(0, 0, 10, 10), box(0, 0, 10, 4), false},
      {"identical", box(5, 5, 8, 8), box(5, 5, 8, 8), false},
      {"disjoint", box(0, 0, 10, 10), box(20, 0, 10, 10), true},
      {"touching", box(0, 0, 10, 10), box(10, 0, 10, 10), true},
      {"zero width", box(5, 5, 0, 10), box(5, 5, 0, 10), true},
      // NaN-aware max/min take the other operand: the boxes coincide.
      {"NaN x", box(0, 0, 10, 10), box(nan, 0, 10, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Input order decides which face is the later one; the first is never dropped here.
    const auto kept = suppress_overlaps({c.first, c.second});
    EXPECT_EQ(kept.size(), c.second_kept ? 2u : 1u);
  }
}
