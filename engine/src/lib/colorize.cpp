/*
 * Colorizes a photo: it stretches the photo to a 512x512 square with the triangle filter, turns
 * that square into the R, G and B planes of its grey version (each pixel's L with a = b = 0), and
 * runs the colorizer session on them. The first output must hold at least two 512x512 planes of a
 * and b. apply_chroma then gives each original pixel its own L with a and b sampled bilinearly
 * from those planes and scaled by strength. Allocation failures on either side of the model run
 * become errors, not exceptions.
 */
#include "lib/colorize.h"
#include "common/numeric.h"

#include <math.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "image/resize.h"
#include "lib/session.h"

namespace lumaret {
namespace {

// 16/116 is the offset of lab_f's linear segment, so lab_f(0) returns it and lab_f_inverse
// subtracts it.
constexpr float kSixteenOver116 = 0.13793103f;
// Threshold on the white-normalised X, Y or Z between the cube-root and linear segments;
// lab_f_inverse tests the cube of f against the same value.
constexpr float kLabEpsilon = 0.008856f;
// 903.3 * 0.008856 as a float; the L side of the same threshold.
constexpr float kLabKappaEpsilon = 7.999625f;

// A NaN fails the first test and takes the power branch.
inline float linearise(float c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

// Inverse of linearise, with exponent 1/2.4; nothing is clamped, so out-of-gamut values pass
// through unchanged.
inline float encode(float c) { return c <= 0.0031308f ? 12.92f * c : 1.055f * powf(c, 0.41666666f) - 0.055f; }

inline float lab_f(float t) { return t > kLabEpsilon ? cbrtf(t) : 7.787f * t + kSixteenOver116; }

// The branch is chosen on the cube of f, so both sides of the threshold agree with lab_f.
inline float lab_f_inverse(float f) {
  const float cube = f * f * f;
  return cube > kLabEpsilon ? cube : (f - kSixteenOver116) / 7.787f;
}

// The weights sum to 1, so a grey pixel with r = g = b gets Y equal to that linear value; the
// bracketing fixes the float summation order.
inline float luminance(float r, float g, float b) { return (0.212671f * r + 0.71516f * g) + 0.072169f * b; }

// Y is relative to a white of 1: y = 1 gives 116 * 1 - 16 = 100, and y = 0 gives 0.
inline float lightness_of(float y) { return y > kLabEpsilon ? 116.0f * lab_f(y) - 16.0f : 903.3f * y; }

// Linear value of every byte level, v / 255 through linearise: the same
// floats rgb_to_lab computes, without three powf calls per pixel.
std::array<float, 256> linear_levels() {
  // Built again on each call of grey_planes and apply_chroma, at 256 powf calls each time.
  std::array<float, 256> lut{};
  for (int v = 0; v < 256; ++v) lut[v] = linearise(static_cast<float>(v) / 255.0f);
  return lut;
}


// Where output index i samples a 512-long plane axis scaled by k.
struct AxisSample {
  // i1 is the neighbour after i0, clamped to the last index, and t is the weight of i1.
  uint32_t i0, i1;
  float t;
};

// Pixel-centre mapping with edges clamped: with w = 1024, k = 0.5 and i = 3, s = 3.5 * 0.5 - 0.5 =
// 1.25, giving i0 = 1, i1 = 2, t = 0.25. i = 0 gives s = -0.25, clamped to 0, so t = 0; at the far
// end s clamps to 511 and i0 = i1 = 511.
inline AxisSample axis_sample(uint32_t i, float k) {
  constexpr float kLast = static_cast<float>(kColorSide - 1);
  float s = (static_cast<float>(i) + 0.5f) * k - 0.5f;
  if (s < 0.0f) s = 0.0f;
  if (s > kLast) s = kLast;
  const auto i0 = static_cast<uint32_t>(floorf(s));
  return {i0, std::min<uint32_t>(i0 + 1, kColorSide - 1), s - static_cast<float>(i0)};
}

}  // namespace

Lab rgb_to_lab(float r, float g, float b) {
  const float lr = linearise(r), lg = linearise(g), lb = linearise(b);
  // X and Z are divided by the white's X and Z; Y needs no division because the white's Y is 1.
  const float x = ((0.412453f * lr + 0.35758f * lg) + 0.180423f * lb) / 0.950456f;
  const float y = luminance(lr, lg, lb);
  const float z = ((0.019334f * lr + 0.119193f * lg) + 0.950227f * lb) / 1.088754f;
  const float fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
  return {lightness_of(y), 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

Srgb lab_to_rgb(float l, float a, float b) {
  const float fy = (l + 16.0f) / 116.0f;
  const float fx = fy + a / 500.0f;
  const float fz = fy - b / 200.0f;
  // Y's branch is chosen on L, using the L value of the same threshold, while X and Z choose
  // theirs on the cube inside lab_f_inverse.
  const float y = l > kLabKappaEpsilon ? fy * fy * fy : l / 903.3f;
  const float x = 0.950456f * lab_f_inverse(fx);
  const float z = 1.088754f * lab_f_inverse(fz);
  // Linear RGB from XYZ; negative or above-1 results reach encode unchanged.
  const float r = (-1.53715f * y + 3.240479f * x) - 0.498535f * z;
  const float g = (1.875992f * y - 0.969256f * x) + 0.041556f * z;
  const float bl = (0.055648f * x - 0.204043f * y) + 1.057311f * z;
  return {encode(r), encode(g), encode(bl)};
}

std::vector<float> grey_planes(const RgbBuffer& small) {
  const auto lin = linear_levels();
  std::vector<float> planes(3 * kColorPlane, 0.0f);
  // Only the first kColorPlane pixels are read; if small holds fewer, the rest of every plane
  // stays 0.
  const size_t n = std::min(small.pixel_count(), kColorPlane);
  const uint8_t* p = small.pixels.data();
  for (size_t i = 0; i < n; ++i, p += 3) {
    const float l = lightness_of(luminance(lin[p[0]], lin[p[1]], lin[p[2]]));
    // With a = b = 0 the grey pixel is rebuilt from its lightness alone.
    const Srgb c = lab_to_rgb(l, 0.0f, 0.0f);
    planes[i] = c.r;
    planes[kColorPlane + i] = c.g;
    planes[2 * kColorPlane + i] = c.b;
  }
  return planes;
}

void apply_chroma(const RgbBuffer& src, const float* chroma, float strength, RgbBuffer& out) {
  const uint32_t w = src.width, h = src.height;
  // Returning here keeps kx and ky from dividing by zero.
  if (w == 0 || h == 0) return;
  const auto lin = linear_levels();
  // Plane pixels per source pixel; a 2048-wide photo gives kx = 0.25.
  const float kx = static_cast<float>(kColorSide) / static_cast<float>(w);
  const float ky = static_cast<float>(kColorSide) / static_cast<float>(h);
  std::vector<AxisSample> cols(w);
  // Column samples depend only on x, so they are computed once and reused by every row.
  for (uint32_t x = 0; x < w; ++x) cols[x] = axis_sample(x, kx);

  const float* plane_a = chroma;
  const float* plane_b = chroma + kColorPlane;
  for (uint32_t y = 0; y < h; ++y) {
    const AxisSample row = axis_sample(y, ky);
    const float ty = row.t, uy = 1.0f - ty;
    const float* a0 = plane_a + size_t(row.i0) * kColorSide;
    const float* a1 = plane_a + size_t(row.i1) * kColorSide;
    const float* b0 = plane_b + size_t(row.i0) * kColorSide;
    const float* b1 = plane_b + size_t(row.i1) * kColorSide;
    // src and out have the same width, so both rows start at the same byte offset.
    const uint8_t* s = src.pixels.data() + size_t(y) * w * 3;
    uint8_t* d = out.pixels.data() + size_t(y) * w * 3;
    for (uint32_t x = 0; x < w; ++x, s += 3, d += 3) {
      const AxisSample col = cols[x];
      const float tx = col.t, ux = 1.0f - tx;
      // Bilinear blend of the four neighbours in a fixed summation order; the b plane uses the
      // same weights.
      const float ca = ((a0[col.i0] * ux * uy + a0[col.i1] * tx * uy) + a1[col.i0] * ux * ty) + a1[col.i1] * tx * ty;
      const float cb = ((b0[col.i0] * ux * uy + b0[col.i1] * tx * uy) + b1[col.i0] * ux * ty) + b1[col.i1] * tx * ty;
      // L comes from the source pixel's own bytes, not from the 512x512 grey square, so full-size
      // detail survives.
      const float l = lightness_of(luminance(lin[s[0]], lin[s[1]], lin[s[2]]));
      // strength scales the chroma: 0 gives the grey image and 1 the model's colours unchanged.
      const Srgb c = lab_to_rgb(l, ca * strength, cb * strength);
      d[0] = unit_to_byte(c.r);
      d[1] = unit_to_byte(c.g);
      d[2] = unit_to_byte(c.b);
    }
  }
}

EngineResult<RgbBuffer> colorize_image(Engine& engine, const RgbBuffer& src, float strength) {
  std::vector<float> input;
  try {
    // Every photo is stretched to the model's square; the aspect is not kept.
    input = grey_planes(resize_image(src, kColorSide, kColorSide, ResizeFilter::Triangle));
  } catch (const std::bad_alloc&) {
    return unexpected(EngineError::plain("not enough memory to prepare the colorizer input"));
  }

  // Opens the colorizer session on first use; its errors pass through unchanged.
  auto session = get_session(engine, ModelKind::Colorizer);
  if (!session) return unexpected(std::move(session).error());

  // The 1x3x512x512 shape matches the planar R, G, B layout that grey_planes builds.
  auto outputs = run_with_input(**session, {1, 3, int64_t(kColorSide), int64_t(kColorSide)}, std::move(input));
  if (!outputs) return unexpected(std::move(outputs).error());
  // Only the first output is read.
  auto chroma = read_tensor(outputs->front().second);
  if (!chroma) return unexpected(std::move(chroma).error());
  // This check keeps apply_chroma's reads inside the tensor; any values past the two planes are
  // ignored.
  if (chroma->count < kChromaValues) {
    return unexpected(EngineError::plain("the colorizer output holds " + std::to_string(chroma->count) +
                                         " values, fewer than the " + std::to_string(kChromaValues) +
                                         " of two 512x512 chroma planes"));
  }

  try {
    // The output is allocated inside the try, so its bad_alloc also becomes an error.
    RgbBuffer out(src.width, src.height);
    apply_chroma(src, chroma->data, strength, out);
    return out;
  } catch (const std::bad_alloc&) {
    return unexpected(EngineError::plain("not enough memory for the colorized image"));
  }
}

}  // namespace lumaret
