// FINISH, END, QUIT and EXIT: the question and the ordered shutdown.
#include "console/finish.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/datetime.h"
#include "common/globals.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/text.h"
#include "common/thread.h"
#include "common/wake.h"
#include "console/console_loop.h"
#include "console/startup.h"
#include "console/terminal.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "links/links.h"
#include "process/process.h"

namespace {

std::atomic<int64_t> gStuckMs{10000};
// 0: no stop runs; 1: a stop runs.
std::atomic<int> gStopState{0};
std::atomic<bool> gLeftBehind{false};
std::atomic<bool> gMainEnding{false};

int64_t stopBoundMs() { return 2 * gStuckMs.load() + 5000; }

// Raised when the program's stop begins and not lowered while it runs: a
// wait that the stop should end (OS) watches it.
int stopLatchFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void raiseStopLatch() {
  const uint64_t one = 1;
  const int fd = stopLatchFd();
  if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) return;  // a full counter is raised too
}

// The background process as the shutdown sees it: its status word, and
// whether a thread still exists.
bool procActive() { return dim_procStatus() != 0 || proc_threadAlive(); }

// The first DIM thread still running, as "NAME TX" / "NAME RX"; "" when none.
std::string dimThreadRunning() {
  for (const auto& d : dim_snapshot()) {
    if (d->tx().proc.status.load() != 0) return d->name + " TX";
    if (d->rx().proc.status.load() != 0) return d->name + " RX";
  }
  return "";
}

// One composed command of the stop: with output on under its heading and
// with "fl=E", otherwise silently with "fl=e".
void runStep(bool out, const char* heading, const std::string& keyword, const std::string& rest) {
  if (out) {
    out_line(heading);
    interp_run(keyword + " fl=E" + rest);
    out_line("");
  } else {
    interp_run(keyword + " fl=e" + rest);
  }
}

std::string stuckText() { return num_formatFloat(static_cast<double>(gStuckMs.load()) / 1000.0) + " s"; }

void runShutdown(bool localEcho);

}  // namespace

void finish_setStuckLimitMs(int64_t ms) { gStuckMs.store(ms); }

bool finish_threadsLeftBehind() { return gLeftBehind.load() || proc_threadAlive() || links_liveThreads() > 0; }

void finish_shutdown(bool localEcho) {
  int idle = 0;
  if (!gStopState.compare_exchange_strong(idle, 1)) {
    // Another thread runs the stop: wait for its end, bounded as it is.
    const int64_t start = clk_monoMs();
    while (gStopState.load() == 1 && clk_monoMs() - start < stopBoundMs()) wake_sleep(nullptr, 10);
    return;
  }
  struct Done {
    ~Done() { gStopState.store(0); }
  } done;
  progStopping.store(true);
  raiseStopLatch();
  runShutdown(localEcho);
}

int finish_stopFd() {
  const int fd = stopLatchFd();
  // A latch left raised by a stop that was reset since (tests start
  // afresh) is lowered; a stop that begins meanwhile sets progStopping
  // first, which the waiter looks at before it waits.
  if (fd >= 0 && !progStopping.load()) {
    uint64_t v = 0;
    if (::read(fd, &v, sizeof v) < 0) v = 0;
  }
  return fd;
}

namespace {

void runShutdown(bool localEcho) {
  auto out = [&] { return localEcho && echoOn(); };
  clk_sleepMs(1000);

  if (procActive()) {
    if (out()) out_line("...stopping main background process");
    // The thread ends at its next line, and no process line can start it again.
    proc_requestStop();
    if (interp_hasCommand("PROC")) interp_run("proc end");
    const int64_t start = clk_monoMs();
    int64_t lastStatusLine = start - 1000;
    bool stopped = true;
    while (procActive()) {
      int64_t now = clk_monoMs();
      int32_t st = dim_procStatus();
      if (st == 5 && out() && now - lastStatusLine >= 1000) {
        out_line("...status: " + std::to_string(st));
        lastStatusLine = now;
      }
      if (now - start >= gStuckMs.load()) {
        out_line("...main background process still running after " + stuckText() + ": going on without it");
        gLeftBehind.store(true);
        stopped = false;
        break;
      }
      // The thread's end is announced; the wait ends no later than the next
      // status line or the stuck limit. The status word may still lag the
      // thread's end a moment.
      const int64_t waitMs = std::max<int64_t>(1, std::min<int64_t>(1000, gStuckMs.load() - (now - start)));
      if (!proc_threadAlive() || proc_waitEnded(waitMs)) wake_sleep(nullptr, 1);
    }
    if (stopped && out()) {
      out_line("... main background process stopped.");
      out_line("");
    }
  }

  const bool haveCom = interp_hasCommand("COM");
  if (haveCom) runStep(out(), "... stopping DIMs RX/TX process", "com", " dim=_ALL_ off");

  // Every DIM thread that was started, also one whose DIM is no longer in
  // the list, has ended before the DIMs are released.
  const int64_t start = clk_monoMs();
  for (;;) {
    const std::string running = dimThreadRunning();
    const bool live = links_liveThreads() > 0;
    if (!live && running.empty()) break;
    if (clk_monoMs() - start >= gStuckMs.load()) {
      out_line("...DIM " + (running.empty() ? std::string("(deleted)") : running) + " thread still running after " +
               stuckText() + ": going on without it");
      gLeftBehind.store(true);
      break;
    }
    // Woken when a thread ends; a side whose status word has not yet
    // followed its thread's end is looked at again a moment later.
    if (live)
      links_waitThreadsEnded(20);
    else
      wake_sleep(nullptr, 1);
  }

  if (haveCom) runStep(out(), "... disconnecting DIMs RX/TX process", "com", " dim=_ALL_ disc");
  if (interp_hasCommand("DELALLDIM")) runStep(out(), "... releasing DIMs memory", "delalldim", "");
  main_releaseDimList();
}

}  // namespace

void cmd_finish(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  if (!a.examine([](const std::string&) { return false; })) return;
  if (!a.run) {
    // "1" from FINISH ends the session; HELP after a bad word stopped nothing.
    result = "0";
    return;
  }
  std::string answer;
  if (a.outputOn()) {
    out_raw("Exit ? (Y/N) ");
    con_readLine(answer);
  } else {
    clk_sleepMs(1000);
    answer = "Y";
  }
  if (str_upper(answer) != "Y") {
    result = "0";
    return;
  }
  finish_shutdown(a.echo);
  if (a.outputOn()) {
    out_line("ZAVOR session end.");
    out_line("");
  }
  result = "1";
}

// ---- stop signals

namespace {

// SIGQUIT too: Ctrl+\ at the prompt stops in order as Ctrl+C does.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal";
  }
}

// Leaves at once: the terminal as it was, no destruction of shared state
// that other threads may still use.
[[noreturn]] void leaveNow(int code) {
  term_restoreMode();
  _exit(code);
}

std::atomic<bool> gSignalStopDone{false};

void signalStop(int sig) {
  out_line("");
  out_line(std::string("...") + signalName(sig) + " received: stopping");
  finish_shutdown(true);
  if (echoOn()) {
    out_line("ZAVOR session end.");
    out_line("");
  }
  gSignalStopDone.store(true);
}

void watchSignals() {
  const sigset_t set = stopSignalSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (gMainEnding.load()) leaveNow(0);
  if (!thr_startDetached([sig] { signalStop(sig); })) leaveNow(128 + sig);
  const int64_t start = clk_monoMs();
  const struct timespec step {
    0, 20 * 1000 * 1000
  };
  for (;;) {
    if (gSignalStopDone.load()) leaveNow(0);
    if (clk_monoMs() - start >= stopBoundMs()) {
      out_line("...the stop did not end in time: leaving");
      leaveNow(0);
    }
    const int again = sigtimedwait(&set, nullptr, &step);
    if (again > 0) {
      out_line(std::string("...") + signalName(again) + " received again: leaving at once");
      leaveNow(128 + again);
    }
  }
}

}  // namespace

void finish_blockStopSignals() {
  (void)stopLatchFd();  // made at the start, before descriptors may run short
  const sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void finish_startSignalWatcher() { thr_startDetached(watchSignals); }

void finish_mainEnding() { gMainEnding.store(true); }
