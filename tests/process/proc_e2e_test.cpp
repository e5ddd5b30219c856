// The real program with the real background thread: a process file counts in
// a DIM while the operator watches the value rise at the prompt.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

// The value that "read CNT.0" prints (-1 when none).
long readCounter(ZavorProcess& z) {
  size_t m = z.mark();
  z.sendLine("read CNT.0");
  if (!z.expectSince(m, " > \r\n")) return -1;
  // The edited line ends with its line end; READ prints the value on a line of its own.
  static const std::regex value("\\r\\n([0-9]+)\\r\\n");
  std::string out = z.output().substr(m);
  std::smatch sm;
  return std::regex_search(out, sm, value) ? std::stol(sm[1]) : -1;
}

// Reads the value until ok accepts it (at most 10 s); the last value read.
template <typename F>
long readUntil(ZavorProcess& z, F ok) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  long v = readCounter(z);
  while (!ok(v) && std::chrono::steady_clock::now() < until) v = readCounter(z);
  return v;
}

TEST(ProcEndToEnd, ProcessFileCountsWhileTheOperatorWatches) {
  TempDir dir;
  dir.write("count.txt",
            "A process that counts\n"
            "\\\\\\1 ; put CNT.0 CNT.0 + 1\n"
            "\\\\\\1 ; put NOPE.0 1\n");
  ZavorProcess z(dir, {"LOGO=0"});
  ASSERT_TRUE(z.expect("system management:")) << z.output();
  z.sendLine("YES");
  ASSERT_TRUE(z.expect(" > \r\n")) << z.output();

  z.sendLine("dimnew name=CNT type=i32 size=2");
  ASSERT_TRUE(z.expect("...new DIM CNT:I32 created.")) << z.output();
  z.sendLine("proc ms=20 file=count.txt run");
  ASSERT_TRUE(z.expect("...process resumed.")) << z.output();

  // The first pass comes a second after the start; then the value rises.
  size_t m = z.mark();
  z.sendLine("proc info");
  ASSERT_TRUE(z.expectSince(m, "UTC time: FALSE")) << z.output();
  const long first = readUntil(z, [](long v) { return v > 0; });
  ASSERT_GT(first, 0) << z.output();
  const long second = readUntil(z, [&](long v) { return v > first; });
  EXPECT_GT(second, first) << z.output();

  m = z.mark();
  z.sendLine("proc info");
  EXPECT_TRUE(z.expectSince(m, "Last status: RUN")) << z.output();

  // A typed SEND line goes to the running process.
  m = z.mark();
  z.sendLine("send x");
  EXPECT_TRUE(z.expectSince(m, "...command sent to background process...")) << z.output();

  // With verbose on, the failing line is reported at the console.
  m = z.mark();
  z.sendLine("proc fl=V");
  EXPECT_TRUE(z.expectSince(m, " RX> [PROC] _ERR_ executing process line [2] \"1;put FL=e NOPE.0 1\" ...")) << z.output();
  z.sendLine("proc fl=v");

  z.sendLine("proc end");
  // Once the status is END the thread has acted on it: the value stays.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool endSeen = false;
  while (!endSeen && std::chrono::steady_clock::now() < until) {
    m = z.mark();
    z.sendLine("proc info");
    endSeen = z.expectSince(m, "UTC time: FALSE") && z.output().find("Last status: END", m) != std::string::npos;
  }
  ASSERT_TRUE(endSeen) << z.output();
  const long ended = readCounter(z);
  m = z.mark();
  z.sendLine("proc info");
  ASSERT_TRUE(z.expectSince(m, "UTC time: FALSE")) << z.output();
  EXPECT_EQ(readCounter(z), ended) << z.output();

  m = z.mark();
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << z.output();
  z.sendLine("y");
  EXPECT_TRUE(z.expect("ZAVOR session end.", 15s)) << z.output();
  EXPECT_TRUE(z.waitExit(15s));
}

}  // namespace
