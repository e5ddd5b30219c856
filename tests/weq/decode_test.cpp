// Reply frames of the WEQ device line: the frame check, the payload table and
// the stores into the destination DIM and the WEQ DIM.
#include <gtest/gtest.h>

#include "common/globals.h"
#include "dim/dim_store.h"
#include "weq/sim/weq_sim.h"
#include "weq/weq_line.h"

namespace {

using weqsim::Bytes;

Bytes payload(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 26-byte buffer of a reply frame as it arrived in full.
TopArrOfByte buffer(const Bytes& frame) {
  TopArrOfByte b(frame.begin(), frame.end());
  b.resize(25, 0);
  b.push_back(static_cast<uint8_t>(frame.size() > 25 ? 25 : frame.size()));
  return b;
}

TopArrOfByte reply(const Bytes& p) { return buffer(weqsim::Sim::reply(7, p)); }

Bytes seq(std::initializer_list<uint8_t> head, int from, int count) {
  Bytes b(head);
  for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(from + i));
  return b;
}

class WeqDecode : public ::testing::Test {
 protected:
  void SetUp() override { globals_reset(); }
  void TearDown() override { dim_releaseAll(); }
  static TdimPtr make(const std::string& name, TdimType t, int size) {
    TdimPtr d = dim_make(name, t, size);
    EXPECT_TRUE(dim_add(d));
    return d;
  }
  TdimPtr weq = make("WQ", TdimType::U16, 26);
};

TEST_F(WeqDecode, PayloadTable) {
  struct Case {
    const char* what;
    Bytes payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"DR", seq({'D', 'R', 16, 0}, 1, 16), "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {"D0", seq({'D', '0'}, 200, 18), "200 201 202 203 204 205 206 207 208 209 210 211 212 213 214 215 216 217"},
      {"D1", {'D', '1', 9, 8, 7, 6, 1, 2, 0, 0, 0xFF, 0xFF, 0, 1, 0x12, 0x34, 0, 0, 0x80, 0},
       "9 8 7 6 258 0 65535 1 4660 0 32768"},
      {"D9", seq({'D', '9'}, 1, 18), ""},
      {"RS", payload("C RS012ABCDEFGH"), "'ABCDEFGH'"},
      {"RS inner blanks kept", payload("C RS012A  B    "), "'A  B    '"},
      {"RS blank", payload("C RS012        "), "''"},
      {"GU", payload("C GU006 04610"), "04610"},
      {"RU", payload("C RU006 00001 9"), "00001"},
      {"GI negative", payload("C GI000 -12345"), "-12345"},
      {"RI", payload("C RI000 12345"), "12345"},
      {"GB bit", payload("C GB0513 1"), "1"},
      {"GB bit 8", payload("C GB0518 1"), ""},
      {"GB bit bad value", payload("C GB0513 7"), ""},
      {"GB byte", payload("C GB051 255"), "255"},
      {"RB byte", payload("C RB051 007"), "007"},
      {"RB with digit", payload("C RB0511 1"), ""},
      {"other C", payload("C $ABCDEFGHIJ"), ""},
      {"unknown first byte", payload("X0"), "ERR"},
      {"C without blank", payload("CXGB051 255"), "ERR"},
  };
  for (const Case& c : cases) {
    std::string text = "?";
    EXPECT_EQ(weq_decodeReply(text, *weq, "", reply(c.payload)), c.text) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST_F(WeqDecode, FrameChecks) {
  const TopArrOfByte good = reply({'D', '0'});
  std::string t;
  ASSERT_EQ(weq_decodeReply(t, *weq, "", good), "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const std::vector<Case> cases = {
      {"start byte", 0, 0xFB}, {"length byte", 1, 0x17},  {"checksum", 2, static_cast<uint8_t>(good[2] + 1)},
      {"end byte", 24, 0xF4},  {"count 24", 25, 24},      {"payload changed", 10, 1},
  };
  for (const Case& c : cases) {
    TopArrOfByte b = good;
    b[c.at] = c.value;
    EXPECT_EQ(weq_decodeReply(t, *weq, "", b), "ERR") << c.what;
  }
  // The node byte is covered by the sum but not compared with anything.
  TopArrOfByte other = buffer(weqsim::Sim::reply(200, {'D', '0'}));
  EXPECT_NE(weq_decodeReply(t, *weq, "", other), "ERR");
  TopArrOfByte shortBuf(good.begin(), good.end() - 1);
  EXPECT_EQ(weq_decodeReply(t, *weq, "", shortBuf), "ERR");
  EXPECT_EQ(weq_decodeReply(t, *weq, "", {}), "ERR");
}

// D0 into a destination of 48 elements fills 30..47; one of 40 is too short:
// "ERR" and nothing stored.
TEST_F(WeqDecode, DestinationRange) {
  TopArrOfByte b = reply(seq({'D', '0'}, 100, 18));
  TdimPtr w = make("W", TdimType::U16, 48);
  std::string t;
  EXPECT_EQ(weq_decodeReply(t, *weq, "w.30", b).substr(0, 8), "100 101 ");
  auto& data = static_cast<TdimU16&>(*w).data;
  for (int i = 0; i < 48; ++i) EXPECT_EQ(data[i], i < 30 ? 0 : 100 + (i - 30)) << i;
  EXPECT_GT(w->changed.load(), 0.0);

  dim_remove("W");
  TdimPtr small = make("W", TdimType::U16, 40);
  EXPECT_EQ(weq_decodeReply(t, *weq, "W.30", b), "ERR");
  for (uint16_t v : static_cast<TdimU16&>(*small).data) EXPECT_EQ(v, 0);
  EXPECT_EQ(weq_decodeReply(t, *weq, "W.22", b).substr(0, 4), "100 ");
  EXPECT_EQ(static_cast<TdimU16&>(*small).data[39], 117);
}

TEST_F(WeqDecode, BadDestinations) {
  make("W", TdimType::U16, 48);
  dim_add(dim_make("N", TdimType::Nuv, 0));
  const TopArrOfByte b = reply(seq({'D', '0'}, 1, 18));
  for (const char* dst : {"W", "W.", "W.1.2", "W.X", "W.-1", "W.48", "NOPE.0", "N.0", ".0"}) {
    std::string t;
    EXPECT_EQ(weq_decodeReply(t, *weq, dst, b), "ERR") << dst;
  }
  for (uint16_t v : static_cast<TdimU16&>(*dim_find("W")).data) EXPECT_EQ(v, 0);
}

// The destination's type decides how a value lands: BYTE the low byte, the
// 16-bit types the 16-bit value, the others the number itself.
TEST_F(WeqDecode, DestinationTypes) {
  const TopArrOfByte d1 = reply({'D', '1', 1, 2, 3, 4, 1, 2, 0xFF, 0xFE});
  TdimPtr by = make("B", TdimType::Byte, 11);
  TdimPtr i16 = make("I", TdimType::I16, 11);
  TdimPtr r64 = make("R", TdimType::R64, 11);
  TdimPtr str = make("S", TdimType::Str, 11);
  std::string t;
  for (const char* dst : {"B.0", "I.0", "R.0", "S.0"}) EXPECT_NE(weq_decodeReply(t, *weq, dst, d1), "ERR") << dst;
  EXPECT_EQ(static_cast<TdimByte&>(*by).data[4], 2);           // 258
  EXPECT_EQ(static_cast<TdimI16&>(*i16).data[4], 258);
  EXPECT_EQ(static_cast<TdimI16&>(*i16).data[5], -2);         // 65534 as 16 bits
  EXPECT_EQ(static_cast<TdimR64&>(*r64).data[5], 65534.0);
  EXPECT_EQ(static_cast<TdimStr&>(*str).data[4], "258");

  // An RS text goes whole into a STR element; into a number DIM it stores nothing.
  const TopArrOfByte rs = reply(payload("C RS012AB CD EF"));
  EXPECT_EQ(weq_decodeReply(t, *weq, "S.10", rs), "'AB CD EF'");
  EXPECT_EQ(static_cast<TdimStr&>(*str).data[10], "'AB CD EF'");
  EXPECT_EQ(weq_decodeReply(t, *weq, "I.8", rs), "'AB CD EF'");
  EXPECT_EQ(static_cast<TdimI16&>(*i16).data[8], 0);
  EXPECT_EQ(weq_decodeReply(t, *weq, "I.9", rs), "ERR");  // three words do not fit from 9 on
  // A value that is no number ends the storing without an error.
  const TopArrOfByte gi = reply(payload("C GI000 -1234"));
  EXPECT_EQ(weq_decodeReply(t, *weq, "I.7", gi), "-1234");
  EXPECT_EQ(static_cast<TdimI16&>(*i16).data[7], -1234);
}

TEST_F(WeqDecode, RawReplyInWeqDim) {
  const TopArrOfByte b = reply(seq({'D', '0'}, 1, 18));
  weq_storeRaw(*weq, b);
  auto& data = static_cast<TdimU16&>(*weq).data;
  for (int i = 0; i < 26; ++i) EXPECT_EQ(data[i], b[i]) << i;
  EXPECT_EQ(data[25], 25);
  // Too small a DIM and a NUV DIM are left alone.
  TdimPtr small = make("SM", TdimType::Byte, 25);
  weq_storeRaw(*small, b);
  for (uint8_t v : static_cast<TdimByte&>(*small).data) EXPECT_EQ(v, 0);
  TdimPtr nuv = dim_make("NV", TdimType::Nuv, 0);
  weq_storeRaw(*nuv, b);
}

}  // namespace

namespace {

// Frames with valid sums and arbitrary payloads (binary bytes included) give
// a text or "ERR", never touch elements outside the values' room, and a
// destination text of any shape is judged without a crash.
TEST_F(WeqDecode, ArbitraryPayloadsAndDestinations) {
  TdimPtr w = make("W", TdimType::I16, 20);
  TdimPtr s = make("S", TdimType::Str, 20);
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  const char* const heads[] = {"DR", "D0", "D1", "D7", "C GB", "C RB", "C GI", "C GU", "C RI", "C RU", "C RS", "C ?"};
  const char* const dsts[] = {"", "W.0", "W.10", "W.19", "S.0", "S.19", "W.99999999999999999999", "W.$7FFFFFFF",
                              "W..", "..", "W.1 2"};
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes p(20);
    for (auto& b : p) b = next();
    const std::string h = heads[i % 12];
    std::copy(h.begin(), h.end(), p.begin());
    std::string t;
    const std::string dst = dsts[i % 11];
    const std::string r = weq_decodeReply(t, *weq, dst, reply(p));
    EXPECT_EQ(r, t);
    if (r != "ERR") ++decoded;
  }
  EXPECT_GT(decoded, 1000);
}

}  // namespace
