// DIMOP: element-wise operations, copies between all types, value lists from
// the command, a file or Base64 text, the display form and the copy line.
#include "common/base64.h"
#include "common/files.h"
#include "data/data_internal.h"
#include "dim/store_fixture.h"
#include "support/e2e.h"

namespace {

// The eleven type names; CopiesBetweenAllTypes and CopyLineRoundTrip each make a pair of arrays
// per name, so every type is tried as both source and destination.
const char* const kTypes[] = {"BYTE", "I16", "I32", "I64", "U16", "U32", "U64", "R32", "R64", "DT", "STR"};

}  // namespace

// Each test starts with X and A as six I32 elements, B as four, S and T as four texts, and N as a
// NUV array made without a count.
class DataDimop : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("X", "I32", 6);
    make("A", "I32", 6);
    make("B", "I32", 4);
    make("S", "STR", 4);
    make("T", "STR", 4);
    make("N", "NUV");
    // Clears the console output left by the set-up, so a test's first out.take() shows only what
    // its own commands printed.
    out.take();
  }
  // Reads with fl=e so the value comes back as the result and nothing is printed.
  static std::string rd(const std::string& address) { return run("read fl=e " + address); }
  static void store(const std::string& address, const std::string& text) {
    // The address is streamed so a failing store says which element it was.
    ASSERT_EQ(run("write fl=e " + address + " " + text), "0") << address;
  }
  // Joins the first n elements with single spaces; an empty text element adds nothing, so T
  // holding "x y", "x y", "" gives "x y x y " with a trailing space.
  static std::string values(const std::string& dim, int n) {
    std::string v;
    for (int i = 0; i < n; ++i) v += (i ? " " : "") + rd(dim + "." + std::to_string(i));
    return v;
  }
};

TEST_F(DataDimop, ListIntoElements) {
  // I=5 with five list items: X.0 to X.4 get 1 to 5, X.5 keeps 0, and each element is reported on
  // its own "DIMOP:" line.
  EXPECT_EQ(run("dimop DST=X I=5 SRCSTART= 1 2 3 4 5 =SRCEND OP=COPY SRC"), "0");
  EXPECT_EQ(values("X", 6), "1 2 3 4 5 0");
  EXPECT_EQ(out.take(),
            "...data sequence:\n [0]1 [1]2 [2]3 [3]4 [4]5\n"
            "...DIMOP: X.0 <- 1 \n...DIMOP: X.1 <- 2 \n...DIMOP: X.2 <- 3 \n"
            "...DIMOP: X.3 <- 4 \n...DIMOP: X.4 <- 5 \n");
  // Quoted items over several words; the walk ends with the list.
  EXPECT_EQ(run("dimop fl=e DST=S I=-1 SRCSTART= 'hi all' 'bye' =SRCEND OP=COPY SRC"), "0");
  // The quoted item 'hi all' spans two words but fills one element; with I=-1 only the two items
  // are used, so S.2 stays empty.
  EXPECT_EQ(rd("S.0"), "hi all");
  EXPECT_EQ(rd("S.1"), "bye");
  EXPECT_EQ(rd("S.2"), "");
  // A quote that never closes takes every remaining list word.
  EXPECT_EQ(run("dimop fl=e DST=A I=-1 SRCSTART= 7 'a 8 9 =SRCEND OP=COPY SRC"), "0");
  // Only the 7 lands; the unclosed item leaves A.1 and A.2 at 0.
  EXPECT_EQ(values("A", 3), "7 0 0");
  // List words are items whatever they look like; every word after OP= is
  // operation.
  EXPECT_EQ(run("dimop fl=e D=T I=2 SRCSTART= 'FL=?' 'HELP' =SRCEND OP=COPY 'I=1 ' + SRC"), "0");
  // Each item gets the 'I=1 ' prefix from the operation, and that I=1 does not change the count of
  // two.
  EXPECT_EQ(values("T", 2), "I=1 FL=? I=1 HELP");
  EXPECT_EQ(run("dimop fl=e DST=T I=2 SRCSTART= 'a' 'b' =SRCEND OP=COPY SRC + ' DST=x HELP'"), "0");
  EXPECT_EQ(rd("T.0"), "a DST=x HELP");
  EXPECT_EQ(rd("T.1"), "b DST=x HELP");
  // The case of the keywords does not matter.
  EXPECT_EQ(run("DIMOP fl=e dst=x i=-1 srcstart= 9 8 =srcend op=copy src"), "0");
  // Only two items with I=-1, so X.2 keeps the 3 written by the first command of this test.
  EXPECT_EQ(values("X", 3), "9 8 3");
}

TEST_F(DataDimop, AddressAndLiteralSources) {
  // B becomes 10 20 30 40, and A becomes 0 1 2 3 4 5.
  for (int i = 0; i < 4; ++i) store("B." + std::to_string(i), std::to_string(10 * (i + 1)));
  for (int i = 0; i < 6; ++i) store("A." + std::to_string(i), std::to_string(i));
  // A fixed source.
  EXPECT_EQ(run("dimop fl=e DST=A.2 SRC=<F>B.0 I=3 OP=COPY SRC"), "0");
  // <F> keeps B.0 for all three targets A.2, A.3 and A.4.
  EXPECT_EQ(values("A", 6), "0 1 10 10 10 5");
  // Element by element up to the end of the shorter run.
  EXPECT_EQ(run("dimop fl=e DST=A.0 SRC=B.0 I=-1 OP= SRC + DST"), "0");
  // Runs over the four B elements: A.i = B.i + A.i gives 10+0, 20+1, 30+10, 40+10; A.4 and A.5 are
  // untouched.
  EXPECT_EQ(values("A", 6), "10 21 40 50 10 5");
  // Starting at A.4, the destination ends after two elements, so A.4 and A.5 get B.0 and B.1.
  EXPECT_EQ(run("dimop fl=e DST=A.4 SRC=B.0 I=-1 OP= DST * 0 + SRC"), "0");
  EXPECT_EQ(values("A", 6), "10 21 40 50 10 20");
  // A literal fills the whole destination; OP=SRC as one word leaves SRC alone.
  EXPECT_EQ(run("dimop fl=e DST=A SRC=5 I=-1 OP=COPY SRC"), "0");
  EXPECT_EQ(values("A", 6), "5 5 5 5 5 5");
  // OP=SRC as one word gives an operation error and A.0 keeps 5.
  EXPECT_EQ(run("dimop DST=A SRC=6 I=1 OP=SRC"), "0");
  EXPECT_NE(out.take().find("...DIMOP operation error"), std::string::npos);
  EXPECT_EQ(rd("A.0"), "5");
  // Text literals, empty ones included; an STR source enters quoted.
  store("S.0", "abc");
  store("S.1", "two words");
  EXPECT_EQ(run("dimop fl=e DST=T SRC='' I=-1 OP=COPY SRC"), "0");
  // Two empty elements joined by values() give a single space.
  EXPECT_EQ(values("T", 2), " ");
  EXPECT_EQ(run("dimop fl=e DST=T SRC='x y' I=2 OP=COPY SRC"), "0");
  EXPECT_EQ(values("T", 3), "x y x y ");
  // The text source enters as a quoted literal, so + '!' joins it as text.
  EXPECT_EQ(run("dimop fl=e DST=T SRC=S.0 I=2 OP=COPY SRC + '!'"), "0");
  EXPECT_EQ(values("T", 2), "abc! two words!");
  // The lowercase address with <F> copies S.1 into both T.2 and T.3.
  EXPECT_EQ(run("dimop fl=e DST=T.2 SRC=<F>s.1 I=-1 OP=COPY SRC"), "0");
  EXPECT_EQ(values("T", 4), "abc! two words! two words two words");
  // A source text that holds " DST " is copied as it stands.
  EXPECT_EQ(run("dimop fl=e DST=T I=1 SRCSTART= 'go DST now src' =SRCEND OP=COPY SRC"), "0");
  EXPECT_EQ(rd("T.0"), "go DST now src");
}

TEST_F(DataDimop, CopiesBetweenAllTypes) {
  // Values every type holds, and a fraction for the float types.
  for (const char* t : kTypes) {
    make(std::string("P") + t, t, 4);
    make(std::string("Q") + t, t, 4);
    store(std::string("P") + t + ".0", "7");
    store(std::string("P") + t + ".1", "65");
    store(std::string("P") + t + ".2", "0");
    // R32, R64 and DT get 2.5 in the last element; every other type gets 1.
    store(std::string("P") + t + ".3", std::string(t).rfind("R", 0) == 0 || std::string(t) == "DT" ? "2.5" : "1");
  }
  for (const char* from : kTypes) {
    std::string f = from;
    bool fraction = f == "R32" || f == "R64" || f == "DT";
    for (const char* to : kTypes) {
      std::string t = to;
      bool floatDest = t == "R32" || t == "R64" || t == "DT" || t == "STR";
      ASSERT_EQ(run("dimop fl=e DST=Q" + t + " SRC=P" + f + ".0 I=-1 OP=COPY SRC"), "0");
      // 2.5 from a fractional type becomes "2" in an integer type and stays "2.5" in R32, R64, DT
      // and STR; an integer source gives "1" everywhere.
      std::string last = fraction ? (floatDest ? "2.5" : "2") : "1";
      EXPECT_EQ(values("Q" + t, 4), "7 65 0 " + last) << from << " -> " << to;
    }
  }
}

TEST_F(DataDimop, DisplayForm) {
  store("S.0", "hi all");
  store("S.1", "it's");
  store("A.0", "-4");
  store("A.1", "9");
  struct {
    const char* line;
    const char* result;
  } cases[] = {
      {"dimop fl=e DST=A I=2 OP= DST", "-4 9 "},
      {"dimop fl=e dst=a i=2 op= dst", "-4 9 "},
      {"dimop fl=e DST=A.5 I=-1 OP= DST", "0 "},
      {"dimop fl=e DST=S I=3 OP= DST", "'hi all' 'it''s' '' "},
      {"dimop fl=e DST=N I=3 OP= DST", "3 0 0 "},
      {"dimop fl=e DST=N.RX.D0.M2 I=2 OP= DST", "0 2 "},
      {"dimop fl=e DST=N.DN.B7.M2 I=-1 OP= DST", "0 "},
      {"dimop fl=e DST=A I=0 OP= DST", ""},
      {"dimop fl=e DST=A OP= DST", ""},
  };
  // With OP= DST the result is the display text: each value followed by a space, texts quoted with
  // inner quotes doubled, and I=0 or no I= gives an empty text.
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.result) << c.line;
  // With I=-1 the whole NUV array is listed; the test fixes only the text's length.
  EXPECT_EQ(run("dimop fl=e DST=N I=-1 OP= DST").size(), 2u * 1728u);
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(run("dimop DST=A I=2 OP= DST"), "-4 9 ");
  // Without fl=e the same display text is also printed after " > ".
  EXPECT_EQ(out.take(), " > -4 9 \n");
}

TEST_F(DataDimop, CopyLineRoundTrip) {
  // Every type, through the listing line and the peer's copy line.
  for (const char* t : kTypes) {
    std::string from = std::string("P") + t, to = std::string("Q") + t;
    make(from, t, 5);
    make(to, t, 5);
    bool text = std::string(t) == "STR";
    const char* vals[] = {"7", "100", "0", "2", "65"};
    // A lone quote, "it's" and "=x=" check that quotes and equals signs survive the listing and
    // the copy line.
    const char* texts[] = {"one", "two words", "'", "it's", "=x="};
    for (int i = 0; i < 5; ++i) store(from + "." + std::to_string(i), text ? texts[i] : vals[i]);
    // The listing command's result is the display text the copy line is built from.
    std::string listed = run(data_dimopListLine("-1", from));
    ASSERT_FALSE(listed.empty()) << t;
    std::string line = data_dimopCopyLine("-1", to, listed);
    EXPECT_EQ(line.rfind("DIMOP I=-1 DST=" + to + " SRCSTART= ", 0), 0u) << line;
    // The last 20 characters are exactly " =SRCEND OP=COPY SRC".
    EXPECT_EQ(line.substr(line.size() - 20), " =SRCEND OP=COPY SRC") << line;
    EXPECT_EQ(run(line), "0") << line;
    EXPECT_EQ(values(to, 5), values(from, 5)) << line;
  }
  // The peer may write the line in any case.
  make("P2", "I16", 3);
  make("Q2", "I16", 3);
  store("P2.0", "-5");
  store("P2.2", "300");
  std::string line = data_dimopCopyLine("-1", "q2", run(data_dimopListLine("-1", "p2")));
  // The whole line lowercased still runs; P2.1 was never written, so Q2.1 reads 0.
  EXPECT_EQ(run(str_lower(line)), "0");
  EXPECT_EQ(values("Q2", 3), "-5 0 300");
  // A NUV event page.
  make("M", "NUV");
  store("N.STS.A3.K2", "77");
  std::string page = run(data_dimopListLine("288", "N.STS.D0.IO"));
  // A 288-item page from one NUV array is written into another; afterwards the destination lists
  // the same page.
  EXPECT_EQ(run(data_dimopCopyLine("288", "M.UP.D0.IO", page)), "0");
  EXPECT_EQ(rd("M.UP.A3.K2"), "77");
  EXPECT_EQ(run("dimop fl=e DST=M.UP.D0.IO I=288 OP= DST"), page);
}

TEST_F(DataDimop, ListsFromFileAndRam) {
  TempDir dir;
  std::string path = dir.path() + "/list.txt";
  std::string err;
  // Only lines starting with three backslashes are loaded; "comment" is skipped, and 'a and b'
  // show as separate loaded words before joining into one item.
  ASSERT_TRUE(file_writeAtomic(path, "comment\n\\\\\\1 2\n\\\\\\3 'a b'\n", err)) << err;
  EXPECT_EQ(run("dimop DST=X FILE=" + path + " I=-1 OP=COPY SRC"), "0");
  std::string shown = out.take();
  EXPECT_EQ(shown.rfind("...loading list file " + path + " ...\n...loaded:\n [0]1 [1]2 [2]3 [3]'a [4]b'\n"
                        "...data sequence:\n [0]1 [1]2 [2]3 [3]'a b'\n",
                        0),
            0u)
      << shown;
  // The 'a b' item leaves X.3 at 0.
  EXPECT_EQ(values("X", 4), "1 2 3 0");
  std::string ram = b64_encode("\\\\\\10 20\n\\\\\\30\n");
  // Given both RAM= and FILE=, the RAM values 10 20 30 are used: X.1 to X.3 become 20 40 60.
  EXPECT_EQ(run("dimop fl=e DST=X.1 RAM=" + ram + " FILE=" + path + " I=-1 OP= SRC * 2"), "0");
  EXPECT_EQ(values("X", 4), "1 20 40 60");
  EXPECT_EQ(run("dimop DST=X RAM=" + ram + " I=-1 OP=COPY SRC"), "0");
  EXPECT_EQ(out.take().rfind("...loading list RAM data ...\n...loaded:\n", 0), 0u);
  EXPECT_EQ(run("dimop DST=X FILE=" + dir.path() + "/missing.txt I=-1 OP=COPY SRC"), "0");
  // A missing file still returns "0" and prints only the load error.
  EXPECT_EQ(out.take(), "...loading list file " + dir.path() + "/missing.txt ...\n...load error.\n");
}

TEST_F(DataDimop, WordsAndFailures) {
  store("X.0", "4");
  struct {
    const char* line;
    const char* result;
    const char* shown;  // nullptr: not checked
    const char* x0;
  } cases[] = {
      // a parameter error: reported, the operation still runs
      {"dimop DST=X FOO=1 SRC=1 I=1 OP=COPY SRC", "1",
       "DIMOP err.1: parameter \"FOO=1\" not valid.\n...data sequence:\n [0]1\n...DIMOP: X.0 <- 1 \n", "1"},
      {"dimop DST=X I=abc SRC=2 OP=COPY SRC", "0", "...invalid number of items\n", "4"},
      {"dimop DST=X I=-2 SRC=2 OP=COPY SRC", "0", "", "4"},
      {"dimop DST=X SRC=2 OP=COPY SRC", "0", "...data sequence:\n [0]2\n", "4"},
      {"dimop DST=X I=0 SRC=2 OP=COPY SRC", "0", "...data sequence:\n [0]2\n", "4"},
      {"dimop HELP DST=X I=1 SRC=2 OP=COPY SRC", "0", nullptr, "4"},
      {"dimop DST=Y I=1 SRC=B.2 OP=COPY SRC", "0", "...data sequence:\n [0]B [1]2\n...DIMOP error\n", "4"},
      {"dimop DST=X.9 I=1 SRC=2 OP=COPY SRC", "0", "...data sequence:\n [0]2\n...DIMOP error\n", "4"},
      // conflicting or missing source forms do nothing, silently
      {"dimop DST=X I=1 SRC=2 SRCSTART= 3 =SRCEND OP=COPY SRC", "0", "", "4"},
      {"dimop DST=X I=1 SRC=B.0 FILE=f OP=COPY SRC", "0", "", "4"},
      {"dimop DST=X I=1 OP=COPY SRC", "0", "", "4"},
      {"dimop DST=X I=1 OP= DST + 1", "0", "", "4"},
      // a failing element is reported and skipped
      {"dimop DST=X I=2 SRCSTART= 'a' 5 =SRCEND OP=COPY SRC", "0",
       "...data sequence:\n [0]'a' [1]5\n...DIMOP: X.0 <- 'a' \n...DIMOP operation error\n...DIMOP: X.1 <- 5 \n", "4"},
      {"dimop fl=e DST=X I=1 SRC=2 OP= SRC / 0", "0", "", "4"},
  };
  // Every case starts from X.0 = 4 with empty output, so x0 shows whether the case wrote anything.
  for (const auto& c : cases) {
    store("X.0", "4");
    out.take();
    EXPECT_EQ(run(c.line), c.result) << c.line;
    std::string shown = out.take();
    if (c.shown) EXPECT_EQ(shown, c.shown) << c.line;
    else EXPECT_EQ(shown, interp_helpOf("DIMOP") + "\n") << c.line;
    EXPECT_EQ(rd("X.0"), c.x0) << c.line;
  }
  // fl=? among the words returns the help as the result, whatever follows.
  EXPECT_EQ(run("dimop DST=X I=1 SRC=2 fl=? OP=COPY SRC"), interp_helpOf("DIMOP"));
}
