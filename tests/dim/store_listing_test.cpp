// The DIM listing (LIST words of DIMNEW and DIMDEL).
#include "dim/store_fixture.h"

#include <cmath>

#include "common/datetime.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = str_split(text, '\n');
  return out;
}

}  // namespace

// With no DIMs, both the full LIST and LIST=name print nothing, not even a header or the not-found
// error that LIST=y gives once DIMs exist, and the result is still 0.
TEST_F(DimStore, EmptyListPrintsNothing) {
  EXPECT_EQ(run("dimnew list"), "0");
  EXPECT_EQ(run("dimnew list=x"), "0");
  EXPECT_EQ(out.take(), "");
}

// Sets process, queue and link state by hand. TX status 2 prints ON, RX status 4 with conn on
// prints CONN_KO, Q gives the two queue counts (TX queue and inbox, RX handed and waiting
// commands), Prog is cycles, and reconnect adds Reconn.
TEST_F(DimStore, WholeListWithStatistics) {
  make("A", "I16", 10);
  make("N", "NUV");
  TdimPtr a = dim_find("A");
  a->tx().proc.reconnect = 1;
  a->tx().proc.cycles = 42;
  a->tx().proc.status = 2;
  a->rx().proc.status = 4;
  a->txQueue = {"q1", "q2"};
  a->txInbox = {"i1"};
  a->rx().cmd.put("r1");
  a->rx().cmd.put("r2");  // the first went over at once, the second waits
  a->rx().conn = TconnState::on;
  // Of these words only UDP host 5000 ZIP=Y appear on the conn line; the checks at the end search
  // the whole output for the key, password and zuva words.
  a->rx().setParams({"UDP", "host", "5000", "KEY=secret", "zuva=x", "Pwd=1", "ZIP=Y"});
  a->tx().setParams({"FILE", "key=abc"});
  a->tx().proc.outMsg = "[2024] failed";
  EXPECT_EQ(run("dimnew list"), "0");
  std::vector<std::string> l = lines(out.take());
  ASSERT_GE(l.size(), 10u);
  EXPECT_EQ(l[0], "2 DIM found");
  EXPECT_EQ(l[1], " DIM 0 > A:I16 [10]   TX(ON Q:2/1 MS:10mS Prog:42 Reconn.)   RX(CONN_KO Q:1/1 MS:10mS Prog:0)");
  EXPECT_EQ(l[2], "  Create: " + dt_stamp(a->created) + "   Change: " + dt_stamp(a->changed.load()));
  EXPECT_EQ(l[3], "  RX conn: (ON) UDP host 5000 ZIP=Y");
  // TX conn was never set, so its state prints as empty parentheses.
  EXPECT_EQ(l[4], "  TX conn: (" + std::string() + ") FILE");
  EXPECT_EQ(l[5], "");
  EXPECT_EQ(l[6], "  Last TX outgoing messages:");
  // The last outgoing message is printed as it is, on its own line after the blank line that ends
  // the head block.
  EXPECT_EQ(l[7], "[2024] failed");
  EXPECT_EQ(l[8], " DIM 1 > N:NUV   TX(OFF Q:0/0 MS:100mS Prog:0)   RX(OFF Q:0/0 MS:10mS Prog:0)");
  std::string all = str_join(l, "\n");
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_EQ(all.find("abc"), std::string::npos);
  EXPECT_EQ(all.find("zuva"), std::string::npos);
  EXPECT_EQ(all.find("Pwd"), std::string::npos);
}

TEST_F(DimStore, DataRowsAndColumns) {
  make("X", "I16", 10);
  for (int i = 0; i < 10; ++i) {
    TdimVal w;
    w.asI16 = static_cast<int16_t>(i * 100 - 300);
    ASSERT_TRUE(write("X." + std::to_string(i), w));
  }
  // Data starts after the first blank line. There are four cells per row, each row labelled with
  // its first index padded to four places; I16 values are right-aligned to width 6, and every cell
  // ends with " | ".
  EXPECT_EQ(run("dimnew list=x"), "0");
  std::string o = out.take();
  size_t data = o.find("\n\n");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(o.substr(data + 2),
            "X[   0]>   -300 |   -200 |   -100 |      0 | \n"
            "X[   4]>    100 |    200 |    300 |    400 | \n"
            "X[   8]>    500 |    600 | ");  // the last row stays open
  // A zero, negative or non-numeric LISTSPLIT falls back to the default of four per row.
  for (const char* split : {"listsplit=0 list=x", "listsplit=-5 list=x", "listsplit=abc list=x"}) {
    run(std::string("dimnew ") + split);
    std::string p = out.take();
    EXPECT_EQ(p.substr(p.find("\n\n") + 2), o.substr(data + 2)) << split;
  }
  // With one element per row, each element gets its own line and the cell separator is dropped;
  // DIMDEL accepts the LIST words too.
  EXPECT_EQ(run("dimdel listsplit=1 list=x"), "0");
  std::string one = out.take();
  EXPECT_EQ(one.substr(one.find("\n\n") + 2, 30), "X[   0]> -300\nX[   1]> -200\nX[");
  // LISTH prints hex at the type's width: -300 as 16 bits is 65536 - 300 = 65236 = FED4, and -200
  // gives FF38.
  EXPECT_EQ(run("dimnew listsplit=3 listh=x"), "0");
  std::string hex = out.take();
  EXPECT_EQ(hex.substr(hex.find("\n\n") + 2, 37), "X[   0]> FED4 | FF38 | FF9C | \nX[   3");
  // Output off: nothing listed.
  EXPECT_EQ(run("dimnew fl=e list=x list"), "0");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(run("dimnew list=y"), "0");
  EXPECT_EQ(out.take(), "Error: DIM Y not found.\n");
}

// For each type, this checks the default row cell, the one-per-row text (reals in exponent form)
// and the hex bytes. DT has no hex form and is skipped; STR cells have no index padding or
// separator and end in a newline.
TEST_F(DimStore, ElementTextsOfEveryType) {
  struct Case {
    const char* type;
    const char* value;
    const char* wide;
    const char* single;
    const char* hex;
  } cases[] = {
      {"BYTE", "200", " 200 | ", "200", "C8 | "},
      {"U16", "65535", " 65535 | ", "65535", "FFFF | "},
      {"I32", "-5", "         -5 | ", "-5", "FFFFFFFB | "},
      {"U32", "4294967295", " 4294967295 | ", "4294967295", "FFFFFFFF | "},
      {"I64", "-1", "                    -1 | ", "-1", "FFFFFFFFFFFFFFFF | "},
      {"U64", "18446744073709551615", "  18446744073709551615 | ", "18446744073709551615", "FFFFFFFFFFFFFFFF | "},
      {"R32", "1.5", "               1.50000 | ", "1.5000000E+000", "3FC00000 | "},
      {"R64", "-1234.5", "           -1234.50000 | ", "-1.23450000000000E+003", "C0934A0000000000 | "},
      {"DT", "2024.05.17.13.45.07.123", "2024.05.17.13.45.07.123 | ", "2024.05.17.13.45.07.123", ""},
      {"STR", "two words", "two words", "two words", "two words"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "E" + std::to_string(n++);
    make(name, c.type, 1);
    TdimVal w;
    dim_valSetText(w, c.value);
    ASSERT_TRUE(write(name + ".0", w));
    std::string prefix = std::string(c.type) == "STR" ? name + "[0]> " : name + "[   0]> ";
    auto body = [&](const std::string& line) {
      run(line);
      std::string o = out.take();
      return o.substr(o.find("\n\n") + 2);
    };
    std::string sfx = std::string(c.type) == "STR" ? "\n" : "";
    EXPECT_EQ(body("dimnew list=" + name), prefix + c.wide + sfx) << c.type;
    EXPECT_EQ(body("dimnew listsplit=1 list=" + name), prefix + c.single + "\n") << c.type;
    if (*c.hex) {
      EXPECT_EQ(body("dimnew listh=" + name), prefix + c.hex + sfx) << c.type;
    }
  }
  make("BAD", "DT", 2);
  TdimVal w;
  // A NaN date cannot be formatted: the listing reports a format error for the DIM but still
  // prints the other element's date.
  w.asDT = std::nan("");
  ASSERT_TRUE(write("BAD.0", w));
  run("dimnew list=bad");
  std::string o = out.take();
  EXPECT_NE(o.find("Error: DIM BAD format error.\n"), std::string::npos);
  EXPECT_NE(o.find("1899.12.30.00.00.00.000 | "), std::string::npos);  // the listing goes on
}

// A NUV lists by page: each page is 16 rows plus a blank line. An unknown page name prints only
// the head, and plain LIST=p prints six pages.
TEST_F(DimStore, NuvPages) {
  make("P", "NUV");
  TdimVal w;
  w.asByte = 0xAB;
  // 0xAB written to UP row B7 field M2 shows as 171 in LIST and AB in LISTH, at the end of the
  // last UP row.
  ASSERT_TRUE(write("P.UP.B7.M2", w));
  run("dimnew list=p.rx.up");
  std::vector<std::string> l = lines(out.take());
  // Head block (4 lines), an empty line, then RX (16 + 1) and UP (16 + 1).
  ASSERT_EQ(l.size(), 4u + 1 + 17 + 17 + 1);
  // Start values show: D rows hold IO=3 and A rows IO=2.
  EXPECT_EQ(l[5], "P.RX.D0> IO=  3|IO1=  0|IO2=  0|IO3=  0|SWP=  0|SW1=  0|SW2=  0|SW4=  0|SWN=  0|SWX=  0|"
                  "K1=  0|K2=  0|K3=  0|ANYIO=  0|ANYSW=  0|ANYK=  0|M1=  0|M2=  0|");
  EXPECT_EQ(l[6].substr(0, 15), "P.RX.A1> IO=  2");
  EXPECT_EQ(l[21], "");
  EXPECT_EQ(l[22].substr(0, 9), "P.UP.D0> ");
  EXPECT_EQ(l[37].substr(l[37].size() - 7), "M2=171|");
  run("dimnew listh=p.up");
  l = lines(out.take());
  EXPECT_EQ(l[20].substr(l[20].size() - 6), "M2=AB|");
  run("dimnew list=p.foo");
  EXPECT_EQ(lines(out.take()).size(), 4u + 1 + 1);
  run("dimnew list=p");
  EXPECT_EQ(lines(out.take()).size(), 4u + 1 + 6 * 17 + 1);
}
