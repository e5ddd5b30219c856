#include <gtest/gtest.h>

#include "common/text.h"

TEST(Text, NormalizeSpaces) {
  EXPECT_EQ(util_normalized("\t  a\t\tb\n"), "a b");
}
