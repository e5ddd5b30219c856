// The background process record, its compiled process lines and the entry
// points that PROC, PROCTEST and the tests use.
//
// Sharing rules:
// - command, status, sleepMs, linePtr, the switches and `alive` are atomics.
// - inMsg, outMsg and the run-time fields of every TprocLine (trueSince,
//   lastRun, their monotonic twins, runCount, enabled, condOk, fired) are
//   guarded by mainProc.mtx.
// - lines and the code fields of procLines (the steps' texts, the FOR and
//   EVERY durations) are replaced only by a load, under
//   mtx and while no background thread is alive; while one is alive they are
//   read-only, so the thread reads them without the lock. The steps'
//   preparations and kinds belong to the thread.
// - The process clock's UTC switch (PROC UTCTIME) is dt_procUtc() of
//   common/datetime.h, read by the prompt, the data logs and DIMNEW as well.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "interp/prepared.h"
#include "process/process.h"

enum TprocState : int32_t { ps_end = 0, ps_reset = 1, ps_run = 2, ps_pause = 3, ps_stop = 4, ps_error = 5 };

// "END", "RESET", "RUN", "PAUSE", "STOP", "ERROR".
extern const char* const procStateNames[6];
// The name of a state code (its number when outside the table).
std::string proc_stateName(int32_t state);

// One condition or command of a process line as the background thread runs
// it: its text (after substitutions and symbols) beside its preparation, so
// that a pass finds both in one place. A copy starts with an empty
// preparation, as its slot does (the thread fills the original).
struct TprocStep {
  // What kind of condition it is, worked out at its first evaluation so
  // that a pass need not read the text again.
  enum Kind : int8_t { unknown = -1, cmp, timing, truth, other };
  std::string text;
  // The kind lies in the slot's tail padding: a step is as small as its
  // text and slot, and the steps of a line take one block.
  [[no_unique_address]] TlineSlot slot;
  Kind kind = unknown;

  TprocStep() = default;
  explicit TprocStep(std::string t) : text(std::move(t)) {}
  TprocStep(const TprocStep& o) : text(o.text) {}
  TprocStep& operator=(const TprocStep& o) {
    text = o.text;
    slot = TlineSlot();
    kind = unknown;
    return *this;
  }
  TprocStep(TprocStep&&) noexcept = default;
  TprocStep& operator=(TprocStep&&) noexcept = default;
};

// What a process line shows and a pass does not read: its identifier, its
// conditions and commands as stored, the FOR and EVERY durations in days.
// The records do not keep it: it is worked out again from the stored line
// (mainProc.lines) when the line is shown, by the same parse that compiles it.
struct TprocLineSource {
  std::string id;
  TopArrOfAnsiString conditions;
  TopArrOfAnsiString commands;
  double forTime = 0.0;
  double everyTime = 0.0;
};

// One compiled process line: what a pass reads and writes, in one small
// record (the records of a process lie side by side).
struct TprocLine {
  // The conditions (the first conditionCount steps), then the commands.
  std::vector<TprocStep> steps;
  uint32_t conditionCount = 0;
  bool runs = false;  // a line a pass evaluates (not the header)
  bool enabled = true;
  bool condOk = false;
  bool fired = false;
  // The instants on the monotonic clock (clk_monoMs) that FOR and EVERY are
  // measured on, so a change of the wall clock neither stalls nor fires,
  // and the same instants as shown, on the process clock (local or UTC).
  int64_t trueSinceMono = 0;
  double trueSince = 0.0;  // last evaluation that found the line false (load time at first)
  int64_t forMs = 0;       // the FOR and EVERY durations in ms, as the timing compares them
  int64_t everyMs = 0;
  int64_t lastRunMono = 0;
  double lastRun = 0.0;    // last firing (zero date before the first)
  int32_t runCount = 0;

  // The texts after substitutions and symbols.
  TopArrOfAnsiString conditions() const;
  TopArrOfAnsiString commands() const;
  TprocStep* conditionSteps() { return steps.data(); }
  TprocStep* commandSteps() { return steps.data() + conditionCount; }
  size_t commandCount() const { return steps.size() - conditionCount; }
};

struct TmainProc {
  std::atomic<int32_t> command{ps_end};  // requested state
  std::atomic<int32_t> status{ps_end};   // state after the last pass; 0 also "no thread"
  std::atomic<int32_t> sleepMs{10};      // 0..1000
  std::atomic<int32_t> linePtr{0};
  std::atomic<bool> stopAtEnd{false};
  std::atomic<bool> stepMode{false};
  std::atomic<bool> verbose{false};
  // Claimed by the start of a background thread, cleared by that thread as
  // its very last act: at most one thread ever runs.
  std::atomic<bool> alive{false};
  // Set by the thread once it has acted on END and is about to let go of its
  // claim; a RUN given meanwhile is then taken up by PROC (see proc_ensureThread).
  std::atomic<bool> leaving{false};
  // Number of stops in progress (a load that waits for the thread, the
  // program's stop). While it is above 0 the thread ends at the next line,
  // whatever the command word says, so a process line that gives PROC RUN
  // cannot keep it going; a load lowers it again once it is done.
  std::atomic<int32_t> halts{0};

  std::mutex mtx;
  std::string inMsg;
  std::string outMsg;
  TopArrOfAnsiString lines;          // index 0: the source header, never run
  std::vector<TprocLine> procLines;  // same index as lines
};

extern TmainProc mainProc;

// How long a load and the reset wait for the background thread to end
// (10 s; tests shorten it).
void proc_setStopLimitMs(int64_t ms);
int64_t proc_stopLimitMs();
// How long the console waits for SEND lines the background thread has taken
// before it runs the lines typed after them (5 s; tests shorten it).
void proc_setPromptRunWaitMs(int64_t ms);
// Waits (at most the stop limit) until no background thread is alive and
// claims its flag, so that none can start; false when one is still alive.
// The caller lets go with proc_releaseClaim.
bool proc_claimForStop();
// Lets go of the claim (mainProc.alive := false) and tells every thread that
// waits for it (proc_waitEnded, proc_claimForStop) at once.
void proc_releaseClaim();

// Starts the background thread unless one is alive; false when one was
// alive. Throws ZError when the thread cannot be created.
bool proc_startThread();
// After PROC set RUN: starts a thread unless a live one will act on it. A
// thread that acted on END just before is either kept running (it sees the
// RUN) or waited for (at most 2 s) and replaced, so no RUN is ever lost;
// when it is still ending after that, ZError tells that RUN was not taken up.
void proc_ensureThread();

// One pass of the background thread's loop, run on the calling thread: the
// sleep of sleepMs, the pointer and message upkeep, the action on the command
// word and the status update. False once it acted on END. Refused (false,
// nothing done) while a background thread is alive. For tests and benchmarks.
bool proc_stepOnce();

// Waits (1 s by default) at the thread's start, in ERROR and after the end
// of the thread in a load. Tests shorten them.
void proc_setFixedWaitsMs(int64_t ms);
int64_t proc_fixedWaitMs();

// Tests: a function called at the start of every RUN pass (nullptr: none),
// so that a failure inside a pass can be provoked.
using TprocPassProbe = void (*)();
void proc_setPassProbe(TprocPassProbe probe);
// Tests: a function the thread calls after it decided to end and before it
// lets go of its claim (nullptr: none), to widen that moment.
void proc_setExitProbe(TprocPassProbe probe);

// True on the background thread (and inside proc_stepOnce).
bool proc_onThread();

// Appends a report to outMsg and hands it to the console (" RX> [PROC] ").
void proc_report(const std::string& text);

// A copy of process line n (false when n is out of range).
bool proc_copyLine(int32_t n, TprocLine& out);

// ---- process files

// The result of compiling a loaded source text.
struct TprocCompiled {
  TopArrOfAnsiString lines;                // kept lines, index 0 the header
  std::vector<std::string> notes;          // one "..." message per dropped or disabled line
};

// Tidies and rewrites the lines of a loaded source text (header first) and
// keeps the valid ones.
TprocCompiled proc_compileLines(const TopArrOfAnsiString& loaded);
// The source of one kept line as stored: its identifier (a leading ID=,
// taken out of the conditions), its conditions (a FOR or EVERY whose
// duration cannot be read stands as "0") and its commands, and the
// durations. bad, when given, receives the first condition that makes the
// line never fire ("" for none).
TprocLineSource proc_lineSource(const std::string& line, std::string* bad = nullptr);
// Compiles one kept line into its record (durations, id, substitutions and
// symbols); loadMono/loadTime start its condition time. note receives a
// message when a condition makes the line never fire.
TprocLine proc_compileRecord(const std::string& line, int64_t loadMono, double loadTime, std::string* note);

// Installs kept lines (header first): ends the background thread and waits
// for it (at most the stop limit), compiles every line, replaces lines and
// procLines, then restores the command word. The thread's claim is held for
// the whole install, so no other caller starts a thread meanwhile. A thread
// that does not end in time refuses the load: the lines stay, the command
// word is restored and false is returned. say receives the progress, note and
// refusal lines.
bool proc_install(const TopArrOfAnsiString& kept, const std::function<void(const std::string&)>& say);

// The PROC handler.
void cmd_proc(std::string& result, std::vector<std::string>& words);

// Writes one data-log file: its old content (when readable) followed by
// newText, cut to its last maxKB * 1024 characters, then one LF. Only the
// tail of the old content that the cap keeps is read. The file is replaced
// atomically, or where no temporary can replace it rewritten in place without
// being cut first (file_writeAtomic). err is "" on success, else "\"" + name +
// "\" error: " and the failure.
void proc_mainThread_saveLogFile(std::string& err, const std::string& newText, const std::string& fileName,
                                 int32_t maxKB);

// PROCTEST (proc_test_cmd.cpp).
void cmd_procTest(std::string& result, std::vector<std::string>& words);
