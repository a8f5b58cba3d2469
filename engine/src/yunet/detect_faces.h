#pragma once
// Face detection with the YuNet detector: a 640x640 letterbox, one model run
// and the anchor decoding with score threshold and greedy suppression.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "image/rgb_buffer.h"
#include "lib/engine.h"
#include "lib/engine_error.h"
#include "lib/session.h"
#include "yunet/face_record.h"

namespace lumaret {

inline constexpr uint32_t kDetectorSide = 640;

// The detector's twelve outputs, in this order.
struct DetectorOutputs {
  std::vector<float> cls_8, cls_16, cls_32;
  std::vector<float> obj_8, obj_16, obj_32;
  std::vector<float> bbox_8, bbox_16, bbox_32;
  std::vector<float> kps_8, kps_16, kps_32;
};

inline constexpr std::array<std::string_view, 12> kDetectorOutputNames = {
    "cls_8", "cls_16", "cls_32", "obj_8",  "obj_16",  "obj_32",
    "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};

// The vector of DetectorOutputs at position i of kDetectorOutputNames.
std::vector<float>& detector_output(DetectorOutputs& outputs, size_t i);
const std::vector<float>& detector_output(const DetectorOutputs& outputs, size_t i);

// How an image fits the model input: scaled by 1/scale into the top-left
// new_width x new_height corner; scale maps model pixels back to the image.
struct Letterbox {
  float scale = 0;
  uint32_t new_width = 1;
  uint32_t new_height = 1;
};

Letterbox compute_letterbox(uint32_t width, uint32_t height);

// The model input [1,3,640,640]: the letterboxed image as B, G, R planes of
// raw byte values, zero elsewhere.
std::vector<float> detector_input(const RgbBuffer& image, const Letterbox& box);

// Whether every output holds at least the values the decoding may read;
// otherwise an error naming the first output that falls short.
std::optional<EngineError> check_detector_outputs(const DetectorOutputs& outputs);

// Greedy suppression over candidates sorted best first: a candidate is
// dropped when its overlap ratio with a face kept before it exceeds 0.3.
std::vector<FaceRecord> suppress_overlaps(const std::vector<FaceRecord>& sorted);

// Anchors to faces, best score first. Outputs that fail
// check_detector_outputs decode to no faces.
std::vector<FaceRecord> decode_detections(const DetectorOutputs& outputs, float scale);

// A copy of the float values of the run output called `name`.
EngineResult<std::vector<float>> output_vector(const RunOutputs& outputs, std::string_view name);

EngineResult<std::vector<FaceRecord>> detect_faces(Engine& engine, const RgbBuffer& image);

}  // namespace lumaret
