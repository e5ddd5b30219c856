// The frame: check nibble, finishing with and without the checksum, the
// receiving side's checksum, and the shape of every command template.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nuv/nuv_cmdtable.h"
#include "nuv/hex_bytes.h"
#include "nuv/nuv_frame.h"

namespace {

TopArrOfByte bytesOf(const std::string& hex) {
  TopArrOfByte b;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

struct FinishCase {
  const char* filled;  // template with node and arguments written
  int level;
  const char* finished;
};

// The worked examples, filled templates finished at a level.
const FinishCase kWorked[] = {
    {"FA 00 04 80 00 8F 8F F5", 0, "FA 07 04 80 00 8F 8F F5"},                      // PUTNUVDATA
    {"FA 00 06 81 00 0F 0F 00 F5", 0, "FA 08 06 81 01 0F 0F 00 F5"},                // SETNUVNODE_0
    {"FA 00 05 86 00 00 10 50 F5", 0, "FA 08 05 86 02 00 10 50 F5"},                // SET A1 O13
    {"FA 00 05 86 00 00 10 50 F5", 1, "FA 09 07 86 01 00 10 59 A0 F5"},             // odd N: padding takes chk high
    {"FA 00 05 8A 00 00 10 20 F5", 0, "FA 08 05 8A 09 00 10 20 F5"},                // PUT_INFO A1
    {"FA 00 05 8A 00 00 10 20 F5", 1, "FA 09 07 8A 03 00 10 2C 60 F5"},
    {"FA 00 06 81 00 0F 0F 00 F5", 1, "FA 09 08 81 0E 0F 0F 00 E1 F5"},             // even N: one new byte
    {"FA 00 04 80 00 8F 8F F5", 1, "FA 08 06 80 04 8F 8F 62 F5"},                   // no payload at level 1
    {"FA 00 05 86 00 90 10 50 F5", 1, "FA 09 07 86 09 90 10 58 A0 F5"},             // sender B1 adds $10 to S
    {"FA 00 0A 88 00 00 10 18 23 45 F5", 1, "FA 0B 0C 88 0E 00 10 18 23 45 68 F5"},  // SYNC MONDAY 18:23:45
};

TEST(NuvFrame, FinishingTheWorkedExamples) {
  for (const auto& c : kWorked) {
    SCOPED_TRACE(std::string(c.filled) + " at level " + std::to_string(c.level));
    TopArrOfByte f = bytesOf(c.filled);
    nuv_finishFrame(f, c.level);
    EXPECT_EQ(hexOf(f), c.finished);
  }
}

TEST(NuvFrame, FinishingShortFramesAndOtherLevels) {
  const FinishCase cases[] = {
      // fewer than 4 bytes: unchanged, also at level 1
      {"", 1, ""},
      {"FA 00 04", 1, "FA 00 04"},
      // 4 to 6 bytes: lengthByte set, the check byte (index 4 when there) kept
      {"FA 00 04 80", 0, "FA 03 04 80"},
      {"FA 00 04 80 0B F5", 1, "FA 05 04 80 0B F5"},
      // 7 bytes: no complete head before the stop byte, so no checksum either
      {"FA 00 04 80 05 8F F5", 1, "FA 06 04 80 05 8F F5"},
      // an odd nibble count but no payload byte (typed RAW bytes): the
      // checksum becomes a byte of its own, the receiver byte stays
      {"FA 00 05 8A 00 00 10 F5", 1, "FA 08 07 8A 03 00 10 E6 F5"},
      // levels 2..6 add nothing
      {"FA 00 05 8A 00 00 10 20 F5", 2, "FA 08 05 8A 09 00 10 20 F5"},
      {"FA 00 05 8A 00 00 10 20 F5", 6, "FA 08 05 8A 09 00 10 20 F5"},
      // a nibble count below 4 gets no check
      {"FA 00 03 8A 0E 00 10 20 F5", 0, "FA 08 03 8A 0E 00 10 20 F5"},
      // nibbleCount 4 with bytes before the stop: those bytes are not checked
      {"FA 00 04 83 00 00 30 77 F5", 0, "FA 08 04 83 00 00 30 77 F5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filled) + " at level " + std::to_string(c.level));
    TopArrOfByte f = bytesOf(c.filled);
    nuv_finishFrame(f, c.level);
    EXPECT_EQ(hexOf(f), c.finished);
  }
}

TEST(NuvFrame, NibbleCheckRefusesWhatItCannotRead) {
  struct Case {
    const char* frame;
    bool ok;
    int check;
  };
  const Case cases[] = {
      {"FA 08 05 8A 09 00 10 20 F5", true, 9},
      {"FA 06 05 8A 09 00 10 20 F5", false, 0},      // lengthByte < 7
      {"FA 08 03 8A 09 00 10 20 F5", false, 0},      // nibbleCount < 4
      {"FA 07 04 80 00 8F 8F F5", true, 0},
      {"FA 08 04 83 00 00 30 77 F5", true, 0},       // N = 4: payload bytes left out
      {"FA 10 05 8A 09 00 10 20 F5", false, 0},      // lengthByte past the end
      {"FA 09 05 8A 09 00 10 20 F5", true, 3},       // lengthByte = L: the stop byte counts
      {"FA 08 05 8A 09 00", false, 0},               // shorter than the head
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    TopArrOfByte f = bytesOf(c.frame);
    int32_t check = -7;
    EXPECT_EQ(nuv_nibbleCheck(f, check), c.ok);
    EXPECT_EQ(check, c.ok ? c.check : -7);
  }
}

// What the sending side finishes, the receiving side accepts: the length
// relation, the check and, at level 1, the checksum, which comes off to give
// the level-0 payload back.
TEST(NuvFrame, FinishedFramesPassTheReceivingChecks) {
  for (const auto& c : kWorked) {
    SCOPED_TRACE(c.finished);
    TopArrOfByte f = bytesOf(c.finished);
    ASSERT_EQ(f[kNuvIdxLength], f.size() - 1);
    EXPECT_TRUE(nuv_nibbleCountFits(f.size(), f[kNuvIdxNibbles]));
    int32_t check = -1;
    ASSERT_TRUE(nuv_nibbleCheck(f, check));
    EXPECT_EQ(check, f[kNuvIdxCheck]);
    if (c.level != 1) continue;
    TopArrOfByte plain = bytesOf(c.filled);
    nuv_finishFrame(plain, 0);
    uint8_t sum = 0, chk = 0;
    ASSERT_TRUE(nuv_takeChecksum(f, sum, chk));
    EXPECT_EQ(static_cast<uint8_t>(sum + chk), 0);
    // The same frame as at level 0 apart from the check nibble, which covered
    // the checksum.
    ASSERT_EQ(f.size(), plain.size());
    f[kNuvIdxCheck] = plain[kNuvIdxCheck];
    EXPECT_EQ(hexOf(f), hexOf(plain));
  }
}

TEST(NuvFrame, TakeChecksumRefusals) {
  struct Case {
    const char* frame;
    bool ok;
    uint8_t sum, chk;
  };
  const Case cases[] = {
      {"FA 08 06 04 03 30 A0 2C F5", true, 0xD4, 0x2C},     // the GET_IO reply of A3 with its checksum
      {"FA 08 06 04 03 30 A0 2D F5", false, 0xD4, 0x2D},    // one off
      {"FA 09 07 86 01 00 10 59 A0 F5", true, 0x66, 0x9A},
      {"FA 09 07 86 01 00 10 58 A0 F5", false, 0x66, 0x8A},
      {"FA 07 04 80 00 8F 8F F5", false, 0, 0},             // N = 4: no room
      {"FA 08 05 8A 09 00 10 20 F5", false, 0, 0},          // N = 5: one payload nibble
      {"FA 08 08 8A 09 00 10 20 F5", false, 0, 0},          // N does not fit the length
      {"FA 06 04 80 00 8F F5", false, 0, 0},                // short frame
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    TopArrOfByte f = bytesOf(c.frame);
    const TopArrOfByte before = f;
    uint8_t sum = 1, chk = 1;
    EXPECT_EQ(nuv_takeChecksum(f, sum, chk), c.ok);
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(chk, c.chk);
    if (!c.ok) {
      EXPECT_EQ(f, before);
    }
  }
  TopArrOfByte f = bytesOf("FA 08 06 04 03 30 A0 2C F5");
  uint8_t sum, chk;
  ASSERT_TRUE(nuv_takeChecksum(f, sum, chk));
  EXPECT_EQ(hexOf(f), "FA 07 04 04 03 30 A0 F5");
}

TEST(NuvFrame, NibbleCountRelation) {
  struct Case {
    size_t len;
    uint32_t n;
    bool fits;
  };
  const Case cases[] = {{8, 4, true}, {8, 3, false}, {8, 5, false}, {9, 5, true}, {9, 6, true}, {9, 7, false},
                        {16, 19, true}, {16, 20, true}, {17, 19, false}, {7, 4, false}, {0, 4, false}};
  for (const auto& c : cases) EXPECT_EQ(nuv_nibbleCountFits(c.len, c.n), c.fits) << c.len << " " << c.n;
}

// Random bytes of every length through every function: nothing reads out of
// range (the sanitizer build checks), and a finished frame of 8 bytes or more
// always passes its own check.
TEST(NuvFrame, ArbitraryBytesAreHandled) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 20000; ++round) {
    TopArrOfByte f(rng() % 40);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    if (!f.empty() && rng() % 2) f[kNuvIdxLength % f.size()] = static_cast<uint8_t>(f.size() - 1);
    int32_t check;
    (void)nuv_nibbleCheck(f, check);
    uint8_t sum, chk;
    TopArrOfByte copy = f;
    (void)nuv_takeChecksum(copy, sum, chk);
    (void)nuv_checksumSum(f.data(), f.size());
    const int level = static_cast<int>(rng() % 3);
    nuv_finishFrame(f, level);
    if (f.size() >= 8 && f[kNuvIdxNibbles] >= 4) {
      ASSERT_TRUE(nuv_nibbleCheck(f, check));
      EXPECT_EQ(check, f[kNuvIdxCheck]);
    }
  }
}

// Every template: start and stop bytes, lengthByte and check 0, a nibble
// count that fits its length; the rows that share a frame are equal.
TEST(NuvCmdTable, TemplatesHaveTheLongFrameShape) {
  ASSERT_EQ(nuvCmdEncodeTable.size(), 89u);
  for (const auto& row : nuvCmdEncodeTable) {
    SCOPED_TRACE(row.name);
    const TopArrOfByte& b = row.bytes;
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(b.front(), kNuvStartByte);
    EXPECT_EQ(b.back(), kNuvStopByte);
    EXPECT_EQ(b[kNuvIdxLength], 0);
    EXPECT_EQ(b[kNuvIdxCheck], 0);
    EXPECT_EQ(b[kNuvIdxOpcode] >> 4, 8);
    EXPECT_TRUE(nuv_nibbleCountFits(b.size(), b[kNuvIdxNibbles]));
    EXPECT_EQ(nuv_cmdIndexOf(row.name), &row - nuvCmdEncodeTable.data());
  }
  // The two configuration-mode frames carry 15 password nibbles in 16 bytes.
  EXPECT_EQ(nuvCmdEncodeTable[16].name, "ENTERCONFMODE");
  EXPECT_EQ(hexOf(nuvCmdEncodeTable[16].bytes), "FA 00 13 8D 00 00 00 00 00 00 00 00 00 00 00 F5");
  EXPECT_EQ(hexOf(nuvCmdEncodeTable[17].bytes), "FA 00 13 8F 00 00 00 00 00 00 00 00 00 00 00 F5");
  const std::pair<const char*, const char*> shared[] = {
      {"PUTNUVERRORS", "CLEARNUVERRORS"},   {"PUT_IO1PWD", "PUT_PCONF"},         {"PUT_IO2PWD", "PUT_DORCONF"},
      {"PUT_OUT3LNKPRT", "PUT_CMDTIMERS"},  {"PUT_OUT1LOCKPRT", "PUT_INPTIMERS"}, {"PUT_OUT2LOCKPRT", "PUT_WATCH1PRT"},
      {"PUT_OUT3LOCKPRT", "PUT_WATCH2PRT"}, {"PUT_WATCHCORR", "PUT_OUT1PLSPRT"},  {"WRITE_DATA", "WRITE_DATAS"},
  };
  for (const auto& [a, b] : shared) {
    EXPECT_EQ(nuvCmdEncodeTable[nuv_cmdIndexOf(a)].bytes, nuvCmdEncodeTable[nuv_cmdIndexOf(b)].bytes) << a << " " << b;
  }
  // PUT_OUTMAP / PUT_CMD14 and PUT_OUTLOCK / PUT_CMD58 differ only in the receiver byte.
  for (const auto& [a, b] : {std::pair{"PUT_OUTMAP", "PUT_CMD14"}, std::pair{"PUT_OUTLOCK", "PUT_CMD58"}}) {
    TopArrOfByte x = nuvCmdEncodeTable[nuv_cmdIndexOf(a)].bytes, y = nuvCmdEncodeTable[nuv_cmdIndexOf(b)].bytes;
    EXPECT_NE(x, y);
    x[kNuvIdxReceiver] = y[kNuvIdxReceiver] = 0;
    EXPECT_EQ(x, y) << a << " " << b;
  }
  EXPECT_EQ(nuv_cmdIndexOf("put_info"), -1);  // exact names only
  EXPECT_EQ(nuv_cmdIndexOf(""), -1);
}

}  // namespace
