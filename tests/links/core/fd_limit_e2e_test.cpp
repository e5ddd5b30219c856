// The program at the edges of the machine's limits: few descriptors left, no
// room for another thread. A side that cannot be set up says why at COM; the
// others carry lines, and stopping them takes its usual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limits of the child programs for one test; the children after it get
// the test's own again.
struct ChildLimits {
  ChildLimits(int resource, unsigned long soft, unsigned long hard) { e2e_setChildLimit(resource, soft, hard); }
  ~ChildLimits() { e2e_clearChildLimits(); }
};

// A line of /proc/<pid>/limits, e.g. "Max open files".
std::string limitsLine(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return line;
  return "";
}

void startProgram(ZavorProcess& z, int dims) {
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  z.sendLine("dimnew name=C type=i32 size=" + std::to_string(dims));
  for (int i = 0; i < dims; ++i) z.sendLine("dimnew name=U" + std::to_string(i) + " type=i32 size=1");
  ASSERT_TRUE(z.expect("...new DIM U" + std::to_string(dims - 1) + ":I32 created.")) << e2e_tail(z);
  ASSERT_TRUE(e2e_runBackground(z)) << e2e_tail(z);
}

// The output of one COM line (from its echo to the prompt that follows it).
std::string comOutput(ZavorProcess& z, const std::string& line, const std::string& lastText) {
  const size_t m = z.mark();
  z.sendLine(line);
  EXPECT_TRUE(z.expectSince(m, lastText, 20s)) << e2e_tail(z);
  return z.output().substr(m);
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(FdLimitEndToEnd, SoftOpenFileLimitIsRaisedToTheHardOneAtStart) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 512) GTEST_SKIP() << "hard open-file limit too low: " << own.rlim_max;
  const unsigned long hard = own.rlim_max > 4096 ? 4096 : own.rlim_max;
  ChildLimits limits(RLIMIT_NOFILE, 256, hard);
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"});
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  std::istringstream line(limitsLine(z.pid(), "Max open files").substr(std::string("Max open files").size()));
  unsigned long soft = 0, seenHard = 0;
  line >> soft >> seenHard;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(seenHard, hard);
  z.sendLine("flag echo_off");
  z.sendLine("finish");
  EXPECT_TRUE(z.waitExit(20s));
}

// Under a limit of 64 descriptors, 30 UDP DIMs connected both ways, each
// sending to itself: every side that could not be set up says why at COM,
// every DIM that was set up carries its line, and COM OFF and FINISH end
// without waiting on a thread that cannot be woken.
TEST(FdLimitEndToEnd, SidesWithoutADescriptorSayWhyAndTheOthersCarryLines) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers need descriptors of their own (UBSan's memory check opens
  // a pipe), so with none left they report faults that are not there and end
  // the program; the in-process shortage tests cover these builds.
  GTEST_SKIP() << "a sanitized program cannot run out of descriptors";
#endif
  constexpr int kDims = 30;
  ChildLimits limits(RLIMIT_NOFILE, 64, 64);
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"});
  startProgram(z, kDims);

  std::vector<bool> setUp(kDims, false);
  int refused = 0;
  for (int i = 0; i < kDims; ++i) {
    const std::string name = "U" + std::to_string(i);
    const std::string port = std::to_string(e2e_freeUdpPort());
    const std::string out = comOutput(z, "com dim=" + name + " ms=1 conn on tx UDP 127.0.0.1 " + port +
                                             " rx UDP 127.0.0.1 " + port,
                                      "...starting RX process for DIM " + name);
    // The start lines come last; give a failure line behind them its time.
    const size_t m = z.mark();
    z.sendLine("flag");
    z.expectSince(m, "> ", 5s);
    const std::string all = out + z.output().substr(m);
    const bool failed = has(all, "...error connecting DIM " + name) || has(all, "...error starting");
    if (failed) {
      ++refused;
      EXPECT_TRUE(has(all, "Too many open files")) << "DIM " << name << " failed without its reason:\n" << all;
    } else {
      EXPECT_TRUE(has(all, "...DIM " + name + " connected")) << all;
      setUp[i] = true;
    }
  }
  EXPECT_GT(refused, 0) << "the limit was never reached";
  int carried = 0;
  for (int i = 0; i < kDims; ++i) {
    if (!setUp[i]) continue;
    const std::string n = std::to_string(i);
    z.sendLine("send U" + n + " put C." + n + " " + std::to_string(100 + i));
    EXPECT_TRUE(e2e_waitValue(z, "C." + n, 100 + i, 100)) << "DIM U" << n << " carried nothing\n" << e2e_tail(z);
    ++carried;
  }
  EXPECT_GT(carried, 0) << "no DIM could be set up under the limit";
  std::printf("%d of %d DIMs set up and carrying lines under the limit, %d told why not\n", carried, kDims, refused);

  const size_t m = z.mark();
  const auto t0 = Clock::now();
  z.sendLine("com dim=_ALL_ off");
  z.sendLine("flag");
  ASSERT_TRUE(z.expectSince(m, "flag", 20s)) << e2e_tail(z);
  ASSERT_TRUE(z.expectSince(m + 1, "> ", 20s)) << e2e_tail(z);
  const auto offTook = Clock::now() - t0;
  EXPECT_FALSE(has(z.output().substr(m), "does not stop")) << e2e_tail(z);
  // COM OFF of a thread that can be woken ends within a pass or two; one that
  // cannot waits out its idle wait (seconds).
  EXPECT_LT(offTook, 3s) << e2e_tail(z);

  z.sendLine("flag echo_off");
  const auto t1 = Clock::now();
  z.sendLine("finish");
  EXPECT_TRUE(z.waitExit(30s)) << e2e_tail(z);
  // FINISH waits 1 s before its stop and 1 s for the answer it assumes.
  EXPECT_LT(Clock::now() - t1, 6s) << e2e_tail(z);
}

// A thread that cannot be made (no address space left for its stack) is told
// at COM with the reason, and the side stays without a thread.
TEST(FdLimitEndToEnd, ThreadThatCannotBeStartedIsToldAtCom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be set on a sanitized program";
#else
  TempDir dir;
  ZavorProcess z(dir, {"LOGO=0"});
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  z.sendLine("dimnew name=U type=i32 size=1");
  ASSERT_TRUE(z.expect("...new DIM U:I32 created.")) << e2e_tail(z);
  // Room for a little more memory, none for a 4 MiB stack.
  std::ifstream status("/proc/" + std::to_string(z.pid()) + "/status");
  std::string line;
  long vmKb = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) vmKb = std::stol(line.substr(7));
  ASSERT_GT(vmKb, 0);
  const std::string as = std::to_string((vmKb + 1024) * 1024);
  const std::string cmd = "prlimit --pid " + std::to_string(z.pid()) + " --as=" + as + ":" + as;
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "prlimit could not set the limit";
  const size_t m = z.mark();
  z.sendLine("com dim=U on tx UDP 127.0.0.1 9 rx UDP any 0");
  z.sendLine("flag");
  ASSERT_TRUE(z.expectSince(m, "...starting RX process for DIM U", 20s)) << e2e_tail(z);
  z.expectSince(m, "flag", 10s);
  std::this_thread::sleep_for(200ms);
  // A side whose thread could not be made shows no thread (status 0).
  const size_t s = z.mark();
  z.sendLine("dimstat U.TXPROC");
  ASSERT_TRUE(z.expectSince(s, "TXPROC: ", 10s)) << e2e_tail(z);
  z.expectSince(s, " > ", 5s);
  if (!has(z.output().substr(s), "TXPROC: 0")) GTEST_SKIP() << "the thread start could not be made to fail";
  const std::string out = z.output().substr(m);
  EXPECT_TRUE(has(out, "...error starting TX process for DIM U: Resource temporarily unavailable")) << out;
  EXPECT_TRUE(has(out, "...error starting RX process for DIM U: Resource temporarily unavailable")) << out;
  z.signal(SIGKILL);
  z.waitExit(10s);
#endif
}

}  // namespace
