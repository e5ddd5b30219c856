// The one wait of the program's worker threads: a thread sleeps until a
// descriptor is ready, its wake token is woken (a stop, a changed setting or
// new work for it) or a deadline passes, whichever comes first. A thread with
// nothing to do therefore costs nothing until one of the three happens.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <poll.h>  // POLLIN, POLLOUT for the events of a wait

// Milliseconds of the real monotonic clock. Waits run on it, whatever clock
// the program's interval logic uses (tests may replace that one).
int64_t wake_nowMs();

// A wake token (an eventfd). wake() may be called from any thread, any number
// of times; the waiting thread sees one wake-up and the token is cleared when
// a wait reports it.
//
// The eventfd can fail (no descriptor left): the token then has none, wakes
// nobody, and make() tries again; a thread that depends on being woken is
// not started on a token without one.
class TwakeToken {
 public:
  TwakeToken();
  ~TwakeToken();
  TwakeToken(const TwakeToken&) = delete;
  TwakeToken& operator=(const TwakeToken&) = delete;

  void wake();
  // Clears a pending wake-up without waiting; true when one was pending.
  bool clear();
  int fd() const { return fd_.load(std::memory_order_acquire); }
  // Makes the eventfd when the token has none. 0 when it has one now, else
  // the errno of the failed attempt. Not concurrent with itself.
  int make();

 private:
  std::atomic<int> fd_{-1};
};

enum class TwakeResult {
  ready,     // the descriptor reported (revents says what)
  woken,     // the token was woken (and is now cleared)
  deadline,  // the deadline passed
  failed,    // poll failed (errno says why)
};

// Waits for events on fd (none when fd < 0), for the token (none when null)
// and until deadlineMs on wake_nowMs() (no deadline when deadlineMs < 0).
// EINTR restarts the wait with the time that is left. When both the
// descriptor and the token report, `ready` wins and the token stays set, so
// the next wait returns at once.
TwakeResult wake_waitUntil(int fd, short events, TwakeToken* token, int64_t deadlineMs, short* revents = nullptr);

// The same wait with a latch beside the token: latchFd is a descriptor the
// caller raises and lowers itself (an eventfd), which this wait watches and
// never reads, so one raise ends every wait that watches it, in any number of
// threads. A raised latch reports `woken` (the token is left as it is).
TwakeResult wake_waitUntilLatched(int fd, short events, TwakeToken* token, int latchFd, int64_t deadlineMs,
                                  short* revents = nullptr);

// The same with a time-out in ms from now (< 0: none; 0: only looks).
TwakeResult wake_waitFor(int fd, short events, TwakeToken* token, int64_t timeoutMs, short* revents = nullptr);

// Sleeps up to ms, or until the token is woken; true when woken.
bool wake_sleep(TwakeToken* token, int64_t ms);

// An event count: a number that notify() raises and that any number of
// threads wait to see change. A waiter reads the count, looks at its own
// condition, and waits for a count other than the one it read, so a change
// that came between its look and its wait is never missed, whatever the
// number of waiters. One that detached threads use must outlive them (make
// it on the heap and keep it).
class TeventCount {
 public:
  uint64_t value() const;
  void notify();
  // Waits until the count differs from seen or deadlineMs (wake_nowMs())
  // passes (no deadline when < 0); true when it changed.
  bool waitChange(uint64_t seen, int64_t deadlineMs);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::atomic<uint64_t> count_{0};
};
