// Background passes give the same DIM contents and line states whether the
// process lines are prepared once or worked out from their text at every
// pass, across loads of the substitution table and a DIM made again with
// another type.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/datetime.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "interp/prepared.h"
#include "interp/subst.h"
#include "process/process_internal.h"
#include "process/proc_fixture.h"
#include "process/process.h"

namespace {

std::string ram(const std::string& text) { return "RAM=" + b64_encode(text); }

class ProcPrepared : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_testReset();
  }
  void TearDown() override {
    interp_setPreparedLines(true);
    proc_resetState();
    substTable.store(nullptr);
    dim_releaseAll();
  }

  static void pass() {
    mainProc.command = ps_run;
    proc_stepOnce();
  }

  // The state after each pass: every element of D and each line's run count.
  std::vector<std::string> transcript(bool prepared) {
    interp_setPreparedLines(prepared);
    proc_resetState();
    substTable.store(nullptr);
    dim_releaseAll();
    interp_run("dimnew fl=e name=D type=I32 size=8");
    TprocCompiled c = proc_compileLines({
        "PASS",
        "CMP D.0 , 5 > ; PUT D.1 D.1 + 1",
        "CMP D.2 , VALVE = ; PUT D.3 D.3 + D.0",
        "CMP D.0 , D.2 > ; PUT D.4 D.0 - D.2 | WRITE D.5 D.0",
        "CMP D.0 * -1 , -3 < ; PUT D.6 -D.0 ^ 2",
    });
    proc_install(c.lines, [](const std::string&) {});
    const std::vector<std::string> steps = {
        "put fl=e D.0 7",
        "put fl=e D.0 -2",
        "loadsub fl=e " + ram(">>>D.2\n\\\\\\VALVE\n"),
        "put fl=e D.2 9",
        "loadsub fl=e " + ram(">>>-9\n\\\\\\VALVE\n"),
        "put fl=e D.0 12",
        "dimdel fl=e name=D",
        "dimnew fl=e name=D type=R64 size=8",
        "put fl=e D.0 6.5",
        "dimdel fl=e name=D",
        "dimnew fl=e name=D type=I64 size=8",
        "write fl=e D.0 -9223372036854775808",
        "write fl=e D.0 4",
    };
    std::vector<std::string> t;
    for (const auto& step : steps) {
      interp_run(step);
      for (int p = 0; p < 3; ++p) {
        pass();
        std::string s = step + ":";
        for (int i = 0; i < 8; ++i) s += " " + interp_run("read fl=e D." + std::to_string(i));
        for (int n = 1; n < 5; ++n) {
          TprocLine l;
          if (proc_copyLine(n, l)) s += " [" + std::to_string(l.runCount) + (l.condOk ? "+" : "-") + "]";
        }
        t.push_back(s);
      }
    }
    return t;
  }
  OutCapture out;
};

TEST_F(ProcPrepared, SamePassesAsFromText) {
  const auto fromText = transcript(false);
  const auto prepared = transcript(true);
  ASSERT_EQ(fromText.size(), prepared.size());
  for (size_t i = 0; i < fromText.size(); ++i) EXPECT_EQ(prepared[i], fromText[i]);
}

// Process lines run without substitutions, but the lines their commands
// compose go through the tables: a load whose patterns occur in those is
// seen at the next pass, one whose patterns occur nowhere in them renews
// none of the lines.
TEST_F(ProcPrepared, TableLoadsRenewOnlyTheLinesTheyCanTouch) {
  interp_run("dimnew fl=e name=D type=I32 size=8");
  interp_run("put fl=e D.2 9");
  std::vector<std::string> lines = {"PASS"};
  constexpr int kLines = 50;
  for (int k = 0; k < kLines; ++k) lines.push_back("CMP D.0 , " + std::to_string(5 + k) + " > ; PUT D.1 D.1 + 1");
  proc_install(proc_compileLines(lines).lines, [](const std::string&) {});
  pass();
  ASSERT_EQ(interp_run("read fl=e D.1"), "0");

  uint64_t renewed = 0;
  const int loads = 6;
  for (int i = 0; i < loads; ++i) {
    interp_run(std::string(i % 2 ? "loadsym" : "loadsub") + " fl=e " +
               ram(">>>D.5\n\\\\\\MOTOR" + std::to_string(i) + "_SPEED\n"));
    const uint64_t at = interp_preparationCount();
    pass();
    renewed += interp_preparationCount() - at;
    ASSERT_EQ(interp_run("read fl=e D.1"), "0");
  }
  EXPECT_LT(renewed, static_cast<uint64_t>(loads)) << "of " << kLines * loads << " line preparations";

  // D.0 in the composed condition now reads D.2 (9): the lines that compare
  // with 5 to 8 hold.
  interp_run("loadsub fl=e " + ram(">>>D.2\n\\\\\\D.0\n"));
  const uint64_t at = interp_preparationCount();
  pass();
  EXPECT_GE(interp_preparationCount() - at, static_cast<uint64_t>(kLines));
  EXPECT_EQ(interp_run("read fl=e D.1"), "4");
}

}  // namespace
