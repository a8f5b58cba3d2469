#include "lib/face_repair.h"
#include "common/numeric.h"

#include <emmintrin.h>

#include <array>
#include <cmath>
#include <cstring>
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

// unit_to_byte((o + 1) * 0.5) on four lanes, the same steps in the same order.
inline __m128i unit_to_bytes(__m128 o) {
  return unit_to_bytes4(_mm_mul_ps(_mm_add_ps(o, _mm_set1_ps(1.0f)), _mm_set1_ps(0.5f)));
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
  // Four pixels at a time; the last one is written apart so that no store
  // passes the end of the crop.
  static_assert(kRepairPlane % 4 == 0);
  for (size_t p = 0; p < kRepairPlane; p += 4) {
    const __m128i r = unit_to_bytes(_mm_loadu_ps(red + p));
    const __m128i g = unit_to_bytes(_mm_loadu_ps(green + p));
    const __m128i b = unit_to_bytes(_mm_loadu_ps(blue + p));
    // Lanes (r, g, b, 0) per pixel, then three bytes each.
    const __m128i rg = _mm_or_si128(r, _mm_slli_epi32(g, 8));
    alignas(16) uint32_t rgb[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(rgb), _mm_or_si128(rg, _mm_slli_epi32(b, 16)));
    uint8_t* d = dst + 3 * p;
    if (p + 4 < kRepairPlane) {
      std::memcpy(d, &rgb[0], 4);
      std::memcpy(d + 3, &rgb[1], 4);
      std::memcpy(d + 6, &rgb[2], 4);
      std::memcpy(d + 9, &rgb[3], 4);
    } else {
      for (size_t k = 0; k < 4; ++k) {
        d[3 * k] = uint8_t(rgb[k]);
        d[3 * k + 1] = uint8_t(rgb[k] >> 8);
        d[3 * k + 2] = uint8_t(rgb[k] >> 16);
      }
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
