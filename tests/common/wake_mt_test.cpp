// The one wait: descriptor, wake token and deadline.
#include "common/wake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Two connected local stream sockets, closed when the test ends; writing to one end makes the
// other end readable.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

TEST(Wake, DeadlinePassesWithNothingElse) {
  TwakeToken t;
  SocketPair sp;
  const int64_t start = wake_nowMs();
  // Nothing is written and the token is never woken, so only the 30 ms deadline can end the wait.
  EXPECT_EQ(wake_waitFor(sp.fd[0], POLLIN, &t, 30), TwakeResult::deadline);
  EXPECT_GE(wake_nowMs() - start, 30);
  // 0 only looks.
  EXPECT_EQ(wake_waitFor(sp.fd[0], POLLIN, &t, 0), TwakeResult::deadline);
}

TEST(Wake, ATokenWokenBeforeTheWaitIsSeenOnceAndCleared) {
  TwakeToken t;
  t.wake();
  t.wake();
  // A descriptor of -1 with no events waits on the token alone.
  EXPECT_EQ(wake_waitFor(-1, 0, &t, 5000), TwakeResult::woken);
  // Two wakes before one wait are one wake-up.
  EXPECT_EQ(wake_waitFor(-1, 0, &t, 0), TwakeResult::deadline);
  // clear() reports whether a wake was pending, so it is false once the wait has consumed the
  // wake.
  EXPECT_FALSE(t.clear());
  t.wake();
  EXPECT_TRUE(t.clear());
  // With the token cleared, the 1 ms sleep runs out, and wake_sleep reports false.
  EXPECT_FALSE(wake_sleep(&t, 1));
}

TEST(Wake, AnotherThreadWakesASleeperAtOnce) {
  TwakeToken t;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = wake_sleep(&t, 60000); });
  // The pause lets the sleeper reach its wait, so the wake reaches a thread that is already
  // blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t start = wake_nowMs();
  t.wake();
  sleeper.join();
  EXPECT_TRUE(woke.load());
  // Far below the 60 s the sleeper asked for.
  EXPECT_LT(wake_nowMs() - start, 30000);
}

TEST(Wake, AReadyDescriptorWinsAndLeavesTheTokenForTheNextWait) {
  TwakeToken t;
  SocketPair sp;
  ASSERT_EQ(::write(sp.fd[1], "x", 1), 1);
  t.wake();
  short ev = 0;
  // Data and a pending wake are both present: the descriptor is reported and the token stays set.
  EXPECT_EQ(wake_waitFor(sp.fd[0], POLLIN, &t, 5000, &ev), TwakeResult::ready);
  EXPECT_TRUE(ev & POLLIN);
  char c;
  ASSERT_EQ(::read(sp.fd[0], &c, 1), 1);
  // Once the byte is read, only the earlier wake is left to end this wait.
  EXPECT_EQ(wake_waitFor(sp.fd[0], POLLIN, &t, 5000), TwakeResult::woken);
}

TEST(Wake, AShutDownSocketEndsAWaitInAnotherThread) {
  TwakeToken t;
  SocketPair sp;
  TwakeResult r = TwakeResult::failed;
  std::thread reader([&] { r = wake_waitFor(sp.fd[0], POLLIN, &t, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::shutdown(sp.fd[0], SHUT_RDWR);
  reader.join();
  EXPECT_EQ(r, TwakeResult::ready);
}

TEST(Wake, NothingToWaitForAndNoEndIsRefused) {
  // With no descriptor, no token and no deadline the wait could never end, so it fails.
  EXPECT_EQ(wake_waitUntil(-1, 0, nullptr, -1), TwakeResult::failed);
}

}  // namespace
