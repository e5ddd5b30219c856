// Lines prepared once and lines worked out from their text each time give
// the same results, the same output and the same DIM contents, also when the
// tables, the DIM list and the DIMs' types change between the runs.
#include <vector>

#include "common/base64.h"
#include "dim/store_fixture.h"
#include "interp/prepared.h"

namespace {

std::string ram(const std::string& text) { return "RAM=" + b64_encode(text); }

// The lines that run again and again in every script, each run three times
// at every step so that the later runs take the prepared path.
const std::vector<std::string> kRepeated = {
    "eval fl=e D.1 + D.2 * 3 > 10",
    "eval fl=e D.1 - D.2",
    "eval fl=e -D.1 ^ 2",
    "eval fl=e D.1 ^ D.2",
    "eval fl=e (D.1) * (D.2)",
    "eval fl=e D.1 / D.2",
    "eval fl=e D.1 mod D.2",
    "eval fl=e D.1 * 3",
    "eval fl=e D.2 - 7",
    "eval fl=e D.1 + 007",
    "eval fl=e D.1 + 'x'",
    "eval fl=e case(D.1, 0, 4, 1, -4, 2)",
    "eval fl=e D.1 + VALVE",
    "eval fl=e \"D.1",
    "eval fl=e D.1>Q",
    "eval fl=e D.5",
    "eval D.1 * 2",
    "eval fl=v D.1 + 1",
    "cmp fl=e D.1 , 5 >",
    "cmp fl=e D.1 , D.2 =",
    "cmp fl=e D.1 + 'a' , 'b' <",
    "cmp D.2 , 3 >=",
    "cmp fl=ev D.1 , D.2 <>",
    "put fl=e D.3 D.3 + 1",
    "put fl=e D.4 D.1 * D.2",
    "put fl=e D.6 D.3 / 0",
    "put D.7 D.7 - 1",
    "put fl=ev D.8 D.1",
    "put fl=e S.0 D.1",
    "put fl=e D.9 VALVE",
};

struct Script {
  const char* name;
  std::vector<std::string> steps;  // run once each, between the rounds of kRepeated
};

const Script kScripts[] = {
    {"values of both signs and the integer range's ends",
     {"write fl=e D.1 4", "write fl=e D.2 -3", "write fl=e D.1 -4", "write fl=e D.2 0",
      "write fl=e D.1 2147483647", "write fl=e D.2 -2147483648"}},
    {"a type change of the DIM: deleted and made again as I64, R64, STR, U64",
     {"write fl=e D.1 7", "dimdel fl=e name=D", "dimnew fl=e name=D type=I64 size=10",
      "write fl=e D.1 -9223372036854775808", "write fl=e D.2 9223372036854775807", "dimdel fl=e name=D",
      "dimnew fl=e name=D type=R64 size=10", "write fl=e D.1 2.5", "write fl=e D.2 -1E20", "dimdel fl=e name=D",
      "dimnew fl=e name=D type=STR size=10", "write fl=e D.1 1 + 2", "write fl=e D.2 'q'", "dimdel fl=e name=D",
      "dimnew fl=e name=D type=U64 size=10", "write fl=e D.1 18446744073709551615", "write fl=e D.2 3",
      "dimdel fl=e name=D", "dimnew fl=e name=D type=BYTE size=3", "write fl=e D.1 255"}},
    {"substitutions and symbols loaded, changed and dropped",
     {"write fl=e D.1 6", "write fl=e D.2 2", "loadsub fl=e " + ram(">>>D.2\n\\\\\\VALVE\n"),
      "loadsub fl=e " + ram(">>>D.1 * 100\n\\\\\\VALVE\n>>>D.1\n\\\\\\D.2\n"),
      "loadsym fl=e " + ram(">>>D.3\n\\\\\\D.1\n"), "loadsym fl=e " + ram(">>>stat\n\\\\\\eval\n"),
      "loadsub fl=e " + ram(">>>nothing\n"), "loadsym fl=e " + ram(">>>nothing\n")}},
    {"the DIM list without the DIM, then with it again",
     {"write fl=e D.1 1", "dimdel fl=e name=D", "dimnew fl=e name=D type=I16 size=10", "write fl=e D.1 -5",
      "write fl=e D.2 12"}},
};

class PreparedLines : public DimStore {
 protected:
  void TearDown() override {
    interp_setPreparedLines(true);
    DimStore::TearDown();
  }

  // Everything a script shows: each line's result and output, then the DIMs.
  std::vector<std::string> transcript(const Script& s, bool prepared) {
    interp_setPreparedLines(prepared);
    interp_clearPreparedCache();
    dim_releaseAll();
    substTable.store(nullptr);
    symbolTable.store(nullptr);
    run("dimnew fl=e name=D type=I32 size=10");
    run("dimnew fl=e name=S type=STR size=2");
    out.take();
    std::vector<std::string> t;
    auto record = [&](const std::string& line) {
      std::string r = run(line);
      t.push_back(line + " -> " + r + " | " + out.take());
    };
    for (const auto& step : s.steps) {
      record(step);
      for (int round = 0; round < 3; ++round)
        for (const auto& line : kRepeated) record(line);
    }
    for (int i = 0; i < 10; ++i) record("read fl=e D." + std::to_string(i));
    record("read fl=e S.0");
    return t;
  }
};

TEST_F(PreparedLines, SameResultsOutputAndDimsAsFromText) {
  for (const auto& s : kScripts) {
    SCOPED_TRACE(s.name);
    const auto fromText = transcript(s, false);
    const auto prepared = transcript(s, true);
    ASSERT_EQ(fromText.size(), prepared.size());
    for (size_t i = 0; i < fromText.size(); ++i) EXPECT_EQ(prepared[i], fromText[i]);
  }
}

// With echo on (no FL=e) the lines print what they always printed, and the
// switch between the two ways takes effect at the next line.
TEST_F(PreparedLines, OutputOnAndTheSwitchMidway) {
  auto lines = [&] {
    run("write fl=e D.3 0");
    out.take();
    std::vector<std::string> t;
    for (const char* l : {"eval D.1 + 1", "cmp D.1 , 0 >", "put D.2 D.1 * 2", "put fl=v D.3 D.2 + 1"}) {
      std::string r = run(l);
      t.push_back(r + " | " + out.take());
    }
    return t;
  };
  make("D", "I32", 10);
  run("write fl=e D.1 21");
  out.take();
  interp_setPreparedLines(false);
  const auto fromText = lines();
  interp_setPreparedLines(true);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(lines(), fromText) << "round " << round;
  interp_setPreparedLines(false);
  EXPECT_EQ(lines(), fromText);
}

// The cache of prepared lines stays within its cap however many different
// lines run, and the lines still give their results.
TEST_F(PreparedLines, CacheStaysBounded) {
  make("D", "I32", 10);
  interp_clearPreparedCache();
  for (size_t i = 0; i < kPreparedCacheLines + 500; ++i)
    ASSERT_EQ(run("eval fl=e D.1 + " + std::to_string(i)), std::to_string(i));
  EXPECT_LE(interp_preparedCacheSize(), kPreparedCacheLines);
  EXPECT_GT(interp_preparedCacheSize(), 0u);
}

}  // namespace

namespace {

// A DIM made or deleted under a name that a prepared line does not read
// leaves the preparation as it is; one under a name it reads (present or
// still missing) is seen by the very next run.
TEST_F(PreparedLines, OnlyTheDimNamesALineReadsRenewIt) {
  make("D", "I32", 10);
  run("write fl=e D.1 4");
  const std::string cmp = "cmp fl=e D.1 , 3 >";
  const std::string put = "put fl=e D.2 X.1 + 1";  // X does not exist yet
  ASSERT_EQ(run(cmp), "1");
  const std::string putBefore = run(put);
  const int others = 12;
  uint64_t renewed = 0;
  for (int i = 0; i < others; ++i) {
    make("OTHER" + std::to_string(i), "I32", 2);
    const uint64_t before = interp_preparationCount();
    ASSERT_EQ(run(cmp), "1");
    ASSERT_EQ(run(put), putBefore);
    renewed += interp_preparationCount() - before;
  }
  // Names share a few dozen buckets: a rare neighbour may renew a line,
  // never every DIM made.
  EXPECT_LT(renewed, static_cast<uint64_t>(others));

  make("X", "I32", 4);
  run("write fl=e X.1 41");
  EXPECT_EQ(run(put), "0");
  EXPECT_EQ(run("read fl=e D.2"), "42");
  run("dimdel fl=e name=D");
  EXPECT_EQ(run(cmp), "-1");
  make("D", "I32", 10);
  run("write fl=e D.1 2");
  EXPECT_EQ(run(cmp), "0");
}

// A table load renews the lines whose texts a changed pattern could occur
// in, and those see the new table at once; lines no changed pattern occurs
// in keep their preparation.
TEST_F(PreparedLines, OnlyLinesAChangedPatternCouldTouchRenew) {
  make("D", "I32", 10);
  run("write fl=e D.1 4");
  run("write fl=e D.2 30");
  const std::string uses = "eval fl=e VALVE + 1";
  const std::vector<std::string> others = {"eval fl=e D.1 + 1", "cmp fl=e D.1 , 3 >", "put fl=e D.3 D.1 * 2",
                                           "read fl=e D.2"};
  const std::string usesBefore = run(uses);
  std::vector<std::string> before;
  for (const auto& l : others) before.push_back(run(l));

  // The line that names the pattern follows each table.
  for (const auto& [table, result] : std::vector<std::pair<std::string, std::string>>{
           {">>>D.1\n\\\\\\VALVE\n", "5"}, {">>>D.2\n\\\\\\VALVE\n", "31"}, {">>>x\n", usesBefore}}) {
    run("loadsub fl=e " + ram(table));
    const uint64_t at = interp_preparationCount();
    EXPECT_EQ(run(uses), result) << table;
    EXPECT_GT(interp_preparationCount(), at) << table;
  }
  run("loadsym fl=e " + ram(">>>D.2\n\\\\\\VALVE\n"));
  EXPECT_EQ(run(uses), "31");

  // Tables whose patterns occur in none of the other lines' texts, loaded
  // one after another: the lines keep their results and, but for a rare
  // pattern whose pieces all happen to be among a line's, their preparations.
  // (With patterns loaded, PUT and READ compose lines of their own at their
  // first run after the first such table: those are prepared once.)
  run("loadsub fl=e " + ram(">>>D.5\n\\\\\\FAN_ON\n"));
  for (const auto& l : others) run(l);
  const int loads = 12;
  uint64_t renewed = 0;
  for (int i = 0; i < loads; ++i) {
    const std::string name = "PUMP" + std::to_string(i) + "_ON";
    run(std::string(i % 2 ? "loadsym" : "loadsub") + " fl=e " + ram(">>>D.5\n\\\\\\" + name + "\n"));
    const uint64_t at = interp_preparationCount();
    for (size_t k = 0; k < others.size(); ++k) ASSERT_EQ(run(others[k]), before[k]) << others[k];
    renewed += interp_preparationCount() - at;
  }
  EXPECT_LT(renewed, static_cast<uint64_t>(loads));
}

// A macro's lines are prepared at its first run and taken from the cache at
// the next, also with its output off (each line's echo turned off).
TEST_F(PreparedLines, MacroLinesArePreparedOnce) {
  make("D", "I32", 10);
  disclaimerReply = "YES";
  const std::string macro =
      "macro fl=e " + ram("\\\\\\eval D.1 + 1\n\\\\\\put D.2 D.2 + 1\n\\\\\\cmp fl=E D.2 , 1 >\n");
  run(macro);
  const uint64_t before = interp_preparationCount();
  run(macro);
  EXPECT_EQ(interp_preparationCount(), before);
  EXPECT_EQ(run("read fl=e D.2"), "2");
  EXPECT_EQ(out.take(), "");
}

}  // namespace
