/*
 * Checks the number parsers, float formatting and float-to-integer conversion against fixed tables
 * of texts and values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/numbers.h"

// Hex takes a "$" prefix after any sign; sixteen hex digits wrap to a negative value, while a
// seventeenth digit or a decimal past INT64_MAX is refused, as are blanks and a "0x" prefix.
TEST(Numbers, IntegerParser) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-12", true, -12},
      {"+7", true, 7},
      {"$FF", true, 255},
      {"$ff", true, 255},
      {"-$10", true, -16},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"$FFFFFFFFFFFFFFFF", true, -1},
      {"9223372036854775808", false, 0},
      {"$1FFFFFFFFFFFFFFFF", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"0x10", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"12a", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(num_parseInt(c.text, v), c.ok) << c.text;
    // v is checked only for texts that were accepted.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  uint64_t u = 0;
  EXPECT_TRUE(num_parseUInt64("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(num_parseUInt64("18446744073709551616", u));
}

// Digits may be left out on either side of the point, but an exponent needs a mantissa and digits
// of its own; comma and hex forms are refused.
TEST(Numbers, FloatParser) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1", true, 1},     {"-1.5", true, -1.5}, {".5", true, 0.5}, {"5.", true, 5},
      {"1E3", true, 1000}, {"1e-2", true, 0.01}, {"+2.5E+1", true, 25},
      {"1,5", false, 0},  {"", false, 0},       {"E3", false, 0},  {"1E", false, 0},
      {"0x1p3", false, 0}, {" 1", false, 0},    {"1.2.3", false, 0},
  };
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(num_parseFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  double v = 0;
  // Overflow is accepted and gives infinity rather than failing.
  ASSERT_TRUE(num_parseFloat("1E400", v));
  EXPECT_TRUE(std::isinf(v));
}

TEST(Numbers, FloatFormatter) {
  struct Case {
    double value;
    // The count of significant digits: 123456 at 3 gives 123000, and 0.30000000000000004 at 15
    // gives 0.3; at 15, 1E15 and 1E-6 switch to exponent form while 1e14 and 0.00001 do not.
    int digits;
    const char* text;
  } cases[] = {
      {0, 15, "0"},
      {1, 15, "1"},
      {-2.5, 15, "-2.5"},
      {0.1, 15, "0.1"},
      {1.0 / 3, 15, "0.333333333333333"},
      {100, 1, "100"},
      {1000, 2, "1000"},
      {123456, 3, "123000"},
      {0.0001, 15, "0.0001"},
      {0.00001, 15, "0.00001"},
      {0.000001, 15, "1E-6"},
      {1.5e-7, 15, "1.5E-7"},
      {1e14, 15, "100000000000000"},
      {1e15, 15, "1E15"},
      {1e20, 15, "1E20"},
      {-1.25e20, 15, "-1.25E20"},
      {0.30000000000000004, 15, "0.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(num_formatFloat(c.value, c.digits), c.text) << c.value;
}

TEST(Numbers, FloatToIntegerIsDefinedForEveryValue) {
  // NaN gives 0, values out of range saturate at the type's limits, and the rest truncate toward
  // zero, so -2.9 gives -2.
  EXPECT_EQ(num_floatToInt64(std::nan("")), 0);
  EXPECT_EQ(num_floatToInt64(1e300), INT64_MAX);
  EXPECT_EQ(num_floatToInt64(-1e300), INT64_MIN);
  EXPECT_EQ(num_floatToInt64(-2.9), -2);
  EXPECT_EQ(num_floatToInt64(std::numeric_limits<double>::infinity()), INT64_MAX);
  EXPECT_EQ(num_floatToUInt64(1e300), UINT64_MAX);
  EXPECT_EQ(num_floatToUInt64(2.9), 2u);
}
