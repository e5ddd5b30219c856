// IDEA pass-phrase mode: the little-endian word order, the mode text, the
// zero fill, multi-pass decryption and the empty pass phrase.
#include <gtest/gtest.h>

#include "coding/coding.h"
#include "coding/cryp_internal.h"
#include "common/base64.h"
#include "common/errors.h"

namespace {

std::string ienc(const std::string& text, const std::string& pass, const std::string& mode) {
  std::string r;
  cryp_ideaEncryptStr(r, text, pass, mode);
  return r;
}

std::string idec(const std::string& text, const std::string& pass, const std::string& mode) {
  std::string r;
  cryp_ideaDecryptStr(r, text, pass, mode);
  return r;
}

// The published IDEA vector with every 16-bit word stored low byte first.
TEST(CrypIdea, PublishedVectorInLittleEndianWords) {
  const std::string key("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07\x00\x08\x00", 16);
  std::string text("\x00\x00\x01\x00\x02\x00\x03\x00", 8);
  ASSERT_TRUE(cryp_ideaEncryptStr_pass(text, key));
  EXPECT_EQ(text, "+xEr7ZgB5W0=");  // FB 11 2B ED 98 01 E5 6D
  size_t read = 0;
  ASSERT_TRUE(cryp_ideaDecryptStr_pass(text, key, read));
  EXPECT_EQ(read, 8u);
  EXPECT_EQ(text, std::string("\x00\x00\x01\x00\x02\x00\x03\x00", 8));
}

TEST(CrypIdea, ZeroFillToWholeBlocks) {
  for (size_t n : {1u, 7u, 8u, 16u, 17u, 24u}) {
    std::string t(n, 'a');
    ASSERT_TRUE(cryp_ideaEncryptStr_pass(t, "k"));
    EXPECT_EQ(b64_decodeSkipping(t).size(), (n + 7) / 8 * 8) << n;
  }
  std::string empty;
  EXPECT_FALSE(cryp_ideaEncryptStr_pass(empty, "k"));
}

// Layers of a ciphertext, told apart by length: each pass turns n bytes
// into Base64 of n rounded up to whole blocks.
size_t layerLength(size_t n) { return ((n + 7) / 8 * 8 + 2) / 3 * 4; }

TEST(CrypIdea, ModeText) {
  const struct {
    const char* mode;
    bool ok;
    int64_t pad;
    int passes;
  } cases[] = {
      {"_", true, 10, 0},          {"_20", true, 20, 0},      {"_20_2", true, 20, 2},
      {"_20_2_9", true, 20, 0},    {"_20_", true, 20, 0},     {"_5", true, 10, 0},
      {"_x_y", true, 10, 0},       {"_12_99", true, 12, 15},  {"_12_-1", true, 12, 0},
      {"__2", false, 0, 0},        {"__", false, 0, 0},       {"", false, 0, 0},
      {"AES_SHA256", false, 0, 0}, {"x_10_0", false, 0, 0},
  };
  const std::string text = "SEND X!";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    std::string ct = ienc(text, "pw", c.mode);
    if (!c.ok) {
      EXPECT_EQ(ct, "");
      continue;
    }
    size_t lo = text.size() + 2 + 2 * size_t(c.pad / 2), hi = text.size() + 2 + 2 * size_t(c.pad);
    for (int i = 0; i < c.passes; ++i) {
      lo = layerLength(lo);
      hi = layerLength(hi);
    }
    EXPECT_GE(ct.size(), layerLength(lo));
    EXPECT_LE(ct.size(), layerLength(hi));
    EXPECT_EQ(idec(ct, "pw", c.mode), text);
  }
}

TEST(CrypIdea, RoundTripsAndPassCounts) {
  std::string binary;
  for (int i = 1; i < 256; ++i) binary.push_back(static_cast<char>(i));
  for (const std::string& t : {std::string("a!b!c"), std::string(""), binary, std::string(3000, 'q')}) {
    std::string ct = ienc(t, "pass", "_10_15");  // every inner layer ends in zero fill
    ASSERT_FALSE(ct.empty());
    EXPECT_EQ(idec(ct, "pass", "_10_15"), t);
    EXPECT_EQ(idec(ct, "pass", "_10_14"), "");  // a pass short: still Base64
  }
  std::string ct = ienc("hello", "pass", "_63_9");
  EXPECT_EQ(idec(ct, "pass", "_63_9"), "hello");
  EXPECT_EQ(idec(ct, "pass", "_63_9_0"), "");  // four fields: one pass only
}

TEST(CrypIdea, OnlyTheFirstSixteenBytesOfThePassPhraseCount) {
  std::string ct = ienc("x", "0123456789abcdefTAIL", "_");
  EXPECT_EQ(idec(ct, "0123456789abcdef", "_"), "x");
  EXPECT_EQ(idec(ct, "0123456789abcdefOTHER", "_"), "x");
  EXPECT_EQ(idec(ienc("y", "short", "_"), std::string("short\0\0", 7), "_"), "y");  // zero-filled
}

TEST(CrypIdea, BadInput) {
  // A fixed frame, so the results do not depend on the filler.
  std::string ct = "abcdefg!the text!hijklmn";
  ASSERT_TRUE(cryp_ideaEncryptStr_pass(ct, "right"));
  ASSERT_EQ(idec(ct, "right", "_"), "the text");
  EXPECT_EQ(idec(ct, "wrong", "_"), "");
  EXPECT_EQ(idec(ct, "right", "_20"), "");
  EXPECT_EQ(idec(ct, "right", "_10_1"), "");
  EXPECT_EQ(idec(ct, "right", "AES_SHA256"), "");
  EXPECT_EQ(idec(ct.substr(0, 8), "right", "_"), "");
  for (const char* bad : {"", "====", "!!!!", "\x01\x02"}) EXPECT_EQ(idec(bad, "right", "_"), "") << bad;
  // Characters outside the alphabet are skipped.
  EXPECT_EQ(idec(" " + ct.substr(0, 10) + "\r\n" + ct.substr(10) + "\n", "right", "_"), "the text");
}

TEST(CrypIdea, EmptyPassPhraseRaises) {
  for (int dir = 0; dir < 2; ++dir) {
    try {
      std::string r;
      if (dir)
        cryp_ideaDecryptStr(r, "QUJDREVGR0g=", "", "_");
      else
        cryp_ideaEncryptStr(r, "x", "", "_10_2");
      FAIL() << "no error";
    } catch (const ZError& e) {
      EXPECT_STREQ(e.what(), "String Key may not be empty");
      EXPECT_EQ(e.module(), "coding");
    }
  }
  // A mode text that fails first is silent.
  EXPECT_EQ(ienc("x", "", "AES_SHA256"), "");
  EXPECT_EQ(idec("x", "", "AES_SHA256"), "");
}

}  // namespace
