// Payload compression: the exact stream, the line ends and damaged data.
#include <gtest/gtest.h>
#include <zlib.h>

#include "coding/coding.h"
#include "common/base64.h"
#include "common/errors.h"

namespace {

std::string zenc(const std::string& t) {
  std::string r;
  zip_encodeStr(r, t);
  return r;
}

std::string zdec(const std::string& t) {
  std::string r;
  zip_decodeStr(r, t);
  return r;
}

// The negative windowBits of -15 gives a raw deflate stream with no zlib header or trailer; the
// buffer of size plus 64 lets one Z_FINISH call finish these short inputs, and total_out trims it.
std::string deflateRaw(const std::string& t) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(t.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(t.data()));
  zs.avail_in = static_cast<uInt>(t.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Zip, ExactStreamAtLevelNine) {
  // The encoded text is pinned character for character, so any change of compression level or
  // framing shows here.
  EXPECT_EQ(zenc(""), "eNoDAAAAAAE=");
  EXPECT_EQ(zenc("SEND DIM=NUV1 PUT_INFO A1"), "eNoLdvVzUXDx9LX1Cw0zVAgIDYn39HPzV3A0BABZEgbC");
  EXPECT_EQ(zenc("a\r\nb"), "eNpL5OVKAgACJQDb");
  for (const char* t : {"x", "a longer line of text", "\x01\x02\x03"}) EXPECT_EQ(zenc(t).substr(0, 2), "eN") << t;
}

TEST(Zip, DecodedTextHasLfLineEnds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"abc", "abc\n"},
      {"a\r\nb", "a\nb\n"},
      {"a\rb\nc\r\n", "a\nb\nc\n"},
      {"a\n\nb", "a\n\nb\n"},
      {"\n", "\n"},
      {"\xEF\xBB\xBFline", "line\n"},  // the byte-order mark is dropped
      {"", ""},
      {std::string("bin\0ary", 7), std::string("bin\0ary\n", 8)},
  };
  // Every non-empty result ends in LF, and both CR and CRLF become LF; an empty text stays empty.
  for (const auto& c : cases) EXPECT_EQ(zdec(zenc(c.in)), c.out) << c.in;
  EXPECT_EQ(zdec(""), "");
  // Characters outside the alphabet (line ends, blanks, "=") are skipped.
  std::string z = zenc("hello world");
  EXPECT_EQ(zdec(" " + z.substr(0, 5) + "\r\n" + z.substr(5) + " =\n"), "hello world\n");
}

TEST(Zip, DamagedOrForeignDataRaises) {
  const std::string good = zenc("some text to compress, some text to compress");
  // These are the raw compressed bytes, so that some cases can be cut or altered below the base64
  // layer.
  const std::string bytes = b64_decodeSkipping(good);
  // Each case must raise ZError; the last one overwrites three bytes, starting at offset 6, of a
  // valid stream.
  const std::string cases[] = {
      b64_encode(deflateRaw("no zlib header here")),    // header missing
      good.substr(0, good.size() / 2),                  // truncated
      b64_encode(bytes.substr(0, bytes.size() - 4)),    // trailer missing
      "!!!!",                                           // no bytes at all
      "QUJDREVGR0g=",                                   // "ABCDEFGH"
      b64_encode(std::string(bytes).replace(6, 3, "xyz")),
  };
  for (const auto& c : cases) {
    try {
      zdec(c);
      ADD_FAILURE() << "no error for " << c;
    } catch (const ZError& e) {
      EXPECT_EQ(e.module(), "coding");
      EXPECT_EQ(e.className(), "EDecompressionError");
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  try {
    zdec(b64_encode(std::string("\x78\xDA\xFF\xFF", 4)));
    ADD_FAILURE();
  } catch (const ZError& e) {
    EXPECT_STREQ(e.what(), zError(Z_DATA_ERROR));  // zlib's own text
  }
}

TEST(Zip, OutputIsCapped) {
  // A small line that would inflate beyond the cap is refused.
  const std::string bomb = zenc(std::string(zip_maxDecodedBytes + 1, 'A'));
  EXPECT_LT(bomb.size(), 40000u);
  // This is refused with ZError; the text at the cap, checked next, decodes to the cap plus one
  // because of the LF appended at the end.
  EXPECT_THROW(zdec(bomb), ZError);
  // Exactly at the cap still works.
  EXPECT_EQ(zdec(zenc(std::string(zip_maxDecodedBytes, 'A'))).size(), zip_maxDecodedBytes + 1);
}

}  // namespace
