// READ, WRITE and PUT on every DIM type.
#include <limits>
#include <regex>

#include "dim/store_fixture.h"

namespace {

// One DIM of every data type: XBYTE, XI16, ... XSTR, and a NUV DIM N.
const char* const kTypes[] = {"BYTE", "I16", "I32", "I64", "U16", "U32", "U64", "R32", "R64", "DT", "STR"};

struct WriteCase {
  const char* line;    // after "write fl=e "
  const char* result;  // WRITE's result
  const char* read;    // the element's text afterwards ("read fl=e " + address)
};

}  // namespace

class DataRw : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    for (const char* t : kTypes) make(std::string("X") + t, t, 4);
    make("N", "NUV");
    out.take();
  }
  static std::string rd(const std::string& address) { return run("read fl=e " + address); }
};

TEST_F(DataRw, WriteConversionsByType) {
  const WriteCase cases[] = {
      // integers cut to the width, two's complement for negative values
      {"XBYTE.0 300", "0", "44"},
      {"XBYTE.0 -1", "0", "255"},
      {"XBYTE.0 $1FF", "0", "255"},
      {"XI16.0 70000", "0", "4464"},
      {"XI16.0 -1", "0", "-1"},
      {"XI16.0 $FFFF", "0", "-1"},
      {"XI32.0 $10", "0", "16"},
      {"XI32.0 -2147483649", "0", "2147483647"},
      {"XI64.0 -9223372036854775808", "0", "-9223372036854775808"},
      {"XI64.0 $FFFFFFFFFFFFFFFF", "0", "-1"},
      {"XU16.0 -1", "0", "65535"},
      {"XU32.0 -1", "0", "4294967295"},
      {"XU64.0 -1", "0", "18446744073709551615"},
      {"XU64.0 18446744073709551615", "0", "18446744073709551615"},
      {"XU64.0 $8000000000000000", "0", "9223372036854775808"},
      {"XU64.0 1.8446744073709552E19", "0", "18446744073709551615"},
      {"XU64.0 1E19", "0", "10000000000000000000"},
      {"XU16.0 +7", "0", "7"},
      // floats into integers truncate toward zero
      {"XI32.0 2.9", "0", "2"},
      {"XI32.0 -2.9", "0", "-2"},
      {"XI32.0 1E3", "0", "1000"},
      {"XI32.0 1e-3", "0", "0"},
      {"XBYTE.0 -2.7", "0", "254"},
      {"XR32.0 1.5", "0", "1.5"},
      {"XR32.0 7", "0", "7"},
      {"XR64.0 -2.7", "0", "-2.7"},
      {"XR64.0 1E3", "0", "1000"},
      {"XR64.0 $10", "0", "16"},
      // dates
      {"XDT.0 2024.01.01.12.00.00.000", "0", "45292.5"},
      {"XDT.0 <D>2024.01.01.00.00.00.000", "0", "45292"},
      {"XDT.0 <d>2024.01.01.06.00.00.000", "0", "45292.25"},
      {"XDT.0 2024.01.01.00.00.00.000.D", "0", "45292"},
      {"XDT.0 45292.75", "0", "45292.75"},
      {"XI32.0 2024.01.01.12.00.00.000", "0", "45292"},
      {"XR64.0 2024.01.01.12.00.00.000", "0", "45292.5"},
      // texts
      {"XSTR.0 hello world", "0", "hello world"},
      {"XSTR.0 '", "0", ""},
      {"XSTR.0 ' x", "0", "' x"},
      {"XSTR.0 2024.01.01.00.00.00.000", "0", "2024.01.01.00.00.00.000"},
      {"XSTR.0 <D>2024.01.01.00.00.00.000", "0", "<D>2024.01.01.00.00.00.000"},
      {"XSTR.0 1.5", "0", "1.5"},
      // conversion errors
      {"XI32.0 abc", "2", "0"},
      {"XI32.0 '", "2", "0"},
      {"XI32.0 hello", "2", "0"},
      {"XI32.0 1,5", "2", "0"},
      {"XI32.0 99999999999999999999", "2", "0"},
      {"XU64.0 $", "2", "0"},
      {"XR64.0 abc.def", "2", "0"},
      {"XR64.0 1E999", "2", "0"},
      {"XDT.0 2024.13.01.00.00.00.000", "2", "0"},
      {"XDT.0 <D>2024.02.30.00.00.00.000", "2", "0"},
      // three to six parts: nothing converted, the element is written back
      {"XI32.0 1.2.3", "0", "0"},
      {"XR64.0 1.2.3.4.5.6", "0", "0"},
      // bad destinations
      {"Y.0 5", "1", "_ERR_"},
      {"XI32.4 5", "1", "_ERR_"},
      {"XI32 5", "1", "_ERR_"},
      // NUV bytes, passwords and items
      {"N.RX.A1.K1 300", "0", "44"},
      {"N.A1.ADMPWD 0", "0", "0"},
      {"N.A1.ADMPWD '", "2", "0"},
      {"N.FW 1", "3", "0"},
      {"N.NODE 8", "0", "8"},
  };
  for (const auto& c : cases) {
    std::string line = c.line;
    std::string address = line.substr(0, line.find(' '));
    SCOPED_TRACE(line);
    // From a known start: 0, or an empty text.
    if (dim_find(address.substr(0, address.find('.')))) {
      TdimVal zero;
      zero.asStr = std::string(address).find("XSTR") == 0 ? "" : "0";
      write(address, zero);
    }
    EXPECT_EQ(run("write fl=e " + line), c.result);
    EXPECT_EQ(rd(address), c.read);
  }
  EXPECT_EQ(rd("N.A1.ADMPWD>S"), "0");
}

TEST_F(DataRw, ValuesBeyondTheirRangeAreConversionErrors) {
  TdimVal big;
  big.asR64 = 1E300;
  ASSERT_TRUE(write("XR64.1", big));
  const WriteCase cases[] = {
      // Decimals above the signed 64-bit range: only a U64 element takes them.
      {"XU64.0 9223372036854775808", "0", "9223372036854775808"},
      {"XU64.0 18446744073709551615", "0", "18446744073709551615"},
      {"XI64.0 9223372036854775807", "0", "9223372036854775807"},
      {"XI64.0 9223372036854775808", "2", "0"},
      {"XI64.0 18446744073709551615", "2", "0"},
      {"XI64.0 -9223372036854775809", "2", "0"},
      {"XI32.0 9223372036854775808", "2", "0"},
      {"XBYTE.0 9223372036854775808", "2", "0"},
      {"XU32.0 9223372036854775808", "2", "0"},
      {"XR64.0 9223372036854775808", "2", "0"},
      {"XDT.0 9223372036854775808", "2", "0"},
      // Date-times outside the years 1..9999, by every way a value enters.
      {"XDT.0 0001.01.01.00.00.00.000", "0", "-693593"},
      {"XDT.0 9999.12.31.23.59.59.999", "0", "2958465.99999999"},
      {"XDT.0 0000.12.31.00.00.00.000", "2", "0"},
      {"XDT.0 10000.01.01.00.00.00.000", "2", "0"},
      {"XDT.0 <D>0000.06.01.00.00.00.000", "2", "0"},
      {"XDT.0 0000.06.01.00.00.00.000.D", "2", "0"},
      {"XDT.0 -693594", "2", "0"},
      {"XDT.0 2958466", "2", "0"},
      {"XDT.0 2958465.9999999999", "2", "0"},  // 10000-01-01 once rounded to the millisecond
      {"XDT.0 -1E6", "2", "0"},
      {"XDT.0 1E300", "2", "0"},
      {"XDT.0 99999999", "2", "0"},
      {"XDT.0 $FFFFFFFF", "2", "0"},
      {"XDT.0 XR64.1", "2", "0"},
      // The same values stay fine where they fit.
      {"XR64.0 1E300", "0", "1E300"},
      {"XR64.0 2958466", "0", "2958466"},
  };
  for (const auto& c : cases) {
    std::string line = c.line;
    std::string address = line.substr(0, line.find(' '));
    SCOPED_TRACE(line);
    TdimVal zero;
    zero.asStr = "0";
    write(address, zero);
    EXPECT_EQ(run("write fl=e " + line), c.result);
    EXPECT_EQ(rd(address), c.read);
  }
  EXPECT_EQ(rd("XDT.0>S"), "1899.12.30.00.00.00.000");  // the refused writes left the element as it was
  out.take();
  EXPECT_EQ(run("write fl=V XDT.0 1E300"), "2");
  EXPECT_EQ(out.take(), "...error writing \"1E300\" to XDT.0 [\"1E300\" is not a valid date and time]\n");
}

TEST_F(DataRw, StoredDateTimesOutsideTheYearsReadAsFormatErrors) {
  // Values that reach a DT element other than by WRITE (a DIMSWAP, a copy of
  // raw bytes): the date text is the listing's format error, the day count stays.
  const struct {
    double serial;
    const char* text;
  } cases[] = {
      {-693593, "0001.01.01.00.00.00.000"},
      {2958465.5, "9999.12.31.12.00.00.000"},
      {-693594, "Error: DIM XDT format error."},
      {2958466, "Error: DIM XDT format error."},
      {1E300, "Error: DIM XDT format error."},
      {-1E300, "Error: DIM XDT format error."},
      {std::numeric_limits<double>::quiet_NaN(), "Error: DIM XDT format error."},
      {std::numeric_limits<double>::infinity(), "Error: DIM XDT format error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    TdimVal v;
    v.asDT = c.serial;
    ASSERT_TRUE(write("XDT.0", v));
    EXPECT_EQ(rd("XDT.0>S"), c.text);
    // Copied into a text element, the date text is written only when it is one.
    const bool good = c.text[0] != 'E';
    TdimVal empty;
    write("XSTR.0", empty);
    EXPECT_EQ(run("write fl=e XSTR.0 XDT.0"), good ? "0" : "2");
    EXPECT_EQ(rd("XSTR.0"), good ? c.text : "");
    EXPECT_EQ(run("write fl=eS XSTR.0 XDT.0"), "0");  // the address as text
    EXPECT_EQ(rd("XSTR.0"), "XDT.0");
    out.take();
    EXPECT_EQ(run("dimnew listsplit=1 list=XDT"), "0");
    const std::string listing = out.take();
    EXPECT_EQ(listing.find("Error: DIM XDT format error.") != std::string::npos, !good) << listing;
    if (good) {
      EXPECT_NE(listing.find(std::string("XDT[   0]> ") + c.text), std::string::npos) << listing;
    }
  }
}

TEST_F(DataRw, WriteCopiesAnElement) {
  ASSERT_EQ(run("write fl=e XR64.1 -2.7"), "0");
  ASSERT_EQ(run("write fl=e XSTR.1 abc"), "0");
  EXPECT_EQ(run("write fl=e XI32.0 XR64.1"), "0");
  EXPECT_EQ(rd("XI32.0"), "-2");
  EXPECT_EQ(run("write fl=e XSTR.0 xr64.1"), "0");
  EXPECT_EQ(rd("XSTR.0"), "-2.7");
  // FL=S stores the address itself into an STR element.
  EXPECT_EQ(run("write fl=eS XSTR.0 XR64.1"), "0");
  EXPECT_EQ(rd("XSTR.0"), "XR64.1");
  // A text that is no number leaves the numbers of a copy as they were.
  ASSERT_EQ(run("write fl=e XI32.2 5"), "0");
  EXPECT_EQ(run("write fl=e XI32.2 XSTR.1"), "0");
  EXPECT_EQ(rd("XI32.2"), "5");
  // A NUV password copied into an STR element (a password takes a text
  // only through the conversions of a numeric element).
  EXPECT_EQ(run("write fl=e N.A1.ADMPWD secret"), "2");
  ASSERT_EQ(run("write fl=e N.A1.ADMPWD $1234"), "0");
  EXPECT_EQ(run("write fl=e XSTR.2 N.A1.ADMPWD"), "0");
  EXPECT_EQ(rd("XSTR.2"), "$1234");
}

TEST_F(DataRw, WriteNowAndWordsAfterTheDestination) {
  std::regex stamp(R"(\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{3})");
  EXPECT_EQ(run("write fl=e XDT.0 now"), "0");
  EXPECT_TRUE(std::regex_match(rd("XDT.0>S"), stamp));
  EXPECT_EQ(run("write fl=e XI32.0 NOWUTC"), "0");
  EXPECT_EQ(run("eval fl=e XI32.0 = trunc(NOWUTCR)"), "-1");
  EXPECT_EQ(run("write fl=e XSTR.0 now"), "0");
  EXPECT_EQ(rd("XSTR.0"), "now");
  // After the destination every word is value, HELP and FL= words included:
  // a text keeps them, a number fails instead of reporting success.
  EXPECT_EQ(run("write fl=e XSTR.0 a HELP b"), "0");
  EXPECT_EQ(rd("XSTR.0"), "a HELP b");
  EXPECT_EQ(run("write fl=e XSTR.0 x fl=E"), "0");
  EXPECT_EQ(rd("XSTR.0"), "x fl=E");
  EXPECT_EQ(run("write fl=e XI32.0 5 HELP"), "2");
  EXPECT_EQ(run("write fl=e XI32.0 5 fl=?"), "2");
  EXPECT_EQ(out.take(), "");
  // HELP before the destination: the help, nothing written.
  ASSERT_EQ(run("write fl=e XI32.1 9"), "0");
  EXPECT_EQ(run("write HELP XI32.1 5"), "0");
  EXPECT_EQ(out.take(), interp_helpOf("WRITE") + "\n");
  EXPECT_EQ(rd("XI32.1"), "9");
  EXPECT_EQ(run("write XI32.1 fl=?"), "2");
  EXPECT_EQ(run("write fl=? XI32.1 5"), interp_helpOf("WRITE"));
  EXPECT_EQ(rd("XI32.1"), "9");
  // Nothing to write.
  EXPECT_EQ(run("write fl=e XI32.1"), "0");
  EXPECT_EQ(run("dimwrite fl=e"), "0");
}

TEST_F(DataRw, WriteMessages) {
  struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"write XI32.0 5", ""},
      {"write fl=V XI32.0 5", "...writing \"5\" to XI32.0\n"},
      {"write fl=v xi32.0 abc", "...error writing \"abc\" to XI32.0 [\"abc\" is an invalid integer]\n"},
      {"write XI32.0 abc", ""},
      {"write fl=V Y.0 5", "Y.0 error\n"},
      {"write Y.0 5", ""},
      {"write N.FW 1", "...error writing \"1\" to N.FW\n"},
      {"write fl=V XDT.0 <D>2024.01.01.00.00.00.000", "...writing \"2024.01.01.00.00.00.000\" to XDT.0\n"},
      {"write fl=V XDT.0 2024.01.01.00.00.00.000.D", "...writing \"2024.01.01.00.00.00.000\" to XDT.0\n"},
      {"write fl=V XI32.0 XI32.1", "XI32.1 ... DIM data read\n...writing \"XI32.1\" to XI32.0\n"},
      {"write fl=eV XI32.0 abc", ""},
  };
  for (const auto& c : cases) {
    out.take();
    run(c.line);
    EXPECT_EQ(out.take(), c.shown) << c.line;
  }
}

TEST_F(DataRw, Read) {
  ASSERT_EQ(run("write fl=e XI32.3 7"), "0");
  ASSERT_EQ(run("write fl=e XI16.0 -1"), "0");
  ASSERT_EQ(run("write fl=e XSTR.0 abc"), "0");
  ASSERT_EQ(run("write fl=e XDT.0 2024.05.17.13.45.07.123"), "0");
  struct {
    const char* line;
    const char* result;
  } cases[] = {
      {"read fl=e XI32.3", "7"},
      {"dimread fl=e xi32.3", "7"},
      {"read xi32.3 fl=e", "7"},
      {"read fl=e XI32.3 XI16.0", "7"},
      {"read fl=e XI16.0>U16", "65535"},
      {"read fl=e XI16.0>HI16", "$FFFF"},
      {"read fl=e XI16.0>QHI16", "'$FFFF'"},
      {"read fl=e XSTR.0>Q", "'abc'"},
      {"read fl=e XDT.0>S", "2024.05.17.13.45.07.123"},
      {"read fl=e XI32.TYPE", "I32"},
      {"read fl=e XI32.DATALEN", "4"},
      {"read fl=e N.RX.D0.IO", "3"},
      {"read fl=e Y.0", "_ERR_"},
      {"read fl=e Y.0>Q", "_ERR_"},
      {"read fl=e XI32.9", "_ERR_"},
      {"read fl=e", "_ERR_"},
      {"read fl=e HELP XI32.3", "_ERR_"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.result) << c.line;
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(run("read XI32.3"), "7");
  EXPECT_EQ(out.take(), "7\n");
  EXPECT_EQ(run("read Y.0"), "_ERR_");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(run("read HELP"), "_ERR_");
  EXPECT_EQ(out.take(), interp_helpOf("READ") + "\n");
  EXPECT_EQ(run("read XI32.3 fl=?"), interp_helpOf("READ"));
}

TEST_F(DataRw, PutByType) {
  struct {
    const char* type;
    const char* seven;    // after PUT of 7
    const char* twoHalf;  // after PUT of 5 / 2
  } cases[] = {
      {"BYTE", "7", "2"}, {"I16", "7", "2"}, {"I32", "7", "2"},   {"I64", "7", "2"},
      {"U16", "7", "2"},  {"U32", "7", "2"}, {"U64", "7", "2"},   {"R32", "7", "2.5"},
      {"R64", "7", "2.5"}, {"DT", "7", "2.5"}, {"STR", "7", "2.5"},
  };
  for (const auto& c : cases) {
    std::string a = std::string("X") + c.type + ".1";
    EXPECT_EQ(run("put fl=e " + a + " 3 + 4"), "0") << a;
    EXPECT_EQ(rd(a), c.seven) << a;
    EXPECT_EQ(run("putval fl=e " + a + " 5 / 2"), "0") << a;
    EXPECT_EQ(rd(a), c.twoHalf) << a;
  }
}

TEST_F(DataRw, PutValues) {
  ASSERT_EQ(run("write fl=e XI32.3 7"), "0");
  struct {
    const char* line;  // after "put fl=e "
    const char* result;
    const char* address;
    const char* read;
  } cases[] = {
      {"XI32.0 XI32.3 * 2", "0", "XI32.0", "14"},
      {"xi32.0 1 + 2", "0", "XI32.0", "3"},
      {"XSTR.0 'a' + 'b'", "0", "XSTR.0", "ab"},
      {"XSTR.0 ''", "0", "XSTR.0", ""},
      {"XSTR.0 1 = 1", "0", "XSTR.0", "-1"},
      {"XSTR.0 'HELP me'", "0", "XSTR.0", "HELP me"},
      {"XSTR.0 'x fl=e'", "_ERR_", "XSTR.0", "HELP me"},  // EVAL takes fl=e' as its flag word
      {"XDT.0 encodedate(2024, 1, 1) + 0.5", "0", "XDT.0>S", "2024.01.01.12.00.00.000"},
      {"XR64.0 7 / 2", "0", "XR64.0", "3.5"},
      {"XU64.0 9223372036854775807", "0", "XU64.0", "9223372036854775807"},
      {"N.RX.A1.K1 2 * 100", "0", "N.RX.A1.K1", "200"},
      // failures write nothing
      {"XI32.3 1 / 0", "_ERR_", "XI32.3", "7"},
      {"XI32.3 1 mod 0", "_ERR_", "XI32.3", "7"},
      {"XI32.3 'abc'", "_ERR_", "XI32.3", "7"},
      {"XI32.3 ''", "_ERR_", "XI32.3", "7"},
      {"XI32.3 copy('abc', 5, 1)", "_ERR_", "XI32.3", "7"},
      {"XI32.3", "_ERR_", "XI32.3", "7"},
      {"Y.0 1", "_ERR_", "XI32.3", "7"},
      {"N.FW 1", "_ERR_", "N.FW", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(std::string("put fl=e ") + c.line), c.result) << c.line;
    EXPECT_EQ(rd(c.address), c.read) << c.line;
  }
  EXPECT_EQ(out.take(), "");
}

TEST_F(DataRw, PutFlagsAndMessages) {
  ASSERT_EQ(run("write fl=e XI32.0 4"), "0");
  out.take();
  EXPECT_EQ(run("put fl=V XI32.0 1 + 2"), "0");
  EXPECT_EQ(out.take(),
            "...XI32.0 = \"4\"\n"
            "...expr = \"1 + 2\"\n"
            "...eval. expr.: \"1 + 2\"\n"
            "...eval. result: 3\n"
            "...result = \"3\"\n"
            "...XI32.0 = \"3\"\n");
  EXPECT_EQ(run("put fl=v XI32.0 'abc'"), "_ERR_");
  EXPECT_NE(out.take().find("...error: an SRC value conversion error occurred\n"), std::string::npos);
  EXPECT_EQ(run("put XI32.0 1 / 0"), "_ERR_");
  EXPECT_EQ(out.take(), "...expression error\n");
  EXPECT_EQ(run("put Y.0 1"), "_ERR_");
  EXPECT_EQ(out.take(), "...destination DIM address error\n");
  EXPECT_EQ(run("put XI32.0 5"), "0");
  EXPECT_EQ(out.take(), "");
  // Verbose with output off prints nothing, EVAL's lines included.
  EXPECT_EQ(run("put fl=eV XI32.0 6"), "0");
  EXPECT_EQ(out.take(), "");
  // FL=H: the help, nothing done, later words unseen.
  EXPECT_EQ(run("put fl=H XI32.0 9"), "_ERR_");
  EXPECT_EQ(out.take(), interp_helpOf("PUT") + "\n");
  EXPECT_EQ(rd("XI32.0"), "6");
  EXPECT_EQ(run("put fl=? XI32.0 9"), interp_helpOf("PUT"));
  // After the destination FL= words are expression words: EVAL takes the
  // FL=? and answers with its help text, which no integer element takes
  // (the result then depends on how that text reads as a value).
  run("put fl=e XI32.0 fl=? 9");
  EXPECT_EQ(rd("XI32.0"), "6");
  // HELP is an expression word.
  EXPECT_EQ(run("put fl=e XI32.0 HELP"), "_ERR_");
}
