// Threads that run the same lines, each through its own prepared lines,
// while another thread loads tables and makes the DIM again with another
// type: every result is one that the line gives from its text in one of the
// states the DIMs and tables pass through, never a mix or a stale one.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "interp/prepared.h"
#include "interp/subst.h"

namespace {

std::string ram(const std::string& text) { return "RAM=" + b64_encode(text); }

TEST(PreparedLinesThreads, ReadersSeeOneWholeState) {
  main_registerAllCommands();
  globals_reset();
  flag_clear(qsf_echo);
  dim_releaseAll();
  interp_setPreparedLines(true);
  ASSERT_EQ(interp_run("dimnew fl=e name=D type=I32 size=4"), "0");
  ASSERT_EQ(interp_run("write fl=e D.1 4"), "0");
  // The states: D as I32 with D.1 = 4 or as R64 with D.1 = 2.5 (or 0 just
  // after it is made, or no D at all), and VALVE
  // replaced by 1 or by 100 (or left, an unknown identifier).
  const std::vector<std::string> steps = {
      "loadsub fl=e " + ram(">>>1\n\\\\\\VALVE\n"),
      "dimdel fl=e name=D",
      "dimnew fl=e name=D type=R64 size=4",
      "write fl=e D.1 2.5",
      "loadsub fl=e " + ram(">>>100\n\\\\\\VALVE\n"),
      "dimdel fl=e name=D",
      "dimnew fl=e name=D type=I32 size=4",
      "write fl=e D.1 4",
  };
  const std::set<std::string> evalResults = {"5", "104", "3.5", "102.5", "1", "100", "_ERR_"};
  const std::set<std::string> cmpResults = {"1", "0", "-1"};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, runs{0};
  auto reader = [&] {
    while (!stop.load()) {
      std::string r = interp_run("eval fl=e D.1 + VALVE");
      if (!evalResults.count(r)) ++bad;
      r = interp_run("cmp fl=e D.1 , 3 >");
      if (!cmpResults.count(r)) ++bad;
      ++runs;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  // The changes start once the readers run (on a busy machine they may
  // otherwise all come after the last change).
  while (runs.load() == 0) std::this_thread::yield();
  for (int round = 0; round < 40; ++round)
    for (const auto& s : steps) interp_run(s);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(runs.load(), 0);
  // Once the changes are over, every thread sees the last state at once.
  EXPECT_EQ(interp_run("eval fl=e D.1 + VALVE"), "104");
  std::string fromOther;
  std::thread([&] { fromOther = interp_run("eval fl=e D.1 + VALVE"); }).join();
  EXPECT_EQ(fromOther, "104");
  substTable.store(nullptr);
  dim_releaseAll();
}

}  // namespace
