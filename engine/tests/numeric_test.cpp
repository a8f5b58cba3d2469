// The shared numeric conventions at their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/numeric.h"

using namespace lumaret;

// The saturating conversions truncate toward zero (-2.9 gives -2, 7.9 gives 7). They clamp
// anything out of range, infinities included, to the target type's limits, and they turn NaN into
// 0. For the unsigned target, negatives such as -5 clamp to 0.
TEST(Numeric, ConversionsSaturateAndMapNanToZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturate_i64(nan), 0);
  EXPECT_EQ(saturate_i64(-2.9f), -2);
  EXPECT_EQ(saturate_i64(1e30f), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturate_i64(-inf), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturate_u32(nan), 0u);
  EXPECT_EQ(saturate_u32(-5.0f), 0u);
  // 4294967296 is 2^32, one past the largest uint32_t, so the result clamps to 4294967295.
  EXPECT_EQ(saturate_u32(4294967296.0f), 4294967295u);
  EXPECT_EQ(saturate_u32(7.9f), 7u);
}

TEST(Numeric, BytesRoundHalvesAwayFromZeroThenClamp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float v;
    int byte;
  };
  for (const Case& c : {Case{10.5f, 11}, Case{10.499999f, 10}, Case{-0.6f, 0}, Case{254.5f, 255}, Case{300.0f, 255},
                        Case{nan, 0}}) {
    EXPECT_EQ(round_to_byte(c.v), c.byte) << c.v;
  }
  EXPECT_EQ(unit_to_byte(0.5f), 128);  // 127.5 rounds up
  // unit_to_byte scales by 255 before rounding, so 2.0 becomes 510 and clamps to 255.
  EXPECT_EQ(unit_to_byte(2.0f), 255);
  EXPECT_EQ(unit_to_byte(nan), 0);
}

// Doubles past the float range round to the nearest float, overflowing to a signed infinity only
// from the halfway point onward. NaN stays NaN.
TEST(Numeric, NearestFloatBeyondTheFloatRange) {
  constexpr float kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(nearest_float(0.1), 0.1f);
  EXPECT_EQ(nearest_float(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(nearest_float(-1e39), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(nearest_float(0x1.fffffefp+127), kMax);  // below the halfway point
  // This value lies exactly halfway between the largest float and 2^128. Ties go to the even
  // neighbour, so the result overflows to infinity.
  EXPECT_EQ(nearest_float(0x1.ffffffp+127), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(nearest_float(std::nan(""))));
}

// A NaN in either position yields the other argument.
TEST(Numeric, MaxAndMinIgnoreNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(max_ignoring_nan(nan, 2.0f), 2.0f);
  EXPECT_EQ(max_ignoring_nan(2.0f, nan), 2.0f);
  EXPECT_EQ(min_ignoring_nan(nan, -1.0f), -1.0f);
  EXPECT_EQ(min_ignoring_nan(3.0f, 1.0f), 1.0f);
}
