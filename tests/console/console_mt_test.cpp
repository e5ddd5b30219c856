// The dispatcher and the console settings shared between the console and
// other command threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/console_io.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "console/line_editor.h"
#include "console/terminal.h"
#include "interp/interp.h"

namespace {

TEST(ConsoleThreads, DispatcherOnSeveralThreadsAtOnce) {
  main_registerAllCommands();
  globals_reset();
  OutCapture cap;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  const char* const lines[] = {"prompt fl=e maxhist=20", "flag fl=e info", "test", "printline fl=e x S=3 y"};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      std::string r;
      for (int i = 0; i < 2000; ++i) {
        interp_run(r, lines[(t + i) % 4], {.quiet = true});
        if (r != "0" && r != "") ++bad;
        interp_run(r, "flag info", {.silent = true});
        if (r != "0") ++bad;
      }
    });
  }
  // FLAG changes the global flags while the others read them.
  std::thread flags([&] {
    std::string r;
    while (!stop.load()) {
      interp_run(r, "flag fl=e binecho_on echo_off");
      interp_run(r, "flag binecho_off echo_on");
    }
  });
  for (auto& w : workers) w.join();
  stop.store(true);
  flags.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cap.text().find("Invalid command"), std::string::npos);
  globals_reset();
}

TEST(ConsoleThreads, PromptSettingsChangeWhileTheConsoleEdits) {
  main_registerAllCommands();
  globals_reset();
  promptHistory.clear();
  TScriptTerminal term;
  TterminalScope scope(term);
  for (int i = 0; i < 300; ++i) term.type("line " + std::to_string(i) + "\r");
  std::atomic<bool> stop{false};
  // A process line running PROMPT on another thread.
  std::thread other([&] {
    std::string r;
    while (!stop.load()) {
      interp_run(r, "prompt maxhist=3 info", {.silent = true});
      interp_run(r, "prompt maxhist=250 maxlen=60", {.silent = true});
      con_promptQueueAppend("send x");
      con_promptQueueClear();  // EMPTYQ Q=_PROC_
    }
  });
  OutCapture cap;
  std::string line;
  for (int i = 0; i < 300; ++i) {
    con_editLine(line, promptMaxLen.load(), promptHistory);
    ASSERT_EQ(line, "line " + std::to_string(i) + "\r\n");
    con_promptQueueAppend(line);
    con_promptQueueTake();
  }
  stop.store(true);
  other.join();
  EXPECT_LE(promptHistory.size(), 250u);
  EXPECT_GE(promptHistory.size(), 1u);
  EXPECT_EQ(promptHistory.snapshot().front(), "line 299");
  promptHistory.clear();
  globals_reset();
}

}  // namespace
