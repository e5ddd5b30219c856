// PROCTEST on lines installed and run pass by pass on the test's thread,
// with a replaceable monotonic clock.
#include <gtest/gtest.h>

#include <atomic>

#include "common/datetime.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/proc_fixture.h"
#include "support/run_line.h"

namespace {

std::atomic<int64_t> gNowMs{7'000'000};
int64_t fakeClock() { return gNowMs.load(); }

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_testReset();
    clk_setMonoClock(fakeClock);
    interp_run("dimnew fl=e name=C type=i32 size=10");
    interp_run("dimnew fl=e name=N type=i32 size=10");
    ASSERT_EQ(interp_run("put fl=e C.0 1"), "0");
    TprocCompiled c = proc_compileLines({"H", "ID=pump;CMP FL=e = C.0 , 1;FOR 10S;put N.0 1",
                                         "1;put N.1 N.1 + 1", "ID=off;1;EVERY 5S;put N.2 1"});
    proc_install(c.lines, [](const std::string&) {});
    ASSERT_EQ(mainProc.lines.size(), 4u);
  }
  void TearDown() override {
    clk_setMonoClock(nullptr);
    proc_resetState();
    dim_releaseAll();
  }
  static void pass() {
    mainProc.command = ps_run;
    proc_stepOnce();
    mainProc.command = ps_end;
  }
  static std::string run(const std::string& line, std::string& result) { return test_runCaptured(line, result); }
  static std::string stored(int n) {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    return mainProc.lines[n];
  }
  // The block PROCTEST prints for line n begins with this.
  static std::string head(int n) { return "\nPROCESS LINE " + std::to_string(n); }
};

TEST_F(ProcTest, LineReportWithForTiming) {
  pass();                // line 1: the CMP holds, FOR 10S not yet over
  gNowMs += 12'500;      // 12.5 s since the conditions began to hold
  std::string r;
  std::string out = run("proctest line=1", r);
  EXPECT_EQ(r, "0");
  TprocLine pl;
  ASSERT_TRUE(proc_copyLine(1, pl));
  const std::string title = "PROCESS LINE 1 (ID:pump) [ENABLED - CONDITIONS OK - COMMANDS WAITING (0)]";
  std::string cmpResolved = pl.conditions()[0];
  str_replaceAll(cmpResolved, "C.0", "C.0(1)");
  const TprocLineSource src = proc_lineSource(stored(1));
  const std::string expected = "\n" + title + ":\n -> " + stored(1) + "\nCONDITIONS:\n [1]: " + src.conditions[0] +
                               "\n   --->   " + cmpResolved + "\n   --->   = 1\n [2]: " + src.conditions[1] +
                               "\n   --->   FOR 12.500s / 10S\nCOMMANDS:\n [1]: " + src.commands[0] +
                               "\n   --->   put FL=e N.0(0) 1\n" + title + "\n [FOR: 12.500s / 10S] [EVERY: s / ]\n\n";
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(str_startsWithCi(pl.conditions()[0], "CMP ")) << pl.conditions()[0];
  // Nothing changed by looking.
  TprocLine after;
  ASSERT_TRUE(proc_copyLine(1, after));
  EXPECT_EQ(after.runCount, 0);
  EXPECT_EQ(interp_run("read fl=e N.0"), "0");
}

TEST_F(ProcTest, SelectionStatesAndErrors) {
  pass();  // line 2 fires once; line 3 fires once
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.procLines[3].enabled = false;
  }
  struct Case {
    const char* line;
    const char* result;
    std::vector<std::string> heads;      // block titles, in order ("" for an error line)
    std::vector<std::string> contains;   // texts the output holds
  };
  const Case cases[] = {
      {"plt line=1,3", "0", {head(1), head(3)}, {}},
      {"tpl ipump", "0", {head(1)}, {"(ID:pump)"}},
      {"plt id=off line=2", "0", {head(2), head(3)}, {}},
      {"plt id=nosuch", "0", {}, {}},
      {"plt line=3", "0", {head(3)}, {"PROCESS LINE 3 (ID:off) [DISABLED - CONDITIONS OK - COMMANDS EXECUTED (1) at "}},
      {"plt l2", "0", {head(2)}, {"[ENABLED - CONDITIONS OK - COMMANDS EXECUTED (1) at ", "   --->   put FL=e N.1(1) N.1(1) + 1\n"}},
      {"plt l2 me", "0", {head(2)}, {"   --->   put FL=e N.1(1) N.1(1) + 1(1)\n", "   --->   1(1)\n"}},
      {"plt line=2 mode=E", "0", {head(2)}, {"+ 1(1)\n"}},
      {"plt line=0", "0", {}, {"\n...process line pointer out of range 0\n"}},
      {"plt line=4", "0", {}, {"\n...process line pointer out of range 4\n"}},
      {"plt line=x,2", "0", {head(2)}, {"\n...wrong process line pointer \"x\"\n"}},
      {"plt line=1 bogus", "1", {}, {"PLT err.1: parameter \"BOGUS\" not valid.\n"}},
      {"plt fl=e line=1", "0", {}, {}},
      {"plt line=1 help", "0", {}, {}},
  };
  for (const auto& c : cases) {
    std::string r;
    std::string out = run(c.line, r);
    EXPECT_EQ(r, c.result) << c.line;
    std::vector<std::string> heads;
    size_t p = 0;
    while ((p = out.find("\nPROCESS LINE ", p)) != std::string::npos) {
      if (p == 0 || out[p - 1] == '\n') heads.push_back(out.substr(p, head(1).size()));
      p = out.find("\n\n", p + 1);  // skip the block's closing title
      if (p == std::string::npos) break;
    }
    EXPECT_EQ(heads, c.heads) << c.line << "\n" << out;
    for (const auto& s : c.contains) EXPECT_NE(out.find(s), std::string::npos) << c.line << ": " << s << "\n" << out;
  }
  // The EVERY timing of the line that fired: 2 s later.
  gNowMs += 2'000;
  std::string r;
  std::string out = run("plt line=3", r);
  EXPECT_NE(out.find(" [2]: EVERY 5S\n   --->   EVERY 2.000s / 5S\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" [FOR: s / ] [EVERY: 2.000s / 5S]\n"), std::string::npos) << out;
  // With the global echo off nothing is shown either.
  interp_run("flag echo_off");
  EXPECT_EQ(run("plt line=1", r), "");
  EXPECT_EQ(r, "0");
}

}  // namespace
