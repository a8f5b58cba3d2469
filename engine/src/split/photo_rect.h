#pragma once

namespace lumaret {

// One photo on a scan, in scan pixels. `w` lies along (cos angle, sin angle),
// the axis within 45 degrees of the horizontal; `h` along (-sin angle, cos angle).
struct PhotoRect {
  float cx = 0.0f;
  float cy = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  float angle = 0.0f;  // radians in [-pi/4, pi/4]; positive turns x toward +y
};

}  // namespace lumaret
