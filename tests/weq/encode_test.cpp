// Request frames of the WEQ device line: every command form, the refusals
// and the frames that are too short to send.
#include <gtest/gtest.h>

#include "common/text.h"
#include "weq/weq_line.h"

namespace {

// Frame checks every byte and the frame structure; Text checks the structure, node byte 1 and the
// command text after the four header bytes; Refused needs an empty result; Short compares the
// bytes alone, as such results are shorter than any valid frame.
enum class Want { Frame, Text, Refused, Short };

// One table row; text defaults to empty so that rows of the other kinds can leave it out.
struct Case {
  const char* line;
  Want want;
  std::vector<uint8_t> frame;  // Frame: the whole frame; Short: the 4 bytes
  const char* text = "";       // Text: the command bytes after "C "
};

// Bytes are compared as hex text, so a failed comparison prints both sides in readable form.
std::string hex(const TopArrOfByte& b) {
  std::string h;
  str_bytesToHex(h, b);
  return h;
}

// Frame structure every sent frame has.
void checkFrame(const TopArrOfByte& p, const std::string& line) {
  // Seven bytes is the shortest frame: start, length, checksum, node, two command bytes and end.
  // An ASSERT here only leaves this helper, so callers must guard their own indexing.
  ASSERT_GE(p.size(), 7u) << line;
  EXPECT_EQ(p.front(), 0xFA) << line;
  EXPECT_EQ(p.back(), 0xF5) << line;
  // The length byte counts every byte after the start byte, so the 7-byte "1 D0" frame carries
  // 0x06.
  EXPECT_EQ(p[1], p.size() - 1) << line;
  // The checksum byte makes all bytes but the end byte add up to a multiple of 256: for "1 D0",
  // 0xFA+0x06+0x8B+0x01+0x44+0x30 = 512.
  unsigned s = 0;
  for (size_t i = 0; i + 1 < p.size(); ++i) s += p[i];
  EXPECT_EQ(s % 256, 0u) << line;
}

TEST(WeqEncode, CommandTable) {
  // Each row pairs a command line with what the encoder must make of it; rows with extra blanks,
  // lower case or $-hex numbers must give the same frame as their plain form.
  const std::vector<Case> cases = {
      {"1 D0", Want::Frame, {0xFA, 0x06, 0x8B, 0x01, 0x44, 0x30, 0xF5}},
      {"  1   d0 ", Want::Frame, {0xFA, 0x06, 0x8B, 0x01, 0x44, 0x30, 0xF5}},
      {"0 D0", Want::Frame, {0xFA, 0x06, 0x8C, 0x00, 0x44, 0x30, 0xF5}},
      {"$FF D1", Want::Frame, {0xFA, 0x06, 0x8C, 0xFF, 0x44, 0x31, 0xF5}},
      {"1 DX", Want::Frame, {0xFA, 0x06, 0x63, 0x01, 0x44, 0x58, 0xF5}},
      {"$10 DR $20", Want::Frame, {0xFA, 0x07, 0x39, 0x10, 0x44, 0x52, 0x20, 0xF5}},
      {"1 DR 255", Want::Frame, {0xFA, 0x07, 0x69, 0x01, 0x44, 0x52, 0xFF, 0xF5}},
      {"1 PUT_PWM", Want::Frame, {0xFA, 0x07, 0x29, 0x01, 0x44, 0x52, 0x3F, 0xF5}},
      {"2 WR 16 1 2 $FF", Want::Frame, {0xFA, 0x0B, 0x3B, 0x02, 0x57, 0x52, 0x10, 0x03, 0x01, 0x02, 0xFF, 0xF5}},
      {"2 WE 0 0", Want::Frame, {0xFA, 0x09, 0x5E, 0x02, 0x57, 0x45, 0x00, 0x01, 0x00, 0xF5}},
      {"1 GB $33", Want::Text, {}, "GB051"},
      {"1 GB $33 0", Want::Text, {}, "GB0510"},
      {"1 GB 51 0 9", Want::Text, {}, "GB051"},  // not exactly two arguments: the byte form
      {"1 PB $33 1 0", Want::Text, {}, "PB0511 0"},
      {"1 PB $33 0", Want::Text, {}, "PB051 000"},
      {"1 WB 6 255", Want::Text, {}, "WB006 255"},
      {"1 PI 0 -12345", Want::Text, {}, "PI000 -12345"},
      {"1 WI 5 42", Want::Text, {}, "WI005 00042"},
      {"1 PU 6 4610", Want::Text, {}, "PU006 04610"},
      {"1 WU 999 99999", Want::Text, {}, "WU999 99999"},
      {"1 GI 7", Want::Text, {}, "GI007"},
      {"1 GU 1000000 x", Want::Refused, {}},
      {"1 RU 12", Want::Text, {}, "RU012"},
      {"1 RI 12", Want::Text, {}, "RI012"},
      {"1 RB 12", Want::Text, {}, "RB012"},
      {"1 RS 12", Want::Text, {}, "RS012"},
      {"1 WS 3 AB_CD_EF", Want::Text, {}, "WS003AB CD EF"},
      {"1 $", Want::Text, {}, "$          "},
      {"1 $ 0123456789", Want::Text, {}, "$0123456789"},
      {"1 $$ A_B_C_D_E_", Want::Text, {}, "$$A B C D E "},
      {"1 $$ 01234567890", Want::Text, {}, "$$0123456789"},
      {"1 $$$ 0123456789", Want::Text, {}, "$$$0123456789"},
      {"1 DO 1 STOP 1", Want::Text, {}, "PB057 255"},
      {"1 DO 0 AUTO 0", Want::Text, {}, "PB049 000"},
      {"1 DO 13 FORCEOFF 1", Want::Text, {}, "PB0613 1"},
      {"1 DO 07 MANCMD 0", Want::Text, {}, "PB0517 0"},
      {"1 DO AUTO", Want::Text, {}, "PB0480 1"},
      {"1 DO MAN", Want::Text, {}, "PB0481 1"},
      {"1 DO MANRESET", Want::Text, {}, "PB0484 1"},
      {"1 DO FORCERESET", Want::Text, {}, "PB0485 1"},
      {"1 SET_PWM 2 DCY 100", Want::Text, {}, "PB067 100"},
      {"1 SET_PWM 1 PER 0", Want::Text, {}, "PB063 000"},
      {"1 SET_PWM 3 DCY 127", Want::Text, {}, "PB070 127"},
      // Unknown words of DO and SET_PWM: four bytes, never sent.
      {"1 DO 1 FOOBAR 1", Want::Short, {0xFA, 0, 0, 1}},
      {"1 DO 2 STOP 1", Want::Short, {0xFA, 0, 0, 1}},
      {"1 DO 18 STOP 1", Want::Short, {0xFA, 0, 0, 1}},
      {"1 DO 1 STOP 2", Want::Short, {0xFA, 0, 0, 1}},
      {"1 DO FOOBAR", Want::Short, {0xFA, 0, 0, 1}},
      {"1 SET_PWM 4 PER 1", Want::Short, {0xFA, 0, 0, 1}},
      {"1 SET_PWM 1 DCY 128", Want::Short, {0xFA, 0, 0, 1}},
      {"1 SET_PWM 1 XXX 1", Want::Short, {0xFA, 0, 0, 1}},
      // Refusals: bad node, unknown command, missing or unreadable arguments.
      {"256 D0", Want::Refused, {}},
      {"-1 D0", Want::Refused, {}},
      {"X D0", Want::Refused, {}},
      {"1", Want::Refused, {}},
      {"", Want::Refused, {}},
      {"1 FOO 1", Want::Refused, {}},
      {"1 DR", Want::Refused, {}},
      {"1 GU", Want::Refused, {}},
      {"1 GU X", Want::Refused, {}},
      {"1 PU 6", Want::Refused, {}},
      {"1 GB 51 X", Want::Refused, {}},
      {"1 WS 3 ABC", Want::Refused, {}},
      {"1 WS 3 ABCDEFGHI", Want::Refused, {}},
      {"1 $$ SHORT", Want::Refused, {}},
      {"1 $$", Want::Refused, {}},
      {"1 $$$ 01234567890", Want::Refused, {}},
      {"1 $$$ 012345678", Want::Refused, {}},
      {"1 SET_PWM 1", Want::Refused, {}},
      {"2 WR 16", Want::Refused, {}},
      // Addresses and values too wide for their field are refused, not cut.
      {"1 DR 256", Want::Refused, {}},
      {"1 DR -1", Want::Refused, {}},
      {"2 WR 256 1", Want::Refused, {}},
      {"2 WR 16 256", Want::Refused, {}},
      {"2 WE 16 -1", Want::Refused, {}},
      {"1 PU 1000 1", Want::Refused, {}},
      {"1 GU -1", Want::Refused, {}},
      {"1 PU 6 100000", Want::Refused, {}},
      {"1 PU 6 -1", Want::Refused, {}},
      {"1 PI 6 -100000", Want::Refused, {}},
      {"1 PI 6 100000", Want::Refused, {}},
      {"1 PB 6 1000", Want::Refused, {}},
      {"1 PB 6 10 1", Want::Refused, {}},
      {"1 PB 6 1 10", Want::Refused, {}},
      {"1 GB 6 10", Want::Refused, {}},
      // RAW: start, two placeholders, node, command bytes.
      {"RAW FA-00-00-01-44-30", Want::Frame, {0xFA, 0x06, 0x8B, 0x01, 0x44, 0x30, 0xF5}},
      {"raw $FA-0-$0-$1-144-30", Want::Frame, {0xFA, 0x06, 0x8B, 0x01, 0x44, 0x30, 0xF5}},
      {"RAW FA-00-00-01-44", Want::Short, {0xFA, 0x00, 0x00, 0x01, 0x44}},
      {"RAW FA-ZZ-00-01-44-30", Want::Refused, {}},
      {"RAW FA--00-01-44-30", Want::Refused, {}},
  };
  for (const Case& c : cases) {
    TopArrOfByte p;
    // The result is built into p, and every refusal row expects p to come back empty.
    weq_encodeCommand(p, "W", c.line);
    switch (c.want) {
      case Want::Frame:
        EXPECT_EQ(hex(p), hex(c.frame)) << c.line;
        checkFrame(p, c.line);
        break;
      case Want::Text: {
        checkFrame(p, c.line);
        // checkFrame's ASSERT returns only from checkFrame, so a too-short result must stop here
        // before p[3] and the payload slice read past its end.
        if (p.size() < 7) break;
        // Every text row uses node 1, so the node byte is checked against 1.
        EXPECT_EQ(p[3], 1) << c.line;
        // Text commands travel as "C " followed by the command text, between the node byte and the
        // end byte.
        EXPECT_EQ(std::string(p.begin() + 4, p.end() - 1), std::string("C ") + c.text) << c.line;
        break;
      }
      case Want::Refused:
        EXPECT_TRUE(p.empty()) << c.line << " gave " << hex(p);
        break;
      case Want::Short:
        // Short results (four or five bytes, with no end byte) are compared exactly but never
        // checked as frames.
        EXPECT_EQ(hex(p), hex(c.frame)) << c.line;
        break;
    }
  }
}

// The length byte carries N - 1: 247 values make a frame of 256 bytes, one
// more would need a length of 256 and is refused rather than wrapped.
TEST(WeqEncode, WriteLengthLimit) {
  // Eight header bytes (start, length, checksum, node, W, R, address, count), 247 values and the
  // end byte give exactly 256 bytes.
  std::string line = "3 WR 0";
  for (int i = 0; i < 247; ++i) line += " " + std::to_string(i % 256);
  TopArrOfByte p;
  std::string why;
  weq_encodeCommand(p, "W", line, &why);
  // The reason is printed only if the frame has the wrong size.
  ASSERT_EQ(p.size(), 256u) << why;
  checkFrame(p, line);
  // The byte after the address holds the number of values.
  EXPECT_EQ(p[7], 247);
  // Index 254 holds the last value, 246, just before the end byte at index 255.
  EXPECT_EQ(p[8 + 246], 246);

  // p still holds the 256-byte frame here; a refusal must leave it empty rather than keep the old
  // content.
  weq_encodeCommand(p, "W", line + " 1", &why);
  EXPECT_TRUE(p.empty());
  // The reason names the value count that did not fit.
  EXPECT_NE(why.find("248 values"), std::string::npos) << why;

  // RAW gives the start byte, two placeholders that the encoder fills with length and checksum,
  // and the node; 251 more bytes plus the added end byte make 256.
  std::string raw = "RAW FA-00-00-01";
  for (int i = 0; i < 251; ++i) raw += "-41";
  weq_encodeCommand(p, "W", raw);
  EXPECT_EQ(p.size(), 256u);
  // A 252nd command byte would need a length of 256, so it is refused with a reason.
  weq_encodeCommand(p, "W", raw + "-41", &why);
  EXPECT_TRUE(p.empty());
  EXPECT_FALSE(why.empty());
}

TEST(WeqEncode, RefusalsSayWhy) {
  // Refusal reasons are compared word for word, including the range that was broken.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1 PU 1000 1", "address 1000 outside 0..999"},
      {"1 PU 6 100000", "value 100000 outside 0..99999"},
      {"1 DR 300", "address 300 outside 0..255"},
      {"256 D0", "node 256 outside 0..255"},
      {"1 ZZ", "unknown command ZZ"},
      {"1 GU", "missing argument"},
  };
  for (const auto& [line, why] : cases) {
    TopArrOfByte p;
    std::string got;
    // The fourth argument receives the reason text.
    weq_encodeCommand(p, "W", line, &got);
    EXPECT_TRUE(p.empty()) << line;
    EXPECT_EQ(got, why) << line;
  }
}

}  // namespace

namespace {

// Lines made of command words, numbers of every size and odd bytes: each is
// refused, short, or a well-formed frame.
TEST(WeqEncode, ArbitraryLines) {
  // There are 35 words, matching next(35): command names, numbers at and beyond each field's
  // range, two raw bytes and a number one above the largest signed 64-bit value.
  const char* const words[] = {"1",     "0",    "255",   "256",  "$FF",  "-1",    "DR",   "D0",  "WR",  "WE",
                               "GB",    "PB",   "PI",    "WU",   "WS",   "$",     "$$",   "$$$", "DO",  "SET_PWM",
                               "PER",   "DCY",  "AUTO",  "STOP", "99999", "-99999", "1000", "X",   "\x01\xff", "RAW",
                               "FA-00", "_____", "0123456789", "ABCDEFGH", "9223372036854775808"};
  uint32_t seed = 7;
  // A fixed-seed linear congruential generator, so every run builds the same 5000 lines; the
  // higher bits are used because the low bits of such a generator repeat quickly.
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string line;
    // Each line has one to six words.
    const uint32_t n = 1 + next(6);
    for (uint32_t k = 0; k < n; ++k) line += std::string(k ? " " : "") + words[next(35)];
    TopArrOfByte p;
    weq_encodeCommand(p, "W", line);
    // Results of up to six bytes, refusals included, are skipped; any longer one must pass every
    // frame check. Beyond that, the loop shows that no line crashes the encoder.
    if (p.size() > 6) checkFrame(p, line);
  }
}

}  // namespace
