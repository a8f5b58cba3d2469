#pragma once
// Face repair: each face is aligned to a 512x512 crop, repaired by the face
// repair model and blended back into the photo.
#include <cstddef>
#include <vector>

#include "image/rgb_buffer.h"
#include "lib/engine.h"
#include "lib/engine_error.h"
#include "yunet/face_record.h"

namespace lumaret {

inline constexpr size_t kRepairPlane = size_t(512) * 512;
inline constexpr size_t kRepairValues = 3 * kRepairPlane;

// Model input for a 512x512 crop: R, G, B planes of (v/255 - 0.5) * 2.
std::vector<float> repair_input(const RgbBuffer& crop);

// 512x512 crop from the first kRepairValues model output values (R, G, B
// planes in [-1, 1]); out-of-range values saturate, NaN gives 0.
RgbBuffer repaired_crop(const float* output);

// A new image with every usable face repaired and blended back, in list
// order; faces whose landmarks give no usable alignment are skipped.
EngineResult<RgbBuffer> repair_faces(Engine& engine, const RgbBuffer& photo,
                                     const std::vector<FaceRecord>& faces);

}  // namespace lumaret
