// Every vector the peers' format is pinned to: raw blocks, digests and the
// one-pass outputs of each (cipher, hash) pair.
#include <gtest/gtest.h>

#include "coding/coding.h"
#include "coding/cryp_internal.h"

namespace {

// Reads pairs of hex digits into bytes; the i + 1 < size test drops an odd trailing digit, and the
// empty string gives the empty string.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes upper-case hex, high nibble first, so results compare as plain strings against the
// upper-case expected values in kVectors: byte 0xAB becomes "AB".
std::string hexOf(const std::string& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : b) {
    r.push_back(d[c >> 4]);
    r.push_back(d[c & 15]);
  }
  return r;
}


// Sixteen-byte keys or blocks in hex: all zero bytes, and the bytes 0 to 15 in order.
const char kZero16[] = "00000000000000000000000000000000";
const char kSeq16[] = "000102030405060708090A0B0C0D0E0F";

// Chooses the branch of the switch in EveryVectorOfTheFormat that reads a row.
enum TKind { kBlock, kIce, kHash, kHavalPublished, kOnePass };

struct TVector {
  TKind kind;
  const char* name;   // cipher, hash, or CIPHER_HASH; ICE: the level
  const char* key;    // hex (blocks)
  const char* input;  // hex (blocks) or the message text (hashes)
  const char* expected;
};

// Block and ICE rows hold hex key, input and output; hash rows leave the key empty and take the
// input as message text; one-pass rows hold only the expected Base64, and take their pass phrase
// and text from kPass and kText.
const TVector kVectors[] = {
    // Raw blocks through each cipher's own key rule.
    {kIce, "2", "00112233445566778899AABBCCDDEEFF", "FEDCBA9876543210", "F94840D86972F21C"},
    {kIce, "1", "DEADBEEF01234567", "FEDCBA9876543210", "7D6EF1EF30D47A96"},
    {kIce, "0", "DEADBEEF01234567", "FEDCBA9876543210", "DE240D83A00A9CC0"},
    {kBlock, "ICE2", "00112233445566778899AABBCCDDEEFF", "FEDCBA9876543210", "F94840D86972F21C"},
    {kBlock, "MISTY1", "00112233445566778899AABBCCDDEEFF", "0123456789ABCDEF", "8B1DA5F56AB3D07C"},
    {kBlock, "IDEA", "00010002000300040005000600070008", "0000000100020003", "11FBED2B01986DE5"},
    {kBlock, "TEA", kZero16, "0000000000000000", "F88B1C2D0684458E"},
    {kBlock, "TEA", kSeq16, "0001020304050607", "625770543A7DBBB1"},
    {kBlock, "MARS", kZero16, kZero16, "3251B3DEDE96C2836B9E063938244C99"},
    {kBlock, "RC2", kSeq16, "0000000000000000", "50DC0162BD757F31"},
    {kBlock, "BLOWFISH", "0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {kBlock, "CAST128", "0123456712345678234567893456789A", "0123456789ABCDEF", "238B4FE5847E44B2"},
    {kBlock, "RC5", kZero16, "0000000000000000", "21A5DBEE154B8F6D"},
    {kBlock, "RC6", kZero16, kZero16, "8FC3A53656B1F778C129DF4E9848A41E"},
    {kBlock, "TWOFISH", kZero16, kZero16, "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
    {kBlock, "SERPENT", kZero16, kZero16, "3620B17AE6A993D09618B8768266BAE9"},
    {kBlock, "AES", kSeq16, "00112233445566778899AABBCCDDEEFF", "69C4E0D86A7B0430D8CDB78070B4C55A"},
    // Digests.
    {kHash, "HAVAL", "", "", "5981D3F8CCE7F5674752595F4AD24C184BA1C738C986D4D2EDDF2BD86C3F8679"},
    {kHash, "HAVAL", "", "abc", "4ABAEF95A29102E6CA3C47F0EBACD3FB7AFC6CA2D14305D7A08A470CCDE62185"},
    {kHavalPublished, "HAVAL", "", "", "BE417BB4DD5CFB76C7126F4F8EEB1553A449039307B1A3CD451DBFDC0FBBE330"},
    {kHavalPublished, "HAVAL", "", "abc", "976CD6254C337969E5913B158392A2921AF16FCA51F5601D486E0A9DE01156E7"},
    // Longer published HAVAL-256/5 messages: one block, and two blocks.
    {kHavalPublished, "HAVAL", "", "The quick brown fox jumps over the lazy dog",
     "B89C551CDFE2E06DBD4CEA2BE1BC7D557416C58EBB4D07CBC94E49F710C55BE4"},
    {kHavalPublished, "HAVAL", "",
     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMOPQRSTUVWXYZ0123456789"
     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMOPQRSTUVWXYZ0123456789"
     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMOPQRSTUVWXYZ0123456789",
     "F93421623F852AC877584D1E4BBA5D9345A95F81BFD277FE36DFEED1815F83D5"},
    {kHash, "TIGER", "", "", "3293AC630C13F0245F92BBB1766E16167A4E58492DDE73F3"},
    {kHash, "TIGER", "", "abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
    {kHash, "RIPEMD128", "", "abc", "C14A12199C66E4BA84636B0F69144C77"},
    {kHash, "MD4", "", "abc", "A448017AAF21D8525FC10AE87AA6729D"},
    {kHash, "MD5", "", "abc", "900150983CD24FB0D6963F7D28E17F72"},
    {kHash, "RIPEMD160", "", "abc", "8EB208F7E05D987A9B044A8E98C6B087F15A0BFC"},
    {kHash, "SHA1", "", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {kHash, "SHA256", "", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {kHash, "SHA512", "", "abc",
     "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
     "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F"},
    // One pass, pass phrase "secret", text "Hello, World! 0123456789".
    {kOnePass, "3DES_MD5", "", "", "SIKmbGPXa64Iv4gwqESq124/h02gE47s"},
    {kOnePass, "3DES_TIGER", "", "", "D29FBoZgx1Zit+1rjQlHEtNqHbbXcT9A"},
    {kOnePass, "AES_MD5", "", "", "cYIfiqHmaesPea8PxNgoNsBTgJXepnyH"},
    {kOnePass, "AES_SHA256", "", "", "nWDIeUBi4Y1c7HSMX5QSUTSX6xdGWh0m"},
    {kOnePass, "BLOWFISH_HAVAL", "", "", "Mxap4K2FMmWtD5iDkrIioXDuEIHtyCzb"},
    {kOnePass, "BLOWFISH_SHA1", "", "", "s/qvpxZC+FkjW/2IVOUeJ1F0hNYFpRe/"},
    {kOnePass, "BLOWFISH_TIGER", "", "", "JuJBgetB3t8jKWK0RR48uj2cRoxvMNog"},
    {kOnePass, "CAST256_HAVAL", "", "", "opHOBeBtv/TsMwo24U3zBuTLRIWeB0m0"},
    {kOnePass, "CAST256_SHA1", "", "", "qscFn7xocOKotAj+sTSn/ZLCkM1ImPzQ"},
    {kOnePass, "CAST256_TIGER", "", "", "BhzM+ZGatmJfESvfoAE7zxRcakve/0wF"},
    {kOnePass, "IDEA_MD5", "", "", "N6Cioo8s7snj+o2ZsI/CWlGaMzsCzFXb"},
    {kOnePass, "MARS_MD5", "", "", "P+BzWV4NUrXL2r5G38fdsGLkJPoLV8Df"},
    {kOnePass, "MARS_SHA256", "", "", "nXg8PIX/TrDkFbRLmD6gqnBWI9PgErX3"},
    {kOnePass, "MARS_TIGER", "", "", "E8srxjEAAfr1cNAIJHnSAFJXY+WlbEoA"},
    {kOnePass, "RC2_HAVAL", "", "", "WEbQbSrNtl6Fmialw1fsSp3PTulWMj5h"},
    {kOnePass, "RC2_SHA1", "", "", "5TqlcT2IKKg1Yn0QKAyPOGd+Cr97JKLk"},
    {kOnePass, "RC2_SHA512", "", "", "uSklGVikug6mM0n7xzciyD5vwWTd9rB0"},
    {kOnePass, "RC4_HAVAL", "", "", "s7xYu5ytwf/hmxWr63hCC1VAZZKyGlpB"},
    {kOnePass, "RC4_SHA1", "", "", "KpSPSes7wsj+DMka0ZQcaPhhpodygjFS"},
    {kOnePass, "RC4_SHA512", "", "", "pGWOe/TP/bFUhma9ejyppdcLkACjim9T"},
    {kOnePass, "RC5_HAVAL", "", "", "gGtfQwlFSv1cKfJ4LicTKF9sjA/bTPFV"},
    {kOnePass, "RC5_SHA1", "", "", "22jheEFnSa63CBURL4qI7qJUdS8+HL6W"},
    {kOnePass, "RC5_SHA512", "", "", "ti7DJ1gqyElAXLiZK3k59nIV3/Knpt9y"},
    {kOnePass, "RC6_HAVAL", "", "", "1n9lMqg4pMDRGl+Boe3hPRkKeuzASXG9"},
    {kOnePass, "RC6_SHA1", "", "", "JM0pRuK96qyi0BxXPMBNYphJDMy/u5vq"},
    {kOnePass, "RC6_SHA512", "", "", "Ss5RXbCcC6A0TcqzpzCT+Z9bKDeAqbON"},
    {kOnePass, "SERPENT_HAVAL", "", "", "eZUrB+I/S+jprQJnLo+qybVR6/sk7Vta"},
    {kOnePass, "SERPENT_SHA1", "", "", "zcq4e7fOJr275NHllaqJYW/cMse6pszL"},
    {kOnePass, "SERPENT_TIGER", "", "", "NbUYez+QSjNzURoz6TUGf41vpVb5FCfL"},
    {kOnePass, "TWOFISH_HAVAL", "", "", "6AZ1sfZlQFs/Q/f9yR6+dzrxbpiMZ7g5"},
    {kOnePass, "TWOFISH_SHA1", "", "", "oTGW1iUebkcCra+XHwnh6rpEb3HeF849"},
    {kOnePass, "TWOFISH_TIGER", "", "", "2k0tOdv08Vsn3JOFU/XHkahwjX6lSS3p"},
};

// Pass phrase and text shared by the one-pass rows and the all-pairs loop; the text is 24 bytes
// long.
const char kPass[] = "secret";
const char kText[] = "Hello, World! 0123456789";

TEST(CrypVectors, EveryVectorOfTheFormat) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(std::string(v.name) + " " + v.key + " " + v.input);
    switch (v.kind) {
      case kBlock: {
        // ASSERT_NE returns from the whole test function on null, so the rows after it are not
        // checked either.
        const TCipherDef* c = cryp_findCipher(v.name);
        ASSERT_NE(c, nullptr);
        std::string key = unhex(v.key), in = unhex(v.input), out(in.size(), '\0');
        auto b = c->make(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        // The input must be exactly one block, e.g. 16 hex digits for an 8-byte block, before
        // encryptBlock is given its buffers.
        ASSERT_EQ(b->blockBytes(), in.size());
        b->encryptBlock(reinterpret_cast<const uint8_t*>(in.data()), reinterpret_cast<uint8_t*>(out.data()));
        EXPECT_EQ(hexOf(out), v.expected);
        break;
      }
      case kIce: {
        std::string key = unhex(v.key), in = unhex(v.input), out(8, '\0');
        // The ICE level is the row's single digit, '2' - '0' = 2; the level 2 row uses a 16-byte
        // key and the level 1 and 0 rows an 8-byte key.
        auto b = cryp_makeIce(v.name[0] - '0', reinterpret_cast<const uint8_t*>(key.data()));
        b->encryptBlock(reinterpret_cast<const uint8_t*>(in.data()), reinterpret_cast<uint8_t*>(out.data()));
        EXPECT_EQ(hexOf(out), v.expected);
        break;
      }
      case kHash: {
        std::string hex;
        TDigest d;
        // Both outputs of the hash are checked: the hex string and the digest bytes must each
        // match the expected value.
        cryp_hashStr(hex, v.name, v.input, d);
        EXPECT_EQ(hex, v.expected);
        EXPECT_EQ(hexOf(std::string(d.begin(), d.end())), v.expected);
        break;
      }
      case kHavalPublished: {
        uint8_t out[32];
        // These rows check cryp_haval256 directly; for the empty text and "abc" they expect other
        // values than the kHash rows for HAVAL, so both paths are pinned apart.
        cryp_haval256(v.input, 0x01, out);
        EXPECT_EQ(hexOf(std::string(reinterpret_cast<char*>(out), 32)), v.expected);
        break;
      }
      case kOnePass: {
        std::string name = v.name;
        // The name splits at its first underscore: "3DES_MD5" gives cipher "3DES" and hash "MD5";
        // the key digest is the hash of kPass.
        std::string cipher = name.substr(0, name.find('_')), hash = name.substr(name.find('_') + 1);
        std::string hex, enc, dec;
        TDigest d;
        cryp_hashStr(hex, hash, kPass, d);
        cryp_cipherStr(enc, cipher, d, kPass, kText, 1);
        EXPECT_EQ(enc, v.expected);
        // Decrypting the expected Base64 must give kText back, so each row pins both directions.
        cryp_cipherStr(dec, cipher, d, kPass, v.expected, 0);
        EXPECT_EQ(dec, kText);
        // MD4 and RIPEMD128 key the same ciphers as MD5, RIPEMD160 as SHA1.
        const char* sister = hash == "MD5" ? "MD4" : hash == "SHA1" ? "RIPEMD160" : nullptr;
        // The sister digest has the same length but must give a different, non-empty output, so
        // the row shows that the digest's bytes, not only its size, decide the output.
        if (sister) {
          cryp_hashStr(hex, sister, kPass, d);
          cryp_cipherStr(enc, cipher, d, kPass, kText, 1);
          EXPECT_FALSE(enc.empty()) << sister;
          EXPECT_NE(enc, v.expected) << sister;
        }
        break;
      }
    }
  }
  // Every pair whose digest is longer than the cipher's longest key gives
  // the empty text; every other pair round-trips.
  size_t usable = 0;
  // Every cipher is tried with every hash, using the same pass phrase and text as the one-pass
  // rows.
  for (const auto& c : cryp_cipherTable())
    for (const auto& h : cryp_hashTable()) {
      SCOPED_TRACE(std::string(c.name) + "_" + h.name);
      std::string hex, enc, dec;
      TDigest d;
      cryp_hashStr(hex, h.name, kPass, d);
      cryp_cipherStr(enc, c.name, d, kPass, kText, 1);
      // The digest's bits are weighed against the cipher's largest key: a 64-byte digest is 512
      // bits, so against a maxKeyBits of 256 the pair is refused and must give the empty text.
      if (h.digestBytes * 8 > c.maxKeyBits) {
        EXPECT_EQ(enc, "");
        continue;
      }
      ++usable;
      // kText is 24 bytes and Base64 of 24 bytes is 24 / 3 * 4 = 32 characters, so every usable
      // pair must encrypt without adding length.
      ASSERT_EQ(enc.size(), 32u);
      cryp_cipherStr(dec, c.name, d, kPass, enc, 0);
      EXPECT_EQ(dec, kText);
    }
  // The count of usable pairs pins the contents of both tables and the key-size rule; a cipher or
  // hash added or removed changes it.
  EXPECT_EQ(usable, 106u);
}

// Key rules that no vector above pins down on their own: a digest that
// falls between two native key sizes is the zero-filled longer key, and a
// 16-byte 3DES key repeats K1 as K3.
TEST(CrypVectors, KeyRulesOfTheMultiSizeCiphers) {
  TDigest sha1, md5;
  std::string hex;
  cryp_hashStr(hex, "SHA1", kPass, sha1);
  cryp_hashStr(hex, "MD5", kPass, md5);
  // SHA1's 20-byte digest zero-filled to 24 and to 32 bytes, to tell which native key size a
  // 20-byte key is taken as.
  TDigest sha1Zero = sha1;
  sha1Zero.resize(24, 0);
  TDigest sha1Zero32 = sha1;
  sha1Zero32.resize(32, 0);
  // MD5's 16 bytes followed by its first 8 give K1 K2 K1 as 24 bytes; zero-filled to 24 they give
  // K3 = 0.
  TDigest md5K1 = md5, md5Zero = md5;
  md5K1.insert(md5K1.end(), md5.begin(), md5.begin() + 8);
  md5Zero.resize(24, 0);
  const struct {
    const char* cipher;
    // References to the local digests above, which live until the end of the test.
    const TDigest& digest;
    const TDigest& other;
    bool same;
  } cases[] = {
      {"AES", sha1, sha1Zero, true},     // AES-192 with four zero bytes appended
      {"AES", sha1, sha1Zero32, false},  // not AES-256
      {"3DES", sha1, sha1Zero, true},    // K3 = digest[16..19] + four zero bytes
      {"3DES", md5, md5K1, true},        // two-key EDE
      {"3DES", md5, md5Zero, false},     // not K3 = 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " key of " + std::to_string(c.digest.size()) + " bytes against " +
                 std::to_string(c.other.size()));
    std::string a, b;
    cryp_cipherStr(a, c.cipher, c.digest, kPass, kText, 1);
    cryp_cipherStr(b, c.cipher, c.other, kPass, kText, 1);
    // Neither output may be empty, so two refusals cannot pass for equal ciphertexts.
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Equal ciphertexts under the same pass phrase and text show the two keys act alike; same says
    // which result the row expects.
    EXPECT_EQ(a == b, c.same);
  }
}

}  // namespace
