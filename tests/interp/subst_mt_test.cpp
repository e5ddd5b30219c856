#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base64.h"
#include "common/globals.h"
#include "console/console.h"
#include "interp/interp.h"
#include "interp/subst.h"

namespace {

std::atomic<int> gBadLines{0};
std::atomic<int> gSeen[3];

// Receives the dispatched line after substitutions and symbols.
void cmd_check(std::string& result, std::vector<std::string>& words) {
  std::string line = str_join(words, " ");
  int kind = line == "testcryp one.x two.x end" ? 1 : line == "testcryp one.y two.y end" ? 2
             : line == "testcryp aaa bbb end"    ? 0
                                                  : -1;
  if (kind < 0)
    ++gBadLines;
  else
    ++gSeen[kind];
  result = "ok";
}

// A table of many entries whose two used patterns both give one variant.
std::string tableOf(const std::string& v) {
  std::string t;
  for (int i = 0; i < 200; ++i) t += ">>>filler" + std::to_string(i) + v + "\n\\\\\\pat" + std::to_string(i) + "\n";
  t += ">>>one." + v + "\n\\\\\\aaa\n>>>two." + v + "\n\\\\\\bbb\n";
  return t;
}

TEST(SubstThreads, ReaderSeesOneWholeTable) {
  main_registerAllCommands();
  interp_addCommand("TESTCRYP", cmd_check);
  globals_reset();
  const std::string x = "loadsub fl=e RAM=" + b64_encode(tableOf("x"));
  const std::string y = "loadsym fl=e RAM=" + b64_encode(tableOf("y"));
  const std::string y2 = "loadsub fl=e RAM=" + b64_encode(tableOf("y"));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string r;
      interp_run(r, "testcryp aaa bbb end", {.quiet = true});
      if (r != "ok") ++gBadLines;
    }
  });
  std::thread loader([&] {
    for (int i = 0; i < 150; ++i) {
      EXPECT_NE(interp_run(i % 2 ? x : y2), "");
      // The symbol table is swapped too; it has nothing to do on these lines
      // once the substitutions replaced both words.
      if (i % 50 == 0) {
        EXPECT_NE(interp_run(y), "");
      }
    }
    stop.store(true);
  });
  loader.join();
  reader.join();
  EXPECT_EQ(gBadLines.load(), 0);
  EXPECT_GT(gSeen[1].load() + gSeen[2].load(), 0);
  substTable.store(nullptr);
  symbolTable.store(nullptr);
}

}  // namespace
