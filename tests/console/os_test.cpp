// OS: real programs run without a shell, their results in STR DIM elements.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "console/os.h"
#include "console/os_runner.h"
#include "dim/store_fixture.h"
#include "support/e2e.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// No child of this process is left, running or unreaped.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class Os : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("T", "STR", 8);
    make("N", "I32", 4);
  }
  static std::string str(const std::string& address) { return read(address).asStr; }
  static void set(const std::string& address, const std::string& text) { ASSERT_TRUE(os_storeText(address, text)); }
};

TEST_F(Os, EchoWithParameterListStoresOrPrints) {
  EXPECT_EQ(run("os exe=/bin/echo PAR= 'a b' c =PAR OUT=T.0"), "0");
  EXPECT_EQ(str("T.0"), "a b c");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(run("os exe=/bin/echo ( hello world )"), "0");
  EXPECT_EQ(out.take(), "hello world\n");  // an empty error output prints nothing
  // With output off nothing is printed.
  EXPECT_EQ(run("os fl=e exe=/bin/echo ( hello )"), "0");
  EXPECT_EQ(out.take(), "");
}

TEST_F(Os, VerboseListsTheParameters) {
  EXPECT_EQ(run("os exe=/bin/echo ( 'a b' ) fl=V OUT=T.0 XCOD=T.1 XSTS=T.2"), "0");
  std::string o = out.take();
  EXPECT_NE(o.find("...executing command \"/bin/echo\"\n...par.0: \"a b\"\n...command executing...\n"),
            std::string::npos)
      << o;
  EXPECT_EQ(o.find("...par.1"), std::string::npos) << o;
  EXPECT_EQ(str("T.0"), "a b");
  // Without addresses the exit status and code are printed (verbose only).
  EXPECT_EQ(run("os exe=/bin/sh fl=v ( -c 'exit 2' )"), "0");
  o = out.take();
  EXPECT_NE(o.find("...exitStatus: 512\n...exitCode: 2\n"), std::string::npos) << o;
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'exit 2' )"), "0");
  EXPECT_EQ(out.take().find("...exit"), std::string::npos);
}

TEST_F(Os, QuotedParameters) {
  struct Case {
    TopArrOfAnsiString raw, params;
  } cases[] = {
      {{"'a", "b'", "c"}, {"a b", "c"}},
      {{"'a'", "b"}, {"a", "b"}},
      {{"'", "a", "b", "'"}, {"a b"}},
      {{"'", "'"}, {""}},
      {{"x'", "'y"}, {"x", "y"}},          // a closing quote alone opens nothing
      {{"'a", "b", "c"}, {"a b c"}},      // a quote never closed takes the rest
      {{"''"}, {""}},
      {{"a'b"}, {"a'b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(os_parameters(c.raw), c.params) << str_join(c.raw, " ");
}

TEST_F(Os, ExitCodesAndStatus) {
  struct Case {
    const char* script;
    const char* code;
    const char* status;
  } cases[] = {
      {"'exit 0'", "0", "0"},
      {"'exit 3'", "3", "768"},
      {"'exit 255'", "255", "65280"},
      {"'kill -KILL $$'", "137", "9"},  // ended by a signal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(std::string("os exe=/bin/sh ( -c ") + c.script + " ) XCOD=T.2 XSTS=T.3 WAIT=5000"), "0");
    EXPECT_EQ(str("T.2"), c.code) << c.script;
    EXPECT_EQ(str("T.3"), c.status) << c.script;
  }
  EXPECT_TRUE(noChildLeft());
}

TEST_F(Os, OutputReachesTheDimByteForByte) {
  set("T.1", "untouched");
  // Binary bytes, a quote, lines that look like commands and expressions.
  EXPECT_EQ(run("os exe=/usr/bin/printf ( 'x\\001\\200\\377y\\nread T.1\\n$FF+1 (2*3)\\n\\047q\\047 eval 1+2' ) "
                "OUT=T.0 ERR=T.4 WAIT=5000"),
            "0");
  EXPECT_EQ(str("T.0"), std::string("x\x01\x80\xffy\nread T.1\n$FF+1 (2*3)\n'q' eval 1+2"));
  EXPECT_EQ(str("T.1"), "untouched");
  EXPECT_EQ(str("T.4"), "");
  // Error output apart from standard output; both trimmed at their ends.
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'echo \" oops \" >&2; printf \"\\n fine \\n\\n\"' ) OUT=T.0 ERR=T.1 WAIT=5000"),
            "0");
  EXPECT_EQ(str("T.0"), "fine");
  EXPECT_EQ(str("T.1"), "oops");
}

TEST_F(Os, OutputLargerThanAPipeIsKeptWhole) {
  // 300000 bytes: far more than a pipe holds, read while the program runs.
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'yes | head -c 300000' ) OUT=T.0 WAIT=20000"), "0");
  std::string s = str("T.0");
  EXPECT_EQ(s.size(), 299999u);  // the last line end trimmed
  EXPECT_EQ(s.substr(0, 6), "y\ny\ny\n");
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'yes | head -c 300000' ) OUT=T.0 WAIT=-1"), "0");
  EXPECT_EQ(str("T.0").size(), 299999u);
}

TEST_F(Os, OutputBeyondTheLimitIsCutWithANote) {
  const std::string bytes = std::to_string(kOsKeepMax + 1000);
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'yes | head -c " + bytes + "' ) OUT=T.0 WAIT=60000"), "0");
  std::string s = str("T.0");
  EXPECT_GE(s.size(), kOsKeepMax - 1);
  EXPECT_LE(s.size(), kOsKeepMax);
  EXPECT_NE(out.take().find("...warning: the standard output was cut to " + std::to_string(kOsKeepMax) +
                            " bytes, 1000 bytes more were dropped"),
            std::string::npos);
}

TEST_F(Os, WaitEndsAProgramThatRunsTooLong) {
  set("T.0", "old");
  auto t0 = Clock::now();
  // The programs here sleep far longer than any machine takes to reach the
  // time limit, so only the limit can have ended them.
  EXPECT_EQ(run("os exe=/bin/sleep ( 100 ) WAIT=100 OUT=T.0 ERR=T.1 XCOD=T.2 ERRCODE=TIMEOUT fl=v"), "0");
  long ms = msSince(t0);
  EXPECT_GE(ms, 100);
  EXPECT_LT(ms, 50000);
  EXPECT_EQ(str("T.1"), "TIMEOUT");
  EXPECT_EQ(str("T.0"), "");  // emptied by the address check, nothing delivered
  EXPECT_EQ(str("T.2"), "");
  std::string o = out.take();
  EXPECT_NE(o.find("...error: command started at "), std::string::npos) << o;
  EXPECT_NE(o.find(" timed out after 100 milliseconds"), std::string::npos) << o;
  EXPECT_EQ(o.find("still running"), std::string::npos) << o;
  EXPECT_TRUE(noChildLeft());

  // Without an error address the error code is printed.
  EXPECT_EQ(run("os exe=/bin/sleep ( 100 ) WAIT=50 ERRCODE=LATE"), "0");
  EXPECT_EQ(out.take(), "LATE\n");
  // The default limit is 100 ms.
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'sleep 100; echo late' ) OUT=T.0"), "0");
  EXPECT_EQ(str("T.0"), "");
  // A negative WAIT waits until the end.
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'sleep 0.3; echo done' ) OUT=T.0 WAIT=-1"), "0");
  EXPECT_EQ(str("T.0"), "done");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(Os, AProgramThatIgnoresTheTerminateRequestIsStillEnded) {
  auto t0 = Clock::now();
  // The shell and its sleep both ignore SIGTERM; the process group goes anyway.
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'trap \"\" TERM; sleep 100; echo x' ) WAIT=100 OUT=T.0 fl=v"), "0");
  EXPECT_LT(msSince(t0), 50000);
  EXPECT_NE(out.take().find("...!!! command still running !!! ..."), std::string::npos);
  EXPECT_EQ(str("T.0"), "");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(Os, BadWordsRunNothing) {
  TempDir dir;
  const std::string mark = dir.file("ran");
  const std::string touch = " exe=/usr/bin/touch ( " + mark + " ) WAIT=5000";
  struct Case {
    std::string words;
    std::string message;  // "" : silent
  } cases[] = {
      {"OUT=NODIM.0", "...error: wrong output message address\n"},
      {"IN=T.99", "...error: wrong input message address\n"},
      {"ERR=N.0", "...error: wrong error message address\n"},  // not an STR DIM
      {"XCOD=T", "...error: wrong exit code address\n"},
      {"XSTS=T.X", "...error: wrong exit status address\n"},
      {"WAIT=abc", "...error: \"timeout\" must be a valid number\n"},
      {"WAIT=200000", ""},
      {"HELP", interp_helpOf("OS") + "\n"},
      {"fl=e OUT=NODIM.0", ""},
  };
  for (const auto& c : cases) {
    // The WAIT= of the case comes last and so wins over the one of touch.
    EXPECT_EQ(run("os" + touch + " " + c.words), "0") << c.words;
    EXPECT_EQ(out.take(), c.message) << c.words;
    EXPECT_FALSE(file_exists(mark)) << c.words;
  }
  // No program named, or a parameter list left open: nothing, silently.
  EXPECT_EQ(run("os ( x )"), "0");
  EXPECT_EQ(run("os exe=/usr/bin/touch ( " + mark), "0");
  EXPECT_EQ(out.take(), "");
  EXPECT_FALSE(file_exists(mark));
  // FL=? gives the help at once.
  EXPECT_EQ(run("os" + touch + " fl=?"), interp_helpOf("OS"));
  EXPECT_FALSE(file_exists(mark));
  // The address check empties the element even when nothing runs.
  set("T.5", "x");
  EXPECT_EQ(run("os IN=T.5 WAIT=abc fl=e"), "0");
  EXPECT_EQ(str("T.5"), "");
  // And the good case, for contrast.
  EXPECT_EQ(run("os" + touch), "0");
  EXPECT_TRUE(file_exists(mark));
}

TEST_F(Os, UnrecognisedWordsAndTheParameterList) {
  // An unknown word is reported with result "1"; the program still runs.
  EXPECT_EQ(run("os exe=/bin/echo ( a ) bogus OUT=T.0"), "1");
  EXPECT_EQ(out.take(), "OS err.1: parameter \"BOGUS\" not valid.\n");
  EXPECT_EQ(str("T.0"), "a");
  EXPECT_EQ(run("os exe=/bin/echo ) OUT=T.0"), "1");
  out.take();
  // Inside the list every word is a parameter, FL=, HELP and EXE= included.
  EXPECT_EQ(run("os exe=/bin/echo PAR= FL=e HELP EXE=x =par OUT=T.0"), "0");
  EXPECT_EQ(str("T.0"), "FL=e HELP EXE=x");
  EXPECT_EQ(out.take(), "");
  // Addresses are upper-cased; ERRCODE= is taken as typed.
  EXPECT_EQ(run("os exe=/bin/sleep ( 100 ) wait=20 err=t.6 errcode=Too_Slow"), "0");
  EXPECT_EQ(str("T.6"), "Too_Slow");
}

TEST_F(Os, AProgramThatCannotStart) {
  struct Case {
    const char* exe;
  } cases[] = {{"/nonexistent/program"}, {"echo"} /* no search is made */, {"/etc/hostname"} /* not executable */};
  for (const auto& c : cases) {
    set("T.0", "old");
    EXPECT_EQ(run(std::string("os exe=") + c.exe + " ( x ) OUT=T.0 ERRCODE=E ERR=T.1"), "0") << c.exe;
    EXPECT_EQ(out.take(), "...OS command error\n") << c.exe;
    EXPECT_EQ(str("T.0"), "") << c.exe;
    EXPECT_EQ(str("T.1"), "") << c.exe;
  }
  EXPECT_EQ(run("os fl=e exe=/nonexistent/program"), "0");
  EXPECT_EQ(out.take(), "");
}

TEST(OsRunner, ReadsBothStreamsAndEnds) {
  TosProcess p;
  p.start("/bin/sh", {"-c", "printf out; printf err >&2; exit 7"});
  p.waitEnd();
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.out().text, "out");
  EXPECT_EQ(p.err().text, "err");
  EXPECT_EQ(p.exitCode(), 7);
  EXPECT_TRUE(WIFEXITED(p.status()));
  // Standard input is empty, not the test's own.
  TosProcess cat;
  cat.start("/bin/cat", {});
  cat.waitEnd();
  EXPECT_EQ(cat.out().text, "");
  EXPECT_EQ(cat.exitCode(), 0);
  // A descriptor this program holds without close-on-exec (a port, a
  // socket) is not passed on.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  TosProcess sh;
  const std::string n = std::to_string(fd);
  sh.start("/bin/sh", {"-c", "if [ -e /proc/self/fd/" + n + " ]; then echo open; else echo closed; fi"});
  sh.waitEnd();
  close(fd);
  EXPECT_EQ(sh.out().text, "closed\n");
}

TEST(OsRunner, AProgramThatWritesWithoutPauseLeavesTheReaderItsClock) {
  // A writer that never pauses, before and after the program it came from
  // has ended: each poll reads a bounded amount, so WAIT= is kept.
  struct Case {
    const char* script;
  } cases[] = {{"exec cat /dev/zero"}, {"cat /dev/zero & exit 0"}};
  for (const auto& c : cases) {
    TosProcess p;
    p.start("/bin/sh", {"-c", c.script});
    // Most bytes one poll read while the program ran, and once it had ended.
    uint64_t worstRunning = 0, worstEnded = 0, before = 0;
    auto t0 = Clock::now();
    while (msSince(t0) < 1000) {
      p.poll(1);
      const uint64_t now = p.out().text.size() + p.out().dropped;
      uint64_t& worst = p.running() ? worstRunning : worstEnded;
      worst = std::max(worst, now - before);
      before = now;
    }
    EXPECT_LT(worstRunning, uint64_t{kOsReadStep} + 65536) << c.script;
    EXPECT_LT(worstEnded, uint64_t{kOsReadStep} + kOsKeepMax + 2 * 65536) << c.script;
    EXPECT_EQ(p.out().text.size(), kOsKeepMax) << c.script;
    p.kill();
  }
}

// A process that exists and is not a zombie.
bool pidAlive(long pid) {
  std::string stat;
  if (pid <= 0 || !file_exists("/proc/" + std::to_string(pid) + "/stat")) return false;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  stat.assign(buf, n);
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

template <typename F>
bool waitFor(F cond, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() >= end) return cond();
    usleep(1000);
  }
  return true;
}

TEST(OsRunner, AProgramLeftRunningIsEndedWithItsChildren) {
  TempDir dir;
  long kid = 0;
  {
    TosProcess p;
    // The shell starts a child of its own and waits for it.
    p.start("/bin/sh", {"-c", "sleep 1000 & echo $! > " + dir.file("kid.tmp") + " && mv " + dir.file("kid.tmp") +
                                  " " + dir.file("kid") + " && wait"});
    ASSERT_TRUE(waitFor([&] { return file_exists(dir.file("kid")); }, 5000));
    kid = std::stol(dir.read("kid"));
    EXPECT_TRUE(pidAlive(kid));
    EXPECT_TRUE(p.poll(0));
  }  // destroyed while running
  EXPECT_TRUE(noChildLeft());
  EXPECT_TRUE(waitFor([&] { return !pidAlive(kid); }, 3000)) << "the child outlived the program";
}

}  // namespace
