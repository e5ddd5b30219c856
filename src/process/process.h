#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Attaches this module's command handlers to the dispatcher's keyword table.
void process_registerCommands();

// The background process as the console and the stop see it.
// True while its command and status words are both RUN.
bool proc_running();
// True while a background thread exists (started and not yet ended).
bool proc_threadAlive();
// True while its status word is END (no pass under way: a link may purge a
// shared port without taking a reply meant for the process).
bool proc_statusEnded();
// Before the console runs its prompt queue itself: a batch handed over and
// not taken yet comes back to run first, in order, once every batch before
// it has run; a batch the thread has taken is waited for until its lines
// have run. The wait ends with the thread, or after 5 s with a message that
// the typed lines run now.
std::vector<std::string> proc_takeBackPromptLines();
// Hands lines typed at the prompt to the background process; false when the
// previous hand-over has not been taken yet (the lines then stay with the caller).
bool proc_handOverPromptLines(const std::vector<std::string>& lines);
// Report lines of the background process for the console (" RX> [PROC] ").
std::vector<std::string> proc_takeReports();

// What one attempt to write a data log came to.
struct TprocLogSaveOutcome {
  std::string err;       // "" when the records were written, else why not
  size_t written = 0;    // records the attempt wrote
  size_t kept = 0;       // records that wait for the next attempt
  size_t dropped = 0;    // records let go before it: newer ones fill the file's cap
  int32_t retrySec = 0;  // after a failure: seconds to the next attempt
};
// Called after every attempt to write a data log (the links module notes a
// log that cannot be written in its DIM side's messages, and what it drops).
// Runs on the background thread, no lock held.
struct TdimH;
using TprocLogSaveHook = void (*)(TdimH& dim, bool tx, const TprocLogSaveOutcome& outcome);
void proc_setLogSaveHook(TprocLogSaveHook hook);

// Wakes the background thread out of its sleep between passes: a request
// waits in a DIM side's slot, or its command word changed. A request is
// served at once; the next pass still comes after the sleep time.
void proc_wake();
// Waits until the background thread has ended or ms passed; true when it has.
bool proc_waitEnded(int64_t ms);

// The program's stop: the background thread ends at its next line and is not
// started again, whatever the process lines ask (FINISH, a stop signal).
void proc_requestStop();
// True on the background thread while its process is asked to end (END or
// ERROR as the command word, a load or the program's stop): a command that
// waits there (OS) gives up its wait.
bool proc_stopWanted();
// On the background thread its own wake token, which PROC's state words and
// the program's stop wake: a command that waits there (OS) waits on it too
// and wakes it again when it is done. Null on every other thread.
class TwakeToken;
TwakeToken* proc_threadWake();

// Start values (program start, tests): END, no lines, flags off, sleep 10 ms,
// empty messages and hand-overs. A running background thread is ended first;
// when it has not ended within the stop limit nothing is reset and ZError is
// thrown.
void proc_resetState();

// Empties the handed-over prompt lines that the background thread has not
// taken yet (EMPTYQ Q=_PROC_).
void proc_dropHandedPromptLines();
