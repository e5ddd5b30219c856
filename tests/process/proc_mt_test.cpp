// The real background thread: one thread at most, the prompt and report
// hand-overs used from another thread while it runs, DIMs created and
// deleted under it, a load while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/resource.h>
#include <thread>

#include "common/console_io.h"
#include "common/datetime.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "console/console.h"
#include "console/console_loop.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/process.h"
#include "support/wait.h"

namespace {

// N.0 counts what the process lines do, P.0 the prompt lines that ran.
int value(const std::string& address) {
  std::string r = interp_run("read fl=e " + address);
  return r.empty() || r[0] == '_' ? -1 : std::stoi(r);
}
int counted() { return value("N.0"); }
int promptPuts() { return value("P.0"); }

class ProcThread : public ::testing::Test {
 protected:
  void SetUp() override {
    globals_reset();
    proc_resetState();
    proc_setFixedWaitsMs(20);
    main_registerAllCommands();
    interp_run("dimnew fl=e name=N type=i32 size=2");
    interp_run("dimnew fl=e name=P type=i32 size=2");
  }
  void TearDown() override {
    mainProc.command = ps_end;
    EXPECT_TRUE(waitFor([] { return !proc_threadAlive(); }));
    proc_resetState();
    dim_releaseAll();
  }
  static void install(const std::vector<std::string>& lines) {
    TprocCompiled c = proc_compileLines(lines);
    proc_install(c.lines, [](const std::string&) {});
  }
};

TEST_F(ProcThread, RunsUntilEndAndThenReleasesTheClaim) {
  install({"H", "1;put N.0 N.0 + 1"});
  interp_run("proc ms=1 run");
  ASSERT_TRUE(proc_threadAlive());
  ASSERT_TRUE(waitFor([] { return proc_running(); }));
  ASSERT_TRUE(waitFor([] { return counted() > 5; }));
  // The count as the thread leaves its loop of passes: no line runs after it.
  static std::atomic<int> atExit{-1};
  proc_setExitProbe([] { atExit = counted(); });
  interp_run("proc end");
  ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); }));
  proc_setExitProbe(nullptr);
  EXPECT_EQ(mainProc.status.load(), ps_end);
  const int after = counted();
  EXPECT_EQ(after, atExit.load());
  // A new RUN starts a new thread.
  interp_run("proc run");
  ASSERT_TRUE(waitFor([&] { return counted() > after; }));
}

TEST_F(ProcThread, RunGivenWhileTheThreadEndsIsNeverLost) {
  install({"H", "1;put N.0 N.0 + 1"});
  interp_run("proc ms=1 run");
  ASSERT_TRUE(waitFor([] { return proc_running(); }));
  // END and RUN given in quick succession, some of them while the thread is
  // between acting on END and letting go of its claim: every RUN must end
  // with a running process.
  for (int i = 0; i < 150; ++i) {
    interp_run("proc end");
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 1500));
    interp_run("proc run");
    ASSERT_TRUE(waitFor([] { return proc_running(); }, 3000)) << "round " << i;
  }
  // The same with the thread held in the moment after it decided to end:
  // the RUN must wait for it and start a new thread.
  // The probe holds the thread there until the RUN has been given.
  proc_setExitProbe([] { waitFor([] { return mainProc.command.load() == ps_run; }, 5000); });
  interp_run("proc end");
  ASSERT_TRUE(waitFor([] { return mainProc.leaving.load(); }));
  interp_run("proc run");
  proc_setExitProbe(nullptr);
  EXPECT_TRUE(proc_threadAlive());
  EXPECT_TRUE(waitFor([] { return proc_running(); }, 3000));
  int before = counted();
  EXPECT_TRUE(waitFor([&] { return counted() > before; }));
}

TEST_F(ProcThread, OnlyOneThreadCanBeStarted) {
  mainProc.command = ps_run;
  std::atomic<int> started{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (proc_startThread()) ++started;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(started.load(), 1);
  // Still in its first wait: a second start is refused as well.
  EXPECT_FALSE(proc_startThread());
}

TEST_F(ProcThread, PromptAndReportsWhileDimsComeAndGo) {
  // Process lines create and delete DIMs, while this test's threads hand
  // over prompt lines, read the reports and change the DIM list too.
  install({"H", "1;dimnew name=PX type=u16 size=3 | dimdel name=PX", "1;put NOPE.0 1", "1;put N.0 N.0 + 1"});
  mainProc.verbose = true;
  interp_run("proc fl=e ms=0 run");
  ASSERT_TRUE(waitFor([] { return proc_running(); }));

  std::atomic<bool> stop{false};
  std::atomic<int> reports{0};
  std::thread console([&] {
    while (!stop) {
      reports += static_cast<int>(proc_takeReports().size());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread dims([&] {
    for (int i = 0; !stop; ++i) {
      std::string name = "MT" + std::to_string(i % 5);
      dim_add(dim_make(name, TdimType::I32, 10));
      dim_remove(name);
    }
  });
  int handed = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    if (proc_handOverPromptLines({"put P.0 P.0 + 1", "put P.0 P.0 + 1"})) handed += 2;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  ASSERT_TRUE(waitFor([&] { return promptPuts() == handed; }));
  stop = true;
  console.join();
  dims.join();
  EXPECT_GT(handed, 10);
  EXPECT_GT(reports.load(), 0);
  EXPECT_TRUE(proc_running());
}

TEST_F(ProcThread, EmptyingTheQueueDropsOnlyTheBatchHandedThen) {
  interp_run("proc fl=e ms=1 pause");
  ASSERT_TRUE(proc_startThread());
  ASSERT_TRUE(waitFor([] { return mainProc.status.load() == ps_pause; }));
  // Nothing handed yet: a batch handed afterwards still runs.
  proc_dropHandedPromptLines();
  ASSERT_TRUE(proc_handOverPromptLines({"put P.0 P.0 + 1"}));
  interp_run("proc fl=e run");
  ASSERT_TRUE(waitFor([] { return promptPuts() == 1; }));
  // A batch waiting while the process pauses is dropped, the next one runs.
  interp_run("proc fl=e pause");
  ASSERT_TRUE(waitFor([] { return mainProc.status.load() == ps_pause; }));
  ASSERT_TRUE(proc_handOverPromptLines({"put P.0 P.0 + 10"}));
  proc_dropHandedPromptLines();
  interp_run("proc fl=e run");
  // Handed over as soon as the dropped batch has been taken.
  ASSERT_TRUE(waitFor([] { return proc_handOverPromptLines({"put P.0 P.0 + 100"}); }));
  ASSERT_TRUE(waitFor([] { return promptPuts() == 101; })) << promptPuts();
}

TEST_F(ProcThread, LoadWhileRunningWaitsForTheEndAndStartsAgain) {
  install({"H", "1;put N.0 N.0 + 1"});
  interp_run("proc fl=e ms=1 run");
  ASSERT_TRUE(waitFor([] { return counted() > 0; }));
  install({"H2", "1;put P.0 P.0 + 1"});
  // The load restored RUN; PROC's start rule brings the thread back.
  EXPECT_EQ(mainProc.command.load(), ps_run);
  EXPECT_FALSE(proc_threadAlive());
  interp_run("proc fl=e");
  ASSERT_TRUE(waitFor([] { return promptPuts() > 0; }));
  std::lock_guard<std::mutex> g(mainProc.mtx);
  EXPECT_EQ(mainProc.lines[0], "H2");
}

TEST_F(ProcThread, ErrorEndsTheThreadAfterItsWait) {
  install({"H", "1;put N.0 N.0 + 1"});
  proc_setPassProbe([] { throw std::runtime_error("boom"); });
  interp_run("proc fl=e ms=0 run");
  ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); }));
  proc_setPassProbe(nullptr);
  EXPECT_EQ(mainProc.command.load(), ps_end);
  EXPECT_EQ(mainProc.status.load(), ps_end);
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    EXPECT_EQ(mainProc.outMsg, "ERROR: zavor | std::runtime_error | boom\n");
  }
  interp_run("proc fl=e run");
  ASSERT_TRUE(waitFor([] { return counted() > 0; }));
}

TEST_F(ProcThread, StateWordsAreActedOnWithoutWaitingForTheSleep) {
  install({"H", "1;put N.0 N.0 + 1"});
  interp_run("proc fl=e ms=0 run");
  ASSERT_TRUE(waitFor([] { return counted() > 0; }));
  // From now on the thread sleeps a minute before each pass: only a word
  // that wakes it is acted on within the waits below.
  mainProc.sleepMs.store(60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  interp_run("proc fl=e pause");
  ASSERT_TRUE(waitFor([] { return mainProc.status.load() == ps_pause; })) << "PAUSE not acted on";
  const int asleep = counted();
  interp_run("proc fl=e run");
  ASSERT_TRUE(waitFor([&] { return counted() > asleep && proc_running(); })) << "RUN not acted on";
  // One pass, then the minute's sleep again: a request's wake-up or a word
  // that changes nothing runs no pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int once = counted();
  EXPECT_EQ(once, asleep + 1);
  proc_wake();
  interp_run("proc fl=e run");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counted(), once);
  interp_run("proc fl=e end");
  ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); })) << "END not acted on";
  EXPECT_EQ(counted(), once);
  // END also cuts the pause before the first pass short (PAUSE and RUN do not).
  mainProc.sleepMs.store(0);
  proc_setFixedWaitsMs(60000);
  struct RestoreWaits {
    ~RestoreWaits() { proc_setFixedWaitsMs(20); }
  } restoreWaits;
  interp_run("proc fl=e run");
  ASSERT_TRUE(proc_threadAlive());
  interp_run("proc fl=e pause");
  interp_run("proc fl=e run");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counted(), once);
  interp_run("proc fl=e end");
  ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); })) << "END not acted on in the first pause";
  EXPECT_EQ(counted(), once);
}

// Voluntary context switches of the calling thread so far.
long ownSwitches() {
  struct rusage u {};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

TEST_F(ProcThread, EveryWaiterSeesTheEndWithoutLookingInSlices) {
  install({"H", "1;put N.0 N.0 + 1"});
  interp_run("proc fl=e ms=1 run");
  ASSERT_TRUE(waitFor([] { return counted() > 0; }));
  // Several threads wait for the thread's end at once, one of them to claim
  // it as a load does; each must see the end, and sleep until it comes.
  constexpr int kWaiters = 5;
  std::atomic<int> waiting{0}, saw{0};
  std::atomic<long> mostSwitches{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      const long before = ownSwitches();
      ++waiting;
      bool ended = false;
      if (i == 0) {
        ended = proc_claimForStop();
        if (ended) proc_releaseClaim();
      } else {
        ended = proc_waitEnded(30000);
      }
      const long used = ownSwitches() - before;
      long most = mostSwitches.load();
      while (used > most && !mostSwitches.compare_exchange_weak(most, used)) {
      }
      if (ended) ++saw;
    });
  ASSERT_TRUE(waitFor([&] { return waiting.load() == kWaiters; }));
  // A second and a half of waiting: waits in 20 ms slices would have woken
  // about 75 times each.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(proc_threadAlive());
  interp_run("proc fl=e end");
  for (auto& t : waiters) t.join();
  EXPECT_EQ(saw.load(), kWaiters);
  EXPECT_LE(mostSwitches.load(), 10) << "wake-ups of the busiest waiter";
  EXPECT_FALSE(proc_threadAlive());
}

// A stand-in for SEND that notes, in order, the word each line sends.
std::mutex gSentMutex;
std::vector<std::string> gSent;
void cmdNoteSend(std::string& result, std::vector<std::string>& words) {
  std::lock_guard<std::mutex> g(gSentMutex);
  gSent.push_back(words.back());
  result = "0";
}
std::vector<std::string> sent() {
  std::lock_guard<std::mutex> g(gSentMutex);
  return gSent;
}

// Puts a stand-in in the place of SEND for a test, and the real one back.
struct SendStandIn {
  THandler was = nullptr;
  explicit SendStandIn(THandler standIn) {
    for (const auto& e : interp_commandTable())
      for (const auto& k : e.keywords)
        if (k == "SEND") was = e.handler;
    interp_addCommand("SEND", standIn);
    con_promptQueueClear();
    std::lock_guard<std::mutex> g(gSentMutex);
    gSent.clear();
  }
  ~SendStandIn() {
    proc_setPassProbe(nullptr);
    proc_setPromptRunWaitMs(5000);
    interp_addCommand("SEND", was);
    con_promptQueueClear();
  }
};

// A SEND line handed to the process, a second one typed while the first is
// still there, then a line that runs the prompt queue at once: the second
// never goes before the first, whether the thread has taken the first yet
// or not.
TEST_F(ProcThread, TypedLinesNeverOvertakeSendLinesStillWithTheProcess) {
  SendStandIn standIn(cmdNoteSend);
  install({"H", "1;put N.0 N.0 + 1"});
  interp_run("proc ms=1 run");
  ASSERT_TRUE(waitFor([] { return proc_running(); }));
  // Each pass takes a while, as when a data log's save waits for a busy disk.
  proc_setPassProbe([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  for (int round = 0; round < 20; ++round) {
    {
      std::lock_guard<std::mutex> g(gSentMutex);
      gSent.clear();
    }
    const std::string first = std::to_string(2 * round), second = std::to_string(2 * round + 1);
    con_handleTypedLine("send " + first);
    con_handleTypedLine("send " + second);
    con_handleTypedLine("put N.1 " + second);
    ASSERT_TRUE(waitFor([] { return sent().size() >= 2; })) << "round " << round;
    EXPECT_EQ(sent(), (std::vector<std::string>{first, second})) << "round " << round;
  }
}

// The line "slow" keeps the background thread in it for a while, as a SEND
// waiting for a busy inbox does; "stuck" keeps it until the test lets it go.
// Both note when they have begun: their batch has been taken and is running.
std::atomic<bool> gBegun{false}, gLetGo{false};
void cmdSlowSend(std::string& result, std::vector<std::string>& words) {
  if (words.back() == "slow" || words.back() == "stuck") gBegun = true;
  if (words.back() == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (words.back() == "stuck") waitFor([] { return gLetGo.load(); }, 30000);
  cmdNoteSend(result, words);
}

// A batch the thread has taken and is still running, a second SEND handed
// over behind it, then a line that runs at once: that line returns only
// once the first batch has run, and the second batch runs after it, on
// whichever thread.
TEST_F(ProcThread, TypedLinesWaitForTheBatchTheProcessIsRunning) {
  SendStandIn standIn(cmdSlowSend);
  install({"H", "1;put N.0 N.0 + 1"});
  interp_run("proc ms=1 run");
  ASSERT_TRUE(waitFor([] { return proc_running(); }));
  OutCapture out;
  for (int round = 1; round <= 10; ++round) {
    {
      std::lock_guard<std::mutex> g(gSentMutex);
      gSent.clear();
    }
    gBegun = false;
    con_handleTypedLine("send slow");
    ASSERT_TRUE(waitFor([] { return gBegun.load(); })) << "round " << round;
    con_handleTypedLine("send second");
    con_handleTypedLine("put N.1 " + std::to_string(round));
    const std::vector<std::string> atReturn = sent();
    EXPECT_EQ(value("N.1"), round);
    // Both lines run before the next round begins, whatever went wrong.
    ASSERT_TRUE(waitFor([] { return sent().size() >= 2; })) << "round " << round;
    EXPECT_EQ(sent(), (std::vector<std::string>{"slow", "second"})) << "round " << round;
    EXPECT_EQ(atReturn, (std::vector<std::string>{"slow", "second"})) << "round " << round;
  }
  EXPECT_EQ(out.text().find("have not all run"), std::string::npos) << out.text();
}

// A batch that does not end within the console's bound: the typed line runs
// after the bound, and the operator is told why it did not wait longer.
TEST_F(ProcThread, TheWaitForARunningBatchEndsAtItsBoundWithAMessage) {
  SendStandIn standIn(cmdSlowSend);
  proc_setPromptRunWaitMs(200);
  install({"H", "1;put N.0 N.0 + 1"});
  interp_run("proc ms=1 run");
  ASSERT_TRUE(waitFor([] { return proc_running(); }));
  OutCapture out;
  gBegun = false;
  gLetGo = false;
  struct LetGo {
    ~LetGo() { gLetGo = true; }
  } letGo;
  con_handleTypedLine("send stuck");
  ASSERT_TRUE(waitFor([] { return gBegun.load(); }));
  con_handleTypedLine("put N.1 7");
  EXPECT_EQ(value("N.1"), 7);
  EXPECT_NE(out.text().find("...SEND lines given to the background process have not all run after 0.2 s: the lines "
                            "typed since run now\n"),
            std::string::npos)
      << out.text();
  EXPECT_TRUE(sent().empty());
  gLetGo = true;
  EXPECT_TRUE(waitFor([] { return sent() == std::vector<std::string>{"stuck"}; }));
}

}  // namespace
