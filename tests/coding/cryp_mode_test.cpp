// Cipher and hash mode: the mode text, the filler frame, the extra passes
// and bad input.
#include <gtest/gtest.h>

#include <set>

#include "coding/coding.h"
#include "coding/cryp_internal.h"
#include "common/base64.h"
#include "common/errors.h"

namespace {

TDigest keyOf(const std::string& hash, const std::string& pass) {
  std::string hex;
  TDigest d;
  cryp_hashStr(hex, hash, pass, d);
  return d;
}

std::string enc(const std::string& text, const std::string& pass, const std::string& mode) {
  std::string r;
  cryp_encryptStr(r, text, pass, mode);
  return r;
}

std::string dec(const std::string& text, const std::string& pass, const std::string& mode) {
  std::string r;
  cryp_decryptStr(r, text, pass, mode);
  return r;
}

// One CFB-8 layer without a filler frame, so ciphertexts are fixed.
std::string layer(const std::string& text, const std::string& cipher, const std::string& hash,
                  const std::string& pass, int encrypt) {
  std::string r;
  cryp_cipherStr(r, cipher, keyOf(hash, pass), pass, text, encrypt);
  return r;
}

// Peels the layers of a ciphertext one by one and checks that exactly
// 1 + passes of them hold the frame R1 "!" text "!" R2 with runs of
// pad div 2 .. pad characters. Returns the two run lengths.
std::pair<size_t, size_t> peel(std::string ct, const std::string& cipher, const std::string& hash,
                               const std::string& pass, int passes, int64_t pad, const std::string& text) {
  for (int i = 0; i < passes; ++i) {
    ct = layer(ct, cipher, hash, pass, 0);
    EXPECT_EQ(ct.find('!'), std::string::npos) << "layer " << i << " is still Base64";
  }
  std::string frame = layer(ct, cipher, hash, pass, 0);
  size_t first = frame.find('!'), last = frame.rfind('!');
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(frame.substr(first + 1, last - first - 1), text);
  size_t r1 = first, r2 = frame.size() - last - 1;
  EXPECT_GE(r1, size_t(pad / 2));
  EXPECT_LE(r1, size_t(pad));
  EXPECT_GE(r2, size_t(pad / 2));
  EXPECT_LE(r2, size_t(pad));
  return {r1, r2};
}

struct TModeCase {
  const char* mode;
  bool ok;
  const char* cipher;
  const char* hash;
  int64_t pad;
  int passes;
};

TEST(CrypMode, ModeTextDefaultsAndClamps) {
  const TModeCase cases[] = {
      {"", true, "AES", "SHA256", 10, 0},
      {"TWOFISH", true, "AES", "SHA256", 10, 0},
      {"BLOWFISH", true, "AES", "SHA256", 10, 0},
      {"aes_sha256", true, "AES", "SHA256", 10, 0},
      {"AES_SHA256_10_0", true, "AES", "SHA256", 10, 0},
      {"twofish_tiger", true, "TWOFISH", "TIGER", 10, 0},
      {"AES_SHA256_5", true, "AES", "SHA256", 10, 0},
      {"AES_SHA256_-7", true, "AES", "SHA256", 10, 0},
      {"AES_SHA256_X_Y", true, "AES", "SHA256", 10, 0},
      {"AES_SHA256_20_99", true, "AES", "SHA256", 20, 15},
      {"AES_SHA256_20_-3", true, "AES", "SHA256", 20, 0},
      {"AES_SHA256_$14_2", true, "AES", "SHA256", 20, 2},
      {"RC4_MD5_12_2_ignored_fields", true, "RC4", "MD5", 12, 2},
      {"MARS_SHA512_10_", true, "MARS", "SHA512", 10, 0},
      {"AES_SHA256_", false, "", "", 0, 0},
      {"AES__10_0", false, "", "", 0, 0},
      {"_SHA256_10_0", false, "", "", 0, 0},
      {"_63_9", false, "", "", 0, 0},
      {"AES_SHA512", false, "", "", 0, 0},
      {"DES_MD5", false, "", "", 0, 0},
      {"ICE_MD5", false, "", "", 0, 0},
      {"THINICE_MD5", false, "", "", 0, 0},
      {"CAST128_SHA256", false, "", "", 0, 0},
      {"FOO_SHA256", false, "", "", 0, 0},
      {"AES_FOO", false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    std::string ct = enc("go!", "pw", c.mode);
    if (!c.ok) {
      EXPECT_EQ(ct, "");
      continue;
    }
    ASSERT_FALSE(ct.empty());
    peel(ct, c.cipher, c.hash, "pw", c.passes, c.pad, "go!");
    EXPECT_EQ(dec(ct, "pw", c.mode), "go!");
  }
}

TEST(CrypMode, FillerRunsCoverTheirRangeAndAlphabet) {
  std::set<size_t> lengths;
  std::set<char> chars;
  for (int i = 0; i < 300; ++i) {
    std::string ct = enc("x", "k", "AES_MD5_10_0");
    // One pass: Base64 of n + 12 .. n + 22 bytes.
    std::string frame = layer(ct, "AES", "MD5", "k", 0);
    ASSERT_GE(frame.size(), 1u + 12u);
    ASSERT_LE(frame.size(), 1u + 22u);
    auto runs = peel(ct, "AES", "MD5", "k", 0, 10, "x");
    lengths.insert(runs.first);
    lengths.insert(runs.second);
    for (char ch : frame.substr(0, runs.first) + frame.substr(frame.size() - runs.second)) chars.insert(ch);
  }
  EXPECT_EQ(lengths, (std::set<size_t>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(chars.size(), 93u);  // codes 34..126: never a blank, a control character or "!"
  EXPECT_EQ(*chars.begin(), '"');
  EXPECT_EQ(*chars.rbegin(), '~');
}

TEST(CrypMode, DecryptionChecksTheFrameBounds) {
  const struct {
    const char* frame;
    const char* mode;
    const char* plain;  // "" = refused
  } cases[] = {
      {"aaaaa!x!aaaaaaaaaa", "AES_SHA256_10_0", "x"},
      {"aaaaaaaaaa!x!aaaa", "AES_SHA256_10_0", ""},    // last run below PAD div 2
      {"aaaa!x!aaaaa", "AES_SHA256_10_0", ""},         // first run below
      {"aaaaaaaaaaa!x!aaaaa", "AES_SHA256_10_0", ""},  // first run above PAD
      {"aaaaa!x!aaaaaaaaaaa", "AES_SHA256_10_0", ""},  // last run above
      {"aaaaa!a!b!!c!aaaaa", "AES_SHA256_10_0", "a!b!!c"},
      {"aaaaa!!aaaaa", "AES_SHA256_10_0", ""},         // an empty plaintext is no result
      {"aaaaaxaaaaa", "AES_SHA256_10_0", ""},
      {"aaaaa!xaaaaa", "AES_SHA256_10_0", ""},
      {" \t aaaaa!x!aaaaa\r\n", "AES_SHA256_10_0", "x"},  // trimmed first
      {"aaaaaaaaaa!x!aaaaaaaaaa", "AES_SHA256_20_0", "x"},
      {"aaaaaaa!x!aaaaaaaaaa", "AES_SHA256_20_0", ""},
      {"!x!", "AES_SHA256_", "x"},  // an empty PAD field on decryption: PAD 0
      {"a!x!", "AES_SHA256_", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.frame) + " / " + c.mode);
    EXPECT_EQ(dec(layer(c.frame, "AES", "SHA256", "pw", 1), "pw", c.mode), c.plain);
  }
}

TEST(CrypMode, RoundTrips) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::string texts[] = {"SEND DIM=A x=1", "with ! and !! inside!", "", binary, std::string(5000, 'z')};
  const char* modes[] = {"AES_SHA256_10_0", "MARS_SHA512_16_1", "TEA_MD4", "RC4_HAVAL_10_2", "ICE2_RIPEMD128",
                         "MISTY1_MD5", "3DES_SHA1_30_0"};
  for (const char* m : modes)
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(m) + " size " + std::to_string(t.size()));
      std::string ct = enc(t, "pass phrase", m);
      ASSERT_FALSE(ct.empty());
      EXPECT_EQ(dec(ct, "pass phrase", m), t);  // the empty text decrypts to the empty text
    }
}

TEST(CrypMode, FifteenExtraPasses) {
  std::string ct = enc("SEND DIM=A 1", "k", "AES_SHA256_10_15");
  // Each layer is Base64 of the one below: about 4/3 longer each time.
  EXPECT_GT(ct.size(), 24u * 60u);
  EXPECT_EQ(dec(ct, "k", "AES_SHA256_10_15"), "SEND DIM=A 1");
  EXPECT_EQ(dec(ct, "k", "AES_SHA256_10_99"), "SEND DIM=A 1");
  EXPECT_EQ(dec(ct, "k", "AES_SHA256_10_14"), "");
  peel(ct, "AES", "SHA256", "k", 15, 10, "SEND DIM=A 1");
}

TEST(CrypMode, BadInputGivesTheEmptyText) {
  // A fixed frame, so these results do not depend on the filler.
  const std::string ct = layer("qwertyui!secret text!asdfghjk", "AES", "SHA256", "right", 1);
  ASSERT_EQ(dec(ct, "right", "AES_SHA256"), "secret text");
  EXPECT_EQ(dec(ct, "wrong", "AES_SHA256"), "");            // wrong pass phrase
  EXPECT_EQ(dec(ct, "", "AES_SHA256"), "");
  EXPECT_EQ(dec(ct, "right", "TWOFISH_SHA256"), "");        // wrong cipher
  EXPECT_EQ(dec(ct, "right", "AES_SHA1"), "");              // wrong hash
  EXPECT_EQ(dec(ct, "right", "AES_SHA256_10_1"), "");       // a pass too many
  EXPECT_EQ(dec(ct, "right", "AES_SHA256_40_0"), "");       // other PAD
  EXPECT_EQ(dec(ct.substr(0, 12), "right", "AES_SHA256"), "");  // truncated into the text
  EXPECT_EQ(dec(ct + "A", "right", "AES_SHA256"), "secret text");  // a trailing partial group is ignored
  for (const char* bad : {"", "@@@@", "====", "AAAA====", "A=AA", "AA=A", "QUJD\x01\x02\x03\x04", "\xff\xfe\xfd\xfc"})
    EXPECT_EQ(dec(bad, "right", "AES_SHA256"), "") << bad;
  std::string r = "not cleared";
  cryp_cipherStr(r, "AES", TDigest{}, "", "abc", 1);
  EXPECT_EQ(r, "");  // an empty key digest
  cryp_cipherStr(r, "NOPE", keyOf("MD5", "k"), "", "abc", 1);
  EXPECT_EQ(r, "");
  TDigest d{1, 2, 3};
  std::string hex = "x";
  cryp_hashStr(hex, "NOPE", "abc", d);
  EXPECT_EQ(hex, "");
  EXPECT_TRUE(d.empty());
}

TEST(CrypMode, GarbageNeverPassesTheFrameCheck) {
  // Deterministic garbage, raw and as Base64, against both modes and the
  // decompressor (run under the sanitizers): the frame check turns every
  // one into the empty text, and zlib's checks into the program's own error.
  uint32_t s = 12345;
  auto next = [&] { return s = s * 1103515245u + 12345u; };
  const char* modes[] = {"AES_SHA256", "RC4_MD5_10_3", "MARS_TIGER_", "ICE2_MD5_10_15", "", "_", "_10_15", "__"};
  int zipErrors = 0, nonEmpty = 0;
  for (int i = 0; i < 400; ++i) {
    std::string g(next() % 200 + 1, '\0');
    for (char& c : g) c = static_cast<char>(next() >> 16);
    if (i % 2) g = b64_encode(g);
    for (const char* m : modes) {
      std::string r = "stale";
      cryp_decryptStr(r, g, "k", m);
      EXPECT_EQ(r, "") << "cipher mode " << m << ", input " << i;
      r = "stale";
      cryp_ideaDecryptStr(r, g, "k", m);
      EXPECT_EQ(r, "") << "IDEA mode " << m << ", input " << i;
    }
    std::string r;
    try {
      zip_decodeStr(r, g);
      nonEmpty += !r.empty();
    } catch (const ZError&) {
      ++zipErrors;
    }
  }
  EXPECT_EQ(zipErrors, 400);
  EXPECT_EQ(nonEmpty, 0);
}

}  // namespace
