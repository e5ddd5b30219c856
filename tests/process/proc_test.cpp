// The background process run pass by pass on the test's own thread, with a
// replaceable monotonic clock; PROC's words; the process-file loader.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/base64.h"
#include "common/console_io.h"
#include "common/datetime.h"
#include "common/files.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "console/console.h"
#include "console/console_loop.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/proc_fixture.h"
#include "process/process.h"
#include "support/e2e.h"

namespace {

// ---- the clock the FOR and EVERY timing reads

std::atomic<int64_t> gNowMs{5'000'000};
int64_t fakeClock() { return gNowMs.load(); }
void advanceMs(int64_t ms) { gNowMs += ms; }

void throwingProbe() { throw std::runtime_error("probe failure"); }

class Proc : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_testReset();
    dt_setProcUtc(false);
    clk_setMonoClock(fakeClock);
    // C holds the values the conditions compare, N counts what the lines run.
    interp_run("dimnew fl=e name=C type=i32 size=10");
    interp_run("dimnew fl=e name=N type=i32 size=10");
  }
  void TearDown() override {
    EXPECT_FALSE(proc_threadAlive());  // these tests run passes on their own thread only
    clk_setMonoClock(nullptr);
    proc_setPassProbe(nullptr);
    proc_resetState();
    dim_releaseAll();
  }
  static void install(const std::vector<std::string>& lines) {
    TprocCompiled c = proc_compileLines(lines);
    proc_install(c.lines, [](const std::string&) {});
  }
  // One RUN pass on this thread.
  static void pass() {
    mainProc.command = ps_run;
    proc_stepOnce();
  }
  static std::string outMsg() {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    return mainProc.outMsg;
  }
  static TprocLine line(int n) {
    TprocLine l;
    EXPECT_TRUE(proc_copyLine(n, l));
    return l;
  }
  static std::string proc(const std::string& args) { return interp_run("proc " + args); }
  static void set(const std::string& address, int v) {
    ASSERT_EQ(interp_run("put fl=e " + address + " " + std::to_string(v)), "0");
  }
  static int get(const std::string& address) { return std::stoi(interp_run("read fl=e " + address)); }
  // N.0 .. N.n-1
  static std::vector<int> counts(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(get("N." + std::to_string(i)));
    return v;
  }
};

using Counts = std::vector<int>;

// ---- the loader

struct LoadCase {
  const char* in;
  const char* stored;  // "" = dropped
};

TEST_F(Proc, LoaderRewritesAndFiltersLines) {
  const LoadCase cases[] = {
      {"CMP = X.0 , 1 ; FOR 5S ; print on", "CMP FL=e = X.0 , 1;FOR 5S;print FL=e on"},
      {"1; put FL=V X.0 5", "1;put FL=eVe X.0 5"},
      {"1;put FL=E x | put fl=Ve y", "1;put FL=ee x|put fl=Vee y"},
      {"  cmp   a ;\t every 1M ;put a|  |put b", "CMP FL=e a;every 1M;put FL=e a||put FL=e b"},
      {"ID=pump;1;put a", "ID=pump;1;put FL=e a"},
      {"1;FOR 3X;put a", "1;FOR 3X;put FL=e a"},  // kept; FOR becomes "0" when compiled
      {"2;put a", ""},                             // unknown condition
      {"0;put a", ""},                             // explicit 0
      {"put a", ""},                               // no ";"
      {"1;;put a", ""},                            // empty field
      {"1;", ""},                                  // no command
      {";put a", ""},
      {"CMPX a;put a", ""},                        // CMP needs its blank
      {">head;put a", ""},                         // a head line: no condition, no note
  };
  std::vector<std::string> src = {"HEADER"};
  for (const auto& c : cases) src.push_back(c.in);
  TprocCompiled out = proc_compileLines(src);
  std::vector<std::string> expected = {"HEADER"};
  size_t dropped = 0;
  for (const auto& c : cases) {
    if (*c.stored)
      expected.push_back(c.stored);
    else if (c.in[0] != '>')
      ++dropped;
  }
  EXPECT_EQ(out.lines, expected);
  ASSERT_EQ(out.notes.size(), dropped);
  EXPECT_EQ(out.notes[0].rfind("...process line [7] skipped", 0), 0u) << out.notes[0];
  EXPECT_NE(out.notes[0].find("\"2;put a\""), std::string::npos);
}

struct RecordCase {
  const char* line;
  const char* id;
  std::vector<std::string> conditions;
  std::vector<std::string> commands;
  double forDays;
  double everyDays;
  bool noted;  // a condition that makes the line never fire
};

TEST_F(Proc, CompiledRecordFields) {
  const RecordCase cases[] = {
      {"CMP FL=e = X.0 , 1;FOR 5S;print FL=e on", "", {"CMP FL=e = X.0 , 1", "FOR 5S"}, {"print FL=e on"}, 5 / 86400.0,
       0, false},
      {"ID=pump;1;EVERY 1M;put FL=e a|put FL=e b", "pump", {"1", "EVERY 1M"}, {"put FL=e a", "put FL=e b"}, 0,
       1 / 1440.0, false},
      {"1;FOR 3X;put FL=e a", "", {"1", "0"}, {"put FL=e a"}, 0, 0, true},
      {"1;EVERY 2H;EVERY 500MS;put FL=e a", "", {"1", "EVERY 2H", "EVERY 500MS"}, {"put FL=e a"}, 0,
       500 / 86400000.0, false},  // a later duration wins
      {"ID=;1;put FL=e a", "", {"ID=", "1"}, {"put FL=e a"}, 0, 0, true},
      {"1;ID=x;put FL=e a", "", {"1", "ID=x"}, {"put FL=e a"}, 0, 0, true},
  };
  for (const auto& c : cases) {
    std::string note;
    TprocLine pl = proc_compileRecord(c.line, 1234, 45000.5, &note);
    const TprocLineSource src = proc_lineSource(c.line);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(src.id, c.id);
    EXPECT_EQ(pl.conditions(), c.conditions);
    EXPECT_EQ(src.conditions, c.conditions);
    EXPECT_EQ(pl.commands(), c.commands);
    EXPECT_EQ(src.commands, c.commands);
    EXPECT_DOUBLE_EQ(src.forTime, c.forDays);
    EXPECT_DOUBLE_EQ(src.everyTime, c.everyDays);
    EXPECT_EQ(pl.forMs, static_cast<int64_t>(c.forDays * 86400000.0 + 0.5));
    EXPECT_EQ(pl.everyMs, static_cast<int64_t>(c.everyDays * 86400000.0 + 0.5));
    EXPECT_EQ(!note.empty(), c.noted) << note;
    EXPECT_TRUE(pl.enabled);
    EXPECT_FALSE(pl.fired);
    EXPECT_EQ(pl.runCount, 0);
    EXPECT_EQ(pl.trueSinceMono, 1234);
    EXPECT_DOUBLE_EQ(pl.trueSince, 45000.5);
    EXPECT_DOUBLE_EQ(pl.lastRun, 0.0);
  }
}

TEST_F(Proc, HugeDurationsNeverOverflow) {
  TprocLine pl = proc_compileRecord("1;FOR 1E300D;put FL=e N.1 1", 0, 0, nullptr);
  EXPECT_EQ(pl.forMs, INT64_MAX);
  install({"H", "1;FOR 1E300D;put N.1 1"});
  pass();
  advanceMs(INT32_MAX);
  pass();
  EXPECT_EQ(get("N.1"), 0);
}

TEST_F(Proc, HundredThousandLinesLoad) {
  std::vector<std::string> src = {"BIG"};
  for (int i = 0; i < 100000; ++i) src.push_back(i % 10 == 9 ? "bad line" : "1 ; put x." + std::to_string(i));
  TprocCompiled c = proc_compileLines(src);
  EXPECT_EQ(c.lines.size(), 90001u);
  EXPECT_EQ(c.notes.size(), 10000u);
  proc_install(c.lines, [](const std::string&) {});
  EXPECT_EQ(mainProc.procLines.size(), 90001u);
  EXPECT_EQ(mainProc.procLines[90000].commands()[0], "put FL=e x.99998");
}

// ---- the RUN pass

TEST_F(Proc, OnePassRunsEveryLineAndNeverTheHeader) {
  install({"1;put N.0 1", "1;put N.1 N.1 + 1", "1;put N.2 N.2 + 1", "1;put N.3 N.3 + 1"});
  pass();
  EXPECT_EQ(counts(4), (Counts{0, 1, 1, 1}));
  EXPECT_EQ(mainProc.linePtr.load(), 0);
  EXPECT_EQ(mainProc.status.load(), ps_run);
  EXPECT_TRUE(proc_running());
  pass();
  EXPECT_EQ(counts(4), (Counts{0, 2, 2, 2}));
  EXPECT_EQ(line(2).runCount, 2);
}

TEST_F(Proc, ConditionsNeedOneThatHolds) {
  set("C.1", 1);
  install({"H",
           "CMP C.1 , 1 = ; put N.1 1",                 // holds
           "CMP C.1 , 1 = ; CMP C.2 , 1 = ; put N.2 1",  // the second does not
           "CMP NOPE.1 , 1 = ; put N.3 1",              // "-1": an error is no truth
           "FOR 0S ; put N.4 1",                        // FOR and EVERY alone never fire
           "EVERY 0S ; FOR 0S ; put N.5 1",
           "1 ; CMP C.1 , 1 = ; put N.6 1"});
  pass();
  EXPECT_EQ(counts(7), (Counts{0, 1, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(line(1).condOk);
  EXPECT_FALSE(line(2).condOk);
  EXPECT_FALSE(line(4).condOk);
}

TEST_F(Proc, ForHoldsForItsDurationOnTheMonotonicClock) {
  set("C.0", 1);
  install({"H", "CMP C.0 , 1 = ; FOR 10S ; put N.0 N.0 + 1"});
  // The condition time starts at the load: 10 s after the load it fires.
  advanceMs(9'999);
  pass();
  EXPECT_EQ(get("N.0"), 0);
  advanceMs(1);
  pass();
  EXPECT_EQ(get("N.0"), 1);
  pass();  // and at every pass while the condition holds
  EXPECT_EQ(get("N.0"), 2);
  set("C.0", 0);
  pass();  // found false: the FOR time starts again
  set("C.0", 1);
  advanceMs(5'000);
  pass();
  EXPECT_EQ(get("N.0"), 2);
  advanceMs(5'000);
  pass();
  EXPECT_EQ(get("N.0"), 3);
}

TEST_F(Proc, EveryFiresAtMostOncePerPeriod) {
  install({"H", "1 ; FOR 10S ; EVERY 1M ; put N.0 N.0 + 1"});
  advanceMs(10'000);
  pass();
  EXPECT_EQ(get("N.0"), 1);
  for (int i = 0; i < 59; ++i) {
    advanceMs(1'000);
    pass();
  }
  EXPECT_EQ(get("N.0"), 1);
  advanceMs(1'000);
  pass();
  EXPECT_EQ(get("N.0"), 2);
  TprocLine l = line(1);
  EXPECT_TRUE(l.fired);
  EXPECT_EQ(l.runCount, 2);
  EXPECT_GT(l.lastRun, 40000.0);  // a process-clock stamp for display
}

TEST_F(Proc, WallClockChangesNeitherStallNorFire) {
  // Switching between local time and UTC moves the wall clock by hours; the
  // timing follows only the monotonic clock.
  install({"H", "1 ; EVERY 1M ; put N.0 N.0 + 1"});
  pass();
  EXPECT_EQ(get("N.0"), 1);
  dt_setProcUtc(true);
  advanceMs(30'000);
  pass();
  EXPECT_EQ(get("N.0"), 1);
  dt_setProcUtc(false);
  advanceMs(30'000);
  pass();
  EXPECT_EQ(get("N.0"), 2);
}

TEST_F(Proc, DisabledLinesEvaluateButNeverFire) {
  install({"H", "1;put N.1 1", "1;put N.2 1"});
  mainProc.status = ps_run;  // EN= acts only while the process is not at END
  proc("fl=e en=-1");
  pass();
  EXPECT_EQ(counts(3), (Counts{0, 0, 1}));
  EXPECT_TRUE(line(1).condOk);
  EXPECT_FALSE(line(1).enabled);
}

TEST_F(Proc, StepModeRunsOneLinePerRun) {
  install({"H", "1;put N.1 N.1 + 1", "1;put N.2 N.2 + 1", "1;put N.3 N.3 + 1"});
  mainProc.stepMode = true;
  // After the last line the pointer is back at the header, whose turn runs
  // nothing; then the first line follows.
  const Counts after[] = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 1, 0}, {0, 1, 1, 1}, {0, 1, 1, 1}, {0, 2, 1, 1}};
  for (const auto& expected : after) {
    pass();
    EXPECT_EQ(counts(4), expected);
    EXPECT_EQ(mainProc.command.load(), ps_pause);
    EXPECT_EQ(mainProc.status.load(), ps_pause);
    proc_stepOnce();  // PAUSE: nothing runs
    EXPECT_EQ(counts(4), expected);
  }
}

TEST_F(Proc, StopAtEndStopsAfterTheLastLine) {
  install({"H", "1;put N.1 N.1 + 1", "1;put N.2 N.2 + 1"});
  mainProc.stopAtEnd = true;
  pass();
  EXPECT_EQ(counts(3), (Counts{0, 1, 1}));
  EXPECT_EQ(mainProc.command.load(), ps_stop);
  proc_stepOnce();  // STOP clears the switch
  EXPECT_FALSE(mainProc.stopAtEnd.load());
  EXPECT_EQ(mainProc.status.load(), ps_stop);
}

TEST_F(Proc, ThreadNeverOverwritesAWordGivenMeanwhile) {
  // A line that ends the process while step mode and stop-at-end are on: the
  // thread's own PAUSE and STOP must not replace the END.
  install({"H", "1;proc end"});
  mainProc.linePtr = 1;
  mainProc.stepMode = true;
  mainProc.stopAtEnd = true;
  pass();
  EXPECT_EQ(line(1).runCount, 1);
  EXPECT_EQ(mainProc.command.load(), ps_end);
  EXPECT_FALSE(proc_stepOnce());
  EXPECT_EQ(mainProc.status.load(), ps_end);
}

TEST_F(Proc, PauseFromALineEndsThePassThere) {
  install({"H", "1;put N.1 1", "1;proc pause", "1;put N.3 1"});
  pass();
  EXPECT_EQ(counts(4), (Counts{0, 1, 0, 0}));
  EXPECT_EQ(mainProc.linePtr.load(), 3);
  pass();  // RUN continues at the pointer
  EXPECT_EQ(counts(4), (Counts{0, 1, 0, 1}));
}

TEST_F(Proc, ResetClearsButLeavesTheConsolesBatch) {
  install({"H", "1;put NOPE.0 1"});
  mainProc.verbose = true;
  pass();  // report handed to the console
  pass();  // a second report waits on the thread's side
  mainProc.command = ps_reset;
  proc_stepOnce();
  EXPECT_EQ(outMsg(), "");
  EXPECT_FALSE(mainProc.verbose.load());
  EXPECT_EQ(mainProc.command.load(), ps_reset);
  // The console's batch survives; the pending one is gone.
  EXPECT_EQ(proc_takeReports().size(), 1u);
  EXPECT_TRUE(proc_takeReports().empty());
}

TEST_F(Proc, FailureReportsOnlyWithVerboseAndEcho) {
  install({"H", "1;put NOPE.0 1"});
  pass();
  EXPECT_EQ(outMsg(), "");
  EXPECT_TRUE(proc_takeReports().empty());
  mainProc.verbose = true;
  pass();
  const std::string report = "_ERR_ executing process line [1] \"1;put FL=e NOPE.0 1\" ...\n";
  EXPECT_EQ(outMsg(), "Executing process line [1] \"1;put FL=e NOPE.0 1\" ...\n" + report);
  EXPECT_EQ(proc_takeReports(), std::vector<std::string>{report});
  flag_clear(qsf_echo);
  pass();
  EXPECT_TRUE(proc_takeReports().empty());
}

TEST_F(Proc, PromptLinesAreHandedOverOnceAtATime) {
  EXPECT_TRUE(proc_handOverPromptLines({"put N.1 N.1 + 5", "put NOPE.0 1"}));
  EXPECT_FALSE(proc_handOverPromptLines({"put N.2 1"}));  // not taken yet
  mainProc.verbose = true;
  pass();
  EXPECT_EQ(counts(3), (Counts{0, 5, 0}));
  EXPECT_EQ(proc_takeReports(),
            std::vector<std::string>{"_ERR_ executing prompt command \"put NOPE.0 1\" ...\n"});
  EXPECT_TRUE(proc_handOverPromptLines({"put N.2 1"}));
  proc_dropHandedPromptLines();
  pass();
  EXPECT_EQ(counts(3), (Counts{0, 5, 0}));
}

// A stand-in for SEND: notes each line it ran and whether the background
// process ran it.
std::vector<std::string> gSent;
void cmdFakeSend(std::string& result, std::vector<std::string>& words) {
  gSent.push_back((proc_onThread() ? "proc: " : "main: ") + str_join(words, " "));
  result = "0";
}

THandler sendHandler() {
  for (const auto& e : interp_commandTable())
    for (const auto& k : e.keywords)
      if (k == "SEND") return e.handler;
  return nullptr;
}

TEST_F(Proc, TypedSendLinesGoToTheRunningProcess) {
  struct Restore {
    THandler was = sendHandler();
    ~Restore() { interp_addCommand("SEND", was); }
  } restore;
  interp_addCommand("SEND", cmdFakeSend);
  gSent.clear();
  con_promptQueueClear();
  install({"H", "1;put N.0 N.0 + 1"});
  OutCapture cap;
  con_handleTypedLine("send a");  // not running yet: at once, on this thread
  pass();
  ASSERT_TRUE(proc_running());
  con_handleTypedLine("send b");
  EXPECT_EQ(cap.take(), "...command sent to background process...\n");
  con_handleTypedLine("SEND c");  // the first batch is not taken yet: it waits
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(con_promptQueueSize(), 1u);
  pass();
  con_handleTypedLine("send d");  // leaves together with the waiting line
  EXPECT_EQ(cap.take(), "...command sent to background process...\n");
  pass();
  con_handleTypedLine("send help");
  con_handleTypedLine("send helpx");
  con_handleTypedLine("send e");
  con_handleTypedLine("send f");  // waits behind e, which the process has not taken yet
  // The next line that runs now runs the queue: e comes back from the
  // process and goes first, so f never overtakes it.
  con_handleTypedLine("put N.1 1");
  EXPECT_EQ(get("N.1"), 1);
  EXPECT_EQ(gSent, (std::vector<std::string>{"main: send a", "proc: send fl=e b", "proc: SEND fl=e c",
                                             "proc: send fl=e d", "main: send help", "main: send helpx",
                                             "main: send e", "main: send f"}));
  pass();
  EXPECT_EQ(gSent.size(), 8u);
  EXPECT_EQ(con_promptQueueSize(), 0u);
}

TEST_F(Proc, DimHandedLinesAndRequestSlots) {
  TdimPtr d = dim_make("LNK", TdimType::Str, 4);
  ASSERT_TRUE(dim_add(d));
  d->rx().cmd.putAll({"put N.1 N.2 + 1", "put NOPE.0 1"});
  d->tx().cmd.put("put N.2 N.1 + 1");  // the transmit side's lines come second
  const uint64_t seq = d->tx().request.post("  eval   N.2  *  10 ");
  mainProc.verbose = true;
  pass();
  EXPECT_EQ(counts(3), (Counts{0, 1, 2}));
  EXPECT_FALSE(d->tx().request.waiting());
  std::string result;
  EXPECT_TRUE(d->tx().request.result(seq, result));
  EXPECT_EQ(result, "20");
  EXPECT_EQ(proc_takeReports(),
            std::vector<std::string>{"_ERR_ executing DIM LNK command \"put NOPE.0 1\" ...\n"});
}

TEST_F(Proc, DueDataLogsAreSavedAndFailedOnesKept) {
  TempDir dir;
  TdimPtr d = dim_make("LOGD", TdimType::U16, 1);
  ASSERT_TRUE(dim_add(d));
  {
    std::lock_guard<std::mutex> g(d->linkMutex);
    d->rx().log.fileName = dir.file("rx.log");
    d->tx().log.fileName = dir.path() + "/missing/tx.log";
  }
  d->rx().log.lastSave = 0;  // long ago: due
  d->tx().log.lastSave = 0;
  d->rx().log.save.putAll({"a\n", "b\n"});
  d->tx().log.save.put("t\n");
  mainProc.verbose = true;
  pass();
  EXPECT_EQ(dir.read("rx.log"), "a\nb\n\n");
  EXPECT_GT(d->rx().log.lastSave.load(), 1.0);
  EXPECT_FALSE(d->rx().log.save.ready());
  // The transmit log could not be written: its lines wait for the next pass.
  EXPECT_TRUE(d->tx().log.save.ready());
  EXPECT_DOUBLE_EQ(d->tx().log.lastSave.load(), 0.0);
  auto reports = proc_takeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("...error saving TX log file \"" + dir.path() + "/missing/tx.log\" error: ", 0), 0u);
  // Not due: nothing is written.
  d->rx().log.save.put("c\n");
  pass();
  EXPECT_EQ(dir.read("rx.log"), "a\nb\n\n");
  // A process clock set back far behind the last save counts as due.
  d->rx().log.lastSave = d->rx().log.lastSave.load() + 1.0;
  pass();
  EXPECT_EQ(dir.read("rx.log"), "a\nb\n\nc\n\n");
}

TEST_F(Proc, LogFileKeepsItsNewestPart) {
  TempDir dir;
  std::string old(150000, 'o');
  dir.write("cap.log", old);
  std::string err;
  proc_mainThread_saveLogFile(err, "NEW", dir.file("cap.log"), 100);
  EXPECT_EQ(err, "");
  std::string got = dir.read("cap.log");
  ASSERT_EQ(got.size(), 102401u);
  EXPECT_EQ(got.substr(102400 - 3), "NEW\n");
  proc_mainThread_saveLogFile(err, "x", dir.path() + "/no/such/dir.log", 100);
  EXPECT_EQ(err.rfind("\"" + dir.path() + "/no/such/dir.log\" error: ", 0), 0u);
}

TEST_F(Proc, OutgoingMessageIsCutAtEveryPass) {
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.outMsg = "HEAD" + std::string(3000, 'x');
  }
  mainProc.command = ps_pause;
  proc_stepOnce();
  EXPECT_EQ(outMsg(), std::string(2000, 'x'));
}

TEST_F(Proc, FailureInAPassLeadsToErrorThenEnd) {
  install({"H", "1;put a"});
  proc_setPassProbe(throwingProbe);
  pass();
  EXPECT_EQ(mainProc.command.load(), ps_error);
  EXPECT_EQ(mainProc.status.load(), ps_error);
  EXPECT_EQ(outMsg().rfind("ERROR: zavor | std::runtime_error | probe failure\n", 0), 0u) << outMsg();
  EXPECT_TRUE(proc_stepOnce());   // ERROR: waits, then END
  EXPECT_EQ(mainProc.status.load(), ps_end);
  EXPECT_FALSE(proc_stepOnce());  // END leaves the loop
}

TEST_F(Proc, RunCountWrapsToZero) {
  install({"H", "1;put N.1 1"});
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.procLines[1].runCount = INT32_MAX;
  }
  pass();
  EXPECT_EQ(line(1).runCount, 0);
}

TEST_F(Proc, LoadOnTheBackgroundThreadIsRefused) {
  install({"H", "1;proc file=whatever.txt"});
  pass();
  EXPECT_NE(outMsg().find("...process load refused"), std::string::npos) << outMsg();
  EXPECT_EQ(mainProc.lines.size(), 2u);
  EXPECT_EQ(mainProc.command.load(), ps_run);
}

// ---- loading with PROC

const char kProcFile[] =
    "a comment line\n"
    ">>>a head line, dropped quietly\n"
    "\\\\\\1 ; put N.1 N.1 + 1\n"
    "\\\\\\put without conditions\n"
    "\\\\\\ID=pump ; 1 ; EVERY 1M ; put N.2 N.2 + 1\n";

TEST_F(Proc, LoadFromFileAndRam) {
  TempDir dir;
  dir.write("p.txt", kProcFile);
  OutCapture cap;
  EXPECT_EQ(proc("file=" + dir.file("p.txt")), "");
  EXPECT_EQ(cap.take(), "...loading process file " + dir.file("p.txt") +
                            " ...\n...loaded.\n"
                            "...process line [3] skipped (it needs conditions and commands separated by \";\", no "
                            "empty field and only CMP, 1, FOR, EVERY or a leading ID= as conditions): \"put without "
                            "conditions\"\n"
                            "...process ending...\n...process ended. Copying commands...\n...process resumed.\n");
  // Line 0 is the source's header: the current directory joined with the path.
  ASSERT_EQ(mainProc.lines, (std::vector<std::string>{file_currentDir() + dir.file("p.txt").substr(1), "1;put FL=e N.1 N.1 + 1",
                                                      "ID=pump;1;EVERY 1M;put FL=e N.2 N.2 + 1"}));
  EXPECT_EQ(proc_lineSource(mainProc.lines[2]).id, "pump");
  EXPECT_EQ(line(2).conditions(), (std::vector<std::string>{"1", "EVERY 1M"}));
  pass();
  EXPECT_EQ(counts(3), (Counts{0, 1, 1}));
  mainProc.command = ps_end;  // so that the PROC lines below start no thread

  // LIST shows what a load would install and changes nothing.
  EXPECT_EQ(proc("list ram=" + b64_encode("\\\\\\1;put z\n")), "");
  EXPECT_EQ(cap.take(), "...loading process RAM data ...\n...loaded.\nProc. line 0: RAM\nProc. line 1: 1;put FL=e z\n\n");
  EXPECT_EQ(mainProc.lines.size(), 3u);
  EXPECT_EQ(proc("list"), "0");
  EXPECT_EQ(cap.take(), "");

  // A source that cannot be read keeps the installed lines.
  EXPECT_EQ(proc("file=" + dir.file("missing.txt")), "");
  EXPECT_EQ(cap.take(), "...loading process file " + dir.file("missing.txt") + " ...\n...load error.\n");
  EXPECT_EQ(mainProc.lines.size(), 3u);

  // The first source word wins; an unknown word prevents the load.
  EXPECT_EQ(proc("fl=e ram=" + b64_encode("\\\\\\1;put y\n") + " file=" + dir.file("missing.txt")), "");
  EXPECT_EQ(mainProc.lines[0], "RAM");
  EXPECT_EQ(proc("fl=e file=" + dir.file("p.txt") + " what"), "1");
  EXPECT_EQ(mainProc.lines[0], "RAM");
}

TEST_F(Proc, LoadedLinesAreResolvedOnce) {
  interp_run("loadsub fl=e ram=" + b64_encode(">>>put\n\\\\\\ZAP\n"));
  interp_run("proc fl=e ram=" + b64_encode("\\\\\\1;ZAP N.1 7\n"));
  interp_run("loadsub fl=e ram=" + b64_encode(">>>nothing\n\\\\\\ZAP\n"));
  TprocLine l = line(1);
  EXPECT_EQ(proc_lineSource(mainProc.lines[1]).commands, std::vector<std::string>{"ZAP FL=e N.1 7"});
  EXPECT_EQ(l.commands(), std::vector<std::string>{"put FL=e N.1 7"});
  pass();  // runs without substitutions: the table in force now changes nothing
  EXPECT_EQ(get("N.1"), 7);
}

// ---- PROC's words

TEST_F(Proc, WordsSetTheRecord) {
  OutCapture cap;
  EXPECT_EQ(proc("ms=0"), "0");
  EXPECT_EQ(mainProc.sleepMs.load(), 0);
  proc("ms=5000");
  EXPECT_EQ(mainProc.sleepMs.load(), 0);
  EXPECT_EQ(cap.take(), "");
  proc("ms=x");
  EXPECT_EQ(cap.take(), "Wrong process sleep time. Must be between 1 and 1000 milliseconds.\n");
  proc("ptr=x");
  EXPECT_EQ(cap.take(), "Wrong process line pointer.\n");
  proc("ptr=-1 msg=hello fl=SPV utctime");
  EXPECT_EQ(mainProc.linePtr.load(), -1);
  EXPECT_TRUE(mainProc.stepMode.load() && mainProc.stopAtEnd.load() && mainProc.verbose.load());
  EXPECT_TRUE(dt_procUtc());
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.outMsg = "old";
  }
  proc("fl=spv localtime");
  EXPECT_FALSE(mainProc.stepMode.load() || mainProc.stopAtEnd.load() || mainProc.verbose.load());
  EXPECT_FALSE(dt_procUtc());
  EXPECT_EQ(outMsg(), "");
  EXPECT_EQ(proc("pause"), "0");
  EXPECT_EQ(mainProc.command.load(), ps_pause);
  proc("stop");
  EXPECT_EQ(mainProc.command.load(), ps_stop);
  proc("reset");
  EXPECT_EQ(mainProc.command.load(), ps_reset);
  proc("end");
  EXPECT_EQ(mainProc.command.load(), ps_end);
  EXPECT_EQ(proc("fl=?"), interp_helpOf("PROC"));
  cap.take();
  EXPECT_EQ(proc("help run"), "0");
  EXPECT_EQ(mainProc.command.load(), ps_end);  // HELP ends the scan
  EXPECT_EQ(proc("bogus run"), "1");
  EXPECT_EQ(cap.take(), interp_helpOf("PROC") + "\nPROC err.1: parameter \"BOGUS\" not valid.\n");
  EXPECT_EQ(mainProc.command.load(), ps_run);  // the word acted; no thread was started
  EXPECT_FALSE(proc_threadAlive());
}

TEST_F(Proc, InfoShowsTheProcessData) {
  install({"HDR", "1;put a", "1;put b"});
  mainProc.command = ps_pause;
  mainProc.status = ps_pause;
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.procLines[2].enabled = false;
  }
  OutCapture cap;
  proc("ptr=1 msg=in fl=l info");
  EXPECT_EQ(cap.take(),
            "Last command: PAUSE\nLast status: PAUSE\nLast incoming message: in\nLast outgoing message: \n"
            "Sleep for 0 msec.\nNext process item: [1] 1;put FL=e a\nStop requested: FALSE\n"
            "Execute by step: FALSE\nVerbose: FALSE\nUTC time: FALSE\nProcess lines list: 3\n"
            "Proc. line 0: HDR\n[ ON] Proc. line 1: 1;put FL=e a\n[OFF] Proc. line 2: 1;put FL=e b\n");
  proc("ptr=-1 info");
  EXPECT_EQ(cap.take().find("Next process item"), std::string::npos);
  proc("fl=e info");
  EXPECT_EQ(cap.take(), "");
}

TEST_F(Proc, EnableWords) {
  install({"H", "1;put a", "1;put b", "1;put c"});
  OutCapture cap;
  proc("en=-all");
  EXPECT_EQ(cap.take(), "");  // at END nothing happens
  mainProc.status = ps_run;
  proc("en=-3,+2,x1,+0,-9,+y");
  EXPECT_EQ(cap.take(),
            "...process line 3 disabled\n...process line 2 enabled\n"
            "...process line index out of range [1..3]\n...process line index out of range [1..3]\n"
            "...wrong process line index \"+y\"\n");
  EXPECT_FALSE(line(3).enabled);
  EXPECT_TRUE(line(1).enabled);
  proc("en=-ALL");
  EXPECT_EQ(cap.take(), "...all process lines disabled\n");
  EXPECT_FALSE(line(1).enabled || line(2).enabled || line(3).enabled);
  EXPECT_EQ(proc("en=+all run"), "0");
  EXPECT_EQ(cap.take(), "...all process lines enabled\n");
  EXPECT_FALSE(proc_threadAlive());  // EN= switches the thread start off
}

}  // namespace
