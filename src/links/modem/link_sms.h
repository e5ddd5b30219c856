// GSM modem links: an AT232 DIM owns the modem's serial port and sends and
// reads SMS on behalf of the ATSMS DIMs that name it.
//
// Transmit road: an ATSMS DIM's link queues a SEND line for the background
// process, which puts "<sms dim> ATSMS <text>" into the modem DIM's inbox; the
// modem link compresses and codes the text, splits it into SMS with heads and
// sends each. Receive road: the modem link lists the modem's storage for
// every ATSMS DIM that names it, filters by sender and subject, joins the
// parts of multi-part messages, deletes what it took or refused, and returns
// the decoded texts as command lines. A taken SMS the modem does not delete
// is remembered (for the modem DIM, across reconnections) and never taken
// again while the modem still lists it; its repeats are counted in the
// side's messages.
//
// SMS head: a single SMS is "." + subject + " " + text; a part is
// III NN TT + subject + " " + chunk (message number, part number, part count,
// zero-padded decimals), so every SMS is at most 160 characters.
#pragma once
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/text.h"
#include "dim/dim_store.h"
#include "links/core/link_table.h"
#include "links/io/serial.h"

// One stored SMS while the modem's listing is worked through.
struct Tsms {
  std::string index;      // storage index, used to delete it
  std::string dateTime;   // date and time fields of the listing (kept, not used)
  std::string sender;     // sender number without quotes
  std::string msgId;      // multi-part message number (3 digits)
  std::string partNo;     // part number (2 digits)
  std::string partCount;  // number of parts (2 digits)
  std::string subject;    // subject of the head, upper-cased
  std::string text;       // body after the head
  bool skip = true;       // not taken in this read
  bool toDelete = false;  // to be deleted from the modem
  bool grouped = false;   // taken into the message being assembled
};

// What ends a modem exchange early. On a DIM's thread (ofSide): that side's
// stop (an END, or a reset or reconnection while it runs), whose wake token
// also ends the exchange's pauses at once. Elsewhere (tests): a test asked
// between the steps; a pause then runs its whole length. Default: nothing.
struct TsmsAbort {
  TsmsAbort() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TsmsAbort> &&
                                                    std::is_invocable_r_v<bool, F&>>>
  TsmsAbort(F f) : test(std::move(f)) {}
  static TsmsAbort ofSide(TdimH& dim, bool tx);
  // True when the exchange is to stop now.
  bool operator()() const;
  // Waits up to ms; false (at once, on a side's stop) when the exchange is
  // to stop.
  bool pause(int64_t ms) const;
  // One byte of a reply within ms. On a side's thread the wait (at most a
  // second) ends at once when the side's token wakes; elsewhere the test is
  // asked every 200 ms. False when nothing came (a time-out or a wake-up),
  // and then failed is set for a port error.
  bool readByte(TlinkSerial& port, uint8_t& b, int64_t ms, bool& failed) const;
  // A wake-up of the side's token that was no stop is given back to it for
  // the side's next wait; called when the link call ends.
  void giveBackWake() const;

  std::function<bool()> test;
  TdimH* dim = nullptr;
  bool tx = false;

 private:
  mutable bool otherWake_ = false;
};

// A stored SMS that a read took (its text was handed on) or refused and
// could not delete yet (the modem refused, the port went, a stop came): known
// by what the listing shows of it, and remembered until a listing no longer
// holds it, so that what was taken is never taken again.
struct TsmsKept {
  std::string index;
  std::string sender;
  std::string dateTime;
  std::string body;       // the text as listed, head included
  bool taken = false;     // its text was handed on
  bool told = false;      // the messages said that it could not be deleted
  int64_t triedMs = -1;   // monotonic ms of the last deletion try (-1: none yet)
};
// A kept SMS that a read found listed again: not taken again (or refused
// again), one repeat to count.
struct TsmsRepeat {
  std::string index;
  bool taken = false;
};
// What the reads of one modem remember from one read to the next (and across
// reconnections of the modem).
struct TsmsMemory {
  std::vector<TsmsKept> kept;
  // The least time between two deletion tries of one kept SMS (the side's
  // period); a new one gets its tries at once.
  int64_t retryMs = 0;
  // Out: the kept SMS the last read found listed again.
  std::vector<TsmsRepeat> repeats;
};

// One AT exchange: discards what waits in the line (no reply of this
// command), sends cmd + CR and collects reply lines (ended by CR or
// LF; empty lines skipped), each within timeoutMs, until "OK" (ok = true),
// "ERROR", a port error, abort or a bound on the whole exchange. Returns the
// lines other than the echo of the command, each followed by CR LF. Lines
// keep their blanks (an SMS chunk may end in one).
std::string sms_atCall(TlinkSerial& port, const std::string& cmd, int timeoutMs, bool& ok,
                       const TsmsAbort& abort = {});

// Sends one SMS: ATE0, AT+CMGF=1, AT+CSCS="IRA", AT+CMGS with the prompt,
// then text + Ctrl-Z; two tries, ESC between them (and after a stop, so no
// modem stays waiting for a text). False for a missing port
// or an empty text.
bool sms_atSend(TlinkSerial* port, const std::string& number, const std::string& text,
                const TsmsAbort& abort = {});
// Starts a message to number and waits up to 2 s for the modem's ">".
bool sms_atSend_waitPrompt(TlinkSerial& port, const std::string& number, const TsmsAbort& abort = {});

// Reads the modem's storage. On entry msgs[0] (if present) holds the wanted
// subject; on return msgs holds the texts of the complete messages from the
// senders of fromList ("/"-separated). Refused SMS and delivered parts are
// deleted; SMS of other subjects and incomplete messages stay stored. True
// when the listing succeeded. untaken (when given) tells what was listed but
// could not be taken: SMS whose deletion failed (or was cut short by a
// stop), or a listing that came as the reply of another step (the exchanges
// out of step with the modem); "" when everything listed was dealt with.
// memory (when given) carries what could not be deleted from one read to the
// next: such an SMS is remembered before its deletion is tried, a taken one
// is never taken again while the modem lists it, its deletion is tried again
// once its retry time has passed (one try), and each read that finds it
// listed again adds it to the memory's repeats. Without memory every SMS
// counts as new in each read.
bool sms_atReceive(TlinkSerial* port, const std::string& fromList, TopArrOfAnsiString& msgs,
                   const TsmsAbort& abort = {}, std::string* untaken = nullptr, TsmsMemory* memory = nullptr);

// ---- the pieces of the exchanges, for tests

// Entries of an AT+CMGL reply (index, sender, date and time, body in text).
std::vector<Tsms> sms_parseListing(const std::string& reply);
// Sender, head and subject checks, singles and reassembly over a parsed
// listing; appends the complete messages to msgs and marks what to delete.
void sms_select(std::vector<Tsms>& list, const TopArrOfAnsiString& allowed, const std::string& wantedSubject,
                TopArrOfAnsiString& msgs);
// The SMS texts of one coded text under subject subj with at most maxParts
// parts. False with the message for a text that cannot go.
bool sms_split(const std::string& text, const std::string& subj, int maxParts, TopArrOfAnsiString& out,
               std::string& message);

// ---- the link functions

// ATSMS transmit: queues "SEND fl=e <modem> <sms dim> ATSMS <text>" for the
// background process (the text travels as one Base64 word so that nothing in
// it can change what SEND does) and hands pending lines over.
bool link_atSmsTx(TdimH& dim, std::string& line);
// ATSMS receive: nothing arrives here (the modem DIM reads for it).
bool link_atSmsRx(TdimH& dim, std::string& text);
// AT232 transmit: line "<sms dim> ATSMS <text>"; codes, splits and sends.
bool link_at232Tx(TdimH& dim, std::string& line);
// AT232 receive: the messages of every ATSMS DIM that names this modem, each
// followed by CR LF.
bool link_at232Rx(TdimH& dim, std::string& text);

// The half-duplex turn of one modem shared by a DIM's two threads: the
// transmit side sends (send) on its turn, the receive side reads (receive)
// on its own; a side whose partner thread does not run may always act. A
// side that owns its port reconnects a modem that has not answered well for
// 5 s. A line that must wait for its turn, or whose wait for the port a stop
// ended, is held (a stop of the thread counts it). A side that waits for the
// port while the other side still works on it gives the wait up on a stop
// (END, reset or reconnection) without touching the modem; it waits on its
// wake token, which the other side wakes when it lets the port go.
using TmodemSendFn = void (*)(TdimH& dim, TlinkTxState& st);
using TmodemReceiveFn = bool (*)(TdimH& dim, TlinkRxState& st);
TlinkDone modem_turnTx(TdimH& dim, TlinkTxState& st, TmodemSendFn send);
TlinkDone modem_turnRx(TdimH& dim, TlinkRxState& st, TmodemReceiveFn receive);

// Puts the AT232 and ATSMS rows into the link table.
void sms_registerKinds();
