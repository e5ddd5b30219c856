// Entry points of the connection layer, the DIM threads and the link
// commands, shared by the links module's files and its tests.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/wake.h"
#include "dim/dim_store.h"
#include "links/core/link_table.h"

// Thread command and status words.
enum TrxtxState : int32_t {
  rs_end = 0,
  rs_reset = 1,
  rs_run = 2,
  rs_error = 3,
  rs_reconnect = 4,
  rs_reconnectBoth = 6,
};

// ---- opening and closing (com_connect.cpp)

// Opens the requested sides ("RX"/"TX" or empty, any case) of the DIM. True
// when every requested side is "ON" after the call, having been opened now or
// received the other side's object now; a DIM that DIMDEL took opens nothing.
// Openings and closings of one DIM never run at once.
// When the system had no room for a side's object (no descriptor left), why
// (when given) gets the reason.
bool com_connectDim(TdimH& dim, const std::string& rxSel, const std::string& txSel, std::string* why = nullptr);
// Closes the requested sides. True when every requested side is not "ON"
// after the call.
bool com_disconnectDim(TdimH& dim, const std::string& rxSel, const std::string& txSel);
// The same for the DIM of that exact name in the list; false when there is none.
bool com_connectDim(const std::string& dimName, const std::string& rxSel, const std::string& txSel);
bool com_disconnectDim(const std::string& dimName, const std::string& rxSel, const std::string& txSel);
// A reconnection on the thread of one side (callerTx): closes and reopens the
// requested sides; true when every one of them is "ON" again with the object
// its kind needs. The other side's thread is woken to look at them.
bool link_reopen(TdimH& dim, bool rx, bool tx, bool callerTx);
// Word 0 upper-cased, "" for an empty list.
std::string com_word0(const TopArrOfAnsiString& params);

// ---- the threads (rxtx_tx.cpp, rxtx_rx.cpp, rxtx_common.cpp)

// The thread functions; each returns 0 when its thread ends. COM claims the
// side (status 0 -> RESET) before it starts them.
int rxtx_txThread(TdimPtr dim);
int rxtx_rxThread(TdimPtr dim);
// Starts a side's thread: claims its status word by compare-and-swap from 0
// and writes RESET into its command word under the DIM's link lock, then
// starts the thread. False when a thread already owns the side, the DIM was
// deleted, no wake-up descriptor could be made for the thread or no thread
// could be made; for the last two, why (when given) gets the system's reason,
// and a side whose automatic reconnection is on stays claimed and is started
// by itself at its reconnect period once it can be.
bool rxtx_startThread(const TdimPtr& dim, bool tx, std::string* why = nullptr);
// Link threads started and not yet ended (of any DIM, deleted ones too).
int rxtx_liveThreads();
// Tells a side's thread to stop: END into its command word, once, and a
// wake-up. Nothing happens when no thread runs.
void rxtx_tellStop(TdimH& dim, bool tx);
// Stops a side's thread and waits until its status is 0, at most waitMs
// (then false).
bool rxtx_stopThread(TdimH& dim, bool tx, int64_t waitMs);
// Waits until pred() holds or deadlineMs (wake_nowMs) passes; woken whenever
// a link thread ends, changes its status word or acknowledges a log change.
// True when pred() held.
template <typename P>
bool rxtx_waitUntil(P pred, int64_t deadlineMs);
// The signal under rxtx_waitUntil: its count now, and the wait until it
// differs from a count read before or deadlineMs passes.
uint64_t rxtx_signalSeen();
void rxtx_waitSignal(uint64_t seen, int64_t deadlineMs);
// Tells the waiters of rxtx_waitUntil to look again.
void rxtx_signal();

template <typename P>
bool rxtx_waitUntil(P pred, int64_t deadlineMs) {
  for (;;) {
    const uint64_t seen = rxtx_signalSeen();
    if (pred()) return true;
    if (deadlineMs - wake_nowMs() <= 0) return false;
    rxtx_waitSignal(seen, deadlineMs);
  }
}

// A change of another side's command word (a shared reconnection): from one
// word to another by compare-and-swap, then that side is woken.
bool rxtx_partnerChange(TdimH& dim, bool tx, int32_t from, int32_t to);

// The data-log filters (the data-log code installs them; none by default).
using TtxLogFilter = void (*)(TdimH& dim, const std::string& line);
using TrxLogFilter = void (*)(TdimH& dim, const std::string& line, const std::string& hexLine);
void rxtx_setLogFilters(TtxLogFilter tx, TrxLogFilter rx);
void rxtx_txThread_logFilter(TdimH& dim, const std::string& line);
void rxtx_rxThread_logFilter(TdimH& dim, const std::string& line, const std::string& hexLine);

// Show-back marks: takes a leading "_NOBACK_", "_BACK_" or "_BACKSYM_" (any
// case, first match in that order) off the line and sets `back`/`backSym`.
void rxtx_applyShowMark(TdimH& dim, std::string& line);
// The coding choice of a parameter list: "B64", "CRYP" or "".
std::string rxtx_encChoice(const TopArrOfAnsiString& params);
bool rxtx_zipOn(const TopArrOfAnsiString& params);
// Codes a line for sending / decodes a received one as the list asks
// (encoding then compression; decompression then decoding). A failure
// gives an empty line.
void rxtx_encodeLine(const TopArrOfAnsiString& params, std::string& line);
void rxtx_decodeLine(const TopArrOfAnsiString& params, std::string& line);
// Codes a line with a given choice ("B64", "CRYP" or "") and compression,
// the key and mode taken from the list's last KEY= and ZUVA= words (the
// e-mail link chooses by its own words). A failure gives an empty line.
void rxtx_encodeWith(const TopArrOfAnsiString& params, const std::string& enc, bool zip, std::string& line);
// Splits a received text at "\n\r", "\r\n", "\r" and "\n"; empty pieces kept.
TopArrOfAnsiString rxtx_splitLines(const std::string& text);
// Cuts outMsg to its last 2000 characters; the loss counts stay.
void rxtx_cutOutMsg(TdimH& dim, TrxtxProc& p);

// One pass of a side's thread as its step sees it.
struct TrxtxPass {
  TdimH& dim;
  TrxtxProc& proc;
  int32_t mine;       // the command word as this thread last acted on or set it
  bool worked = false;  // the pass did work: the next pass waits the sleep time first
  int waitFd = -1;      // an idle side waits for input on this descriptor
  bool periodic = false;  // an idle side still looks again after its sleep time
  int64_t idleMs = -1;    // an idle side looks again within this many ms (-1: the longest idle wait)
  // A reconnection that failed: the next pass comes after this many ms, and
  // only a change of the command word (a stop) ends the wait early; wake-ups
  // for new work wait for the side to be up (-1: not retrying).
  int64_t retryMs = -1;
  // The thread's own change of its command word: only from the word it acts
  // on or set itself, so an END (or any word COM wrote) meanwhile stays.
  bool change(int32_t to);
};

// The reconnection step of a "_SHARE_" side whose link failed: the other
// side owns the object, so its thread reopens both sides once it sees this
// one in RECONNECT, and sets this side's command back to RUN. Without a
// thread on the owning side this side reopens both itself.
void rxtx_sharingReconnect(TrxtxPass& pass, bool tx);

// What one side's thread does in its passes; the frame around them is
// rxtx_runPasses.
struct TrxtxPassSteps {
  std::function<void()> reset;                    // on END and on RESET (then RUN follows)
  std::function<void(TrxtxPass& pass)> step;      // on every other command
  std::function<void()> onError;                  // after a pass ended in an error (may be empty)
  std::function<void()> afterPass;                // at the end of every pass
  std::function<void()> restartWatchdog;          // at a pass whose status is not RUN
};

// The loop of a transmit or receive thread: waits for its next pass (the
// sleep time after a pass that did work, then input, a wake-up or its next
// deadline), counts the cycles, cuts the messages, acts on the command word
// and copies it to the status word; clears the status when it leaves on END.
// Returns 0.
int rxtx_runPasses(TdimH& d, bool tx, const TrxtxPassSteps& s);

// The request slot of a side, used by its link on the side's own thread:
// the background process runs cmd and the result comes back; "" when the
// process does not run, the side is told to stop or no result came within
// waitMs (then noted in the side's messages).
std::string link_request(TdimH& dim, bool tx, const std::string& cmd, int64_t waitMs = 5000);

// ---- commands (cmd_com.cpp, cmd_send.cpp)

void cmd_com(std::string& result, std::vector<std::string>& words);
void cmd_dimSend(std::string& result, std::vector<std::string>& words);
void cmd_emptyQ(std::string& result, std::vector<std::string>& words);

// How long COM OFF waits for a thread before it reports it and goes on.
void com_setStopWaitMs(int64_t ms);

// ---- messages and shared reconnections (rxtx_common.cpp)

// The side's messages at a reset (linkMutex held): the note of its last
// opening and, when keepCounts (the thread ends), the loss counts they held,
// so what a stop dropped can be read after it.
void rxtx_resetMessages(TdimSide& side, bool keepCounts);

// The reconnection step of a side whose object the other side shares
// ("_SHARE_"): the other side's thread is asked into RECONNECT, and once it
// reports that state (or runs no thread) both sides are reopened and both
// set back to RUN. An other side in ERROR never gets there: the step ends in
// ERROR with a note. True when both sides were reopened.
bool rxtx_ownerReconnect(TrxtxPass& pass, bool tx);

// Enciphers (encrypt) or deciphers a line with the key and mode of the list's
// last KEY= and ZUVA= words (from word 1 on): a mode beginning "_" is the
// IDEA pass-phrase mode, any other the cipher and hash mode. A bad key or
// mode gives an empty line; an error of the cipher reaches the caller. The
// copy of the key is wiped on every way out.
void rxtx_cipherLine(const TopArrOfAnsiString& params, std::string& line, bool encrypt);
