/*
 * Checks that stamps print as dotted fields to the millisecond and round-trip through
 * dt_parseStamp, and that impossible dates are refused.
 */
#include <gtest/gtest.h>

#include "common/datetime.h"

TEST(DateTime, StampsRoundToTheMillisecondAndNeverShowSecond60) {
  double d = dt_encode(2026, 12, 15, 18, 17, 59, 999);
  EXPECT_EQ(dt_stamp(d), "2026.12.15.18.17.59.999");
  // Adding 0.6 ms to .999 rounds to 1000 ms, which carries into the next minute instead of
  // printing second 60.
  EXPECT_EQ(dt_stamp(d + 0.6 / 86400000.0), "2026.12.15.18.18.00.000");
  EXPECT_EQ(dt_stamp(dt_encode(1899, 12, 30)), "1899.12.30.00.00.00.000");
  EXPECT_EQ(dt_stamp(dt_encode(2024, 2, 29, 23, 59, 59, 0)), "2024.02.29.23.59.59.000");
  double back = 0;
  ASSERT_TRUE(dt_parseStamp("2026.12.15.18.17.59.999", back));
  EXPECT_EQ(dt_stamp(back), "2026.12.15.18.17.59.999");
  EXPECT_FALSE(dt_parseStamp("2026.02.30", back));
  EXPECT_FALSE(dt_parseStamp("2026.13.01", back));
  EXPECT_EQ(dt_decode(dt_encode(2026, 12, 13)).dayOfWeek, 1);  // a Sunday
}
