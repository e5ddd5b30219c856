/*
 * Checks that b64_encode pads to four characters and round-trips binary bytes, that strict
 * decoding refuses missing padding, padding mid-text and stray characters, and that lenient
 * decoding skips a line break.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

TEST(Base64, StrictAndLenient) {
  const std::string bin("\x00\xff\x10zz", 5);
  std::string out;
  ASSERT_TRUE(b64_decodeStrict(b64_encode(bin), out));
  EXPECT_EQ(out, bin);
  EXPECT_EQ(b64_encode("abc"), "YWJj");
  EXPECT_EQ(b64_encode("ab"), "YWI=");
  EXPECT_FALSE(b64_decodeStrict("YWI", out));
  EXPECT_FALSE(b64_decodeStrict("Y=I=", out));
  EXPECT_FALSE(b64_decodeStrict("YW!=", out));
  EXPECT_EQ(b64_decodeLenient("YW\nJj"), "abc");
}
