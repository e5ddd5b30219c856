// NUVUPDATE and the NUV event pages.
#include "dim/store_fixture.h"

#include <cstring>
#include <random>

#include "nuv/nuvupdate.h"

// Builds a NUV dim named PLANT and a U16 dim named DATA1, so the tests can reach the NUV event
// pages by dotted path and also try the command on a dim of the wrong type.
class NuvUpdate : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("PLANT", "NUV");
    make("DATA1", "U16");
    // The raw pointer lets tests lock dataMutex and read or write the event pages directly,
    // bypassing the path parser.
    nuv = dim_as<TdimNuv>(dim_find("PLANT").get());
  }
  // Paths take the form "PLANT.<page>.<node>.<item>", for example "PLANT.STS.A1.IO1".
  uint8_t at(const std::string& a) { return read("PLANT." + a).asByte; }
  void set(const std::string& a, uint8_t b) {
    TdimVal v;
    v.asByte = b;
    // An ASSERT inside a void helper returns only from set(), so the calling test keeps running
    // after a failed write.
    ASSERT_TRUE(write("PLANT." + a, v));
  }
  TdimNuv* nuv = nullptr;
};

// Each line must give the result string "0" or "1" and exactly the printed text shown; fl=e
// silences the error text, as the DIM=nope pair shows.
TEST_F(NuvUpdate, Words) {
  struct Case {
    const char* line;
    const char* result;
    std::string output;
  } cases[] = {
      {"NUVUPDATE DIM=plant", "0", ""},
      {"nuvupd dim=PLANT fl=V", "0", ""},
      {"NUVUPDATE", "1", ""},
      {"NUVUPDATE DIM=", "1", ""},
      {"NUVUPDATE DIM=DATA1", "1", "...error reading DIM: DATA1 no exists or not NUV type\n"},
      {"NUVUPDATE DIM=nope", "1", "...error reading DIM: NOPE no exists or not NUV type\n"},
      {"NUVUPDATE fl=e DIM=nope", "1", ""},
      {"NUVUPDATE DIM=plant help", "1", interp_helpOf("NUVUPDATE") + "\n"},
      {"nuvupdate DIM=plant xyz", "1", "NUVUPDATE err.1: parameter \"XYZ\" not valid.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.line), c.result) << c.line;
    EXPECT_EQ(out.take(), c.output) << c.line;
  }
  // FL=? returns the help text as the result even with a bad DIM and an invalid word, and prints
  // nothing.
  EXPECT_EQ(run("NUVUPDATE FL=? DIM=X XYZ"), interp_helpOf("NUVUPDATE"));
  EXPECT_EQ(out.take(), "");
}

// A bad word before or after DIM fails the whole command, so STS keeps 0 until a clean run copies
// RX into it.
TEST_F(NuvUpdate, ParameterErrorSuppressesTheUpdate) {
  set("RX.A1.IO1", 1);
  EXPECT_EQ(run("NUVUPDATE fl=e DIM=plant XYZ"), "1");
  EXPECT_EQ(at("STS.A1.IO1"), 0);
  EXPECT_EQ(run("NUVUPDATE fl=e XYZ DIM=plant"), "1");
  EXPECT_EQ(at("STS.A1.IO1"), 0);
  EXPECT_EQ(run("NUVUPDATE DIM=plant"), "0");
  EXPECT_EQ(at("STS.A1.IO1"), 1);
}

// A key bit and ANYK are cleared from RX by the update that reads them; the second update
// therefore sees STS fall from 1 to 0 (DN and CHG set), and the third sees no change.
TEST_F(NuvUpdate, KeyPressIsSeenByOneUpdate) {
  set("RX.A1.K1", 1);
  set("RX.A1.ANYK", 1);
  ASSERT_EQ(run("NUVUPDATE DIM=plant"), "0");
  EXPECT_EQ(at("STS.A1.K1"), 1);
  EXPECT_EQ(at("UP.A1.K1"), 1);
  EXPECT_EQ(at("CHG.A1.K1"), 1);
  EXPECT_EQ(at("DN.A1.K1"), 0);
  EXPECT_EQ(at("RX.A1.K1"), 0);
  EXPECT_EQ(at("RX.A1.ANYK"), 0);
  EXPECT_EQ(at("PREV.A1.K1"), 1);
  ASSERT_EQ(run("NUVUPDATE DIM=plant"), "0");
  EXPECT_EQ(at("STS.A1.K1"), 0);
  EXPECT_EQ(at("UP.A1.K1"), 0);
  EXPECT_EQ(at("DN.A1.K1"), 1);
  EXPECT_EQ(at("CHG.A1.K1"), 1);
  ASSERT_EQ(run("NUVUPDATE DIM=plant"), "0");
  EXPECT_EQ(at("DN.A1.K1"), 0);
  EXPECT_EQ(at("CHG.A1.K1"), 0);
}

TEST_F(NuvUpdate, CraftedPagesFollowTheRules) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  // The first update sees the start values against an empty PREV page.
  ASSERT_EQ(run("NUVUPDATE fl=e DIM=plant"), "0");
  EXPECT_EQ(at("CHG.D0.IO"), 3);
  EXPECT_EQ(at("UP.A1.IO"), 2);
  for (int round = 0; round < 20; ++round) {
    TnuvD rx, prev;
    {
      // The RX write and the snapshot of RX and PREV happen under the lock, because the expected
      // pages are computed from the PREV page as it stood before this update.
      std::lock_guard<std::mutex> g(nuv->dataMutex);
      uint8_t* p = reinterpret_cast<uint8_t*>(&nuv->events.rx);
      // A fixed seed makes every round repeatable.
      for (int i = 0; i < kNuvPageBytes; ++i) p[i] = static_cast<uint8_t>(byte(rng));
      rx = nuv->events.rx;
      prev = nuv->events.prev;
    }
    ASSERT_EQ(run("NUVUPDATE fl=e DIM=plant"), "0");
    const uint8_t* r = reinterpret_cast<const uint8_t*>(&rx);
    const uint8_t* pv = reinterpret_cast<const uint8_t*>(&prev);
    const uint8_t* b = nuv->events.bytes();
    for (int i = 0; i < kNuvPageBytes; ++i) {
      // Byte i belongs to item i % kNuvItems; items 10 to 12 are keys and item 15 is ANYK, which
      // the update clears in RX.
      int item = i % kNuvItems;
      bool key = item >= 10 && item <= 12;
      bool anyK = item == 15;
      uint8_t sts = r[i];
      uint8_t chg = sts ^ pv[i];
      // The pages in bytes() are RX, STS, PREV, CHG, UP and DN in that order. For example, sts
      // 0b0110 and prev 0b0011 give chg 0b0101, up 0b0100 and dn 0b0001.
      ASSERT_EQ(b[kNuvPageBytes + i], sts) << i;
      ASSERT_EQ(b[i], (key || anyK) ? 0 : r[i]) << i;
      ASSERT_EQ(b[2 * kNuvPageBytes + i], sts) << i;
      ASSERT_EQ(b[3 * kNuvPageBytes + i], chg) << i;
      ASSERT_EQ(b[4 * kNuvPageBytes + i], sts & chg) << i;
      ASSERT_EQ(b[5 * kNuvPageBytes + i], static_cast<uint8_t>(~sts & chg)) << i;
    }
  }
}

// IO2 and SW4 are not key items, so they stay in RX; the second update then sees the same STS as
// PREV and must leave CHG, UP and DN all zero.
TEST_F(NuvUpdate, StableInputGivesNoEdges) {
  set("RX.B3.IO2", 1);
  set("RX.B3.SW4", 1);
  set("A1.ADMPWD", 0);
  run("NUVUPDATE fl=e DIM=plant");
  run("NUVUPDATE fl=e DIM=plant");
  for (int e : {3, 4, 5})
    for (int i = 0; i < kNuvPageBytes; ++i) ASSERT_EQ(nuv->events.bytes()[e * kNuvPageBytes + i], 0) << e << " " << i;
  EXPECT_EQ(0, std::memcmp(&nuv->events.sts, &nuv->events.prev, sizeof(TnuvD)));
  EXPECT_EQ(at("STS.B3.IO2"), 1);
}
