#pragma once
// Colorization: the model predicts the a/b chroma planes of a grey 512x512
// version of the photo; every pixel keeps its own lightness.
#include <cstddef>

#include "image/rgb_buffer.h"
#include "lib/engine.h"
#include "lib/engine_error.h"

namespace lumaret {

// CIE L*a*b*, D65 white.
struct Lab {
  float l, a, b;
};

// Non-linear sRGB components, nominally 0 to 1 (lab_to_rgb does not clamp).
struct Srgb {
  float r, g, b;
};

Lab rgb_to_lab(float r, float g, float b);
Srgb lab_to_rgb(float l, float a, float b);

// Side of the square the colorizer sees, and the values it must return.
inline constexpr size_t kColorSide = 512;
inline constexpr size_t kColorPlane = kColorSide * kColorSide;
inline constexpr size_t kChromaValues = 2 * kColorPlane;

// The model input for a 512x512 image: planes R, G, B of its grey version.
std::vector<float> grey_planes(const RgbBuffer& small);

// The per-pixel stage: each pixel of src keeps its own L and takes a and b
// sampled bilinearly from chroma (plane a then plane b, 512x512 each),
// multiplied by strength. out must already have src's size.
void apply_chroma(const RgbBuffer& src, const float* chroma, float strength, RgbBuffer& out);

EngineResult<RgbBuffer> colorize_image(Engine& engine, const RgbBuffer& src, float strength);

}  // namespace lumaret
