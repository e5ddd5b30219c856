// Ending the real background thread against what keeps it busy: process
// lines that give PROC RUN again, a pass that does not come back, a program
// started by OS that never ends; and the reports it leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "common/datetime.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "console/console.h"
#include "console/finish.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/process.h"
#include "support/e2e.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

int value(const std::string& address) {
  std::string r = interp_run("read fl=e " + address);
  return r.empty() || r[0] == '_' ? -1 : std::stoi(r);
}

// A process that is alive and not a zombie.
bool pidAlive(long pid) {
  if (pid <= 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] != 'Z';
}

long readPid(const TempDir& dir, const std::string& name) {
  std::ifstream f(dir.file(name));
  long pid = 0;
  return f >> pid ? pid : 0;
}

// Runs job on a helper thread; done tells when it came back.
struct Helper {
  std::atomic<bool> done{false};
  std::thread t;
  explicit Helper(std::function<void()> job) : t([this, job] {
    job();
    done.store(true);
  }) {}
  ~Helper() {
    if (t.joinable()) t.join();
  }
};

// A pass probe that holds the pass while the gate is shut, and one that
// throws (the way out for a thread that would otherwise never end).
std::atomic<bool> gGateShut{false};
std::atomic<bool> gInProbe{false};
void gateProbe() {
  gInProbe.store(true);
  while (gGateShut.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void throwingProbe() { throw std::runtime_error("test: end this pass"); }

class ProcStop : public ::testing::Test {
 protected:
  void SetUp() override {
    globals_reset();
    proc_resetState();
    proc_setFixedWaitsMs(20);
    proc_setStopLimitMs(10000);
    main_registerAllCommands();
    interp_run("dimnew fl=e name=N type=i32 size=4");
  }
  void TearDown() override {
    gGateShut.store(false);
    mainProc.command = ps_end;
    if (!waitFor([] { return !proc_threadAlive(); }, 3000)) proc_setPassProbe(throwingProbe);
    EXPECT_TRUE(waitFor([] { return !proc_threadAlive(); }));
    proc_setPassProbe(nullptr);
    proc_setStopLimitMs(10000);
    proc_resetState();
    dim_releaseAll();
    globals_reset();
  }
  TempDir dir;
  // Writes a process file of the given lines (a header first).
  std::string processFile(const std::string& name, const std::vector<std::string>& lines) {
    std::string text = "process " + name + "\n";
    for (const auto& l : lines) text += "\\\\\\" + l + "\n";
    dir.write(name, text);
    return dir.file(name);
  }
};

TEST_F(ProcStop, LoadWinsOverARunThatTheProcessLinesGive) {
  // Every pass gives RUN again at its end; the load's END, which comes
  // during the long pass, must still end the thread.
  std::vector<std::string> lines(300, "1;put N.0 N.0 + 1");
  lines.push_back("1;proc run");
  const std::string first = processFile("first.txt", lines);
  const std::string second = processFile("second.txt", {"1;put N.1 N.1 + 1"});
  interp_run("proc fl=e ms=0 file=" + first + " run");
  ASSERT_TRUE(waitFor([] { return value("N.0") > 3; }));

  std::string said;
  Helper load([&] {
    OutCapture cap;
    interp_run("proc file=" + second);
    said = cap.text();
  });
  const bool ended = waitFor([&] { return load.done.load(); }, 8000);
  if (!ended) proc_setPassProbe(throwingProbe);  // lets the stuck load finish
  load.t.join();
  ASSERT_TRUE(ended) << "the load never ended the thread";
  EXPECT_NE(said.find("...process resumed."), std::string::npos) << said;
  EXPECT_EQ(mainProc.command.load(), ps_run);
  // The new lines run on a new thread.
  EXPECT_TRUE(waitFor([] { return value("N.1") > 2; }));
  const int firstCount = value("N.0");
  EXPECT_TRUE(waitFor([] { return value("N.1") > 6; }));
  EXPECT_EQ(value("N.0"), firstCount);
  EXPECT_EQ(mainProc.lines.size(), 2u);
}

TEST_F(ProcStop, LoadIsRefusedWhenTheThreadDoesNotEnd) {
  const std::string first = processFile("first.txt", {"1;put N.0 N.0 + 1"});
  const std::string second = processFile("second.txt", {"1;put N.1 N.1 + 1"});
  interp_run("proc fl=e ms=1 file=" + first + " run");
  ASSERT_TRUE(waitFor([] { return value("N.0") > 2; }));
  // The next pass does not come back until the gate opens.
  gInProbe.store(false);
  gGateShut.store(true);
  proc_setPassProbe(gateProbe);
  ASSERT_TRUE(waitFor([] { return gInProbe.load(); }));
  proc_setStopLimitMs(300);

  std::string said;
  Helper load([&] {
    OutCapture cap;
    interp_run("proc file=" + second);
    said = cap.text();
  });
  const bool back = waitFor([&] { return load.done.load(); }, 5000);
  gGateShut.store(false);
  proc_setPassProbe(nullptr);
  load.t.join();
  ASSERT_TRUE(back) << "the load waited without a bound";
  EXPECT_NE(said.find("...process load refused: the background process did not end within 0.3 s"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("...process resumed."), std::string::npos) << said;
  // The lines stay, the command word is RUN again and the thread goes on.
  ASSERT_EQ(mainProc.lines.size(), 2u);
  EXPECT_EQ(mainProc.lines[1], "1;put FL=e N.0 N.0 + 1");
  EXPECT_EQ(mainProc.command.load(), ps_run);
  const int before = value("N.0");
  EXPECT_TRUE(waitFor([&] { return value("N.0") > before + 2; }));
}

TEST_F(ProcStop, AStopEndsTheProgramThatOsWaitsFor) {
  // The program writes its own number and that of a child in its group
  // which ignores the terminate request, then waits for ever.
  dir.write("hang.sh",
            "#!/bin/sh\n"
            "(trap '' TERM; exec sleep 1000) &\n"
            "echo $! > " + dir.file("kid") + "\n"
            "echo $$ > " + dir.file("pid.tmp") + "\n"
            "mv " + dir.file("pid.tmp") + " " + dir.file("pid") + "\n"
            "exec sleep 1000\n");
  chmod(dir.file("hang.sh").c_str(), 0755);
  const std::string other = processFile("other.txt", {"1;put N.1 N.1 + 1"});

  struct Stopper {
    const char* name;
    std::function<void()> stop;
  };
  const Stopper stoppers[] = {
      {"proc end", [] { interp_run("proc end"); }},
      {"a load", [&] { interp_run("proc fl=e file=" + other); }},
      {"FINISH", [] { finish_shutdown(false); }},
  };
  for (const auto& s : stoppers) {
    SCOPED_TRACE(s.name);
    std::remove(dir.file("pid").c_str());
    interp_run("dimnew fl=e name=N type=i32 size=4");
    mainProc.halts.store(0);
    globals_reset();
    const std::string first = processFile("first.txt", {"1;put N.0 N.0 + 1|os exe=" + dir.file("hang.sh") + " wait=-1"});
    interp_run("proc fl=e ms=1 file=" + first + " run");
    ASSERT_TRUE(waitFor([&] { return readPid(dir, "pid") > 0; })) << "the program never started";
    const long pid = readPid(dir, "pid");
    const long kid = readPid(dir, "kid");
    ASSERT_TRUE(pidAlive(pid));

    Helper stop(s.stop);
    // A load starts a new thread for the new lines; the others leave none.
    const bool restarts = std::string(s.name) == "a load";
    const bool back = waitFor([&] { return stop.done.load() && (restarts || !proc_threadAlive()); }, 6000);
    if (!back) {
      kill(pid, SIGKILL);  // lets the stuck wait finish
      kill(kid, SIGKILL);
    }
    stop.t.join();
    EXPECT_TRUE(back) << "the wait for the program held the stop up";
    EXPECT_TRUE(waitFor([&] { return !pidAlive(pid) && !pidAlive(kid); }, 3000)) << "the program outlived the stop";
    kill(kid, SIGKILL);
    mainProc.command = ps_end;
    ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); }));
  }
}

TEST_F(ProcStop, ReportsTheConsoleHasNotTakenSurviveTheThreadsEnd) {
  // Each firing reports one failure; nobody takes the reports while it runs.
  interp_run("proc fl=e ms=1 fl=V file=" + processFile("p.txt", {"1;put N.0 N.0 + 1|put NOPE.0 1"}) + " run");
  ASSERT_TRUE(waitFor([] { return value("N.0") > 20; }));
  interp_run("proc end");
  ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); }));
  const int fired = value("N.0");
  std::vector<std::string> reports = proc_takeReports();
  for (auto more = proc_takeReports(); !more.empty(); more = proc_takeReports())
    reports.insert(reports.end(), more.begin(), more.end());
  ASSERT_EQ(static_cast<int>(reports.size()), fired);
  for (const auto& r : reports)
    EXPECT_EQ(r, "_ERR_ executing process line [1] \"1;put FL=e N.0 N.0 + 1|put FL=e NOPE.0 1\" ...\n");
  // A new start does not drop what a console that was busy has not taken yet.
  interp_run("proc run");
  ASSERT_TRUE(waitFor([&] { return value("N.0") > fired + 3; }));
  interp_run("proc end");
  ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); }));
  size_t second = 0;
  for (auto more = proc_takeReports(); !more.empty(); more = proc_takeReports()) second += more.size();
  EXPECT_EQ(static_cast<int>(second), value("N.0") - fired);
}

TEST_F(ProcStop, ResetGivesUpOnAThreadThatDoesNotEnd) {
  interp_run("proc fl=e ms=1 file=" + processFile("p.txt", {"1;put N.0 N.0 + 1"}) + " run");
  ASSERT_TRUE(waitFor([] { return value("N.0") > 2; }));
  gInProbe.store(false);
  gGateShut.store(true);
  proc_setPassProbe(gateProbe);
  ASSERT_TRUE(waitFor([] { return gInProbe.load(); }));
  proc_setStopLimitMs(200);
  std::atomic<bool> threw{false};
  Helper reset([&] {
    try {
      proc_resetState();
    } catch (const std::exception&) {
      threw.store(true);
    }
  });
  const bool back = waitFor([&] { return reset.done.load(); }, 4000);
  gGateShut.store(false);
  proc_setPassProbe(nullptr);
  reset.t.join();
  EXPECT_TRUE(back) << "the reset waited without a bound";
  EXPECT_TRUE(threw.load());
  EXPECT_EQ(mainProc.lines.size(), 2u);  // nothing was reset under the thread
}

TEST_F(ProcStop, NoThreadStartsWhileALoadInstalls) {
  interp_run("proc fl=e ms=1 file=" + processFile("p.txt", {"1;put N.0 N.0 + 1"}) + " run");
  ASSERT_TRUE(waitFor([] { return value("N.0") > 2; }));
  // Another dispatching thread tries to start one while the load copies.
  std::atomic<int> startedMeanwhile{-1};
  TprocCompiled c = proc_compileLines({"H", "1;put N.1 N.1 + 1"});
  const bool installed = proc_install(c.lines, [&](const std::string& line) {
    if (line != "...process ended. Copying commands...") return;
    std::thread other([&] { startedMeanwhile.store(proc_startThread() ? 1 : 0); });
    other.join();
  });
  EXPECT_TRUE(installed);
  EXPECT_EQ(startedMeanwhile.load(), 0) << "a thread started while the lines were replaced";
  EXPECT_FALSE(proc_threadAlive());
  EXPECT_EQ(mainProc.command.load(), ps_run);  // restored, for PROC to start the new thread
}

TEST_F(ProcStop, ARunThatCannotBeTakenUpIsReported) {
  interp_run("proc fl=e ms=1 file=" + processFile("p.txt", {"1;put N.0 N.0 + 1"}) + " run");
  ASSERT_TRUE(waitFor([] { return value("N.0") > 2; }));
  // The thread acts on END and then does not let go of its claim.
  gInProbe.store(false);
  gGateShut.store(true);
  proc_setExitProbe(gateProbe);
  interp_run("proc end");
  ASSERT_TRUE(waitFor([] { return gInProbe.load(); }));
  std::string said;
  {
    OutCapture cap;
    interp_run("proc run");
    said = cap.text();
  }
  gGateShut.store(false);
  proc_setExitProbe(nullptr);
  EXPECT_EQ(said, "...PROC error: the background process is still ending after 2 s: RUN was not taken up\n");
}

TEST_F(ProcStop, TheProgramsStopEndsAProgramOsWaitsForOnTheConsole) {
  dir.write("hang.sh",
            "#!/bin/sh\n"
            "echo $$ > " + dir.file("pid.tmp") + "\n"
            "mv " + dir.file("pid.tmp") + " " + dir.file("pid") + "\n"
            "exec sleep 6\n");
  chmod(dir.file("hang.sh").c_str(), 0755);
  // The stop comes from another thread (as a stop signal's does) while this
  // thread waits for the program without a limit.
  Helper stop([&] {
    if (waitFor([&] { return readPid(dir, "pid") > 0; })) finish_shutdown(false);
  });
  const auto start = Clock::now();
  interp_run("os exe=" + dir.file("hang.sh") + " wait=-1");
  const auto waited = Clock::now() - start;
  stop.t.join();
  EXPECT_LT(waited, std::chrono::seconds(4)) << "the wait outlasted the stop";
  EXPECT_FALSE(pidAlive(readPid(dir, "pid")));
}

}  // namespace
