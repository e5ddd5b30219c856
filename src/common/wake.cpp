/*
 * Waits by poll on up to three descriptors, a caller's descriptor, a per-thread eventfd token and
 * an optional latch, until one reports or a steady-clock deadline passes. Wake calls add to the
 * token's counter and one read clears them; TeventCount gives condition-variable waiters the same
 * change-driven wake.
 */
#include "common/wake.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

int64_t wake_nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TwakeToken::TwakeToken() { make(); }

TwakeToken::~TwakeToken() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

int TwakeToken::make() {
  if (fd_.load(std::memory_order_acquire) >= 0) return 0;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // An errno of 0 is reported as EMFILE so a failure never looks like success.
  if (fd < 0) return errno != 0 ? errno : EMFILE;
  fd_.store(fd, std::memory_order_release);
  return 0;
}

void TwakeToken::wake() {
  const uint64_t one = 1;
  const int fd = fd_.load(std::memory_order_acquire);
  // A failed write can only mean a full counter, which still leaves the
  // token readable.
  if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) return;
}

bool TwakeToken::clear() {
  uint64_t v = 0;
  const int fd = fd_.load(std::memory_order_acquire);
  // One read returns and zeroes the whole counter, clearing any number of pending wakes; with none
  // pending the nonblocking read fails and this gives false.
  return fd >= 0 && ::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

TwakeResult wake_waitUntil(int fd, short events, TwakeToken* token, int64_t deadlineMs, short* revents) {
  return wake_waitUntilLatched(fd, events, token, -1, deadlineMs, revents);
}

TwakeResult wake_waitUntilLatched(int fd, short events, TwakeToken* token, int latchFd, int64_t deadlineMs,
                                  short* revents) {
  pollfd p[3];
  int n = 0;
  int fdAt = -1, tokenAt = -1, latchAt = -1;
  // The latch is tested first, so a raised latch reports woken even when the descriptor is ready
  // too.
  if (latchFd >= 0) {
    latchAt = n;
    p[n++] = pollfd{latchFd, POLLIN, 0};
  }
  if (fd >= 0) {
    fdAt = n;
    p[n++] = pollfd{fd, events, 0};
  }
  if (token && token->fd() >= 0) {
    tokenAt = n;
    p[n++] = pollfd{token->fd(), POLLIN, 0};
  }
  // Nothing to wait for and no end: refuse rather than sleep for ever.
  if (n == 0 && deadlineMs < 0) return TwakeResult::failed;
  for (;;) {
    int timeout = -1;
    if (deadlineMs >= 0) {
      const int64_t left = deadlineMs - wake_nowMs();
      // Clamped to int for poll; a longer wait times out at INT_MAX ms and loops while the
      // deadline is still ahead.
      timeout = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    const int r = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return TwakeResult::failed;
    }
    if (r == 0) {
      // poll may return a little early on a coarse clock; wait out the rest.
      if (deadlineMs < 0 || wake_nowMs() < deadlineMs) continue;
      return TwakeResult::deadline;
    }
    if (latchAt >= 0 && p[latchAt].revents != 0) return TwakeResult::woken;
    if (fdAt >= 0 && p[fdAt].revents != 0) {
      if (revents) *revents = p[fdAt].revents;
      return TwakeResult::ready;
    }
    if (tokenAt >= 0 && p[tokenAt].revents != 0) {
      // Reached only when the descriptor did not report, so the token is consumed just as woken is
      // returned.
      token->clear();
      return TwakeResult::woken;
    }
  }
}

TwakeResult wake_waitFor(int fd, short events, TwakeToken* token, int64_t timeoutMs, short* revents) {
  return wake_waitUntil(fd, events, token, timeoutMs < 0 ? -1 : wake_nowMs() + timeoutMs, revents);
}

bool wake_sleep(TwakeToken* token, int64_t ms) {
  // With no time to wait, only takes a pending wake-up.
  if (ms <= 0) return token && token->clear();
  return wake_waitFor(-1, 0, token, ms) == TwakeResult::woken;
}

// ---- event count

uint64_t TeventCount::value() const { return count_.load(std::memory_order_acquire); }

void TeventCount::notify() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Raising the count under the mutex keeps it from landing between a waiter's check and its
    // sleep, which would miss it.
    count_.fetch_add(1, std::memory_order_acq_rel);
  }
  cv_.notify_all();
}

bool TeventCount::waitChange(uint64_t seen, int64_t deadlineMs) {
  std::unique_lock<std::mutex> lk(m_);
  auto changed = [&] { return count_.load(std::memory_order_acquire) != seen; };
  if (deadlineMs < 0) {
    cv_.wait(lk, changed);
    return true;
  }
  // The deadline is on the clock wake_nowMs() reads.
  const auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs));
  // wake_nowMs counts steady_clock milliseconds since its epoch, so deadlineMs converts straight
  // to a steady_clock time point.
  return cv_.wait_until(lk, until, changed);
}
