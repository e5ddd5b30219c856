// DIM addresses, element reads and writes, NUV items and passwords.
#include "dim/store_fixture.h"

#include <cmath>
#include <limits>

#include "common/datetime.h"

namespace {

// Builds a buffer with dim_valSetText, which fills every numeric field from the text (the
// StrElementConversions table checks each field, e.g. "300" gives asByte 44 and asI16 300).
TdimVal fromText(const std::string& t) {
  TdimVal v;
  dim_valSetText(v, t);
  return v;
}
// Builds a buffer with dim_valSetFloat; WritesCutToWidthAndTruncate uses it for its float cases,
// e.g. 2.9 stored into an I32 element reads back as "2".
TdimVal fromFloat(double x) {
  TdimVal v;
  dim_valSetFloat(v, x);
  return v;
}

}  // namespace

// X has the default element count (ResolveAddress shows a highest index of 99), S has 4 elements,
// N is the NUV DIM and Z has none, so every Z address fails.
class DimAccess : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("X", "I16");
    make("S", "STR", 4);
    make("N", "NUV");
    make("Z", "BYTE", 0);
  }
};

// Each address must succeed or fail alike for reads in mode 'R' and mode 'r'. The cases show that
// names ignore case, surrounding spaces are allowed, "$A" is a hex index and X.100 lies past the
// last of 100 elements.
TEST_F(DimAccess, AddressForms) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"x.0", true},        {"X.99", true},        {" X.$A ", true},      {"X.100", false},
      {"X.-1", false},      {"X.1.2", false},      {"X", false},          {"", false},
      {"X.", false},        {"X.a", false},        {"X.0x1", false},      {"Y.0", false},
      {"Z.0", false},       {"S.3", true},         {"n.rx.a1.k1", true},  {"N.DN.B7.M2", true},
      {"N.RX.A1.FOO", false}, {"N.ZZ.A1.IO", false}, {"N.RX.C1.IO", false}, {"N.RX.A1", false},
      {"N.A1.ADMPWD", true}, {"N.B7.IO3PWD", true}, {"N.A1.FOOPWD", false}, {"N.Q1.ADMPWD", false},
      {"N.FW", true},       {"N.crc", true},       {"N.FOO", false},      {"N.0", false},
      {"N.RX.A1.IO.X", false}, {"N", false},       {".0", false},
  };
  for (const auto& c : cases) {
    TdimVal v;
    EXPECT_EQ(dim_accessElement(c.address, v, 'R'), c.ok) << c.address;
    EXPECT_EQ(dim_accessElement(c.address, v, 'r'), c.ok) << c.address;
  }
  TdimVal v;
  // A mode of 'X' or 0 fails even on an address that reads fine.
  EXPECT_FALSE(dim_accessElement("X.0", v, 'X'));
  EXPECT_FALSE(dim_accessElement("X.0", v, 0));
  // The type word is set once the DIM is found, also when the rest fails.
  TdimVal t;
  EXPECT_FALSE(dim_accessElement("X.500", t, 'R'));
  EXPECT_EQ(t.typeName, "I16");
}

// "x.5" resolves to the upper-cased name, the DIM's type and pointer, list position 0, highest
// index 99 and element 5. NUV four-part addresses map to one flat index in 0..1727 at list
// position 2, with isData false.
TEST_F(DimAccess, ResolveAddress) {
  TdimAdrData r = dim_resolveAddress("x.5");
  EXPECT_FALSE(r.invalid);
  EXPECT_EQ(r.name, "X");
  EXPECT_EQ(r.typeName, "I16");
  EXPECT_EQ(r.dim, dim_find("X"));
  EXPECT_EQ(r.listIndex, 0);
  EXPECT_EQ(r.highIndex, 99);
  EXPECT_TRUE(r.isData);
  EXPECT_EQ(r.elemIndex, 5);
  struct Nuv {
    const char* address;
    int index;
  } nuv[] = {{"N.RX.D0.IO", 0}, {"N.RX.A1.K1", 28}, {"N.CHG.D8.ANYIO", 1021}, {"N.DN.B7.M2", 1727}, {"n.sts.a2.swp", 328}};
  for (const auto& c : nuv) {
    r = dim_resolveAddress(c.address);
    EXPECT_FALSE(r.invalid) << c.address;
    EXPECT_EQ(r.elemIndex, c.index) << c.address;
    EXPECT_EQ(r.highIndex, 1727);
    EXPECT_FALSE(r.isData);
    EXPECT_EQ(r.listIndex, 2);
  }
  // nuv_flatIndex(3, 8, 13) gives the same index, 1021, that N.CHG.D8.ANYIO resolves to.
  EXPECT_EQ(nuv_flatIndex(3, 8, 13), 1021);
  // Passwords and N.FW read through dim_accessElement, yet they have no flat index and resolve as
  // invalid, as do out-of-range, unknown, empty and index-less addresses.
  for (const char* bad : {"N.A1.ADMPWD", "N.FW", "X.100", "Y.1", "Z.0", "X"}) EXPECT_TRUE(dim_resolveAddress(bad).invalid) << bad;
}

// A read fills every field from the element. The I16 value -1 is sign-extended and then cut to
// each width: 255 as a byte, 65535 as U16, the U64 maximum as U64.
TEST_F(DimAccess, SignedAndUnsignedReadTable) {
  TdimVal w;
  w.asI16 = -1;
  ASSERT_TRUE(write("X.3", w));
  TdimVal v = read("X.3");
  EXPECT_EQ(v.asStr, "-1");
  EXPECT_EQ(v.asByte, 255);
  EXPECT_EQ(v.asI32, -1);
  EXPECT_EQ(v.asI64, -1);
  EXPECT_EQ(v.asU16, 65535);
  EXPECT_EQ(v.asU32, 4294967295u);
  EXPECT_EQ(v.asU64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v.asR64, -1.0);
  EXPECT_EQ(v.asR32, -1.0f);

  // Unsigned values are zero-extended. 40000 reads as 40000 in asI32, as 40000 - 65536 = -25536 in
  // asI16, and as 40000 & 255 = 64 in asByte.
  make("U", "U16");
  w.asU16 = 40000;
  ASSERT_TRUE(write("U.0", w));
  v = read("U.0");
  EXPECT_EQ(v.asI16, 40000 - 65536);
  EXPECT_EQ(v.asByte, 40000 & 255);
  EXPECT_EQ(v.asI32, 40000);
  EXPECT_EQ(v.asStr, "40000");

  // U32 4294967295 is -1 when cut to 32 signed bits but keeps its value in 64 bits.
  make("W", "U32");
  w.asU32 = 4294967295u;
  ASSERT_TRUE(write("W.0", w));
  v = read("W.0");
  EXPECT_EQ(v.asI32, -1);
  EXPECT_EQ(v.asI64, 4294967295);
  EXPECT_EQ(v.asStr, "4294967295");

  make("Q", "U64");
  w.asU64 = std::numeric_limits<uint64_t>::max();
  ASSERT_TRUE(write("Q.0", w));
  v = read("Q.0");
  EXPECT_EQ(v.asI64, -1);
  EXPECT_EQ(v.asStr, "18446744073709551615");
  EXPECT_DOUBLE_EQ(v.asR64, 18446744073709551615.0);

  // The I16 field takes the low 16 bits: -70000 is 0xFFFEEE90, whose low half 0xEE90 reads as
  // -4464.
  make("I", "I32");
  w.asI32 = -70000;
  ASSERT_TRUE(write("I.0", w));
  v = read("I.0");
  EXPECT_EQ(v.asI16, static_cast<int16_t>(-70000 & 0xFFFF));
  EXPECT_EQ(v.asU64, static_cast<uint64_t>(-70000LL));
  EXPECT_EQ(v.asU32, static_cast<uint32_t>(-70000));
}

// Float reads truncate toward zero and then cut to the width. -2.7 gives -2, so asByte is 254 and
// asU16 is 65534, while asStr and asDT keep -2.7.
TEST_F(DimAccess, FloatAndDateReadTable) {
  make("R", "R64");
  make("F", "R32");
  make("D", "DT");
  TdimVal w;
  w.asR64 = -2.7;
  ASSERT_TRUE(write("R.0", w));
  TdimVal v = read("R.0");
  EXPECT_EQ(v.asI16, -2);
  EXPECT_EQ(v.asI32, -2);
  EXPECT_EQ(v.asI64, -2);
  EXPECT_EQ(v.asByte, 254);
  EXPECT_EQ(v.asU16, 65534);
  EXPECT_EQ(v.asStr, "-2.7");
  EXPECT_FLOAT_EQ(v.asR32, -2.7f);
  EXPECT_EQ(v.asDT, -2.7);

  // NaN, infinities and values beyond the 64-bit range: one defined result.
  struct Case {
    double x;
    int64_t i64;
  } cases[] = {{std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
               {-std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::min()},
               {1e300, std::numeric_limits<int64_t>::max()},
               {-1e19, std::numeric_limits<int64_t>::min()},
               {9.2e18, 9200000000000000000}};
  // Each case saturates asI64. asU64 holds the same bits, and asI32 holds the low 32 bits, so the
  // int64 maximum reads as -1 in asI32.
  for (const auto& c : cases) {
    w.asR64 = c.x;
    ASSERT_TRUE(write("R.1", w));
    v = read("R.1");
    EXPECT_EQ(v.asI64, c.i64) << c.x;
    EXPECT_EQ(v.asU64, static_cast<uint64_t>(c.i64)) << c.x;
    EXPECT_EQ(v.asI32, static_cast<int32_t>(static_cast<uint32_t>(c.i64))) << c.x;
  }
  // 1e300 does not fit a float, so the R32 field reads as infinity.
  w.asR64 = 1e300;
  ASSERT_TRUE(write("R.1", w));
  EXPECT_TRUE(std::isinf(read("R.1").asR32));

  // The text shows "0.1", but asR64 is the float widened, which is not exactly 0.1.
  w.asR32 = 0.1f;
  ASSERT_TRUE(write("F.0", w));
  v = read("F.0");
  EXPECT_EQ(v.asStr, "0.1");
  EXPECT_EQ(v.asR64, static_cast<double>(0.1f));
  w.asR32 = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(write("F.1", w));
  EXPECT_EQ(read("F.1").asI64, 0);

  // A DT element reads as date text, asI32 holds the whole day count 45429 and asR64 holds the
  // serial.
  double day = dt_encode(2024, 5, 17, 13, 45, 7, 123);
  w.asDT = day;
  ASSERT_TRUE(write("D.0", w));
  v = read("D.0");
  EXPECT_EQ(v.asStr, "2024.05.17.13.45.07.123");
  EXPECT_EQ(v.asI32, 45429);
  EXPECT_EQ(v.asR64, day);
  EXPECT_EQ(v.asR32, static_cast<float>(day));
}

// Text that is no number leaves the numeric fields of a fresh buffer at 0.
TEST_F(DimAccess, StrElementConversions) {
  TdimVal w;
  w.asStr = "abc";
  ASSERT_TRUE(write("S.0", w));
  TdimVal v = read("S.0");
  EXPECT_EQ(v.asStr, "abc");
  EXPECT_EQ(v.asI64, 0);
  EXPECT_EQ(v.asR64, 0);
  // A buffer's earlier values stay where a conversion fails.
  TdimVal pre;
  pre.asI32 = 77;
  pre.asDT = 5;
  ASSERT_TRUE(dim_accessElement("S.0", pre, 'R'));
  EXPECT_EQ(pre.asI32, 77);
  EXPECT_EQ(pre.asDT, 5);

  // A date text fills the date and float fields with its serial, but asI32 stays 0.
  w.asStr = "2024.05.17.13.45.07.123";
  ASSERT_TRUE(write("S.1", w));
  v = read("S.1");
  double day = dt_encode(2024, 5, 17, 13, 45, 7, 123);
  EXPECT_EQ(v.asDT, day);
  EXPECT_EQ(v.asR64, day);
  EXPECT_EQ(v.asR32, static_cast<float>(day));
  EXPECT_EQ(v.asI32, 0);

  // The expected fields of each text: a negative text gives 0 in unsigned fields, a hex text gives
  // 0 in asR64, and "0x10" or a date without its time converts to nothing.
  struct Case {
    const char* text;
    uint8_t b;
    int16_t i16;
    int64_t i64;
    uint16_t u16;
    uint64_t u64;
    double r64;
    double dt;
  } cases[] = {
      {"300", 44, 300, 300, 300, 300, 300, 0},
      {"-1", 255, -1, -1, 0, 0, -1, 0},
      {"$FFFF", 255, -1, 65535, 65535, 65535, 0, 0},
      {"$FFFFFFFFFFFFFFFF", 255, -1, -1, 65535, 18446744073709551615u, 0, 0},
      {"18446744073709551615", 0, 0, 0, 65535, 18446744073709551615u, 18446744073709551615.0, 0},
      {"9223372036854775807", 255, -1, 9223372036854775807, 65535, 9223372036854775807u, 9223372036854775807.0, 0},
      {"-9223372036854775808", 0, 0, std::numeric_limits<int64_t>::min(), 0, 0, -9223372036854775808.0, 0},
      {"2.5", 0, 0, 0, 0, 0, 2.5, 0},
      {"1E3", 0, 0, 0, 0, 0, 1000, 0},
      {"+7", 7, 7, 7, 0, 0, 7, 0},
      {"0x10", 0, 0, 0, 0, 0, 0, 0},
      {"1999.12.31.23.59.59.999", 0, 0, 0, 0, 0, dt_encode(1999, 12, 31, 23, 59, 59, 999),
       dt_encode(1999, 12, 31, 23, 59, 59, 999)},
      {"2024.05.17", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    v = fromText(c.text);
    EXPECT_EQ(v.asStr, c.text);
    EXPECT_EQ(v.asByte, c.b) << c.text;
    EXPECT_EQ(v.asI16, c.i16) << c.text;
    EXPECT_EQ(v.asI64, c.i64) << c.text;
    EXPECT_EQ(v.asU16, c.u16) << c.text;
    EXPECT_EQ(v.asU64, c.u64) << c.text;
    EXPECT_DOUBLE_EQ(v.asR64, c.r64) << c.text;
    EXPECT_DOUBLE_EQ(v.asDT, c.dt) << c.text;
  }
}

TEST_F(DimAccess, WritesCutToWidthAndTruncate) {
  // Each type stores its own field of the buffer.
  struct Case {
    const char* type;
    const char* value;  // a text converted as an STR element would be, or a float
    bool isFloat;
    double x;
    const char* shown;
  } cases[] = {
      {"BYTE", "300", false, 0, "44"},
      {"BYTE", "-1", false, 0, "255"},
      {"I16", "70000", false, 0, "4464"},
      {"I16", "$8000", false, 0, "-32768"},
      {"U16", "$FFFF", false, 0, "65535"},
      {"I32", "$FFFFFFFF", false, 0, "-1"},
      {"U32", "4294967296", false, 0, "0"},
      {"I64", "$8000000000000000", false, 0, "-9223372036854775808"},
      {"U64", "18446744073709551615", false, 0, "18446744073709551615"},
      {"I32", "", true, 2.9, "2"},
      {"I32", "", true, -2.9, "-2"},
      {"I32", "", true, 1e3, "1000"},
      {"BYTE", "", true, 255.99, "255"},
      {"BYTE", "", true, 256.5, "0"},
      {"U64", "", true, -1.5, "18446744073709551615"},
      {"I64", "", true, std::nan(""), "0"},
      {"R32", "", true, 0.5, "0.5"},
      {"R64", "", true, 1.0 / 3, "0.333333333333333"},
      {"R64", "1E400", false, 0, "+Inf"},
  };
  // Numbers the DIM names T0, T1, ... so that no case reuses an element written by another case.
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "T" + std::to_string(n++);
    make(name, c.type, 1);
    TdimVal w = c.isFloat ? fromFloat(c.x) : fromText(c.value);
    EXPECT_TRUE(write(name + ".0", w));
    EXPECT_EQ(read(name + ".0").asStr, c.shown) << c.type << " " << c.value << " " << c.x;
  }
}

// The DIM's changed time is set to the current UTC time only when a write succeeds. A refused
// index or a read-only NUV item leaves the planted 1.0 in place.
TEST_F(DimAccess, WriteSetsChangedOnlyOnSuccess) {
  TdimPtr x = dim_find("X");
  x->changed = 1.0;
  TdimVal w;
  EXPECT_FALSE(write("X.100", w));
  EXPECT_EQ(x->changed.load(), 1.0);
  double before = dt_nowUtc();
  EXPECT_TRUE(write("X.1", w));
  // The 1e-9 margins allow for rounding between the clock reads and the stored time.
  EXPECT_GE(x->changed.load(), before - 1e-9);
  EXPECT_LE(x->changed.load(), dt_nowUtc() + 1e-9);
  TdimPtr n = dim_find("N");
  n->changed = 1.0;
  w.asStr = "secret";
  EXPECT_TRUE(write("N.A1.ADMPWD", w));
  EXPECT_GT(n->changed.load(), 1.0);
  n->changed = 1.0;
  EXPECT_FALSE(write("N.FW", w));
  EXPECT_EQ(n->changed.load(), 1.0);
  // Index access checks bounds as well: 2 is accepted, while 100 and -1 are refused.
  EXPECT_TRUE(dim_writeElem(*x, 2, w));
  EXPECT_FALSE(dim_writeElem(*x, 100, w));
  EXPECT_FALSE(dim_readElem(*x, -1, w));
}

// A NUV byte written by address lands both in the named node field (node 11 for B3) and in the
// flat byte array. Reading it fills every field and gives the type name NUV.
TEST_F(DimAccess, NuvBytesAndPasswords) {
  TdimVal w;
  w.asByte = 200;
  ASSERT_TRUE(write("N.UP.B3.ANYSW", w));
  TdimVal v = read("n.up.b3.anysw");
  EXPECT_EQ(v.asByte, 200);
  EXPECT_EQ(v.asI16, 200);
  EXPECT_EQ(v.asU64, 200u);
  EXPECT_EQ(v.asR64, 200.0);
  EXPECT_EQ(v.asStr, "200");
  EXPECT_EQ(v.typeName, "NUV");
  auto* nuv = dim_as<TdimNuv>(dim_find("N").get());
  EXPECT_EQ(nuv->events.up.node[11].anySw, 200);
  EXPECT_EQ(nuv->events.bytes()[nuv_flatIndex(4, 11, 14)], 200);
  TdimVal rd;
  ASSERT_TRUE(dim_readElem(*nuv, nuv_flatIndex(4, 11, 14), rd));
  EXPECT_EQ(rd.asByte, 200);

  // N.B7.IO3PWD is stored in pwd[15 * 4 + 3], that is pwd[63].
  w.asStr = "1234";
  ASSERT_TRUE(write("N.B7.IO3PWD", w));
  EXPECT_EQ(nuv->pwd[15 * 4 + 3], "1234");
  TdimVal p;
  p.asI32 = 9;
  ASSERT_TRUE(dim_accessElement("N.B7.IO3PWD", p, 'R'));
  EXPECT_EQ(p.asStr, "1234");
  EXPECT_EQ(p.asI32, 9);  // only the text is read
}

// A write to N.STAT decodes the byte into ifStat's bit fields and builds statStr. 0xC9 gives fw 1,
// txOk 1, speed 0, errors 1 and pkt 1. Reading STATSTR turns each space into an underscore and
// returns the stat byte in asByte.
TEST_F(DimAccess, NuvInterfaceItems) {
  TdimVal w;
  w.asByte = 8;
  ASSERT_TRUE(write("N.NODE", w));
  w.asByte = 0xC9;
  ASSERT_TRUE(write("N.STAT", w));
  auto* nuv = dim_as<TdimNuv>(dim_find("N").get());
  const TdimNuvStat& st = nuv->ifStat;
  EXPECT_EQ(st.stat, 0xC9);
  EXPECT_EQ(st.fw, 1);
  EXPECT_EQ(st.txOk, 1);
  EXPECT_EQ(st.speed, 0);
  EXPECT_EQ(st.errors, 1);
  EXPECT_EQ(st.pkt, 1);
  EXPECT_EQ(st.statStr, "D8 9600b/s Pkt ERRORS TxOk Firmware:1");
  EXPECT_EQ(read("N.STATSTR").asStr, "D8_9600b/s_Pkt_ERRORS_TxOk_Firmware:1");
  EXPECT_EQ(read("N.STATSTR").asByte, 0xC9);
  w.asByte = 0x37;  // fw 7, txOk 0, speed 3, no errors, raw
  ASSERT_TRUE(write("N.STAT", w));
  EXPECT_EQ(st.statStr, "D8 115200b/s Raw NOerrors TxBusy Firmware:7");
  EXPECT_EQ(read("N.SPEEDSTR").asStr, "115200");
  EXPECT_EQ(read("N.SPEED").asByte, 3);
  EXPECT_EQ(read("N.FW").asStr, "7");
  EXPECT_EQ(read("N.TXOK").asI32, 0);

  // A node byte beyond the name table is named by its number.
  w.asByte = 200;
  ASSERT_TRUE(write("N.NODE", w));
  w.asByte = 0x08;
  ASSERT_TRUE(write("N.STAT", w));
  EXPECT_EQ(st.statStr, "200 9600b/s Raw NOerrors TxOk Firmware:0");

  // A read of N.REPLY turns each space into three underscores and leaves asByte at 0.
  w.asStr = "A1 GET_INFO D0";
  ASSERT_TRUE(write("N.REPLY", w));
  EXPECT_EQ(st.reply, "A1 GET_INFO D0");
  TdimVal r = read("N.REPLY");
  EXPECT_EQ(r.asStr, "A1___GET_INFO___D0");
  EXPECT_EQ(r.asByte, 0);

  // As the table shows, CRC stores 0 or 5 and leaves other numbers as they were while still
  // reporting success, but it refuses "abc". PHASE stores 0 or 1 and accepts any other text
  // without changing.
  struct Case {
    const char* item;
    const char* text;
    bool ok;
    int stored;
  } cases[] = {{"CRC", "5", true, 5}, {"CRC", "7", true, 5}, {"CRC", "-1", true, 5}, {"CRC", "abc", false, 5},
               {"CRC", "0", true, 0}, {"PHASE", "1", true, 1}, {"PHASE", "2", true, 1}, {"PHASE", "x", true, 1},
               {"PHASE", "0", true, 0}};
  for (const auto& c : cases) {
    TdimVal t;
    t.asStr = c.text;
    EXPECT_EQ(write(std::string("N.") + c.item, t), c.ok) << c.item << "=" << c.text;
    EXPECT_EQ(read(std::string("N.") + c.item).asByte, c.stored) << c.item << "=" << c.text;
  }
  // Items derived from the stat byte, and unknown items, refuse every write.
  for (const char* ro : {"FW", "TXOK", "SPEED", "SPEEDSTR", "ERRORS", "PKT", "STATSTR", "FOO"})
    EXPECT_FALSE(write(std::string("N.") + ro, w)) << ro;
}
