// The background process thread: its loop, the RUN pass and the hand-overs
// between it and the console.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/console_io.h"
#include "common/datetime.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/globals.h"
#include "common/handover.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/thread.h"
#include "common/wake.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/process.h"

TmainProc mainProc;

const char* const procStateNames[6] = {"END", "RESET", "RUN", "PAUSE", "STOP", "ERROR"};

namespace {

// Typed SEND lines for the thread (promptCmdQueue -> bgCmdQueue).
THandover<std::string> gPromptCmds;
// Report lines for the console (procOutPending -> procOutLines).
THandover<std::string> gReports;

// The prompt batches are numbered in the order they are handed over (one
// batch at a time, so they are taken in the same order). EMPTYQ Q=_PROC_
// names the batch that was handed when it ran; only that batch is dropped,
// never one handed over after it.
std::atomic<uint64_t> gPromptBatchesHanded{0};
std::atomic<uint64_t> gPromptBatchesTaken{0};
std::atomic<uint64_t> gPromptBatchToDrop{0};  // 0: none
std::mutex gPromptTakeMutex;                  // a take and its number
// The highest batch whose lines have all run (or were dropped). Batches are
// finished in their order, so every batch numbered up to it is done; one
// taken and not yet finished is still with the thread. It rises only under
// the claim signal's mutex and every rise is announced (promptBatchFinished),
// so the console waits for it in one place.
std::atomic<uint64_t> gPromptBatchesDone{0};
std::atomic<int64_t> gPromptRunWaitMs{5000};
void promptBatchFinished(uint64_t batch);

// Typed SEND lines that found the hand-over full wait in the console's
// prompt queue; the idle console hands them over once it can, so it is told
// when the hand-over comes free or the process starts to run.
void wakeConsoleForWaitingLines() {
  if (con_promptQueueSize() > 0) con_wake();
}

// The batch handed over, if any; batch receives its number (0: none). Its
// lines are empty when EMPTYQ dropped it.
std::vector<std::string> takePromptBatch(uint64_t& batch) {
  batch = 0;
  std::vector<std::string> lines;
  {
    // Taking and numbering are one step: the console may hand over the next
    // batch and take it back the moment the thread has taken one, and the
    // two must not swap their numbers.
    std::lock_guard<std::mutex> g(gPromptTakeMutex);
    lines = gPromptCmds.take();
    if (lines.empty()) return lines;
    batch = ++gPromptBatchesTaken;
  }
  wakeConsoleForWaitingLines();
  if (batch == gPromptBatchToDrop.load()) lines.clear();
  return lines;
}

std::atomic<int64_t> gFixedWaitMs{1000};
std::atomic<int64_t> gStopLimitMs{10000};
std::atomic<TprocPassProbe> gPassProbe{nullptr};
std::atomic<TprocPassProbe> gExitProbe{nullptr};
thread_local bool tOnThread = false;

constexpr size_t kOutMsgMax = 2000;

bool failed(const std::string& r) { return str_startsWithCi(r, "_ERR"); }
bool halted() { return mainProc.halts.load() > 0; }
bool reportsOn() { return echoOn() && mainProc.verbose.load(); }
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Marks the calling thread as the background process for a scope.
struct OnThreadScope {
  bool wasOn = tOnThread;
  bool wasRefused = interp_consoleOnlyRefused();
  OnThreadScope() {
    tOnThread = true;
    interp_setConsoleOnlyRefused(true);
  }
  ~OnThreadScope() {
    tOnThread = wasOn;
    interp_setConsoleOnlyRefused(wasRefused);
  }
};

// Runs one handed line silently with substitutions; a failure is reported
// with the given tail.
void runHanded(const std::string& line, const std::string& tailBeforeQuote) {
  if (line.empty()) return;
  std::string r;
  interp_run(r, line, {.silent = true});
  if (failed(r) && reportsOn()) proc_report(r + tailBeforeQuote + quoted(line) + " ...\n");
}

// ---- RUN pass step 1: data logs that are due

std::atomic<TprocLogSaveHook> gLogSaveHook{nullptr};

// Lets go of the oldest records that cannot reach the file: the file keeps
// only its newest cap characters, so once the newer records fill the cap
// the ones before them would be cut off at once. The records kept are never
// fewer than the cap takes, so the file comes out as it would with all of
// them. Returns how many went.
size_t dropPastCap(std::vector<std::string>& records, size_t cap) {
  size_t bytes = 0;
  for (const auto& r : records) bytes += r.size();
  size_t n = 0;
  while (n < records.size() && bytes - records[n].size() >= cap) bytes -= records[n++].size();
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void saveLog(TdimH& dim, TrxtxLog& log, const char* side) {
  if (!log.save.ready()) return;
  double now = dt_nowProc();
  double last = log.lastSave.load();
  int32_t period = log.periodSec.load();
  // A process clock set back (time sync, daylight saving) must not hold the
  // lines for that long: a save time in the future counts as due.
  if (!(now > last + period / 86400.0 || now < last)) return;
  // A save that failed is tried again after the save period (a second at
  // least), not at every pass: a full or read-only disk then costs one
  // attempt a period, not a copy of the file a pass.
  const int64_t mono = clk_monoMs();
  if (mono < log.retryAtMs.load()) return;
  std::vector<std::string> handed = log.save.take();
  const int32_t maxKB = log.maxKB.load();
  TprocLogSaveOutcome out;
  out.dropped = dropPastCap(handed, maxKB > 0 ? static_cast<size_t>(maxKB) * 1024u : 0u);
  std::string text;
  for (const auto& s : handed) text += s;
  if (!text.empty()) {
    std::string fileName;
    {
      std::lock_guard<std::mutex> g(dim.linkMutex);
      fileName = log.fileName;
    }
    proc_mainThread_saveLogFile(out.err, text, fileName, maxKB);
  }
  text.clear();
  text.shrink_to_fit();
  const TprocLogSaveHook hook = gLogSaveHook.load();
  const bool tx = &log == &dim.tx().log;
  if (out.err.empty()) {
    log.lastSave.store(now);
    log.retryAtMs.store(0);
    out.written = handed.size();
    if (hook) hook(dim, tx, out);
    return;
  }
  // Not written: the lines go back in front of whatever was handed over or
  // collected meanwhile and are tried again after the period.
  log.save.giveBack(std::move(handed));
  out.retrySec = std::max<int32_t>(period, 1);
  log.retryAtMs.store(mono + int64_t(out.retrySec) * 1000);
  out.kept = log.save.handedCount() + log.save.pendingCount();
  if (hook) hook(dim, tx, out);
  if (reportsOn()) proc_report(std::string("...error saving ") + side + " log file " + out.err + "\n");
}

void saveDataLogs(const std::vector<TdimPtr>& dims) {
  for (const auto& d : dims) {
    saveLog(*d, d->rx().log, "RX");
    saveLog(*d, d->tx().log, "TX");
  }
}

// ---- RUN pass steps 3 and 4: lines handed over by a DIM's links

// The request slot of a side: the command runs and its answer wakes the
// side; an answer for a request the side gave up meanwhile is dropped.
void runRequestSlot(TdimSide& side) {
  if (!side.request.waiting()) return;
  uint64_t seq = 0;
  std::string cmd;
  if (!side.request.take(seq, cmd) || cmd.empty()) return;
  std::string r;
  interp_run(r, str_normalized(cmd), {.silent = true});
  if (side.request.answer(seq, str_normalized(r))) side.wake();
}

void runDimLines(const std::vector<TdimPtr>& dims, bool txSide) {
  for (const auto& d : dims) {
    const std::string tail = " executing DIM " + d->name + " command ";
    TdimSide& side = d->side(txSide);
    for (const auto& line : side.cmd.take()) runHanded(line, tail);
    runRequestSlot(side);
  }
}

// A process that leaves RUN answers no more requests: each side still waiting
// for one is woken, so that it gives up at once rather than at its deadline.
void wakeWaitingRequests() {
  for (const auto& d : dim_snapshot())
    for (TdimSide* side : {&d->rx(), &d->tx()})
      if (side->request.waiting()) side->wake();
}

// Between passes: only the request slots, in list order, receive side first.
void runRequestSlots() {
  for (const auto& d : dim_snapshot()) {
    runRequestSlot(d->rx());
    runRequestSlot(d->tx());
  }
}

TwakeToken gWake;  // the thread's sleeps: woken by PROC's state words, a stop, a request

// The thread's claim (mainProc.alive) and its leaving flag as those who wait
// for them see them. Both change from true to false (and leaving back to
// false for a RUN that keeps the thread) only under this mutex, and every
// change is announced to all waiters, who test the state under the same
// mutex: however many threads wait for the thread's end or for its claim,
// each sees the change at once and none can miss it between its look and its
// wait, which a wake token (one wake-up for one waiter) or a latch (which
// someone must lower again, racing a waiter that has not looked yet) cannot
// promise. The prompt batches finished are announced the same way, since
// the console waits for them and for the thread's end at once. Never
// destroyed: a thread that ends while the program leaves may still announce
// its end.
struct TclaimSignal {
  std::mutex m;
  std::condition_variable cv;
};

TclaimSignal& claimSignal() {
  static TclaimSignal* const s = new TclaimSignal;
  return *s;
}

// Changes the claim state under the signal's mutex and tells every waiter.
template <typename F>
void changeClaim(F change) {
  TclaimSignal& s = claimSignal();
  {
    std::lock_guard<std::mutex> g(s.m);
    change();
  }
  s.cv.notify_all();
}

// Waits until done() holds (tested under the signal's mutex) or deadlineMs
// on wake_nowMs() has passed; the last test is made at the deadline.
template <typename P>
bool waitClaim(int64_t deadlineMs, P done) {
  TclaimSignal& s = claimSignal();
  std::unique_lock<std::mutex> g(s.m);
  const std::chrono::steady_clock::time_point until{std::chrono::milliseconds(deadlineMs)};
  return s.cv.wait_until(g, until, done);
}

void promptBatchFinished(uint64_t batch) {
  changeClaim([batch] {
    if (gPromptBatchesDone.load() < batch) gPromptBatchesDone.store(batch);
  });
}

// Waits on the thread's token until the command word differs from seen, a
// stop is asked for, or deadlineMs passes; true when one of the first two
// ended it. While the process runs, a wake-up meanwhile serves the request
// slots and waits on.
bool waitForChange(int32_t seen, int64_t deadlineMs) {
  for (;;) {
    if (halted() || mainProc.command.load() != seen) return true;
    if (wake_waitUntil(-1, 0, &gWake, deadlineMs) != TwakeResult::woken) break;
    if (halted() || mainProc.command.load() != seen) return true;
    if (seen == ps_run && mainProc.status.load() == ps_run) runRequestSlots();
  }
  return halted() || mainProc.command.load() != seen;
}

// The sleep before a pass. seen is the command word as the last step left
// it; a word PROC gave since then, or gives during the sleep (END, PAUSE,
// RUN, ...), and a stop end it at once, so the step acts on it without
// first sleeping out the pass time.
void sleepBeforePass(int32_t seen) { waitForChange(seen, wake_nowMs() + mainProc.sleepMs.load()); }

// ---- RUN pass step 5: process lines

// The conditions of one line: every CMP must answer "1" and every other
// condition must be "1"; FOR and EVERY are timing, not truth, so a line
// needs at least one condition that holds.
bool conditionsHold(TprocLine& pl) {
  bool any = false;
  std::string r;
  TprocStep* steps = pl.conditionSteps();
  for (uint32_t i = 0; i < pl.conditionCount; ++i) {
    TprocStep& cs = steps[i];
    const std::string& c = cs.text;
    if (cs.kind == TprocStep::unknown) {
      cs.kind = str_startsWithCi(c, "CMP ")                                      ? TprocStep::cmp
                : str_startsWithCi(c, "EVERY ") || str_startsWithCi(c, "FOR ") ? TprocStep::timing
                : c == "1"                                                       ? TprocStep::truth
                                                                                 : TprocStep::other;
    }
    switch (cs.kind) {
      case TprocStep::cmp:
        interp_run(r, c, {.quiet = true, .noSubst = true}, &cs.slot);
        if (r != "1") return false;
        any = true;
        break;
      case TprocStep::timing: break;
      case TprocStep::truth: any = true; break;
      default: return false;
    }
  }
  return any;
}

// The process clock during a pass: read once at the pass's start and carried
// forward on the monotonic clock, which is much cheaper than a local-time
// conversion for every line. The monotonic clock itself is read again after
// every few lines and after each line that ran its commands (which may take
// long): conditions take microseconds, and FOR and EVERY count milliseconds.
class PassClock {
 public:
  // The monotonic instant for the line being evaluated.
  int64_t nowMono() {
    if (++lines_ > kLinesPerRead) {
      now_ = clk_monoMs();
      lines_ = 1;
    }
    return now_;
  }
  // The next line reads the clock.
  void stale() { lines_ = kLinesPerRead; }
  double at(int64_t nowMono) const { return wall_ + static_cast<double>(nowMono - mono_) / 86400000.0; }

 private:
  static constexpr unsigned kLinesPerRead = 16;
  double wall_ = dt_nowProc();
  int64_t mono_ = clk_monoMs();
  int64_t now_ = mono_;
  unsigned lines_ = kLinesPerRead;  // lines since the last read; the first line reads it
};

void evaluateLine(TprocLine& pl, int32_t n, PassClock& clock) {
  if (pl.conditionCount == 0 || pl.commandCount() == 0) return;
  bool ok = conditionsHold(pl);
  int64_t nowMono = clock.nowMono();
  double now = clock.at(nowMono);
  bool fire = false;
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    pl.condOk = ok;
    if (!ok) {
      pl.trueSince = now;
      pl.trueSinceMono = nowMono;
    } else if (pl.enabled && nowMono - pl.trueSinceMono >= pl.forMs &&
               (!pl.fired || nowMono - pl.lastRunMono >= pl.everyMs)) {
      fire = true;
      pl.fired = true;
      pl.runCount = pl.runCount == INT32_MAX ? 0 : pl.runCount + 1;
      pl.lastRun = now;
      pl.lastRunMono = nowMono;
    }
  }
  if (!fire) return;
  clock.stale();
  std::string r;
  TprocStep* steps = pl.commandSteps();
  for (size_t i = 0; i < pl.commandCount(); ++i) {
    const std::string& c = steps[i].text;
    if (c.empty()) continue;
    interp_run(r, c, {.noSubst = true, .silent = true}, &steps[i].slot);
    if (failed(r) && reportsOn())
      proc_report(r + " executing process line [" + std::to_string(n) + "] " + quoted(mainProc.lines[n]) + " ...\n");
  }
}

// The thread changes its command word only from the value it last acted on
// or set itself (mine), so a word written by PROC meanwhile stays.
void ownChange(int32_t& mine, int32_t to) {
  int32_t expected = mine;
  if (mainProc.command.compare_exchange_strong(expected, to)) mine = to;
}

int32_t pointerInRange(int32_t count) {
  int32_t p = mainProc.linePtr.load();
  if (p < 0 || p >= count) {
    p = 0;
    mainProc.linePtr.store(0);
  }
  return p;
}

// Asks the processor for what the next lines will read while this one runs
// (a pass over many lines would otherwise wait for memory at each): the
// record three lines ahead, the steps of the one two ahead (its record has
// come meanwhile) and the compiled forms of the next one (its steps have).
void prefetchAhead(const std::vector<TprocLine>& records, size_t n) {
  if (n + 3 < records.size()) {
    const auto* r = reinterpret_cast<const char*>(&records[n + 3]);
    __builtin_prefetch(r);
    __builtin_prefetch(r + sizeof(TprocLine) - 1);
  }
  if (n + 2 < records.size()) {
    const auto& steps = records[n + 2].steps;
    const auto* p = reinterpret_cast<const char*>(steps.data());
    const size_t bytes = std::min<size_t>(steps.size(), 4) * sizeof(TprocStep);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
  }
  if (n + 1 < records.size())
    for (const TprocStep& s : records[n + 1].steps) s.slot.prefetch();
}

void runProcessLines(int32_t& mine) {
  const auto& lines = mainProc.lines;
  const int32_t count = static_cast<int32_t>(lines.size());
  PassClock clock;
  for (size_t done = 0;; ++done) {
    int32_t n = pointerInRange(count);
    prefetchAhead(mainProc.procLines, static_cast<size_t>(n));
    if (n > 0 && n < count && static_cast<size_t>(n) < mainProc.procLines.size() && mainProc.procLines[n].runs) {
      if (reportsOn()) {
        std::lock_guard<std::mutex> g(mainProc.mtx);
        mainProc.outMsg += "Executing process line [" + std::to_string(n) + "] " + quoted(lines[n]) + " ...\n";
      }
      evaluateLine(mainProc.procLines[n], n, clock);
    }
    // Reports that waited for the console to take the last ones are handed
    // over every few lines (each report itself is handed over at once when it can be).
    if (done % 64 == 0) gReports.flush();
    if (mainProc.stepMode.load()) ownChange(mine, ps_pause);
    if (mainProc.stopAtEnd.load() && mainProc.linePtr.load() >= count - 1) ownChange(mine, ps_stop);
    int32_t next = mainProc.linePtr.load();
    next = next == INT32_MAX ? -1 : next + 1;
    if (next < 0 || next >= count) {
      mainProc.linePtr.store(0);
      return;
    }
    mainProc.linePtr.store(next, std::memory_order_release);
    if (mainProc.command.load() == ps_pause) return;
    // A load or the program's stop waits for this thread: end the pass here,
    // as its end would have left it.
    if (halted()) {
      mainProc.linePtr.store(0);
      return;
    }
  }
}

// Runs the prompt batch handed over, if any, and tells it is finished, also
// when a line's failure ends the pass.
void runPromptBatch() {
  uint64_t batch = 0;
  const std::vector<std::string> lines = takePromptBatch(batch);
  if (batch == 0) return;
  struct Finished {
    uint64_t batch;
    ~Finished() { promptBatchFinished(batch); }
  } finished{batch};
  for (const auto& line : lines) runHanded(line, " executing prompt command ");
}

void runPass(int32_t& mine) {
  if (TprocPassProbe probe = gPassProbe.load()) probe();
  // A snapshot: the lines run below may create and delete DIMs.
  std::vector<TdimPtr> dims = dim_snapshot();
  saveDataLogs(dims);
  runPromptBatch();
  runDimLines(dims, false);
  runDimLines(dims, true);
  runProcessLines(mine);
  gReports.flush();
}

void resetPass() {
  mainProc.linePtr.store(0);
  mainProc.stopAtEnd.store(false);
  mainProc.stepMode.store(false);
  mainProc.verbose.store(false);
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.outMsg.clear();
  }
  // Only the thread's own side: the handed side belongs to the console,
  // which may be printing it right now.
  gReports.withPending([](std::vector<std::string>& p) { p.clear(); });
}

// One turn of the loop; false once it acted on END. seen: the command word as
// the previous step left it (the first step: as the thread found it), which
// the sleep before the step compares with; it receives the word as this step
// leaves it.
bool step(int32_t& seen) {
  sleepBeforePass(seen);
  pointerInRange(static_cast<int32_t>(mainProc.lines.size()));
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    if (mainProc.outMsg.size() > kOutMsgMax) mainProc.outMsg.erase(0, mainProc.outMsg.size() - kOutMsgMax);
  }
  // While a stop is asked for, the step acts on END whatever the word says.
  const bool stopAsked = halted();
  const int32_t acted = stopAsked ? static_cast<int32_t>(ps_end) : mainProc.command.load();
  // The thread's own changes of the command word start from the value this
  // step acts on; a word given by PROC meanwhile is never overwritten.
  int32_t mine = acted;
  bool goOn = true;
  try {
    switch (acted) {
      case ps_end: goOn = false; break;
      case ps_reset: resetPass(); break;
      case ps_run: runPass(mine); break;
      case ps_stop: mainProc.stopAtEnd.store(false); break;
      case ps_error: {
        // A new state word or a stop ends the wait; then the word given stays.
        waitForChange(ps_error, wake_nowMs() + gFixedWaitMs.load());
        ownChange(mine, ps_end);
        break;
      }
      default: break;  // PAUSE and unknown words: nothing
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> g(mainProc.mtx);
      mainProc.outMsg = "ERROR: " + err_module(e) + " | " + err_className(e) + " | " + e.what() + "\n";
    }
    ownChange(mine, ps_error);
  } catch (...) {
    {
      std::lock_guard<std::mutex> g(mainProc.mtx);
      mainProc.outMsg = "ERROR: zavor | unknown | unknown failure\n";
    }
    ownChange(mine, ps_error);
  }
  const int32_t was = mainProc.status.load();
  mainProc.status.store(stopAsked ? static_cast<int32_t>(ps_end) : mainProc.command.load());
  if (was != ps_run && proc_running()) wakeConsoleForWaitingLines();
  if (was == ps_run && !proc_running()) wakeWaitingRequests();
  seen = mine;
  return goOn;
}

void threadBody() {
  OnThreadScope scope;
  try {
    // Reports of an earlier run that the console has not taken yet stay:
    // they are printed, never dropped by a new start. The pause before the
    // first pass is cut short only by END or a stop.
    const int64_t firstPass = wake_nowMs() + gFixedWaitMs.load();
    while (!halted() && mainProc.command.load() != ps_end &&
           wake_waitUntil(-1, 0, &gWake, firstPass) == TwakeResult::woken) {
    }
    int32_t seen = mainProc.command.load();
    for (;;) {
      while (step(seen)) {
      }
      // Acted on END. A RUN given since then keeps this thread running; one
      // given after this check finds `leaving` set and waits for the claim.
      changeClaim([] { mainProc.leaving.store(true); });
      if (mainProc.command.load() != ps_run || halted()) break;
      changeClaim([] { mainProc.leaving.store(false); });
    }
    if (TprocPassProbe probe = gExitProbe.load()) probe();
  } catch (...) {
    // A failure outside a step ends the thread.
  }
  mainProc.status.store(ps_end);
  wakeWaitingRequests();
  // The very last act: the claim is let go, and whoever waits for the end
  // is told (through the signal alone, which outlives everything).
  changeClaim([] { mainProc.alive.store(false); });
}

}  // namespace

std::string proc_stateName(int32_t state) {
  if (state >= 0 && state < 6) return procStateNames[state];
  return std::to_string(state);
}

void proc_setFixedWaitsMs(int64_t ms) { gFixedWaitMs.store(ms); }
void proc_setStopLimitMs(int64_t ms) { gStopLimitMs.store(ms); }
void proc_setPromptRunWaitMs(int64_t ms) { gPromptRunWaitMs.store(ms); }
int64_t proc_stopLimitMs() { return gStopLimitMs.load(); }
int64_t proc_fixedWaitMs() { return gFixedWaitMs.load(); }
bool proc_onThread() { return tOnThread; }
void proc_setPassProbe(TprocPassProbe probe) { gPassProbe.store(probe); }
void proc_setLogSaveHook(TprocLogSaveHook hook) { gLogSaveHook.store(hook); }
void proc_setExitProbe(TprocPassProbe probe) { gExitProbe.store(probe); }

void proc_ensureThread() {
  if (tOnThread) return;  // the thread itself acts on the RUN it was given
  const int64_t until = wake_nowMs() + 2000;
  for (;;) {
    if (!mainProc.alive.load()) {
      proc_startThread();  // false only when another caller started one just now
      return;
    }
    if (!mainProc.leaving.load()) return;  // a live thread will act on RUN
    if (wake_nowMs() >= until) break;
    // A leaving thread either ends or stays for the RUN; both are announced.
    waitClaim(until, [] { return !mainProc.alive.load() || !mainProc.leaving.load(); });
  }
  throw ZError("process", "EThread", "the background process is still ending after 2 s: RUN was not taken up");
}

void proc_report(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.outMsg += text;
  }
  // A report that starts a new batch wakes the idle console; one that joins
  // the batch it has not taken yet leaves with that batch.
  if (gReports.put(text)) con_wake();
}

bool proc_startThread() {
  if (tOnThread) return false;  // the process itself (or a test pass) is running
  if (halted()) return false;   // a load holds the claim, or the program is ending
  bool expected = false;
  if (!mainProc.alive.compare_exchange_strong(expected, true)) return false;
  changeClaim([] { mainProc.leaving.store(false); });
  if (const int err = thr_start(threadBody); err != 0) {
    proc_releaseClaim();
    throw ZError("process", "EThread", std::string("cannot start the background process thread: ") + std::strerror(err));
  }
  return true;
}

bool proc_stepOnce() {
  if (mainProc.alive.load()) return false;
  OnThreadScope scope;
  int32_t seen = mainProc.command.load();
  bool goOn = step(seen);
  if (!goOn) mainProc.status.store(ps_end);
  return goOn;
}

bool proc_claimForStop() {
  return waitClaim(wake_nowMs() + gStopLimitMs.load(), [] {
    bool expected = false;
    return mainProc.alive.compare_exchange_strong(expected, true);
  });
}

void proc_releaseClaim() {
  changeClaim([] { mainProc.alive.store(false); });
}

void proc_resetState() {
  mainProc.command.store(ps_end);
  ++mainProc.halts;
  gWake.wake();
  if (!proc_claimForStop()) {
    --mainProc.halts;
    throw ZError("process", "EThread", "the background process did not end: its state is kept");
  }
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.status.store(ps_end);
    mainProc.sleepMs.store(10);
    mainProc.linePtr.store(0);
    mainProc.stopAtEnd.store(false);
    mainProc.stepMode.store(false);
    mainProc.verbose.store(false);
    mainProc.inMsg.clear();
    mainProc.outMsg.clear();
    mainProc.lines.clear();
    mainProc.procLines.clear();
    gPromptCmds.clear();
    gPromptBatchesHanded.store(0);
    gPromptBatchesTaken.store(0);
    gPromptBatchToDrop.store(0);
    gPromptBatchesDone.store(0);
    gReports.clear();
  }
  mainProc.halts.store(0);
  proc_releaseClaim();
}

bool proc_copyLine(int32_t n, TprocLine& out) {
  std::lock_guard<std::mutex> g(mainProc.mtx);
  if (n < 0 || static_cast<size_t>(n) >= mainProc.procLines.size()) return false;
  out = mainProc.procLines[n];
  return true;
}

void proc_dropHandedPromptLines() {
  // The handed side has one consumer: the background thread drops the batch
  // itself when it takes it; without a thread nobody else takes it.
  if (tOnThread || !mainProc.alive.load()) {
    uint64_t batch = 0;
    (void)takePromptBatch(batch);
    if (batch != 0) promptBatchFinished(batch);
  } else if (gPromptCmds.ready())
    gPromptBatchToDrop.store(gPromptBatchesHanded.load());
}

// ---- the interface the console and the stop use

bool proc_running() { return mainProc.command.load() == ps_run && mainProc.status.load() == ps_run; }

bool proc_threadAlive() { return mainProc.alive.load(); }

bool proc_statusEnded() { return mainProc.status.load(std::memory_order_acquire) == ps_end; }

void proc_requestStop() {
  ++mainProc.halts;  // never lowered: the program is ending
  mainProc.command.store(ps_end);
  gWake.wake();
}

void proc_wake() { gWake.wake(); }

bool proc_waitEnded(int64_t ms) {
  return waitClaim(wake_nowMs() + ms, [] { return !mainProc.alive.load(); });
}

bool proc_stopWanted() {
  if (!tOnThread) return false;
  const int32_t c = mainProc.command.load();
  return halted() || c == ps_end || c == ps_error;
}

TwakeToken* proc_threadWake() { return tOnThread ? &gWake : nullptr; }

std::vector<std::string> proc_takeBackPromptLines() {
  // Not taken yet: the batch comes back whole, counted as taken, so a drop
  // asked for it by EMPTYQ still holds. It runs once every batch before it
  // has run; with none to take back, every batch handed must have run.
  uint64_t batch = 0;
  std::vector<std::string> lines = takePromptBatch(batch);
  const uint64_t before = batch != 0 ? batch - 1 : gPromptBatchesHanded.load();
  // The thread tells of each batch it finishes and of its end. The wait is
  // bounded, so a thread stuck in a long line does not hold the console for
  // ever; the operator is told when the bound ends it.
  const int64_t waitMs = gPromptRunWaitMs.load();
  const bool ran = waitClaim(wake_nowMs() + waitMs, [before] {
    return gPromptBatchesDone.load() >= before || !mainProc.alive.load();
  });
  if (!ran)
    out_line("...SEND lines given to the background process have not all run after " +
             num_formatFloat(static_cast<double>(waitMs) / 1000.0) + " s: the lines typed since run now");
  // The caller runs the batch taken back at once.
  if (batch != 0) promptBatchFinished(batch);
  return lines;
}

bool proc_handOverPromptLines(const std::vector<std::string>& lines) {
  if (gPromptCmds.ready()) return false;
  if (lines.empty()) return true;
  ++gPromptBatchesHanded;  // numbered before it becomes visible
  gPromptCmds.putAll(lines);
  return true;
}

std::vector<std::string> proc_takeReports() { return gReports.take(); }
