/*
 * Table-driven checks of the string helpers. They cover space normalizing, lookup in a string
 * array, quoting, hex rendering of bytes, and parsing of dotted duration texts into days. They
 * also cover joining and wrapping prompt lines against promptMaxLen, and the case-insensitive
 * compare, search, split and replace helpers. Most tables run each row through both the in-place
 * form, which writes a result parameter, and the returning form, and expect the same text from
 * both.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"

namespace {

// One row of the normalize table: the raw input and the text expected once inner runs of blanks
// shrink to one space and the ends are trimmed.
struct NormCase {
  const char* in;
  const char* out;
};

TEST(Text, NormalizeSpacesTable) {
  const NormCase cases[] = {
      {"\t  a\t\tb\n", "a b"},
      {"", ""},
      {"   \t \t  ", ""},
      {"a", "a"},
      {"  read   d.0  ", "read d.0"},
      {"a\x01  b", "a\x01 b"},          // control characters inside stay
      {"\x01\x02 a b \x1f", "a b"},     // and are trimmed at both ends
      {"a\r\nb", "a\r\nb"},
      {"x\t\t\t\ty", "x y"},
      {"\xff  \xfe", "\xff \xfe"},      // 8-bit bytes pass unchanged
  };
  for (const auto& c : cases) {
    // Seeded with a leftover value so a row fails if the helper appended to r instead of replacing
    // it.
    std::string r = "old";
    str_normalizeSpaces(r, c.in);
    EXPECT_EQ(r, c.out) << "input: \"" << c.in << "\"";
    EXPECT_EQ(str_normalized(c.in), c.out);
  }
  // The result may be the input itself.
  std::string s = "  a  b ";
  // Target and source are the same string, so the helper must cope with aliasing; "  a  b " must
  // become "a b".
  str_normalizeSpaces(s, s);
  EXPECT_EQ(s, "a b");
}

TEST(Text, IndexOfStrTable) {
  // Two entries that differ only in case, so the lookup must be case-sensitive: "a1" gives 1 and
  // "A1" gives 0.
  const TopArrOfAnsiString two{"A1", "a1"};
  EXPECT_EQ(str_indexOf(two, "a1"), 1);
  EXPECT_EQ(str_indexOf(two, "A1"), 0);
  EXPECT_EQ(str_indexOf(two, "x"), -1);
  // An empty array gives -1, the same as a miss.
  EXPECT_EQ(str_indexOf({}, "a1"), -1);
  // With duplicates the first index wins: "a" sits at 0 and 2, and the result is 0.
  EXPECT_EQ(str_indexOf({"a", "b", "a"}, "a"), 0);
  EXPECT_EQ(str_indexOf({"", "b"}, ""), 0);
}

TEST(Text, QuotedLiteralDoublesInnerQuotes) {
  EXPECT_EQ(str_quotedLiteral(""), "''");
  EXPECT_EQ(str_quotedLiteral("ab"), "'ab'");
  EXPECT_EQ(str_quotedLiteral("it's"), "'it''s'");
  // Each inner quote is doubled and the whole is wrapped in single quotes, so two quotes become
  // six: the outer pair plus two doubled pairs.
  EXPECT_EQ(str_quotedLiteral("''"), "''''''");
  // Explicit lengths keep the embedded NUL, so the helper must work over the whole std::string and
  // not stop at the NUL as a C string would.
  EXPECT_EQ(str_quotedLiteral(std::string("a\0b", 3)), std::string("'a\0b'", 5));
}

TEST(Text, BytesToHexStrTable) {
  // Bytes render as upper-case two-digit hex joined by '-' inside brackets; an empty array still
  // gives "[]".
  const struct {
    TopArrOfByte bytes;
    const char* hex;
  } cases[] = {
      {{0xFA, 0x06, 0x0F}, "[FA-06-0F]"},
      {{}, "[]"},
      {{0x00}, "[00]"},
      {{0xFF, 0x80, 0x7F, 0x01}, "[FF-80-7F-01]"},
  };
  for (const auto& c : cases) {
    std::string r = "old";
    str_bytesToHex(r, c.bytes);
    EXPECT_EQ(r, c.hex);
    // The same bytes go in as a std::string, so values above 0x7F pass through char and must still
    // print unsigned.
    EXPECT_EQ(str_hexOf(std::string(c.bytes.begin(), c.bytes.end())), c.hex);
  }
}

TEST(Text, DurationToDaysTable) {
  // A duration is dot-separated pieces, each a number with a unit D, H, M, S or MS in any case,
  // summed in days; "36h" is 36/24 = 1.5, and "1E3S" shows the number may use exponent form,
  // giving 1000/86400.
  const struct {
    const char* text;
    double days;
  } cases[] = {
      {"1D.2H.30M.10S.500MS", 1 + 2 / 24.0 + 30 / 1440.0 + 10 / 86400.0 + 500 / 86400000.0},
      {"10s", 10 / 86400.0},
      {"1d", 1.0},
      {"36h", 1.5},
      {"90M", 90 / 1440.0},
      {"250ms", 250 / 86400000.0},
      {" 2h ", 2 / 24.0},
      {"1E3S", 1000 / 86400.0},
      {"-1H", -1 / 24.0},
      {"0S", 0.0},
  };
  // 1e-12 days is under 0.1 microsecond, so each sum must be exact well below its millisecond
  // piece.
  for (const auto& c : cases) EXPECT_NEAR(str_durationToDays(c.text), c.days, 1e-12) << c.text;
  // Each text here must give -1.0: a bare number has no unit, "1.5H" has a fraction, "1D2H" lacks
  // the dot, empty pieces around a dot are refused, and NAN or INF spellings are not numbers.
  const char* const invalid[] = {"", "5", "15", "1..2H", "1.5H", "1D2H", "ms", "S", "1X", "xS", "1D.", ".1D",
                                 "NANS", "INFD"};
  for (const char* t : invalid) EXPECT_EQ(str_durationToDays(t), -1.0) << t;
}

TEST(Text, JoinAndWrapLines) {
  // The wrap width is read from the global promptMaxLen, so it is fixed at 40 before any wrapping.
  promptMaxLen.store(40);
  std::string r;
  // A line ending in ">" continues onto the next one: the marker is dropped and the next line is
  // appended.
  str_joinAndWrapLines(r, "first part >\nsecond part", false);
  EXPECT_EQ(r, "first part second part\n");

  std::string line85(85, 'x');
  // The letters cycle a..z, so a cut in the wrong place shows up in the comparison.
  for (size_t i = 0; i < line85.size(); ++i) line85[i] = static_cast<char>('a' + i % 26);
  {
    OutCapture cap;
    // With the print argument true, the wrapped text is also written out and must equal the
    // returned text byte for byte.
    str_joinAndWrapLines(r, line85, true);
    EXPECT_EQ(cap.text(), r);
  }
  // 85 bytes at width 40 give pieces of 40, 40 and 5, and each continued piece starts with one
  // space.
  EXPECT_EQ(r, line85.substr(0, 40) + "\n " + line85.substr(40, 40) + "\n " + line85.substr(80) + "\n");

  // Empty lines vanish; a lone ">" is not a continuation.
  str_joinAndWrapLines(r, "a\n\n>\nb", false);
  EXPECT_EQ(r, "a\n>\nb\n");
  // A line of exactly one window ends with an empty continued piece.
  str_joinAndWrapLines(r, std::string(40, 'y'), false);
  // 40 bytes fill the window exactly, so the remainder is an empty continued piece, printed as a
  // lone space.
  EXPECT_EQ(r, std::string(40, 'y') + "\n \n");
}

TEST(Text, CaseAndSplitHelpers) {
  // Case mapping changes only ASCII letters; the 8-bit byte 0xE4 is kept.
  EXPECT_EQ(str_upper("abc-XYZ \xe4"), "ABC-XYZ \xe4");
  EXPECT_EQ(str_lower("ABC-xyz"), "abc-xyz");
  EXPECT_TRUE(str_equalsCi("Read", "READ"));
  EXPECT_FALSE(str_equalsCi("Read", "READS"));
  EXPECT_TRUE(str_startsWithCi("nosub read", "NOSUB "));
  EXPECT_FALSE(str_startsWithCi("nos", "NOSUB "));
  EXPECT_TRUE(str_endsWithCi("/tmp/ZAVOR_e", "_E"));
  // Gives the offset of the first match regardless of case (3 here), or npos.
  EXPECT_EQ(str_findCi("abcDEF", "def"), 3u);
  EXPECT_EQ(str_findCi("abc", "x"), std::string::npos);
  // Splitting keeps empty fields: an empty text gives one empty field, and a double space gives an
  // empty field between the words.
  EXPECT_EQ(str_split("", ' '), TopArrOfAnsiString{""});
  EXPECT_EQ(str_split("a  b", ' '), (TopArrOfAnsiString{"a", "", "b"}));
  EXPECT_EQ(str_join({"a", "b", "c"}, "/"), "a/b/c");
  EXPECT_EQ(str_trim("\t x y \n"), "x y");
  std::string s = "a.b.c";
  str_replaceAll(s, ".", "::");
  EXPECT_EQ(s, "a::b::c");
  std::string v;
  // The key prefix matches regardless of case, and the text after it is stored in v.
  EXPECT_TRUE(str_keyValue("maxlen=50", "MAXLEN=", v));
  EXPECT_EQ(v, "50");
  EXPECT_FALSE(str_keyValue("max=50", "MAXLEN=", v));
}

}  // namespace

// Replacement scans left to right without overlap: in "aaa", "aa" is replaced once, leaving "ba".
// An empty pattern leaves the text as it is.
TEST(Text, ReplaceAllWithoutRegardToCase) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {
      {"a SRC b src c", " src ", "_", "a_b_c"},
      {"xXx", "x", "yy", "yyyyyy"},
      {"aaa", "aa", "b", "ba"},
      {"none here", "zz", "q", "none here"},
      {"keep", "", "q", "keep"},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    str_replaceAllCi(s, c.from, c.to);
    EXPECT_EQ(s, c.out) << c.text;
  }
}
