// The real program, copied into a fresh directory and driven through a
// pseudo-terminal (or a pipe) as an operator or a boot script would.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <termios.h>
#include <thread>

#include "console/console.h"
#include "interp/interp.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

const char* const kBannerTail = "[ZAVOR_V3.5] (press \"? ENTER\" for help)";
const std::regex kPromptLine("[0-9]{4}(\\.[0-9]{2}){5}\\.[0-9]{3} > ");

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

size_t promptLines(const std::string& text) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), kPromptLine),
                                           std::sregex_iterator()));
}

// Starts the program, accepts the disclaimer at the console and waits for the prompt.
void startAccepted(ZavorProcess& z) {
  ASSERT_TRUE(z.expect("system management:")) << z.output();
  z.sendLine("YES");
  ASSERT_TRUE(z.expect("Your reply is \"YES\"")) << z.output();
  ASSERT_TRUE(z.expect(" > \r\n")) << z.output();
}

TEST(Session, HelpSpellingsShowTheHelpAndEnd) {
  for (const char* opt : {"?", "h", "-H", "help", "--HELP"}) {
    TempDir dir;
    ZavorProcess z(dir, {opt});
    EXPECT_TRUE(z.waitExit(5s)) << opt;
    const std::string out = z.output();
    EXPECT_NE(out.find("ZAVOR_V3.5 help:"), std::string::npos) << opt;
    EXPECT_NE(out.find(kBannerTail), std::string::npos) << opt;
    EXPECT_EQ(out.find("Init \""), std::string::npos) << opt;
  }
}

TEST(Session, RefusedDisclaimerEndsAfterBannerAndOnePromptLine) {
  for (const char* reply : {" YES", "no", ""}) {
    TempDir dir;
    ZavorProcess z(dir, {"LOGO=0"});
    ASSERT_TRUE(z.expect("system management:")) << z.output();
    z.sendLine(reply);
    ASSERT_TRUE(z.waitExit(5s)) << z.output();
    const std::string out = z.output();
    size_t p = out.find("Your reply is \"NO\"");
    ASSERT_NE(p, std::string::npos) << out;
    const std::string after = out.substr(p);
    EXPECT_EQ(count(after, kBannerTail), 1u) << after;
    EXPECT_EQ(promptLines(after), 1u) << after;
    // A status of its own: a service started again asks again.
    EXPECT_TRUE(WIFEXITED(z.exitStatus()) && WEXITSTATUS(z.exitStatus()) == kExitNotAccepted)
        << "wait status " << z.exitStatus();
  }
}

TEST(Session, StartAcceptCommandsAndFinish) {
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"});
  ASSERT_TRUE(z.expect("system management:")) << z.output();
  std::string out = z.output();
  // Banner, the Init line, the directory change and the program's name, in order.
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  size_t banner = out.find(kBannerTail);
  size_t init = out.find("Init \"zavor\" ...");
  size_t cd = out.find("... set current directory \"" + canonical + "\"");
  std::string upper = canonical;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t name = out.find("\n" + upper + "/ZAVOR\r\n");
  ASSERT_NE(banner, std::string::npos);
  ASSERT_NE(init, std::string::npos);
  ASSERT_NE(cd, std::string::npos) << out;
  ASSERT_NE(name, std::string::npos) << out;
  EXPECT_LT(banner, init);
  EXPECT_LT(init, cd);
  EXPECT_LT(cd, name);
  EXPECT_NE(out.find("!!! SAFETY DISCLAIMER !!!"), std::string::npos);

  z.sendLine("YES");
  ASSERT_TRUE(z.expect(" > \r\n")) << z.output();
  const long rssKb = z.residentKb();
  RecordProperty("resident_kb_at_prompt", std::to_string(rssKb));
  std::printf("resident memory at the prompt: %ld kB\n", rssKb);

  z.sendLine("test");
  EXPECT_TRUE(z.expect("\r\nTEST\r\n"));
  z.sendLine("?");
  EXPECT_TRUE(z.expect(" program type the command \"INFO INSTALL\"."));
  z.sendLine("xyz");
  EXPECT_TRUE(z.expect("Invalid command\r\n > XYZ"));
  z.sendLine("flag info");
  EXPECT_TRUE(z.expect("Flags:\r\nECHO ON\r\nBINECHO OFF\r\nMENU OFF"));
  z.sendLine("prompt maxlen=9");
  EXPECT_TRUE(z.expect("PROMPT err.3: parameter \"MAXLEN=9\" not valid."));
  z.sendLine("printline a S=4 b");
  EXPECT_TRUE(z.expect("\r\na    b\r\n"));
  // The line editor: cursor keys from the terminal's escape sequences.
  z.send("printline hllo\x1b[D\x1b[D\x1b[De\r");
  EXPECT_TRUE(z.expect("\r\nhello\r\n"));
  z.send("xx\x1b[H\x1b[3~\x1b[3~printline wo\x1b[Frld\x1b[2~\x1b[D\x1b[DR\r");  // Delete, End, Insert (overwrite)
  EXPECT_TRUE(z.expect("\r\nworRd\r\n")) << z.output();
  size_t m = z.mark();
  z.send("\x1b[A\x1b[A\r");  // history: the line before the last
  EXPECT_TRUE(z.expectSince(m, "\r\nhello\r\n")) << z.output();

  m = z.mark();
  z.sendLine("finish");
  EXPECT_TRUE(z.expectSince(m, "Exit ? (Y/N) "));
  z.sendLine("n");
  EXPECT_TRUE(z.expectSince(m, " > \r\n"));
  m = z.mark();
  z.sendLine("test");
  EXPECT_TRUE(z.expectSince(m, "TEST\r\n", 3s));
  EXPECT_TRUE(z.running());
  m = z.mark();
  z.sendLine("exit");
  EXPECT_TRUE(z.expectSince(m, "Exit ? (Y/N) "));
  z.sendLine("y");
  EXPECT_TRUE(z.expect("ZAVOR session end."));
  EXPECT_TRUE(z.waitExit(5s));
  out = z.output();
  const std::string tail = out.substr(out.find("ZAVOR session end."));
  EXPECT_EQ(promptLines(tail), 0u) << tail;  // no prompt after the end
}

TEST(Session, FinishWithOutputOffAsksNothing) {
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"});
  startAccepted(z);
  z.sendLine("finish fl=e");
  EXPECT_TRUE(z.waitExit(6s));
  EXPECT_EQ(z.output().find("Exit ?"), std::string::npos);
  EXPECT_EQ(z.output().find("ZAVOR session end."), std::string::npos);
}

TEST(Session, DelayOptionsWaitAndCount) {
  {
    TempDir dir;
    const auto t0 = std::chrono::steady_clock::now();
    ZavorProcess z(dir, {"logo=0", "DELAY=2"});
    ASSERT_TRUE(z.expect("Init \"zavor\"", 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    const std::string out = z.output();
    size_t w = out.find("...waiting 2 seconds...\r\n...zavor... 1\r\n...zavor... 2\r\n");
    EXPECT_NE(w, std::string::npos) << out;
    EXPECT_LT(w, out.find("Init"));
  }
  {
    TempDir dir;
    ZavorProcess z(dir, {"1"});
    ASSERT_TRUE(z.expect("Init \"zavor\"", 10s));
    EXPECT_NE(z.output().find("...waiting 1 seconds...\r\n...zavor... 1\r\n"), std::string::npos);
  }
  {
    TempDir dir;
    ZavorProcess z(dir, {"3", "LOGO=0"});  // two parameters: no delay, which the output would show
    ASSERT_TRUE(z.expect("Init \"zavor\""));
    EXPECT_EQ(z.output().find("...waiting"), std::string::npos);
  }
}

TEST(Session, TerminalModeIsRestoredOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    ZavorProcess z(dir, {"LOGO=0"});
    startAccepted(z);
    long raw = z.terminalLocalModes();
    ASSERT_GE(raw, 0);
    EXPECT_EQ(raw & (ECHO | ICANON), 0) << "raw key reading at the prompt";
    if (sig == SIGINT)
      z.send("\x03");  // Ctrl+C from the keyboard
    else
      z.signal(sig);
    ASSERT_TRUE(z.waitExit(5s));
    long restored = z.terminalLocalModes();
    ASSERT_GE(restored, 0);
    EXPECT_EQ(restored & (ECHO | ICANON), ECHO | ICANON) << "signal " << sig;
  }
}

TEST(Session, TerminalModeIsRestoredAtTheEnd) {
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"});
  startAccepted(z);
  z.sendLine("quit fl=e");
  ASSERT_TRUE(z.waitExit(6s));
  EXPECT_EQ(z.terminalLocalModes() & (ECHO | ICANON), ECHO | ICANON);
}

TEST(Session, ClosedPipeInputIdles) {
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"}, "zavor", PipeInput{"YES\nprintline piped\n"});
  ASSERT_TRUE(z.expect("Your reply is \"YES\"")) << z.output();
  ASSERT_TRUE(z.expect("piped\n")) << z.output();
  ASSERT_TRUE(z.expect(" > \n")) << z.output();
  std::this_thread::sleep_for(500ms);
  const long before = z.cpuTicks();
  std::this_thread::sleep_for(3s);
  const long used = z.cpuTicks() - before;
  EXPECT_TRUE(z.running());
  // 3 s of idling at 100 passes a second: far below a tenth of one core.
  EXPECT_LT(used, 30) << "clock ticks in 3 s";
  RecordProperty("idle_ticks_3s", std::to_string(used));
}

TEST(Session, PipedLinesThatAreThereRunWithoutWaiting) {
  // 2,500 lines in the pipe at once: each runs as soon as the one before has
  // ended, not one per pass of an idle console's wait.
  std::string in = "YES\ndimnew name=b type=i32 size=1000\n";
  for (int i = 0; i < 2500; ++i) in += "write b." + std::to_string(i % 1000) + " " + std::to_string(i) + "\n";
  in += "read b.999\nprintline piped-done\n";
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"}, "zavor", PipeInput{in});
  ASSERT_TRUE(z.expect("piped-done\n", 15s)) << e2e_tail(z);
  const std::string out = z.output();
  EXPECT_NE(out.find("\n1999\n"), std::string::npos) << e2e_tail(z);
  EXPECT_GE(promptLines(out), 2503u);
}

TEST(Session, ClosedPipeWithoutInputRefuses) {
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"}, "zavor", false);
  ASSERT_TRUE(z.waitExit(5s)) << z.output();
  EXPECT_NE(z.output().find("Your reply is \"NO\""), std::string::npos);
  EXPECT_TRUE(WIFEXITED(z.exitStatus()) && WEXITSTATUS(z.exitStatus()) == kExitNotAccepted)
      << "wait status " << z.exitStatus();
}

TEST(Session, StartUpFileAcceptsAndRunsSilentlyForUnderscoreE) {
  main_registerAllCommands();
  if (!interp_hasCommand("MACRO")) GTEST_SKIP() << "MACRO is not built yet";
  const std::string ini =
      ">>>I have read the safety disclaimer and accept it\n"
      "\\\\\\printline INI-RAN\n";
  for (const char* exe : {"zavor", "zavor_e"}) {
    TempDir dir;
    dir.write("zavor.ini", ini);
    ZavorProcess z(dir, {"LOGO=0"}, exe);
    ASSERT_TRUE(z.expect(" > \r\n")) << z.output();
    const std::string out = z.output();
    EXPECT_EQ(out.find("SAFETY DISCLAIMER"), std::string::npos) << exe;
    EXPECT_NE(out.find("NO WARRANTY"), std::string::npos) << exe;
    EXPECT_EQ(out.find("INI-RAN") != std::string::npos, std::string(exe) == "zavor") << exe;
    if (std::string(exe) == "zavor_e") {
      EXPECT_NE(out.find("/ZAVOR_E\r\n"), std::string::npos);
    }
    z.sendLine("finish fl=e");
    EXPECT_TRUE(z.waitExit(6s));
  }
}

// Waits until the counter at address has risen above zero.
bool counting(ZavorProcess& z, const std::string& address) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end)
    if (e2e_readValue(z, address) > 0) return true;
  return false;
}

bool endedCleanly(const ZavorProcess& z) { return WIFEXITED(z.exitStatus()) && WEXITSTATUS(z.exitStatus()) == 0; }

TEST(Session, FinishEndsAProcessWhoseLinesKeepGivingRun) {
  // A pass of many lines, one of which gives RUN again: the stop must not
  // wait for the pass, nor be undone by that line.
  std::string text = "many lines\n";
  for (int i = 0; i < 20000; ++i) text += "\\\\\\1;put X.1 X.1 + 1\n";
  text += "\\\\\\1;PROC RUN\n";
  TempDir dir;
  dir.write("many.txt", text);
  ZavorProcess z(dir, {"LOGO=0"});
  startAccepted(z);
  z.sendLine("dimnew name=X type=i32 size=2");
  ASSERT_TRUE(z.expect("...new DIM X:I32 created.")) << z.output();
  z.sendLine("proc ms=0 file=many.txt run");
  ASSERT_TRUE(z.expect("...process resumed.", 20s)) << z.output();
  ASSERT_TRUE(counting(z, "X.1")) << z.output();
  const size_t m = z.mark();
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << z.output();
  z.sendLine("y");
  EXPECT_TRUE(z.expectSince(m, "... main background process stopped.", 8s)) << z.output().substr(m);
  ASSERT_TRUE(z.waitExit(20s)) << z.output().substr(m);
  EXPECT_TRUE(endedCleanly(z)) << "wait status " << z.exitStatus();
  EXPECT_EQ(z.output().find("going on without it", m), std::string::npos) << z.output().substr(m);
}

TEST(Session, StopSignalsRunTheOrderedStop) {
  struct Case {
    const char* name;
    int sig;          // 0: the key typed at the prompt
    const char* key;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, ""}, Case{"SIGHUP", SIGHUP, ""}, Case{"SIGINT", 0, "\x03"},
                        Case{"SIGQUIT", 0, "\x1c"} /* Ctrl+\ stops as Ctrl+C does */}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("count.txt", "counts\n\\\\\\1;put X.1 X.1 + 1\n");
    ZavorProcess z(dir, {"LOGO=0"});
    startAccepted(z);
    z.sendLine("dimnew name=X type=i32 size=2");
    z.sendLine("proc ms=1 file=count.txt run");
    ASSERT_TRUE(z.expect("...process resumed.")) << z.output();
    ASSERT_TRUE(counting(z, "X.1")) << z.output();
    const size_t m = z.mark();
    if (c.sig)
      z.signal(c.sig);
    else
      z.send(c.key);
    EXPECT_TRUE(z.expectSince(m, std::string("...") + c.name + " received: stopping")) << z.output().substr(m);
    EXPECT_TRUE(z.expectSince(m, "... main background process stopped.")) << z.output().substr(m);
    EXPECT_TRUE(z.expectSince(m, "... releasing DIMs memory")) << z.output().substr(m);
    EXPECT_TRUE(z.expectSince(m, "ZAVOR session end.")) << z.output().substr(m);
    ASSERT_TRUE(z.waitExit(15s)) << z.output().substr(m);
    EXPECT_TRUE(endedCleanly(z)) << "wait status " << z.exitStatus();
    EXPECT_EQ(z.terminalLocalModes() & (ECHO | ICANON), ECHO | ICANON);
  }
}

TEST(Session, ASecondSignalDuringTheStopEndsAtOnce) {
  TempDir dir;
  dir.write("count.txt", "counts\n\\\\\\1;put X.1 X.1 + 1\n");
  ZavorProcess z(dir, {"LOGO=0"});
  startAccepted(z);
  z.sendLine("dimnew name=X type=i32 size=2");
  z.sendLine("proc ms=1 file=count.txt run");
  ASSERT_TRUE(counting(z, "X.1")) << z.output();
  const size_t m = z.mark();
  z.signal(SIGTERM);
  ASSERT_TRUE(z.expectSince(m, "...SIGTERM received: stopping")) << z.output().substr(m);
  z.signal(SIGTERM);
  ASSERT_TRUE(z.waitExit(5s)) << z.output().substr(m);
  EXPECT_NE(z.output().find("...SIGTERM received again: leaving at once", m), std::string::npos)
      << z.output().substr(m);
  EXPECT_EQ(z.output().find("ZAVOR session end.", m), std::string::npos) << z.output().substr(m);
  EXPECT_TRUE(WIFEXITED(z.exitStatus()) && WEXITSTATUS(z.exitStatus()) == 128 + SIGTERM)
      << "wait status " << z.exitStatus();
  EXPECT_EQ(z.terminalLocalModes() & (ECHO | ICANON), ECHO | ICANON);
}

TEST(Session, FinishLeavesAProcessLineThatDoesNotEndWithoutHarm) {
  // One process line runs a macro that does not end by itself: the thread
  // sees the stop only after it, so FINISH goes on without it, and the
  // program must end without destroying what that thread still uses. The
  // macro is a count, not a time: three levels of a thousand lines each, a
  // thousand million PUTs, which no machine runs within the stop's 10 s
  // wait, and none of which the stop cuts short.
  auto thousand = [](const std::string& line) {
    std::string text = ">>>a thousand lines\n";
    for (int i = 0; i < 1000; ++i) text += "\\\\\\" + line + "\n";
    return text;
  };
  TempDir dir;
  dir.write("long.mac", thousand("macro file=middle.mac"));
  dir.write("middle.mac", thousand("macro file=inner.mac"));
  dir.write("inner.mac", thousand("put X.1 X.1 + 1"));
  dir.write("p.txt", "runs the macro\n\\\\\\1;macro file=long.mac\n");
  ZavorProcess z(dir, {"LOGO=0"});
  startAccepted(z);
  z.sendLine("dimnew name=X type=i32 size=2");
  z.sendLine("proc file=p.txt run");
  ASSERT_TRUE(counting(z, "X.1")) << z.output();
  const size_t m = z.mark();
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << z.output();
  z.sendLine("y");
  EXPECT_TRUE(z.expectSince(m, "...main background process still running after 10 s: going on without it", 20s))
      << z.output().substr(m);
  ASSERT_TRUE(z.waitExit(20s)) << z.output().substr(m);
  EXPECT_TRUE(endedCleanly(z)) << "wait status " << z.exitStatus() << z.output().substr(m);
  EXPECT_NE(z.output().find("ZAVOR session end.", m), std::string::npos) << z.output().substr(m);
  EXPECT_EQ(z.terminalLocalModes() & (ECHO | ICANON), ECHO | ICANON);
}

// Voluntary context switches of the program's main thread, which runs the
// console loop: each is one wake-up from a wait; -1 when unreadable.
long mainThreadWakeups(const ZavorProcess& z) {
  std::ifstream f("/proc/" + std::to_string(z.pid()) + "/task/" + std::to_string(z.pid()) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

TEST(Session, IdleConsoleSleepsAndShowsHandedLinesOnlyWhileNoKeyWaits) {
  TempDir dir;
  dir.write("rep.txt", "reports every second\n\\\\\\1;EVERY 1S;put NOPE.0 1\n");
  ZavorProcess z(dir, {"LOGO=0"});
  startAccepted(z);
  std::this_thread::sleep_for(500ms);
  // Nothing typed, no DIM, no process: the console waits for its input.
  const long before = mainThreadWakeups(z);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(3s);
  const long idle = mainThreadWakeups(z) - before;
  RecordProperty("idle_console_wakeups_3s", std::to_string(idle));
  // A 10 ms keyboard poll wakes about 300 times in 3 s.
  EXPECT_LT(idle, 30) << "console wake-ups in 3 s";

  // A verbose process whose line fails once a second: each report is shown
  // as it is handed over while no key waits.
  size_t m = z.mark();
  z.sendLine("proc fl=V file=rep.txt run");
  ASSERT_TRUE(z.expectSince(m, "...process resumed.")) << z.output().substr(m);
  ASSERT_TRUE(z.expectSince(m, " RX> [PROC] _ERR_ executing process line [1]", 5s)) << z.output().substr(m);
  // A key waits (a line is being typed): the reports wait for the line's end.
  std::this_thread::sleep_for(300ms);
  m = z.mark();
  z.send("printline held");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(z.output().find(" RX> ", m), std::string::npos) << z.output().substr(m);
  z.send("\r");
  ASSERT_TRUE(z.expectSince(m, "\r\nheld\r\n")) << z.output().substr(m);
  ASSERT_TRUE(z.expectSince(m, " RX> [PROC] ", 3s)) << z.output().substr(m);
  const std::string out = z.output().substr(m);
  EXPECT_LT(out.find("\r\nheld\r\n"), out.find(" RX> [PROC] ")) << out;
  z.sendLine("proc end");
  z.sendLine("finish fl=e");
  EXPECT_TRUE(z.waitExit(10s));
}

}  // namespace
