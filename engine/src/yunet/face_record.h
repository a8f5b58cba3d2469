#pragma once
#include <array>
#include <cstddef>

namespace lumaret {

// One detected face in pixels of the image given to the detector; values are
// not clipped to the image. Landmarks: left eye, right eye, nose tip, left
// mouth corner, right mouth corner (image left/right), x then y each.
struct FaceRecord {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  std::array<float, 10> landmarks{};
  float score = 0;
};

}  // namespace lumaret
