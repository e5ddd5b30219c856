// The data-log filters as pure functions: pattern set, line and hex text in,
// exact record bytes out.
#include <gtest/gtest.h>

#include <chrono>

#include "common/errors.h"
#include "links/core/rxtx_log.h"

namespace {

// Every expected record embeds this fixed stamp text, so a whole record can be compared byte for
// byte with what `rxtxlog_record` builds.
#define STAMP "2026.12.15.23.59.58.123"

// One table row: the pattern set and mode, the side, the input line and hex text, and the exact
// record expected. In the rows, a byte position of -1 means the byte pattern may match anywhere in
// the hex text.
struct FilterCase {
  const char* name;
  TopArrOfAnsiString patterns;
  TopArrOfAnsiString hexPatterns;
  std::vector<int32_t> hexPos;
  bool regex;
  bool rx;           // receive filter (hex text recorded)
  std::string line;
  std::string hex;
  bool paired;       // the line has its own hex text
  std::string record;  // "" when the line is not logged
};

// Compiles a fresh set for each row and runs the matcher of the row's side. An empty tag string
// means no pattern matched, so the line is not logged and "" is returned. The transmit side passes
// no hex text, so its record ends after the line.
std::string runFilter(const FilterCase& c) {
  auto set = rxtxlog_compile(c.patterns, c.hexPatterns, c.hexPos, c.regex, true);
  TlogMatch m;
  if (c.rx) rxtxlog_matchRx(*set, c.line, c.hex, c.paired, m);
  else rxtxlog_matchTx(*set, c.line, m);
  if (m.tags.empty()) return "";
  // A receive line without its own hex text is recorded with this placeholder; its byte patterns
  // were never tested.
  const std::string hex = c.paired ? c.hex : "(...???...)";
  return rxtxlog_record(m.tags, STAMP, c.line, c.rx ? &hex : nullptr);
}

// A frame whose byte 3 is $86 (first "86" at character 11).
const std::string kHex86 = "[FA-00-05-86-12-00-00-40-F5]";
// The same digits first at byte 1, again at byte 3.
const std::string kHex86Twice = "[FA-86-05-86-12-00-00-40-F5]";

// A record is a newline, the tags in pattern order (text first, then bytes), a newline, "[stamp]
// ", a newline and the line, then the hex text on the receive side. For example, "86" at position
// 3 in kHex86Twice finds its first "86" at byte 1, so byte 3 is never reached and nothing is
// logged.
TEST(LogFilter, RecordsOfTheTable) {
  const std::vector<FilterCase> cases = {
      {"mark kept in the record", {"WRITE", "SET"}, {}, {}, false, false, "_BACK_ WRITE A1 O1", "", false,
       "\n<WRITE>\n[" STAMP "] \n_BACK_ WRITE A1 O1\n"},
      {"two tags in pattern order", {"WRITE", "SET"}, {}, {}, false, false, "set a1 o1; write a2", "", false,
       "\n<WRITE><SET>\n[" STAMP "] \nset a1 o1; write a2\n"},
      {"plain mode ignores case, tag upper-cased", {"wRiTe"}, {}, {}, false, false, "Write B1", "", false,
       "\n<WRITE>\n[" STAMP "] \nWrite B1\n"},
      {"no pattern in the line", {"WRITE"}, {}, {}, false, false, "READ A1", "", false, ""},
      {"byte patterns do not act on the transmit side", {"NOPE"}, {"57"}, {-1}, false, false, "WRITE", "", false,
       ""},
      {"regular expression is case-sensitive", {"WRITE"}, {}, {}, true, false, "write a1", "", false, ""},
      {"regular expression says its own case", {"[wW]rite", "^READ"}, {}, {}, true, false, "write a1", "", false,
       "\n<[WW]RITE>\n[" STAMP "] \nwrite a1\n"},
      {"regular expression searched anywhere", {"A[0-9] O"}, {}, {}, true, false, "_BACK_ SET A1 O1", "", false,
       "\n<A[0-9] O>\n[" STAMP "] \n_BACK_ SET A1 O1\n"},
      {"byte pattern at its position", {}, {"86"}, {3}, false, true, "(QS-DO1) A1 GET 00", kHex86, true,
       "\n<[3]86>\n[" STAMP "] \n(QS-DO1) A1 GET 00\n" + kHex86 + "\n"},
      {"byte pattern anywhere", {}, {"86"}, {-1}, false, true, "L", kHex86, true,
       "\n<[-1]86>\n[" STAMP "] \nL\n" + kHex86 + "\n"},
      {"bare hex pattern in lower case", {}, {"fa-00"}, {-1}, false, true, "L", kHex86, true,
       "\n<[-1]FA-00>\n[" STAMP "] \nL\n" + kHex86 + "\n"},
      {"first occurrence only: earlier digits hide byte 3", {}, {"86"}, {3}, false, true, "L", kHex86Twice, true,
       ""},
      {"first occurrence at its position", {}, {"86"}, {1}, false, true, "L", kHex86Twice, true,
       "\n<[1]86>\n[" STAMP "] \nL\n" + kHex86Twice + "\n"},
      {"digits inside a byte are not a byte start", {}, {"0-0"}, {2}, false, true, "L", kHex86, true, ""},
      {"position past the frame", {}, {"F5"}, {40}, false, true, "L", kHex86, true, ""},
      {"an empty receive line logged by its bytes", {}, {"86"}, {-1}, false, true, "", kHex86, true,
       "\n<[-1]86>\n[" STAMP "] \n\n" + kHex86 + "\n"},
      {"text and byte tags in order", {"GET", "A1"}, {"40", "FA"}, {7, 0}, false, true, "(QS-DO1) A1 GET 00",
       kHex86, true, "\n<GET><A1><[7]40><[0]FA>\n[" STAMP "] \n(QS-DO1) A1 GET 00\n" + kHex86 + "\n"},
      {"lines and hex texts not paired: bytes not tested", {"GET"}, {"86"}, {-1}, false, true, "A1 GET", "", false,
       "\n<GET>\n[" STAMP "] \nA1 GET\n(...???...)\n"},
      {"only a byte pattern, not paired", {}, {"86"}, {-1}, false, true, "A1 GET", "", false, ""},
      {"counts of patterns and positions differ", {}, {"86", "FA"}, {-1}, false, true, "L", kHex86, true, ""},
      {"byte regular expression, position not used", {}, {"-8[0-9]-"}, {5}, true, true, "L", kHex86, true,
       "\n<-8[0-9]->\n[" STAMP "] \nL\n" + kHex86 + "\n"},
      {"byte regular expression is case-sensitive", {}, {"fa"}, {-1}, true, true, "L", kHex86, true, ""},
  };
  // The row's name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(runFilter(c), c.record) << c.name;
}

TEST(LogFilter, InvalidRegularExpressionRaisesWithItsPattern) {
  for (bool rx : {false, true}) {
    // Compiling accepts the bad pattern; the error is raised only when a line is matched, on
    // either side.
    auto set = rxtxlog_compile({"ok", "(unclosed"}, {}, {}, true, true);
    TlogMatch m;
    try {
      if (rx) rxtxlog_matchRx(*set, "line", "[00]", true, m);
      else rxtxlog_matchTx(*set, "line", m);
      // Reached only when matching did not throw.
      ADD_FAILURE() << "no exception";
    } catch (const ZError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid regular expression \"(unclosed\""), std::string::npos) << e.what();
    }
  }
  // The same text in plain mode is only a text.
  auto plain = rxtxlog_compile({"(unclosed"}, {}, {}, false, true);
  // In plain mode the text is matched ignoring case, and the tag is upper-cased.
  TlogMatch m;
  rxtxlog_matchTx(*plain, "a (UNCLOSED b", m);
  EXPECT_EQ(m.tags, "<(UNCLOSED>");
}

TEST(LogFilter, MatchLimitEndsCatastrophicBacktracking) {
  // Against 20000 'a' characters followed by "!", the pattern "(a|aa)+$" can fail only after a
  // number of tries that grows exponentially with the line.
  const std::string line = std::string(20000, 'a') + "!";
  auto set = rxtxlog_compile({"(a|aa)+$", "a{3}"}, {}, {}, true, true);
  TlogMatch m;
  const auto t0 = std::chrono::steady_clock::now();
  rxtxlog_matchTx(*set, line, m);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The limit cuts that one pattern short and counts it in `limitHits`. "a{3}" is still tried and
  // tags the line, and the timing bound shows the search really stopped.
  EXPECT_EQ(m.limitHits, 1);
  EXPECT_EQ(m.tags, "<A{3}>");  // the other pattern still matches
  EXPECT_LT(ms, 5000);
}

TEST(LogFilter, PasswordsMasked) {
  struct M {
    std::string in, out;
    bool pwdLine;
  };
  // `pwdLine` is true for the password commands, even "PUT_ADMPWD A1" with nothing after it to
  // mask. The PWD= and KEY= style values are masked on any line, but empty values stay empty.
  const std::vector<M> cases = {
      {"_BACK_ ENTERCONFMODE B3 123456", "_BACK_ ENTERCONFMODE B3 ***", true},
      {"exitconfmode A1 777", "exitconfmode A1 ***", true},
      {"NOPHASE PURGE WRITE_ADMPWD A1 1234 1234", "NOPHASE PURGE WRITE_ADMPWD A1 *** ***", true},
      {"(QS-DO1) A1 GET_IO2PWD 00 012345670123456", "(QS-DO1) A1 GET_IO2PWD 00 ***", true},
      // A device shows each password nibble as a hexadecimal digit.
      {"(QS-DI1) B2 GET_ADMPWD D0 0123456789ABCDE", "(QS-DI1) B2 GET_ADMPWD D0 ***", true},
      {"PUT_ADMPWD A1", "PUT_ADMPWD A1", true},
      {"COM DIM=X TX SMTP PWD=secret USER=me", "COM DIM=X TX SMTP PWD=*** USER=me", false},
      {"com dim=U tx UDP h 5 ENC=CRYP key=Pass.1 Zuva=AES_SHA256", "com dim=U tx UDP h 5 ENC=CRYP key=*** Zuva=***",
       false},
      {"PWD= KEY=", "PWD= KEY=", false},
      {"WRITE A1 O1 123", "WRITE A1 O1 123", false},
      {"GETNUVDATA 12 34", "GETNUVDATA 12 34", false},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(rxtxlog_maskLine(s), c.pwdLine) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
  // In this 13-byte frame, bytes 7 to 11 become "**". The last byte and the bytes before byte 7
  // stay readable.
  std::string hex = "[FA-00-24-8B-00-00-00-40-12-34-56-00-F5]";
  rxtxlog_maskHex(hex);
  EXPECT_EQ(hex, "[FA-00-24-8B-00-00-00-**-**-**-**-**-F5]");
  // A two-byte frame has no byte at position 7, so it comes back unchanged.
  std::string shortHex = "[FA-00]";
  rxtxlog_maskHex(shortHex);
  EXPECT_EQ(shortHex, "[FA-00]");
}

}  // namespace
