/*
 * Detects faces by letterboxing the image into the top-left corner of a 640x640 three-plane float
 * input and running the face detector session once. The twelve named outputs are then copied into
 * DetectorOutputs and checked for size. Each stride's anchors are decoded into boxes and five
 * landmarks, scaled back to image pixels by the letterbox scale. Candidates are sorted by score,
 * best first, and greedily suppressed by overlap. The size check has to pass before decoding,
 * because decoding reads the outputs through raw pointers.
 */
#include "yunet/detect_faces.h"
#include "common/numeric.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "image/resize.h"

namespace lumaret {
namespace {

// One input plane holds 640 * 640 = 409600 floats.
constexpr size_t kPlane = size_t(kDetectorSide) * kDetectorSide;
// Grids per side are 640/8 = 80, 640/16 = 40 and 640/32 = 20 cells, giving 6400, 1600 and 400
// anchors.
constexpr std::array<int, 3> kStrides = {8, 16, 32};
constexpr float kScoreThreshold = 0.7f;
constexpr float kOverlapThreshold = 0.3f;

// Clamp to [0, 1] that lets a NaN through.
float clamp01(float v) {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// IEEE 754 total order as a signed integer key.
int32_t total_order_key(float v) {
  // Negative floats have the sign bit set. XOR with 0x7fffffff reverses their order: -1.0f becomes
  // -1065353217 and -2.0f becomes -1073741825, so -2 gets the smaller key. A positive NaN gets a
  // key above +infinity.
  auto bits = std::bit_cast<int32_t>(v);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// Values per anchor of the output at position i of kDetectorOutputNames.
size_t values_per_anchor(size_t i) {
  // i/3 picks the group: cls and obj hold one value per anchor, bbox holds four, and kps holds ten
  // (five x, y pairs).
  switch (i / 3) {
    case 0:
    case 1: return 1;
    case 2: return 4;
    default: return 10;
  }
}

size_t anchors_of_stride(int stride) {
  const size_t g = kDetectorSide / stride;
  return g * g;
}

// The members of DetectorOutputs in the order of kDetectorOutputNames.
constexpr std::array<std::vector<float> DetectorOutputs::*, 12> kOutputMembers = {
    &DetectorOutputs::cls_8,  &DetectorOutputs::cls_16,  &DetectorOutputs::cls_32,
    &DetectorOutputs::obj_8,  &DetectorOutputs::obj_16,  &DetectorOutputs::obj_32,
    &DetectorOutputs::bbox_8, &DetectorOutputs::bbox_16, &DetectorOutputs::bbox_32,
    &DetectorOutputs::kps_8,  &DetectorOutputs::kps_16,  &DetectorOutputs::kps_32};

// This is intersection over union. Two 10x10 boxes offset by 5 in x intersect in 50, with a union
// of 150, giving a ratio of 0.33 > 0.3. The check uni > 0 avoids dividing for boxes without area.
bool suppresses(const FaceRecord& a, const FaceRecord& b) {
  const float ix1 = max_ignoring_nan(a.x, b.x);
  const float iy1 = max_ignoring_nan(a.y, b.y);
  const float ix2 = min_ignoring_nan(a.x + a.w, b.x + b.w);
  const float iy2 = min_ignoring_nan(a.y + a.h, b.y + b.h);
  const float iw = max_ignoring_nan(ix2 - ix1, 0.0f);
  const float ih = max_ignoring_nan(iy2 - iy1, 0.0f);
  const float inter = iw * ih;
  const float uni = (b.w * b.h + a.w * a.h) - inter;
  return uni > 0.0f && inter / uni > kOverlapThreshold;
}

}  // namespace

// std::array::at throws std::out_of_range for any i of 12 or more.
std::vector<float>& detector_output(DetectorOutputs& o, size_t i) { return o.*kOutputMembers.at(i); }

const std::vector<float>& detector_output(const DetectorOutputs& o, size_t i) {
  return o.*kOutputMembers.at(i);
}

Letterbox compute_letterbox(uint32_t width, uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float side = static_cast<float>(kDetectorSide);
  Letterbox box;
  // The longer side is made to fit 640. For 1920x1080 the scale is 3, giving 640x360. A 320x240
  // image gets scale 0.5 and is enlarged to 640x480.
  box.scale = max_ignoring_nan(w / side, h / side);
  auto fit = [&](float len) {
    // The clamp keeps a very thin side at one pixel or more. For example, 6400x1 has scale 10, so
    // 0.1 would otherwise round to 0.
    return std::clamp<uint32_t>(saturate_u32(std::round(len / box.scale)), 1, kDetectorSide);
  };
  box.new_width = fit(w);
  box.new_height = fit(h);
  return box;
}

std::vector<float> detector_input(const RgbBuffer& image, const Letterbox& box) {
  const RgbBuffer resized = resize_image(image, box.new_width, box.new_height, ResizeFilter::Triangle);
  std::vector<float> values(3 * kPlane, 0.0f);
  float* blue = values.data();
  float* green = blue + kPlane;
  float* red = green + kPlane;
  for (uint32_t y = 0; y < box.new_height; ++y) {
    const uint8_t* src = resized.at(0, y);
    // Rows advance by the full 640, not by new_width, so the right and bottom margins keep their
    // zeros.
    const size_t row = size_t(y) * kDetectorSide;
    for (uint32_t x = 0; x < box.new_width; ++x) {
      red[row + x] = src[3 * x];
      green[row + x] = src[3 * x + 1];
      blue[row + x] = src[3 * x + 2];
    }
  }
  return values;
}

std::optional<EngineError> check_detector_outputs(const DetectorOutputs& outputs) {
  for (size_t i = 0; i < kDetectorOutputNames.size(); ++i) {
    // For example, bbox_8 needs 6400 * 4 = 25600 values and kps_32 needs 400 * 10 = 4000. Longer
    // outputs are accepted.
    const size_t need = anchors_of_stride(kStrides[i % 3]) * values_per_anchor(i);
    const size_t have = detector_output(outputs, i).size();
    if (have < need) {
      return EngineError::plain("detector output `" + std::string(kDetectorOutputNames[i]) + "` holds " +
                                std::to_string(have) + " values, expected at least " +
                                std::to_string(need));
    }
  }
  return std::nullopt;
}

std::vector<FaceRecord> suppress_overlaps(const std::vector<FaceRecord>& sorted) {
  std::vector<FaceRecord> kept;
  for (const FaceRecord& a : sorted) {
    const bool dropped =
        std::any_of(kept.begin(), kept.end(), [&](const FaceRecord& b) { return suppresses(a, b); });
    if (!dropped) kept.push_back(a);
  }
  return kept;
}

std::vector<FaceRecord> decode_detections(const DetectorOutputs& outputs, float scale) {
  // Without this check, the pointer reads below could run past short outputs.
  if (check_detector_outputs(outputs)) return {};

  std::vector<FaceRecord> candidates;
  for (size_t si = 0; si < kStrides.size(); ++si) {
    const int stride = kStrides[si];
    const float s = static_cast<float>(stride);
    const size_t g = kDetectorSide / stride;
    const float* cls = detector_output(outputs, si).data();
    const float* obj = detector_output(outputs, 3 + si).data();
    const float* bbox = detector_output(outputs, 6 + si).data();
    const float* kps = detector_output(outputs, 9 + si).data();
    for (size_t j = 0; j < g * g; ++j) {
      // This is the geometric mean of the two clamped scores. For example, cls 0.9 and obj 0.6
      // give sqrt(0.54) = 0.735, which passes 0.7.
      const float score = std::sqrt(clamp01(cls[j]) * clamp01(obj[j]));
      if (score < kScoreThreshold) continue;
      // Anchors run row-major over the g x g grid.
      const float col = static_cast<float>(j % g);
      const float row = static_cast<float>(j / g);
      const float* d = bbox + 4 * j;
      // Offsets are in cell units and sizes are exponentials, both multiplied by the stride. For
      // stride 8, cell (10, 4) and d = (0.5, 0.5, ln 4, ln 4), the centre is (84, 36) and the box
      // is 32x32 at (68, 20). With scale 3 this becomes 96x96 at (204, 60).
      const float bw = std::exp(d[2]) * s;
      const float bh = std::exp(d[3]) * s;
      const float cx = (d[0] + col) * s;
      const float cy = (d[1] + row) * s;
      const float bx = cx - 0.5f * bw;
      const float by = cy - 0.5f * bh;
      FaceRecord face;
      face.x = bx * scale;
      face.y = by * scale;
      face.w = bw * scale;
      face.h = bh * scale;
      const float* k = kps + 10 * j;
      for (size_t p = 0; p < 5; ++p) {
        face.landmarks[2 * p] = ((k[2 * p] + col) * s) * scale;
        face.landmarks[2 * p + 1] = ((k[2 * p + 1] + row) * s) * scale;
      }
      face.score = score;
      candidates.push_back(face);
    }
  }

  // The stable sort keeps equal scores in anchor order: stride 8 first, then row-major.
  std::stable_sort(candidates.begin(), candidates.end(), [](const FaceRecord& a, const FaceRecord& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });

  return suppress_overlaps(candidates);
}

EngineResult<std::vector<float>> output_vector(const RunOutputs& outputs, std::string_view name) {
  const TensorValue* value = output_by_name(outputs, name);
  if (value == nullptr) {
    return unexpected(EngineError::plain("detector output `" + std::string(name) + "` is missing"));
  }
  auto view = read_tensor(*value);
  if (!view) return unexpected(std::move(view).error());
  // The values are copied out, so the vector does not depend on the run's own storage, which
  // detect_faces releases afterwards.
  return std::vector<float>(view->data, view->data + view->count);
}

EngineResult<std::vector<FaceRecord>> detect_faces(Engine& engine, const RgbBuffer& image) {
  const Letterbox box = compute_letterbox(image.width, image.height);
  std::vector<float> values = detector_input(image, box);

  auto session = get_session(engine, ModelKind::FaceDetector);
  if (!session) return unexpected(std::move(session).error());
  auto run = run_with_input(**session, {1, 3, kDetectorSide, kDetectorSide}, std::move(values));
  if (!run) return unexpected(std::move(run).error());

  DetectorOutputs outputs;
  // The outputs are read in name order. The first one that is missing or unreadable ends the call
  // with its error.
  for (size_t i = 0; i < kDetectorOutputNames.size(); ++i) {
    auto vec = output_vector(*run, kDetectorOutputNames[i]);
    if (!vec) return unexpected(std::move(vec).error());
    detector_output(outputs, i) = std::move(*vec);
  }
  release_outputs(*run);
  // Checked here so that short outputs surface as an error instead of decode_detections quietly
  // returning no faces.
  if (auto error = check_detector_outputs(outputs)) return unexpected(std::move(*error));
  return decode_detections(outputs, box.scale);
}

}  // namespace lumaret
