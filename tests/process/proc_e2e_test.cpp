// The real program with the real background thread: a process file counts in
// a DIM while the operator watches the value rise at the prompt.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

// The value that "read CNT.0" prints (-1 when none came). The value is
// looked for itself, since the output of an earlier command may still be
// coming in.
long readCounter(ZavorProcess& z) {
  const size_t m = z.mark();
  z.sendLine("read CNT.0");
  // The edited line ends with its line end; READ prints the value on a line of its own.
  static const std::regex value("read CNT\\.0[^\\n]*\\r\\n([0-9]+)\\r\\n");
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::smatch sm;
  for (;;) {
    const std::string out = z.output().substr(m);
    if (std::regex_search(out, sm, value)) return std::stol(sm[1]);
    if (std::chrono::steady_clock::now() >= until) return -1;
    z.expectSince(z.mark(), "\n", 50ms);
  }
}

// The status word that "proc info" shows ("" when none came).
std::string procStatus(ZavorProcess& z) {
  const size_t m = z.mark();
  z.sendLine("proc info");
  if (!z.expectSince(m, "Sleep for ")) return "";
  const std::string out = z.output();
  const size_t p = out.find("Last status: ", m);
  return p == std::string::npos ? "" : out.substr(p + 13, out.find('\r', p) - p - 13);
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
  while (procStatus(z) != "END" && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_EQ(procStatus(z), "END") << z.output();
  const long ended = readCounter(z);
  EXPECT_GT(ended, 0);
  EXPECT_EQ(procStatus(z), "END");
  EXPECT_EQ(readCounter(z), ended) << z.output();

  m = z.mark();
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << z.output();
  z.sendLine("y");
  EXPECT_TRUE(z.expect("ZAVOR session end.", 15s)) << z.output();
  EXPECT_TRUE(z.waitExit(15s));
}

}  // namespace
