/*
 * Drives the console commands through the interpreter and checks their printed text and result
 * codes. It also covers the typed-line entry path, the console loop, the text menu and start-up
 * parsing. The fixture registers all commands once per suite. It resets the globals and the prompt
 * history before and after each test, because flags, prompt limits and history are process-wide
 * and would leak between tests. run() returns the captured output and puts the result code in its
 * second argument. Typed input comes from a TScriptTerminal, installed by TterminalScope for the
 * span of a scope.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "common/console_io.h"
#include "common/datetime.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "console/console_loop.h"
#include "console/finish.h"
#include "console/line_editor.h"
#include "console/startup.h"
#include "console/terminal.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "support/run_line.h"

namespace {

class Commands : public ::testing::Test {
 protected:
  // Commands are registered once for the whole suite; after that each test only resets state.
  static void SetUpTestSuite() { main_registerAllCommands(); }
  void SetUp() override {
    globals_reset();
    promptHistory.clear();
  }
  void TearDown() override {
    globals_reset();
    promptHistory.clear();
    // Puts timestamps back to local time, since PromptStamp switches them to UTC.
    dt_setProcUtc(false);
  }
  static std::string run(const std::string& line, std::string& result) { return test_runCaptured(line, result); }
  // Overload for tests that need only the printed text and drop the result code.
  static std::string run(const std::string& line) {
    std::string r;
    return run(line, r);
  }
};

// ---- FLAG

TEST_F(Commands, FlagWords) {
  std::string r;
  run("flag binecho_on", r);
  EXPECT_EQ(r, "0");
  EXPECT_TRUE(flag_has(qsf_binEcho));
  run("FLAG BinEcho_Off", r);
  EXPECT_FALSE(flag_has(qsf_binEcho));
  flag_set(qsf_menu);
  EXPECT_EQ(run("flag menu_on info"), "Flags:\nECHO ON\nBINECHO OFF\nMENU OFF\n");
  flag_set(qsf_menu);
  run("flag menu_off");
  EXPECT_FALSE(flag_has(qsf_menu));
  // ECHO is switched off by the same line, so INFO prints nothing.
  EXPECT_EQ(run("flag echo_off info"), "");
  EXPECT_FALSE(echoOn());
  // An unknown word prints nothing and sets result 1.
  EXPECT_EQ(run("flag xyz", r), "");
  EXPECT_EQ(r, "1");
  EXPECT_EQ(run("flag echo_on info"), "Flags:\nECHO ON\nBINECHO OFF\nMENU OFF\n");
  // Words before FL=? have acted already.
  EXPECT_EQ(run("flag echo_off fl=? echo_on", r), "");
  EXPECT_EQ(r, interp_helpOf("FLAG"));
  EXPECT_FALSE(echoOn());
  flag_set(qsf_echo);
  // HELP prints the help and the other words still act.
  EXPECT_EQ(run("flag help binecho_on", r), interp_helpOf("FLAG") + "\n");
  EXPECT_TRUE(flag_has(qsf_binEcho));
}

// ---- PROMPT

TEST_F(Commands, PromptValuesTable) {
  // Each row starts from reset defaults of 40 and 20. MAXLEN must lie in 10..250 and MAXHIST in
  // 0..250; a bad value leaves the setting unchanged with result 3. A '$' prefix reads hex, so $20
  // is 32.
  const struct {
    const char* line;
    const char* result;
    int maxLen, maxHist;
  } cases[] = {
      {"prompt maxlen=10", "0", 10, 20},     {"prompt MAXLEN=250", "0", 250, 20},
      {"prompt maxlen=9", "3", 40, 20},      {"prompt maxlen=251", "3", 40, 20},
      {"prompt maxlen=x", "3", 40, 20},      {"prompt maxlen=", "3", 40, 20},
      {"prompt maxhist=0", "0", 40, 0},      {"prompt maxhist=250", "0", 40, 250},
      {"prompt maxhist=x", "3", 40, 20},     {"prompt maxhist=-1", "3", 40, 20},
      {"prompt maxhist=251", "3", 40, 20},   {"prompt maxlen=$20 maxhist=5", "0", 32, 5},
      {"prompt maxlen=50 xyz", "1", 50, 20}, {"prompt xyz maxlen=9", "3", 40, 20},
  };
  // Rows that mix words show that the last error wins: an unknown word gives 1, a bad value later
  // turns it into 3, and a valid setting earlier in the line still applies.
  for (const auto& c : cases) {
    globals_reset();
    std::string r;
    run(c.line, r);
    EXPECT_EQ(r, c.result) << c.line;
    EXPECT_EQ(promptMaxLen.load(), c.maxLen) << c.line;
    EXPECT_EQ(promptMaxHist.load(), c.maxHist) << c.line;
  }
  // Without a result argument the error text is printed, naming the word in upper case.
  EXPECT_EQ(run("prompt maxlen=9"), "PROMPT err.3: parameter \"MAXLEN=9\" not valid.\n");
}

TEST_F(Commands, PromptHistoryAndInfo) {
  // History is filled directly with a cap of 20, so all four entries stay.
  for (const char* l : {"a", "b", "c", "d"}) promptHistory.add(l, 20);
  EXPECT_EQ(run("prompt info"),
            "Prompt settings:\nCommand line length: 40\nCommand line max history: 20\nCommand line act. history: 4\n");
  run("prompt maxhist=2 info");
  // Shrinking MAXHIST trims the history to the newest entries, newest first.
  EXPECT_EQ(promptHistory.snapshot(), (TopArrOfAnsiString{"d", "c"}));
  run("prompt maxhist=0");
  EXPECT_EQ(promptHistory.size(), 0u);
  // FL=E turns output off, so INFO prints nothing.
  EXPECT_EQ(run("prompt fl=e info"), "");
}

// ---- PRINTLINE

TEST_F(Commands, PrintLineTable) {
  // Each row gives result 0, since bad gaps and stray words are passed over. A word starting with
  // a double quote makes the rest of the line printed rather than obeyed, so HELP or FL=E after it
  // are just text. A negative S counts by its size.
  const struct {
    const char* line;
    std::string output;
  } cases[] = {
      {"printline a S=4 b", "a    b\n"},
      {"printline S=x a", " a\n"},
      {"printline a b S=bad c", " c\n"},
      {"printline", "\n"},
      {"printline \"help", "help\n"},
      {"printline x \"HELP", "x HELP\n"},
      {"printline \"fl=e x", "fl=e x\n"},
      {"printline fl=E a b", " a b\n"},
      {"printline S=-3 a", "   a\n"},
      {"printline S=1 a S=0 b S=-1 c", " a b c\n"},
      {"printline S=2", " \n"},
      {"printline \"quoted\" Mixed", "\"quoted\" Mixed\n"},
      {"printline fl=e a", ""},
      {"printline a help b", interp_helpOf("PRINTLINE") + "\n"},
  };
  for (const auto& c : cases) {
    std::string r;
    EXPECT_EQ(run(c.line, r), c.output) << c.line;
    EXPECT_EQ(r, "0") << c.line;
  }
  // A huge gap is held to a sane width instead of claiming the memory.
  std::string out = run("printline S=99999999999 x");
  EXPECT_EQ(out, std::string(999, ' ') + " x\n");
}

// ---- CLRS, HEAPSTS, FPCHEAPSTS

TEST_F(Commands, ClearScreen) {
  std::string r;
  EXPECT_EQ(run("clrs", r), "\x1b[2J\x1b[H");
  EXPECT_EQ(r, "0");
  // An unknown word reports an error, but the screen is still cleared and the result stays 0.
  EXPECT_EQ(run("clrs xyz", r), "CLRS err.1: parameter \"XYZ\" not valid.\n\x1b[2J\x1b[H");
  EXPECT_EQ(r, "0");
  EXPECT_EQ(run("clrs fl=e", r), "\x1b[2J\x1b[H");  // whatever the output setting
  EXPECT_EQ(run("clrs help", r), interp_helpOf("CLRS") + "\n");
}

// Drops the empty field left after a final newline, so the count matches the printed lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out = str_split(text, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST_F(Commands, HeapStatusLayout) {
  // Expected layout: a blank line, the title framed by rules of its own length, one line per
  // figure, and a closing blank line, hence the description count plus 5.
  const struct {
    const char* line;
    const char* rule;
    const char* title;
    std::vector<const char*> descriptions;
  } cases[] = {
      {"heapsts", "-----------", "HEAP STATUS",
       {": Total amount of available addressable memory", ": Total amount of uncommitted memory",
        ": Total amount of committed memory", ": Total amount of allocated memory", ": Total amount of free memory",
        ": Total amount of free small memory blocks", ": Total amount of free large memory blocks",
        ": Total amount of free process memory", ": Total bytes of overhead by memory manager",
        ": Last error code"}},
      {"fpcheapsts", "---------------", "FPC HEAP STATUS",
       {": Maximum allowed size for the heap, in bytes", ": Maximum used size for the heap, in bytes",
        ": Current heap size, in bytes", ": Currently used heap size, in bytes",
        ": Currently free memory on heap, in bytes"}},
  };
  const std::regex figure("^ *[0-9]+$");
  for (const auto& c : cases) {
    std::string r;
    auto lines = linesOf(run(c.line, r));
    EXPECT_EQ(r, "0");
    ASSERT_EQ(lines.size(), c.descriptions.size() + 5) << c.line;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], c.rule);
    EXPECT_EQ(lines[2], c.title);
    EXPECT_EQ(lines[3], c.rule);
    for (size_t i = 0; i < c.descriptions.size(); ++i) {
      const std::string& l = lines[4 + i];
      size_t colon = l.find(':');
      ASSERT_NE(colon, std::string::npos) << l;
      // Figures are right-aligned in a field, so the colon sits at column 10 or later.
      EXPECT_GE(colon, 10u) << l;
      EXPECT_TRUE(std::regex_match(l.substr(0, colon), figure)) << l;
      EXPECT_EQ(l.substr(colon), c.descriptions[i]);
    }
    EXPECT_EQ(lines.back(), "");
    // An unknown word makes the command print an error that starts with its upper-case name, and
    // return 1.
    EXPECT_EQ(run(std::string(c.line) + " xyz", r).substr(0, 4), std::string(c.line).substr(0, 4) == "heap"
                                                                      ? "HEAP"
                                                                      : "FPCH");
    EXPECT_EQ(r, "1");
    EXPECT_EQ(run(std::string(c.line) + " fl=e", r), "");
  }
}

// The figure of one FPCHEAPSTS line.
uint64_t fpcFigure(size_t index) {
  std::string r;
  OutCapture cap;
  // Runs through interp_run directly, so the raw capture can be parsed.
  interp_run(r, "fpcheapsts");
  auto lines = linesOf(cap.text());
  // The index counts from the first figure line, past the blank line, the two rules and the title.
  return std::stoull(lines.at(4 + index));
}

TEST_F(Commands, HeapFiguresAreTheAllocatorsOwn) {
  // Index 2 is the current heap size; zero means the allocator gave no figures.
  if (fpcFigure(2) == 0) GTEST_SKIP() << "the allocator reports no figures in this build (sanitizer)";
  const uint64_t before = fpcFigure(3);
  std::vector<char*> blocks;
  for (int i = 0; i < 64; ++i) {
    // Each block is touched so it counts as in use; 64 blocks of 16384 bytes must raise the used
    // figure by at least 1048576.
    blocks.push_back(new char[16384]);
    blocks.back()[0] = 1;
  }
  const uint64_t during = fpcFigure(3);
  for (char* b : blocks) delete[] b;
  EXPECT_GE(during, before + 64 * 16384);
  EXPECT_GT(fpcFigure(0), 0u);
  // The maximum used size must be at least half the current heap size.
  EXPECT_GE(fpcFigure(1), fpcFigure(2) / 2);
}

// ---- FINISH

class Finish : public Commands {
 protected:
  // Scripted keyboard, installed per scope so that answers can be typed ahead.
  TScriptTerminal term;
};

TEST_F(Finish, AnswersTable) {
  const struct {
    const char* answer;
    const char* result;
  } cases[] = {{"n\r", "0"}, {"yes\r", "0"}, {" y\r", "0"}, {"\r", "0"}, {"Y\r", "1"}, {"y\r", "1"}};
  for (const auto& c : cases) {
    globals_reset();
    TterminalScope scope(term);
    term.type(c.answer);
    std::string r;
    std::string out = run("finish", r);
    EXPECT_EQ(r, c.result) << c.answer;
    // The question comes first, whatever the answer.
    EXPECT_EQ(out.rfind("Exit ? (Y/N) ", 0), 0u);
    EXPECT_EQ(flag_has(qsf_finish), std::string(c.result) == "1");
    bool ended = out.find("ZAVOR session end.\n\n") != std::string::npos;
    // The session-end text appears only when the answer ends the session.
    EXPECT_EQ(ended, std::string(c.result) == "1") << out;
  }
}

TEST_F(Finish, OutputOffAsksNothing) {
  // With output off no question is asked: the command waits, confirms on its own, returns 1 and
  // leaves no typed input used.
  for (const char* line : {"finish fl=e", "END fl=eE"}) {
    globals_reset();
    TterminalScope scope(term);
    std::string r;
    auto t0 = clk_monoMs();
    EXPECT_EQ(run(line, r), "");
    EXPECT_GE(clk_monoMs() - t0, 2000);  // 1 s instead of the question, 1 s before the stop
    EXPECT_EQ(r, "1");
    EXPECT_TRUE(flag_has(qsf_finish));
    EXPECT_EQ(term.pending(), 0u);
  }
  globals_reset();
  // With ECHO cleared and nothing typed, QUIT still returns 1.
  flag_clear(qsf_echo);
  TterminalScope scope(term);
  std::string r;
  run("quit", r);
  EXPECT_EQ(r, "1");
}

TEST_F(Finish, HelpAndWordsStopNothing) {
  TterminalScope scope(term);
  std::string r;
  EXPECT_EQ(run("finish help", r), interp_helpOf("EXIT") + "\n");
  EXPECT_EQ(r, "0");
  EXPECT_FALSE(flag_has(qsf_finish));
  term.type("n\r");
  // The bad word is reported and the question is still asked; answering n keeps the session.
  EXPECT_EQ(run("exit now", r), "EXIT err.1: parameter \"NOW\" not valid.\nExit ? (Y/N) n\n");
  EXPECT_EQ(r, "0");
  // A bad word before HELP must not leave the "1" that ends the session.
  EXPECT_EQ(run("quit now help", r),
            "QUIT err.1: parameter \"NOW\" not valid.\n" + interp_helpOf("QUIT") + "\n");
  EXPECT_EQ(r, "0");
  EXPECT_FALSE(flag_has(qsf_finish));
  EXPECT_EQ(term.pending(), 0u);
}

// Status reader installed below; it returns 5 on every call, which the shutdown output shows as
// "...status: 5".
int32_t stuckInError() { return 5; }

TEST_F(Finish, StuckThreadsAreReportedAndPassed) {
  // Each stuck wait gives up after 2.5 s, which keeps the test short; the limit is set back to
  // 10000 afterwards.
  finish_setStuckLimitMs(2500);
  dim_setProcStatusFn(stuckInError);
  auto dim = dim_make("STUCK", TdimType::U16, 4);
  ASSERT_TRUE(dim_add(dim));
  // A nonzero TX status keeps the DIM's thread counted as running, so shutdown must give up on it
  // at the limit.
  dim->tx().proc.status.store(2);
  std::string out;
  const std::clock_t cpu0 = std::clock();
  const int64_t t0 = clk_monoMs();
  {
    OutCapture cap;
    finish_shutdown(true);
    out = cap.text();
  }
  const int64_t wall = clk_monoMs() - t0;
  // std::clock measures process CPU time, compared below against 2 s.
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  dim_setProcStatusFn(nullptr);
  finish_setStuckLimitMs(10000);
  dim->tx().proc.status.store(0);

  // One status line a second, not one a pass.
  size_t statusLines = 0;
  for (size_t p = out.find("...status: 5\n"); p != std::string::npos; p = out.find("...status: 5\n", p + 1))
    ++statusLines;
  EXPECT_GE(statusLines, 2u);
  EXPECT_LE(statusLines, 3u);
  EXPECT_NE(out.find("...stopping main background process\n"), std::string::npos);
  EXPECT_NE(out.find("...main background process still running after 2.5 s: going on without it\n"),
            std::string::npos);
  EXPECT_NE(out.find("...DIM STUCK TX thread still running after 2.5 s: going on without it\n"), std::string::npos);
  EXPECT_EQ(out.find("... main background process stopped."), std::string::npos);
  // Both stuck waits must run to their limit, so wall time passes 6 s; the 20 s bound catches a
  // wait that ignores the limit.
  EXPECT_GE(wall, 6000);
  EXPECT_LT(wall, 20000);
  EXPECT_LT(cpu, 2.0);  // the waits sleep between polls
  EXPECT_EQ(dim_count(), 0u);  // the list is released
}

// ---- command entry and the console loop

class Entry : public Commands {
 protected:
  TScriptTerminal term;
};

TEST_F(Entry, TypedLinesTable) {
  const struct {
    const char* line;
    const char* output;
  } cases[] = {
      {"b printline x", "x\n"},
      {"B  printline  y", "y\n"},
      {"nosub printline z", "z\n"},
      {"b nosub test", "TEST\n"},
      {"", ""},
      {"bogus", "Invalid command\n > BOGUS\n"},
  };
  for (const auto& c : cases) {
    OutCapture cap;
    // Lines go in normalized. A B or NOSUB prefix is stripped and the rest runs; an unknown
    // command prints the upper-cased line after "Invalid command". Nothing is left queued.
    con_handleTypedLine(str_normalized(c.line));
    EXPECT_EQ(cap.text(), c.output) << c.line;
    EXPECT_EQ(con_promptQueueSize(), 0u);
  }
}

// Records each SEND that ran on this thread, with its words joined back into the line.
std::vector<std::string> gSendRan;

void cmd_sendRecord(std::string& result, std::vector<std::string>& words) {
  gSendRan.push_back(str_join(words, " "));
  result = "0";
}

TEST_F(Entry, SendLinesWhileTheBackgroundProcessRuns) {
  // SEND is replaced by a recorder, so the test sees when and in what order lines run on this
  // thread.
  interp_addCommand("SEND", cmd_sendRecord);
  gSendRan.clear();
  // Command and status both at RUN count as the background process running, so SEND lines are
  // handed to it.
  mainProc.command.store(ps_run);
  mainProc.status.store(ps_run);
  OutCapture cap;
  con_handleTypedLine("send x 1");
  EXPECT_EQ(cap.take(), "...command sent to background process...\n");
  EXPECT_EQ(con_promptQueueSize(), 0u);
  // The first hand-over has not been taken: the next SEND line waits.
  con_handleTypedLine("SEND x 2");
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(con_promptQueueSize(), 1u);
  // Once it is taken, the waiting line leaves with the next hand-over.
  proc_dropHandedPromptLines();
  con_handleTypedLine("send x 3");
  EXPECT_EQ(cap.take(), "...command sent to background process...\n");
  EXPECT_EQ(con_promptQueueSize(), 0u);
  // The lines handed to the process never ran here.
  EXPECT_TRUE(gSendRan.empty());
  // Any other line runs the waiting ones first, in order, on this thread,
  // behind those the process has not taken yet, which come back for it.
  con_handleTypedLine("send x 4");
  con_handleTypedLine("send x 5");
  con_handleTypedLine("printline y");
  // The queued "SEND x 2" and the handed lines not yet taken run first, in typed order, before
  // PRINTLINE.
  EXPECT_EQ(gSendRan, (std::vector<std::string>{"SEND x 2", "send x 3", "send x 4", "send x 5"}));
  EXPECT_EQ(cap.take(), "y\n");
  // SEND HELP (and anything beginning so) runs at once.
  gSendRan.clear();
  con_handleTypedLine("send help");
  con_handleTypedLine("Send HelpX");
  // SENDX is a different command, so it is not recorded.
  con_handleTypedLine("sendx y");
  EXPECT_EQ(gSendRan, (std::vector<std::string>{"send help", "Send HelpX"}));
  EXPECT_EQ(con_promptQueueSize(), 0u);
  // With the process not running (status and command both RUN), SEND runs at once.
  gSendRan.clear();
  // Status PAUSE with command RUN counts as not running.
  mainProc.status.store(ps_pause);
  con_handleTypedLine("send x 6");
  EXPECT_EQ(gSendRan, (std::vector<std::string>{"send x 6"}));
  EXPECT_EQ(cap.take().find("background"), std::string::npos);
  // Resets the process state and sets both to END, so later tests see no running process.
  proc_resetState();
  mainProc.command.store(ps_end);
  mainProc.status.store(ps_end);
}

TEST_F(Entry, ReadCommandRunsTheLineThenShowsBannerAndPrompt) {
  TterminalScope scope(term);
  // Two Enters: the first ends the PRINTLINE line, and the second is read by the next
  // con_readCommand call.
  term.type("printline  hi \r\r");
  OutCapture cap;
  con_readCommand();
  std::string out = cap.take();
  // The typed line's extra spaces are normalized before it runs and before it enters the history.
  EXPECT_NE(out.find("\nhi\n\n------"), std::string::npos) << out;
  // The prompt stamp is a four-digit year, five two-digit fields and milliseconds, separated by
  // dots.
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[ZAVOR_V3.5\\] \\(press \"\\? ENTER\" for help\\)\n"
                                               "[0-9]{4}(\\.[0-9]{2}){5}\\.[0-9]{3} > \n$")))
      << out;
  con_readCommand();  // an empty line only shows the banner and the prompt again
  out = cap.take();
  EXPECT_EQ(out.substr(0, 3), "\n\n-");
  // Only the non-empty line entered the history.
  EXPECT_EQ(promptHistory.snapshot(), TopArrOfAnsiString{"printline hi"});
}

TEST_F(Entry, PromptStamp) {
  OutCapture cap;
  con_showPrompt();
  EXPECT_TRUE(std::regex_match(cap.take(), std::regex("[0-9]{4}(\\.[0-9]{2}){5}\\.[0-9]{3} > ")));
  dt_setProcUtc(true);
  con_showPrompt();
  std::string utc = cap.take();
  EXPECT_TRUE(std::regex_match(utc, std::regex("[0-9]{4}(\\.[0-9]{2}){5}\\.[0-9]{3} UTC > ")));
  // In UTC mode the stamp gains " UTC", and its first 13 characters, down to the hour, must match
  // dt_stampUtc.
  EXPECT_EQ(utc.substr(0, 13), dt_stampUtc().substr(0, 13));
}

TEST_F(Entry, HandedOverLines) {
  std::vector<TdimShow> dims(3);
  // Each TdimShow holds a name, a flag for NUV back symbols and its lines; only N1 has the flag
  // set.
  dims[0] = {"D1", false, {"one", "two\r\nmore"}};
  dims[1] = {"N1", true, {"(QS-DI1) A1 X\r\nsecond", "plain"}};
  dims[2] = {"N2", false, {}};
  OutCapture cap;
  flag_clear(qsf_echo);  // printed whatever the output flags say
  con_printHandOvers({"p1", "p2"}, dims);
  // Each line gets the " RX> " prefix and process lines add [PROC]. With the flag set, the text
  // before the first CR LF follows again, upper-cased and in brackets.
  EXPECT_EQ(cap.text(),
            " RX> [PROC] p1\n RX> [PROC] p2\n RX> one\n RX> two\r\nmore\n"
            " RX> (QS-DI1) A1 X\r\nsecond\n[(QS-DI1) A1 X]\n RX> plain\n[PLAIN]\n");
}

TEST_F(Entry, DimDisplaysAreTakenInListOrder) {
  auto a = dim_make("SHOWA", TdimType::Nuv, 0);
  auto b = dim_make("SHOWB", TdimType::Str, 2);
  ASSERT_TRUE(dim_add(a));
  ASSERT_TRUE(dim_add(b));
  a->backSym.store(true);
  b->backSym.store(true);  // only NUV DIMs show symbols
  // b's line is put first, yet the result follows the order in which the DIMs were added.
  b->show.put("b1");
  a->show.put("a1");
  a->show.put("a2");
  auto shows = con_takeDimDisplays();
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_EQ(shows[0].dimName, "SHOWA");
  EXPECT_TRUE(shows[0].nuvBackSym);
  EXPECT_EQ(shows[1].dimName, "SHOWB");
  EXPECT_FALSE(shows[1].nuvBackSym);
  // "a2", still with its producer, is taken too, after the handed "a1".
  EXPECT_EQ(shows[0].lines, (TopArrOfAnsiString{"a1", "a2"}));
  EXPECT_EQ(shows[1].lines, TopArrOfAnsiString{"b1"});
  // Taking empties the displays, so a second call finds nothing.
  EXPECT_TRUE(con_takeDimDisplays().empty());
  // Empties the DIM list for the tests that follow.
  dim_releaseAll();
}

TEST_F(Entry, LoopEndsWhenFinishIsConfirmed) {
  TterminalScope scope(term);
  // After the confirmed finish the loop stops reading, so the last typed line stays pending.
  term.type("printline one\rfinish\ry\rprintline never\r");
  OutCapture cap;
  con_consoleLoop();
  std::string out = cap.text();
  EXPECT_NE(out.find("one\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 20), "ZAVOR session end.\n\n");
  EXPECT_EQ(out.find("never"), std::string::npos);
  EXPECT_GT(term.pending(), 0u);
}

// Digits walk into submenus by appending to menuPath, "-" goes up one level, "." returns to the
// top and S clears the screen. A leaf item prints its path instead of entering it.
TEST_F(Entry, TextMenuWalk) {
  TterminalScope scope(term);
  OutCapture cap;
  term.type("2\r");
  con_textMenu();
  EXPECT_NE(cap.text().find("MAIN MENU\n1) [X] exit\n"), std::string::npos);
  EXPECT_EQ(menuPath, ".2");
  term.type("3\r");
  con_textMenu();
  EXPECT_EQ(menuPath, ".2.3");
  term.type("1\r");
  con_textMenu();
  EXPECT_NE(cap.text().find("\n2.3.1\n"), std::string::npos);
  EXPECT_EQ(menuPath, ".2.3");
  term.type("-\r");
  con_textMenu();
  EXPECT_EQ(menuPath, ".2");
  term.type(".\r");
  con_textMenu();
  EXPECT_EQ(menuPath, "");
  term.type("S\r");
  cap.take();
  con_textMenu();
  EXPECT_NE(cap.text().find("\x1b[2J"), std::string::npos);
  // An unknown path falls back to the top.
  menuPath = ".9";
  con_textMenu();
  EXPECT_EQ(menuPath, "");
}

// ---- start-up

TEST_F(Commands, CommandLineTable) {
  // Help words given alone set helpOnly. LOGO= sets the logo seconds, capped at 180, and bad or
  // negative values leave 1. Every parameter is stored upper-cased in osParams.
  const struct {
    std::vector<std::string> params;
    bool help;
    int logo;
  } cases[] = {
      {{"?"}, true, 1},          {{"h"}, true, 1},          {{"-H"}, true, 1},         {{"help"}, true, 1},
      {{"--Help"}, true, 1},     {{"? X"}, false, 1},       {{"?", "X"}, false, 1},    {{"LOGO=0"}, false, 0},
      {{"logo=-4"}, false, 1},   {{"LOGO=999"}, false, 180}, {{"LOGO=3"}, false, 3},   {{"LOGO=x"}, false, 1},
      {{"7", "LOGO=2"}, false, 2}, {{"DELAY=0"}, false, 1},  {{"delay=-2"}, false, 1}, {{"DELAY=x"}, false, 1},
      {{"0"}, false, 1},         {{"-5"}, false, 1},        {{"x", "y", "z"}, false, 1}, {{}, false, 1},
  };
  for (const auto& c : cases) {
    helpOnly = false;
    logoSeconds = 1;
    OutCapture cap;
    con_parseCommandLine(c.params);
    EXPECT_EQ(helpOnly, c.help) << testing::PrintToString(c.params);
    EXPECT_EQ(logoSeconds, c.logo) << testing::PrintToString(c.params);
    ASSERT_EQ(osParams.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) EXPECT_EQ(osParams[i], str_upper(c.params[i]));
    const std::string out = cap.text();
    if (c.help) {
      EXPECT_EQ(out.rfind("\n------", 0), 0u);
      EXPECT_NE(out.find("\nZAVOR_V3.5 help:\n"), std::string::npos);
      EXPECT_NE(out.find("quastovar.example"), std::string::npos);
      EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
    } else {
      EXPECT_EQ(out, "") << testing::PrintToString(c.params);  // no wait, nothing printed
    }
  }
  helpOnly = false;
}

TEST_F(Commands, DelayCountsOneLineASecond) {
  OutCapture cap;
  const int64_t t0 = clk_monoMs();
  // DELAY=n waits n seconds and prints one count line each second; a bare number acts the same, as
  // the second call shows.
  con_parseCommandLine({"logo=0", "DELAY=2"});
  EXPECT_GE(clk_monoMs() - t0, 2000);
  EXPECT_EQ(cap.text(), "...waiting 2 seconds...\n...zavor... 1\n...zavor... 2\n");
  EXPECT_EQ(logoSeconds, 0);
  cap.take();
  con_parseCommandLine({"1"});
  EXPECT_EQ(cap.text(), "...waiting 1 seconds...\n...zavor... 1\n");
}

// The name is the path upper-cased and cut at its last dot, so "/opt/my.dir/zavor" gives
// "/OPT/MY"; a trailing _E marks a silent start.
TEST(StartUpNames, SilentStartNameTable) {
  const struct {
    const char* path;
    const char* name;
    bool silent;
  } cases[] = {
      {"/opt/zavor", "/OPT/ZAVOR", false},          {"/opt/zavor_e", "/OPT/ZAVOR_E", true},
      {"/opt/Zavor_E.bin", "/OPT/ZAVOR_E", true},   {"/opt/zavor_e.x.y", "/OPT/ZAVOR_E.X", false},
      {"/opt/my.dir/zavor", "/OPT/MY", false},      {"/opt/x_e.d/zavor", "/OPT/X_E", true},
      {"zavor_e", "ZAVOR_E", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(con_silentStartName(c.path), c.name) << c.path;
    EXPECT_EQ(str_endsWithCi(con_silentStartName(c.path), "_E"), c.silent) << c.path;
  }
  // con_applicationName keeps the case and strips the directory and the file's own extension.
  EXPECT_EQ(con_applicationName("/x/zavor"), "zavor");
  EXPECT_EQ(con_applicationName("/x/zavor_e.bin"), "zavor_e");
  EXPECT_EQ(con_applicationName("/x.y/zavor"), "zavor");
}

TEST_F(Commands, DisclaimerReplies) {
  const struct {
    const char* typed;
    const char* reply;
  } cases[] = {{"YES\r", "YES"}, {"yes\r", "YES"}, {" YES\r", "NO"}, {"YES \r", "NO"},
               {"no\r", "NO"},   {"\r", "NO"},     {"", "NO"},        {"YEX\bS\r", "YES"}};
  for (const auto& c : cases) {
    TScriptTerminal t;
    TterminalScope scope(t);
    t.type(c.typed);
    OutCapture cap;
    con_askDisclaimer();
    EXPECT_EQ(disclaimerReply, c.reply) << c.typed;
    const std::string out = cap.text();
    EXPECT_NE(out.find("!!! SAFETY DISCLAIMER !!!"), std::string::npos);
    EXPECT_NE(out.find("\"YES\""), std::string::npos);
    const std::string tail = std::string("Your reply is \"") + c.reply + "\"\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.typed;
  }
  disclaimerReply.clear();
}

TEST(Banner, SixLinesOf38) {
  OutCapture cap;
  con_showBanner();
  auto lines = str_split(cap.text(), '\n');
  // Five framed lines of 38 bytes, the help line, and the empty field after the last newline make
  // 7 split fields.
  ASSERT_EQ(lines.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i].size(), 38u) << lines[i];
  EXPECT_EQ(lines[0], std::string(38, '-'));
  EXPECT_EQ(lines[4], lines[0]);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(lines[i].front() == '|' && lines[i].back() == '|');
  EXPECT_NE(lines[1].find("QUASTOVAR"), std::string::npos);
  EXPECT_NE(lines[2].find("QS-VKR supervision console"), std::string::npos);
  EXPECT_NE(lines[3].find("quastovar.example"), std::string::npos);
  EXPECT_EQ(lines[5], "[ZAVOR_V3.5] (press \"? ENTER\" for help)");
}

}  // namespace
