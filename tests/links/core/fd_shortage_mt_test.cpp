// Link sides when the process has no descriptor left: the socket and the
// wake-up a side needs cannot be made, the side says so with the reason and
// no thread starts that could not be woken. And how many descriptors a
// connected side holds.
#include <dirent.h>
#include <sys/resource.h>

#include "links/io/udp.h"
#include "links/link_fixture.h"

namespace {

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1;  // the one opendir holds
}

// While it lives, the process may open no further descriptor: the soft
// limit sits at the lowest free descriptor number.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int next = ::dup(0);
    if (next >= 0) ::close(next);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(next < 0 ? 0 : next);
    ok_ = next >= 0 && setrlimit(RLIMIT_NOFILE, &low) == 0 && ::dup(0) < 0;
  }
  ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

using FdShortage = LinkTest;

// The address build carries UndefinedBehaviorSanitizer's vptr check, which
// opens a pipe of its own to look at memory: with no descriptor left it
// reports a false type fault and ends the test. The thread build runs these.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTypeChecksNeedDescriptors = true;
#else
constexpr bool kTypeChecksNeedDescriptors = false;
#endif

// What a command prints, with output on.
std::string exec_capture(const std::string& line) {
  OutCapture cap;
  flag_set(qsf_echo);
  interp_run(line);
  flag_clear(qsf_echo);
  return cap.take();
}

TEST_F(FdShortage, UdpSocketHoldsNoDescriptorBesideItsOwn) {
  const int before = openDescriptors();
  {
    TlinkUdp sock;
    ASSERT_TRUE(sock.bind("127.0.0.1", 0));
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FdShortage, UdpDimConnectedBothWaysHoldsFourDescriptors) {
  newDim("A");
  const std::string port = std::to_string(freeUdpPort());
  const int before = openDescriptors();
  exec("com fl=e dim=A ms=1 conn on tx UDP 127.0.0.1 " + port + " rx UDP 127.0.0.1 " + port);
  ASSERT_TRUE(waitFor([&] { return runs("A", true) && runs("A", false); }));
  // Its two sockets and one wake-up for each of its two threads.
  EXPECT_EQ(openDescriptors(), before + 4);
  exec("com fl=e dim=A off disc");
}

TEST_F(FdShortage, CloseEndsAWaitOfAnotherThreadThatHasNoTokenAtOnce) {
  auto sock = std::make_shared<TlinkUdp>();
  ASSERT_TRUE(sock->bind("127.0.0.1", 0));
  std::atomic<bool> done{false};
  std::atomic<int64_t> tookMs{-1};
  std::thread waiter([&] {
    const int64_t t0 = clk_monoMs();
    std::string out;
    sock->recvDatagram(out, 1000);
    tookMs.store(clk_monoMs() - t0);
    done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sock->close();
  waiter.join();
  ASSERT_TRUE(done.load());
  // Well before the call's own time-out of 1 s.
  EXPECT_LT(tookMs.load(), 900);
}

TEST_F(FdShortage, SideWithoutADescriptorForItsSocketSaysWhyAtCom) {
  if (kTypeChecksNeedDescriptors) GTEST_SKIP() << "no descriptor left for the sanitizer's own checks";
  newDim("A");
  const std::string port = std::to_string(freeUdpPort());
  exec("com fl=e dim=A rx UDP 127.0.0.1 " + port);
  std::string out;
  {
    NoDescriptorLeft none;
    ASSERT_TRUE(none.ok());
    out = exec_capture("com dim=A rxconn");
  }
  EXPECT_NE(out.find("...error connecting DIM A: UDP error: Too many open files"), std::string::npos) << out;
  EXPECT_EQ(conn("A", false), "OFF");
  EXPECT_NE(outMsg("A", false).find("Too many open files"), std::string::npos);
  // With descriptors again the side opens.
  exec("com fl=e dim=A rxconn");
  EXPECT_EQ(conn("A", false), "ON");
}

TEST_F(FdShortage, ThreadWithoutADescriptorForItsWakeUpIsNotStarted) {
  if (kTypeChecksNeedDescriptors) GTEST_SKIP() << "no descriptor left for the sanitizer's own checks";
  newDim("A");
  TdimPtr a = dim("A");
  std::string why;
  {
    NoDescriptorLeft none;
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(rxtx_startThread(a, true, &why));
  }
  EXPECT_EQ(why, "Too many open files");
  EXPECT_EQ(a->tx().proc.status.load(), 0);
  EXPECT_EQ(rxtx_liveThreads(), 0);
  // With descriptors again the thread starts, and stops at once when told.
  ASSERT_TRUE(rxtx_startThread(a, true, &why));
  ASSERT_TRUE(waitFor([&] { return runs("A", true); }));
  const int64_t t0 = clk_monoMs();
  EXPECT_TRUE(rxtx_stopThread(*a, true, 5000));
  EXPECT_LT(clk_monoMs() - t0, 2000);
}

// A side that could not start for want of descriptors (no socket for its
// connection, no wake-up for its thread) comes back by itself once there are
// descriptors again, when its automatic reconnection is on.
TEST_F(FdShortage, SideThatCouldNotStartComesBackByItselfWithReconnection) {
  if (kTypeChecksNeedDescriptors) GTEST_SKIP() << "no descriptor left for the sanitizer's own checks";
  for (const char* side : {"rx", "tx"}) {
    SCOPED_TRACE(side);
    const bool tx = side[0] == 't';
    const std::string name = std::string("S") + side;
    const std::string upper = str_upper(name);
    newDim(name);
    const std::string s = side;
    exec("com fl=e dim=" + name + " ms=1 " + s + " UDP 127.0.0.1 " + std::to_string(freeUdpPort()));
    std::string out;
    {
      NoDescriptorLeft none;
      ASSERT_TRUE(none.ok());
      out = exec_capture("com dim=" + name + " " + s + "reconn " + s + "conn " + s + "on");
    }
    EXPECT_NE(out.find("Too many open files"), std::string::npos) << out;
    ASSERT_TRUE(waitFor([&] { return runs(upper, tx) && conn(upper, tx) == "ON"; }, 10000))
        << out << outMsg(upper, tx) << " status " << dim(upper)->side(tx).proc.status.load();
  }
  // COM OFF ends them as any other.
  exec("com fl=e dim=_ALL_ off");
  EXPECT_TRUE(waitFor([] { return rxtx_liveThreads() == 0; }));
}

}  // namespace
