#include "lib/face_repair.h"
#include "common/numeric.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "face/alignment.h"
#include "face/paste_back.h"
#include "geometry/warp_affine.h"
#include "lib/session.h"

namespace lumaret {
namespace {

// (v/255 - 0.5) * 2 for every byte, computed as t = v/255 - 0.5, then t + t.
std::array<float, 256> input_table() {
  std::array<float, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const float t = float(v) / 255.0f - 0.5f;
    table[v] = t + t;
  }
  return table;
}

// One model run on a crop; the repaired crop or the run's error.
EngineResult<RgbBuffer> run_repairer(Engine& engine, const RgbBuffer& crop) {
  auto session = get_session(engine, ModelKind::FaceRepairer);
  if (!session) return unexpected(std::move(session).error());
  auto run = run_with_input(**session, {1, 3, kFaceCropSide, kFaceCropSide}, repair_input(crop));
  if (!run) return unexpected(std::move(run).error());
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
  static const std::array<float, 256> table = input_table();
  const uint8_t* src = crop.pixels.data();
  for (size_t p = 0; p < kRepairPlane; ++p) {
    red[p] = table[src[3 * p]];
    green[p] = table[src[3 * p + 1]];
    blue[p] = table[src[3 * p + 2]];
  }
  return values;
}

RgbBuffer repaired_crop(const float* output) {
  RgbBuffer crop(kFaceCropSide, kFaceCropSide);
  uint8_t* dst = crop.pixels.data();
  const float* red = output;
  const float* green = red + kRepairPlane;
  const float* blue = green + kRepairPlane;
  for (size_t p = 0; p < kRepairPlane; ++p) {
    dst[3 * p] = unit_to_byte((red[p] + 1.0f) * 0.5f);
    dst[3 * p + 1] = unit_to_byte((green[p] + 1.0f) * 0.5f);
    dst[3 * p + 2] = unit_to_byte((blue[p] + 1.0f) * 0.5f);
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
