// The console loop on a thread of its own, as the main thread runs it: idle
// it sleeps; lines other threads hand over are shown at once while no key
// waits, and after the typed line when one does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/console_io.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "console/console_loop.h"
#include "console/terminal.h"
#include "dim/dim_store.h"
#include "links/core/link_table.h"
#include "process/process_internal.h"
#include "support/wait.h"

namespace {

class Loop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { main_registerAllCommands(); }
  void SetUp() override {
    globals_reset();
    proc_resetState();
    (void)proc_takeReports();
    (void)con_takeDimDisplays();
    dim_ = dim_make("SHOWD", TdimType::Str, 2);
    ASSERT_TRUE(dim_add(dim_));
  }
  void TearDown() override {
    stop();
    dim_releaseAll();
    globals_reset();
  }
  void start() {
    loop_ = std::thread([] { con_consoleLoop(); });
  }
  // Ends the loop the way a confirmed FINISH leaves it, without the stop.
  void stop() {
    if (!loop_.joinable()) return;
    flag_set(qsf_finish);
    con_wake();
    loop_.join();
  }
  bool shown(const std::string& text) {
    return waitFor([&] { return cap_.text().find(text) != std::string::npos; }, 5000);
  }
  TScriptTerminal term_;
  TterminalScope scope_{term_};
  OutCapture cap_;
  TdimPtr dim_;
  std::thread loop_;
};

TEST_F(Loop, IdleLoopSleepsUntilSomethingComes) {
  start();
  // The loop's first look, then nothing: no key, no hand-over.
  ASSERT_TRUE(waitFor([] { return con_loopWaits() > 0; }));
  const uint64_t before = con_loopWaits();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A console that looked every 10 ms would have woken about 200 times.
  EXPECT_LE(con_loopWaits() - before, 3u) << "wake-ups in 2 s of idling";
  // A key ends the sleep at once.
  term_.type("printline typed-at-idle\r");
  EXPECT_TRUE(shown("typed-at-idle\n")) << cap_.text();
}

TEST_F(Loop, HandedLinesAreShownAtOnceWhileNoKeyWaits) {
  start();
  ASSERT_TRUE(waitFor([] { return con_loopWaits() > 0; }));
  // Each source of lines the idle console prints, from a thread of its own:
  // a DIM's display hand-over and the background process's reports. The
  // console's own look comes only every 10 s, so these are seen because the
  // hand-over woke it.
  std::thread([this] { rxtx_showLines(*dim_, {"[SHOWD] first", "[SHOWD] second"}); }).join();
  EXPECT_TRUE(shown(" RX> [SHOWD] first\n RX> [SHOWD] second\n")) << cap_.text();
  std::thread([] { proc_report("report one\n"); }).join();
  EXPECT_TRUE(shown(" RX> [PROC] report one\n")) << cap_.text();
  // Many hand-overs in a row: every line is shown once, in order.
  std::thread([this] {
    for (int i = 0; i < 200; ++i) rxtx_showLines(*dim_, {"[SHOWD] n" + std::to_string(i)});
  }).join();
  EXPECT_TRUE(shown(" RX> [SHOWD] n199\n")) << cap_.text();
  const std::string out = cap_.text();
  size_t at = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string line = " RX> [SHOWD] n" + std::to_string(i) + "\n";
    const size_t p = out.find(line, at);
    ASSERT_NE(p, std::string::npos) << line;
    at = p + line.size();
  }
}

TEST_F(Loop, HandedLinesWaitWhileAKeyWaits) {
  // The line is typed and the lines handed over before the console looks:
  // the typed line runs first, with its banner and prompt, and the handed
  // lines come after it.
  term_.type("printline typed-first\r");
  rxtx_showLines(*dim_, {"[SHOWD] held"});
  proc_report("held report\n");
  start();
  ASSERT_TRUE(shown(" RX> [SHOWD] held\n")) << cap_.text();
  const std::string out = cap_.text();
  const size_t typed = out.find("typed-first\n");
  const size_t prompt = out.find(" > \n", typed);
  ASSERT_NE(typed, std::string::npos) << out;
  ASSERT_NE(prompt, std::string::npos) << out;
  EXPECT_LT(prompt, out.find(" RX> [PROC] held report\n")) << out;
  EXPECT_LT(prompt, out.find(" RX> [SHOWD] held\n")) << out;
}

TEST_F(Loop, WaitingSendLinesLeaveOnceTheProcessTakesTheHandOver) {
  // The process runs (its words say so) and has not taken the batch handed
  // to it: a typed SEND finds the hand-over full and waits in the prompt
  // queue. When the process takes the batch, the idle console hands the
  // waiting line over without a further typed line.
  mainProc.sleepMs.store(0);
  mainProc.command.store(ps_run);
  mainProc.status.store(ps_run);
  ASSERT_TRUE(proc_handOverPromptLines({"printline first-batch"}));
  start();
  term_.type("send x printline second\r");
  ASSERT_TRUE(shown(" > \n")) << cap_.text();
  EXPECT_EQ(con_promptQueueSize(), 1u);
  EXPECT_EQ(cap_.text().find("...command sent to background process..."), std::string::npos);
  // One pass of the process, on this thread: it takes the first batch.
  ASSERT_TRUE(proc_stepOnce());
  EXPECT_TRUE(shown("...command sent to background process...")) << cap_.text();
  EXPECT_EQ(con_promptQueueSize(), 0u);
  mainProc.command.store(ps_end);
  mainProc.status.store(ps_end);
}

}  // namespace
