#pragma once
// The numeric conventions shared by the pixel code: float-to-integer
// conversions saturate (NaN gives 0), and a computed sample becomes a byte by
// rounding halves away from zero and clamping to 0..255.
#include <cmath>
#include <cstdint>
#include <limits>
// SSE2 is part of every x86-64 processor.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace lumaret {

inline int64_t saturate_i64(float v) {
  if (std::isnan(v)) return 0;
  constexpr float kLimit = 9223372036854775808.0f;  // 2^63
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

inline uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;  // negatives and NaN
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The float nearest to v; beyond the float range that is the largest float or
// an infinity (a plain cast of such a double is undefined).
inline float nearest_float(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::fabs(v) <= kMax || std::isnan(v)) return static_cast<float>(v);
  // Halfway between the largest float and the next power of two rounds to even,
  // which is the infinity.
  const float far = std::fabs(v) < 0x1.ffffffp+127 ? std::numeric_limits<float>::max()
                                                   : std::numeric_limits<float>::infinity();
  return std::signbit(v) ? -far : far;
}

// Clamping before rounding gives the same byte (the limits are whole numbers)
// and keeps hot loops free of branches and library rounding calls.
inline uint8_t round_to_byte(float v) {
  const float lo = v > 0.0f ? v : 0.0f;  // also turns NaN into 0
  const float c = lo < 255.0f ? lo : 255.0f;
  const int i = static_cast<int>(c);
  return static_cast<uint8_t>(i + static_cast<int>(c - static_cast<float>(i) >= 0.5f));
}

// A unit value clamped to [0, 1], times 255, rounded as above.
inline uint8_t unit_to_byte(float t) {
  const float lo = t > 0.0f ? t : 0.0f;  // also turns NaN into 0
  return round_to_byte((lo < 1.0f ? lo : 1.0f) * 255.0f);
}

// max and min that answer the other operand when one is NaN.
inline float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}
inline float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

#if defined(__SSE2__) || defined(_M_X64)
// round_to_byte on four lanes, the same steps in the same order; each lane
// ends as an integer 0..255. maxps answers its second operand for a NaN, so
// the operand order turns NaN into 0.
inline __m128i round_to_bytes4(__m128 v) {
  const __m128 c = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  const __m128i i = _mm_cvttps_epi32(c);
  const __m128 up = _mm_cmpge_ps(_mm_sub_ps(c, _mm_cvtepi32_ps(i)), _mm_set1_ps(0.5f));
  return _mm_sub_epi32(i, _mm_castps_si128(up));  // the mask is -1 where a half or more remains
}

// unit_to_byte on four lanes.
inline __m128i unit_to_bytes4(__m128 t) {
  const __m128 unit = _mm_min_ps(_mm_max_ps(t, _mm_setzero_ps()), _mm_set1_ps(1.0f));
  return round_to_bytes4(_mm_mul_ps(unit, _mm_set1_ps(255.0f)));
}
#endif

}  // namespace lumaret
