// OS waits for its program in one place: the program's end, its output, the
// time limit, and the stop (the program's, or on the background thread the
// end of its process), whichever comes first.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "common/globals.h"
#include "console/finish.h"
#include "dim/store_fixture.h"
#include "process/process.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

class OsWait : public DimStore {
 protected:
  void TearDown() override {
    proc_resetState();  // a background process a test started ends
    DimStore::TearDown();
  }
  TempDir dir;
  // A program that says it runs, then sleeps far beyond any bound below.
  std::string longProgram() const {
    return "os exe=/bin/sh ( -c 'touch " + dir.file("started") + " && exec sleep 100' )";
  }
  bool started() const {
    struct stat st;
    return stat(dir.file("started").c_str(), &st) == 0;
  }
  bool waitStarted() const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!started())
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(5ms);
    return true;
  }
};

TEST_F(OsWait, TheProgramsStopEndsTheWaitAndAStopResetSinceDoesNot) {
  // The stop runs on another thread, as a stop signal's does, while the
  // console thread waits for a program with the longest time limit.
  bool sawStart = false;
  std::thread stopper([&] {
    sawStart = waitStarted();
    finish_shutdown(false);
  });
  const std::string r = run(longProgram() + " WAIT=-1 ERRCODE=STOPPED fl=v");
  stopper.join();
  ASSERT_TRUE(sawStart);
  EXPECT_EQ(r, "0");
  const std::string o = out.take();
  EXPECT_NE(o.find(" ended: the program is stopping\n"), std::string::npos) << o;
  EXPECT_NE(o.find("\nSTOPPED\n"), std::string::npos) << o;

  // A later session (the stop's state reset) waits for its program again.
  globals_reset();
  make("T", "STR", 2);
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'sleep 0.2; echo done' ) OUT=T.0 WAIT=60000"), "0");
  EXPECT_EQ(read("T.0").asStr, "done");
}

TEST_F(OsWait, TheEndOfTheBackgroundProcessEndsAWaitThere) {
  dir.write("p.txt", "runs the program\n\\\\\\1;" + longProgram() + " WAIT=100000\n");
  run("proc fl=e file=" + dir.file("p.txt") + " run");
  ASSERT_TRUE(waitStarted());
  // PROC END wakes the thread, and with it the program's wait.
  EXPECT_EQ(run("proc fl=e end"), "0");
  EXPECT_TRUE(proc_waitEnded(60000)) << "the background process still waits for its program";
}

TEST_F(OsWait, AProgramThatClosesItsOutputIsWaitedForToItsEnd) {
  make("T", "STR", 4);
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'exec >&- 2>&-; sleep 0.3; exit 3' ) XCOD=T.0 WAIT=60000"), "0");
  EXPECT_EQ(read("T.0").asStr, "3");
  // And one whose child keeps the output open after it has ended.
  EXPECT_EQ(run("os exe=/bin/sh ( -c 'sleep 5 & echo first; exit 4' ) OUT=T.1 XCOD=T.2 WAIT=60000"), "0");
  EXPECT_EQ(read("T.1").asStr, "first");
  EXPECT_EQ(read("T.2").asStr, "4");
}

}  // namespace
