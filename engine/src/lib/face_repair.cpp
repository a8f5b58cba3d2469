#include "lib/face_repair.h"

#include <cmath>
#include <string>
#include <utility>

#include "face/alignment.h"
#include "face/paste_back.h"
#include "geometry/warp_affine.h"
#include "lib/session.h"

namespace lumaret {
namespace {

// Nearest integer with halves away from zero, clamped to a byte; NaN gives 0.
uint8_t to_byte(float v) {
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<uint8_t>(r);
}

// Clamp to [0, 1] that lets a NaN through (to_byte turns it into 0).
float clamp01(float v) {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// One model run on a crop; the repaired crop or the run's error.
EngineResult<RgbBuffer> run_repairer(Engine& engine, const RgbBuffer& crop) {
  auto session = get_session(engine, ModelKind::FaceRepairer);
  if (!session) return unexpected(std::move(session).error());
  auto tensor = make_tensor({1, 3, kFaceCropSide, kFaceCropSide}, repair_input(crop));
  if (!tensor) return unexpected(std::move(tensor).error());
  std::vector<NamedValue> inputs;
  inputs.emplace_back("input", std::move(*tensor));
  auto run = run_session(**session, std::move(inputs));
  if (!run) return unexpected(std::move(run).error());
  if (run->empty()) return unexpected(EngineError::plain("face repair model returned no output"));
  auto view = read_tensor(run->front().second);
  if (!view) return unexpected(std::move(view).error());
  if (view->count < kRepairValues) {
    return unexpected(EngineError::plain("face repair output `" + run->front().first + "` holds " +
                                         std::to_string(view->count) + " values, expected at least " +
                                         std::to_string(kRepairValues)));
  }
  RgbBuffer repaired = repaired_crop(view->data);
  release_outputs(*run);
  return repaired;
}

}  // namespace

std::vector<float> repair_input(const RgbBuffer& crop) {
  std::vector<float> values(kRepairValues, 0.0f);
  float* red = values.data();
  float* green = red + kRepairPlane;
  float* blue = green + kRepairPlane;
  const uint8_t* src = crop.pixels.data();
  for (size_t p = 0; p < kRepairPlane; ++p) {
    const float r = float(src[3 * p]) / 255.0f - 0.5f;
    const float g = float(src[3 * p + 1]) / 255.0f - 0.5f;
    const float b = float(src[3 * p + 2]) / 255.0f - 0.5f;
    red[p] = r + r;
    green[p] = g + g;
    blue[p] = b + b;
  }
  return values;
}

RgbBuffer repaired_crop(const float* output) {
  RgbBuffer crop(kFaceCropSide, kFaceCropSide);
  uint8_t* dst = crop.pixels.data();
  for (size_t c = 0; c < 3; ++c) {
    const float* plane = output + c * kRepairPlane;
    for (size_t p = 0; p < kRepairPlane; ++p) {
      const float t = clamp01((plane[p] + 1.0f) * 0.5f);
      dst[3 * p + c] = to_byte(t * 255.0f);
    }
  }
  return crop;
}

EngineResult<RgbBuffer> repair_faces(Engine& engine, const RgbBuffer& photo,
                                     const std::vector<FaceRecord>& faces) {
  RgbBuffer result = photo;
  // An image without pixels has nothing to align or blend into.
  if (photo.empty()) return result;
  for (const FaceRecord& face : faces) {
    const auto alignment = fit_alignment(face.landmarks);
    if (!alignment) continue;
    const RgbBuffer crop = warp_affine(photo, *alignment, kFaceCropSide, kFaceCropSide);
    auto repaired = run_repairer(engine, crop);
    if (!repaired) return unexpected(std::move(repaired).error());
    paste_back(result, *repaired, *alignment);
  }
  return result;
}

}  // namespace lumaret
