// Value text and format codes, DIMSTAT and DIMSWAP.
#include "dim/store_fixture.h"

#include "common/base64.h"
#include "common/datetime.h"
#include "common/numbers.h"
#include "interp/subst.h"

// Every DimText test starts with X, an I16 of ten elements whose element 0 is -1, so each format
// code shows its own view of the same bits.
class DimText : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("X", "I16", 10);
    TdimVal w;
    w.asI16 = -1;
    ASSERT_TRUE(write("X.0", w));
  }
};

// The type spec reinterprets the value. U16 gives -1's 16 bits as 65535, while U and U32 give the
// 32-bit unsigned form 4294967295. H prints $ hex at the code's width, and Q or q wraps the text
// in single quotes. R32 -1 has the bits $BF800000, and an unknown code prints plain text.
TEST_F(DimText, FormatCodesOfAnI16) {
  struct Case {
    const char* typeSpec;
    const char* text;
  } cases[] = {
      {"", "-1"},          {"U16", "65535"},     {"HI16", "$FFFF"},   {"HB", "$FF"},
      {"QHI16", "'$FFFF'"}, {"qHI16", "'$FFFF'"}, {"B", "255"},        {"BYTE", "255"},
      {"NUV", "255"},      {"HNUV", "$FF"},      {"HBYTE", "$FF"},    {"I", "-1"},
      {"I32", "-1"},       {"HI", "$FFFFFFFF"},  {"HI32", "$FFFFFFFF"}, {"I64", "-1"},
      {"HI64", "$FFFFFFFFFFFFFFFF"}, {"U", "4294967295"}, {"U32", "4294967295"},
      {"HU", "$FFFFFFFF"}, {"U64", "18446744073709551615"}, {"HU64", "$FFFFFFFFFFFFFFFF"},
      {"HU16", "$FFFF"},   {"R", "-1"},          {"R32", "-1"},       {"R64", "-1"},
      {"DT", "-1"},        {"S", "-1"},          {"STR", "-1"},       {"HR32", "$BF800000"},
      {"HR", "$BF800000"}, {"HR64", "$BFF0000000000000"}, {"HDT", "$BFF0000000000000"},
      {"XYZ", "-1"},       {"Q", "'-1'"},
  };
  for (const auto& c : cases) {
    std::string r;
    EXPECT_TRUE(dim_readValueText(r, "x.0", c.typeSpec)) << c.typeSpec;
    EXPECT_EQ(r, c.text) << c.typeSpec;
  }
}

// Text depends on the stored type. R32 0.1f prints 0.1, while the R64 code shows its widened
// double. R64 1/3 prints 15 significant digits, and 1.5e-7 uses E notation. DT prints its number
// unless S is asked. STR text converts for numeric codes, with "abc" giving 0. U64 max read as I64
// is -1.
TEST_F(DimText, DefaultTextOfEveryType) {
  make("F", "R32", 2);
  make("R", "R64", 2);
  make("D", "DT", 1);
  make("S", "STR", 2);
  make("N", "NUV");
  make("U", "U64", 1);
  make("B", "BYTE", 1);
  TdimVal w;
  w.asR32 = 1.0f;
  ASSERT_TRUE(write("F.0", w));
  w.asR32 = 0.1f;
  ASSERT_TRUE(write("F.1", w));
  w.asR64 = 1.0 / 3;
  ASSERT_TRUE(write("R.0", w));
  w.asR64 = 1.5e-7;
  ASSERT_TRUE(write("R.1", w));
  double day = dt_encode(2024, 5, 17, 13, 45, 7, 123);
  w.asDT = day;
  ASSERT_TRUE(write("D.0", w));
  w.asStr = "123";
  ASSERT_TRUE(write("S.0", w));
  w.asStr = "abc";
  ASSERT_TRUE(write("S.1", w));
  w.asStr = "pw1";
  ASSERT_TRUE(write("N.A1.ADMPWD", w));
  w.asU64 = 18446744073709551615u;
  ASSERT_TRUE(write("U.0", w));
  w.asByte = 7;
  ASSERT_TRUE(write("N.RX.A3.IO2", w));

  struct Case {
    const char* address;
    const char* typeSpec;
    std::string text;
  } cases[] = {
      {"F.0", "", "1"},
      {"F.0", "HR32", "$3F800000"},
      {"F.1", "", "0.1"},
      {"F.1", "R64", num_formatFloat(static_cast<double>(0.1f))},
      {"R.0", "", "0.333333333333333"},
      {"R.1", "", "1.5E-7"},
      {"R.0", "R32", "0.33333334"},
      {"D.0", "", num_formatFloat(day)},
      {"D.0", "S", "2024.05.17.13.45.07.123"},
      {"D.0", "I32", "45429"},
      {"S.0", "", "123"},
      {"S.0", "Q", "'123'"},
      {"S.0", "I32", "123"},
      {"S.0", "HB", "$7B"},
      {"S.1", "I32", "0"},
      {"S.1", "QS", "'abc'"},
      {"N.A1.ADMPWD", "", "0"},
      {"N.A1.ADMPWD", "S", "pw1"},
      {"N.RX.A3.IO2", "", "7"},
      {"N.RX.D0.IO", "HNUV", "$03"},
      {"U.0", "", "18446744073709551615"},
      {"U.0", "I64", "-1"},
      {"B.0", "", "0"},
  };
  for (const auto& c : cases) {
    std::string r;
    EXPECT_TRUE(dim_readValueText(r, c.address, c.typeSpec)) << c.address << ">" << c.typeSpec;
    EXPECT_EQ(r, c.text) << c.address << ">" << c.typeSpec;
  }
}

// Status items ignore numeric and hex codes, but S or STR quotes them. A failed read leaves r
// empty, or '' with Q; index 10 is past the end of ten elements.
TEST_F(DimText, StatusAddressesAndMissingValues) {
  std::string r;
  EXPECT_TRUE(dim_readValueText(r, "x.type", ""));
  EXPECT_EQ(r, "I16");
  EXPECT_TRUE(dim_readValueText(r, "X.TYPE", "S"));
  EXPECT_EQ(r, "'I16'");
  EXPECT_TRUE(dim_readValueText(r, "X.DATALEN", "HB"));  // no other code applies to status items
  EXPECT_EQ(r, "10");
  EXPECT_TRUE(dim_readValueText(r, "X.TXCONN", "STR"));
  EXPECT_EQ(r, "'OFF'");
  EXPECT_FALSE(dim_readValueText(r, "Y.0", ""));
  EXPECT_EQ(r, "");
  EXPECT_FALSE(dim_readValueText(r, "Y.0", "Q"));
  EXPECT_EQ(r, "''");
  EXPECT_FALSE(dim_readValueText(r, "X.10", "HI16"));
  EXPECT_EQ(r, "");
  EXPECT_EQ(out.take(), "");  // nothing printed
}

// Quoting doubles each inner single quote, so it's becomes 'it''s' and a two-quote value becomes
// six quotes. QS on a status item quotes the already-quoted S text again.
TEST_F(DimText, QuotedTextReadsBackThroughEval) {
  make("S", "STR", 3);
  TdimVal w;
  w.asStr = "it's";
  ASSERT_TRUE(write("S.0", w));
  w.asStr = "''";
  ASSERT_TRUE(write("S.1", w));
  struct Case {
    const char* address;
    const char* typeSpec;
    const char* text;
  } cases[] = {
      {"S.0", "Q", "'it''s'"}, {"S.0", "QS", "'it''s'"},     {"S.0", "S", "it's"}, {"S.1", "Q", "''''''"},
      {"S.2", "Q", "''"},      {"X.TYPE", "QS", "'''I16'''"}, {"X.TYPE", "Q", "'I16'"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.address, c.typeSpec), c.text) << c.address << ">" << c.typeSpec;
  // The quoted form is a string literal that gives the text back whole.
  EXPECT_EQ(run("eval fl=e S.0>QS"), "it's");
  EXPECT_EQ(run("eval fl=e S.0>Q + 'x'"), "it'sx");
  EXPECT_EQ(run("eval fl=e S.1>Q"), "''");
}

TEST_F(DimText, StatusOfferFollowsLoadedTables) {
  // Element and interface addresses are read directly, status addresses
  // through DIMSTAT; while a substitution table is loaded every address goes
  // through DIMSTAT, since the table may turn it into a status address.
  make("N", "NUV");
  struct Case {
    const char* address;
    bool found;
    const char* text;
  } cases[] = {
      {"X.0", true, "-1"},     {"X.SIZE", false, ""}, {"X.DATALEN", true, "10"}, {"x.datalen.s", true, "'10'"},
      {"X.TYPE.Q", false, ""}, {"N.FW", true, "0"},   {"N.TYPE", true, "NUV"},   {"HELP", false, ""},
      {"fl=e", false, ""},     {"X.0 X.TYPE", false, ""},
  };
  // Without a table, X.SIZE is unknown, .s after a status item works but .Q does not, and HELP, a
  // flag word or two addresses are not read.
  for (const auto& c : cases) {
    std::string r;
    EXPECT_EQ(dim_readValueText(r, c.address, ""), c.found) << c.address;
    EXPECT_EQ(r, c.text) << c.address;
  }
  // With this one-entry table, X.SIZE reads DATALEN's 10 while element addresses still read
  // directly; storing null removes the table again.
  run("loadsub fl=e ram=" + b64_encode(">>>DATALEN\n\\\\\\SIZE\n"));
  ASSERT_EQ(interp_substTable()->entryCount(), 1u);
  std::string r;
  EXPECT_TRUE(dim_readValueText(r, "X.SIZE", ""));
  EXPECT_EQ(r, "10");
  EXPECT_TRUE(dim_readValueText(r, "X.0", ""));
  EXPECT_EQ(r, "-1");
  substTable.store(nullptr);
  EXPECT_FALSE(dim_readValueText(r, "X.SIZE", ""));
  EXPECT_EQ(out.take(), "");
}

// STAT and DIMSTAT return the value as the result. The S flag or a trailing .S gives quoted text,
// and conn and proc states come as numbers otherwise. An unknown item, a missing DIM, a bad
// address or no address gives -1.
TEST_F(DimText, StatItems) {
  make("N", "NUV");
  TdimPtr x = dim_find("X");
  struct Case {
    const char* line;
    const char* result;
  } cases[] = {
      {"stat fl=e x.type", "I16"},
      {"stat fl=eS x.type", "'I16'"},
      {"stat fl=e X.TYPE.S", "'I16'"},
      {"stat fl=eSs x.type.s", "'I16'"},
      {"dimstat fl=e x.txconn", "0"},
      {"stat fl=eS x.txconn", "'OFF'"},
      {"stat fl=e x.rxconn.s", "'OFF'"},
      {"stat fl=e x.txproc", "0"},
      {"stat fl=e x.txproc.s", "'OFF'"},
      {"stat fl=e x.rxqlen", "0"},
      {"stat fl=e x.txqlen", "0"},
      {"stat fl=e x.datalen", "10"},
      {"stat fl=e n.datalen", "1728"},
      {"stat fl=e n.type.s", "'NUV'"},
      {"stat fl=e x.foo", "-1"},
      {"stat fl=e x.foo.s", "'-1'"},
      {"stat fl=e y.type", "-1"},
      {"stat fl=e x.1.2.3", "-1"},
      {"stat fl=e x", "-1"},
      {"stat fl=e", "-1"},
      {"stat x.type fl=S", "I16"},  // words after the address are ignored
  };
  out.take();
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.result) << c.line;
  // Only the last line runs without FL=e, so it alone prints.
  EXPECT_EQ(out.take(), "...X.TYPE: I16\n");

  x->tx().proc.status = 2;
  x->rx().proc.status = 4;
  x->rx().conn = TconnState::on;
  x->txQueue = {"a", "b", "c"};
  x->rx().cmd.putAll({"l1", "l2"});
  // Proc status text is INIT for 1, RUN for 2 and ERR for 3, while 4 prints as the number. RXQLEN
  // is 2 after putAll of two lines and 0 once take() runs.
  EXPECT_EQ(run("stat fl=e x.txproc"), "2");
  EXPECT_EQ(run("stat fl=e x.txproc.s"), "'RUN'");
  EXPECT_EQ(run("stat fl=e x.rxproc"), "4");
  EXPECT_EQ(run("stat fl=eS x.rxproc"), "'4'");
  x->tx().proc.status = 3;
  EXPECT_EQ(run("stat fl=eS x.txproc"), "'ERR'");
  x->tx().proc.status = 1;
  EXPECT_EQ(run("stat fl=eS x.txproc"), "'INIT'");
  EXPECT_EQ(run("stat fl=e x.rxconn"), "1");
  EXPECT_EQ(run("stat fl=e x.rxconn.s"), "'ON'");
  EXPECT_EQ(run("stat fl=e x.txqlen"), "3");
  EXPECT_EQ(run("stat fl=e x.rxqlen"), "2");
  x->rx().cmd.take();
  EXPECT_EQ(run("stat fl=e x.rxqlen"), "0");
  x->tx().proc.status = 0;
  x->rx().proc.status = 0;
  x->rx().conn = TconnState::off;

  x->changed = dt_encode(2023, 1, 2, 3, 4, 5, 6);
  // With .S, CHG prints the change time with milliseconds; without it, the raw number is returned,
  // formatted like any float.
  EXPECT_EQ(run("stat fl=e x.chg.s"), "'2023.01.02.03.04.05.006'");
  EXPECT_EQ(run("stat fl=e x.chg"), num_formatFloat(x->changed.load()));
  EXPECT_EQ(run("stat fl=e x.crt.s"), "'" + dt_stamp(x->created) + "'");
}

TEST_F(DimText, StatMessagesWithOutputOn) {
  EXPECT_EQ(run("stat y.type"), "-1");
  // With output on, the error line comes before the result line; with FL=S both the printed and
  // the returned result are ERROR instead of -1.
  EXPECT_EQ(out.take(), "...error addressing DIM: Y no exists\n...Y.TYPE: -1\n");
  EXPECT_EQ(run("stat fl=S y.type"), "'ERROR'");
  EXPECT_EQ(out.take(), "...error addressing DIM: Y no exists\n...Y.TYPE: ERROR\n");
  EXPECT_EQ(run("stat x.1.2.3"), "-1");
  EXPECT_EQ(out.take(), "...error DIM address format\n...X.1.2.3: -1\n");
  EXPECT_EQ(run("stat x.txconn.s"), "'OFF'");
  EXPECT_EQ(out.take(), "...X.TXCONN: OFF\n");
  // HELP prints the DIMSTAT help and returns -1, while FL=? returns the STAT help as the result.
  EXPECT_EQ(run("stat help"), "-1");
  EXPECT_EQ(out.take(), interp_helpOf("DIMSTAT") + "\n");
  EXPECT_EQ(run("stat fl=? x.type"), interp_helpOf("STAT"));
}

TEST_F(DimText, Swap) {
  make("I", "I32", 4);
  TdimVal w;
  w.asI32 = 1;
  ASSERT_TRUE(write("I.0", w));
  w.asI32 = 2;
  ASSERT_TRUE(write("I.1", w));
  // SWAP reverses the bytes of each element: I32 1 (0x00000001) becomes 0x01000000 = 16777216, and
  // 2 becomes 33554432. DIMSWAP with DIM= works the same, and a second swap restores the value.
  EXPECT_EQ(run("swap d=i.0 i=2"), "0");
  EXPECT_EQ(read("I.0").asI32, 16777216);
  EXPECT_EQ(read("I.1").asI32, 33554432);
  EXPECT_EQ(run("dimswap dim=i.0 i=2"), "0");
  EXPECT_EQ(read("I.0").asI32, 1);

  // Too many elements from the start: nothing happens.
  EXPECT_EQ(run("swap d=i.3 i=2"), "0");
  EXPECT_EQ(run("swap d=i.1"), "0");  // without I= only index 0 swaps
  EXPECT_EQ(read("I.1").asI32, 2);
  EXPECT_EQ(run("swap d=i.0"), "0");  // the whole DIM
  EXPECT_EQ(read("I.0").asI32, 16777216);
  EXPECT_EQ(read("I.1").asI32, 33554432);
  EXPECT_EQ(out.take(), "");

  make("R", "R64", 2);
  w.asR64 = -2.7;
  ASSERT_TRUE(write("R.1", w));
  // An R64 swap changes the value, and a second swap gives back exactly -2.7.
  EXPECT_EQ(run("swap d=r.1 i=1"), "0");
  EXPECT_NE(read("R.1").asR64, -2.7);
  EXPECT_EQ(run("swap d=r.1 i=1"), "0");
  EXPECT_EQ(read("R.1").asR64, -2.7);

  make("U", "U16", 2);
  w.asU16 = 0x1234;
  ASSERT_TRUE(write("U.0", w));
  EXPECT_EQ(run("swap d=u.0 i=1 extra"), "1");  // an unknown word; the swap still runs
  // 0x1234 with its two bytes reversed.
  EXPECT_EQ(read("U.0").asU16, 0x3412);
  out.take();

  make("B", "BYTE", 2);
  make("S", "STR", 2);
  make("N", "NUV");
  w.asByte = 5;
  ASSERT_TRUE(write("B.0", w));
  // One-byte, string and NUV elements, a missing DIM and a missing D= are all passed over with
  // result 0, and their values stay as they were.
  for (const char* l : {"swap d=b.0 i=1", "swap d=s.0 i=1", "swap d=n.rx.d0.io i=1", "swap d=zz.0", "swap i=1"})
    EXPECT_EQ(run(l), "0") << l;
  EXPECT_EQ(read("B.0").asByte, 5);
  EXPECT_EQ(read("N.RX.D0.IO").asByte, 3);
  EXPECT_EQ(out.take(), "");
  // An I= of zero, a non-number or a negative number prints an error and swaps nothing, so I.0
  // keeps its swapped value.
  for (const char* l : {"swap d=i.0 i=0", "swap d=i.0 i=x", "swap d=i.0 i=-3"}) {
    EXPECT_EQ(run(l), "0") << l;
    EXPECT_EQ(out.take(), "...invalid number of items\n") << l;
  }
  EXPECT_EQ(read("I.0").asI32, 16777216);
}
