// The link table: one row per connection kind (word 0 of a side's parameter
// list). A row says which sides may use the kind, how many parameter words
// opening needs, how opening makes the side's connection object, and which
// functions the DIM threads call for the kind; the threads and the opening
// code read only rows and never test kind names.
//
// Each kind's own files make its whole row and register it once at start
// (link_registerKind), before any side opens; the table never changes after
// that, so an opened side keeps a pointer to its row.
//
// Link functions pass the payload in the state the thread keeps for them and
// return what the thread is to do next (TlinkDone); they note problems in
// the side's outMsg with link_addNote, which puts "[" + UTC time stamp
// "YYYY.MM.DD.HH.mm.ss.zzz" + "] " in front.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "dim/dim_store.h"

class TioDescriptor;

// ------------------------------------------------------------ link states

// SMTP: what a line kept for a later period goes with. Its line in the
// batch is then the message's body alone (its own SUBJ= and TO= words taken
// off), so it goes with what it inherited from the lines before it.
struct TlinkKeptMail {
  std::string subject;
  std::string recipients;  // separated by ","
  int refusals = 0;        // periods in which the server refused it for now
};

// What a transmit function works on. The thread keeps one for its whole life.
struct TlinkTxState {
  std::string line;          // the payload (already coded), "" on a pass without a line
  std::string reply;         // WEQ kinds: the device's reply text
  std::string hex;           // WEQ kinds: the reply bytes as hex text
  TopArrOfAnsiString batch;  // SMTP: lines collected; the link empties it when it sends
  // SMTP: entry i belongs to batch[i]; the kept lines lead the batch, the
  // lines that joined it since have no entry.
  std::vector<TlinkKeptMail> kept;
  int64_t watchdogMs = 0;    // modem watchdog (monotonic ms); the thread restarts it while not in RUN
};

// What a receive function fills. The thread keeps one for its whole life.
struct TlinkRxState {
  std::string text;             // text kinds: what arrived (split into command lines by the thread)
  TopArrOfAnsiString lines;     // NUV kinds: one decoded line per frame (never run as commands)
  TopArrOfAnsiString hexLines;  // NUV kinds: each frame's bytes as hex text
  TopArrOfByte tail;            // NUV serial: bytes after the last complete frame
  int64_t lastRxMs = 0;         // monotonic ms of the last datagram (silence clock)
  int64_t watchdogMs = 0;       // modem watchdog, as on the transmit side
  // A link that must look again by a time of its own even without input (a
  // silence time-out) sets it here (clk_monoMs); -1: only input, a wake-up
  // or the thread's longest idle wait. The thread clears it before each call.
  int64_t nextPassMs = -1;
  // A link that did work that left no text or lines (a request it answered)
  // sets it, so the next pass comes after the side's sleep time, as after
  // any pass that did work. The thread clears it before each call.
  bool worked = false;
};

// The silence deadline of the datagram kinds: the next pass comes by the time
// the silence would count as a failure (nothing once it does).
void link_passBySilence(TlinkRxState& st, int64_t silenceMs);

// What the thread does after a link function returned.
enum class TlinkDone : uint8_t {
  done,          // the line is done (sent or dropped); what arrived is in the state
  hold,          // the line is offered again at the next pass
  failed,        // the link failed: RECONNECT when the side may reconnect
  failedBoth,    // the same with RECONNECT BOTH (both sides are reopened)
  reconnectNow,  // RECONNECT whatever the side's reconnect setting says (modem watchdog)
};

using TlinkTxFn = TlinkDone (*)(TdimH& dim, TlinkTxState& st);
using TlinkRxFn = TlinkDone (*)(TdimH& dim, TlinkRxState& st);

// How opening made a side's object.
enum class TlinkOpened : uint8_t {
  made,     // the object is ready
  absent,   // the device or port is not there now: the side goes "ON" without an
            // object and its thread reconnects it (reason in `why`)
  refused,  // the parameters cannot work: the side does not open (reason in `why`)
  shortage,  // the system had no room for the object (no descriptor left, no
             // memory): the side does not open and COM tells the reason (`why`)
};
using TlinkOpenFn = TlinkOpened (*)(TdimH& dim, bool tx, const TopArrOfAnsiString& params,
                                    std::shared_ptr<TdimLink>& obj, std::string& why);

// ------------------------------------------------------------ the rows

enum TlinkSides : uint8_t { ls_none = 0, ls_rx = 1, ls_tx = 2, ls_both = 3 };

struct TlinkKind {
  std::string kind{};           // word 0, upper case
  TlinkSides sides = ls_none;   // sides that may use the kind
  int wordsNeeded = 1;          // parameter words opening needs, word 0 included
  bool nuvOnly = false;         // only on a DIM of type NUV
  std::string fewWordsNote{};   // noted when the list has too few words ("" for none)
  TlinkOpenFn open = nullptr;   // makes the side's object; null: the side only goes "ON"

  // Transmit side: tx with each line; txIdle on every RUN pass without a
  // line (null: such a pass has nothing to do, and an idle side sleeps until
  // a line or a command wakes it).
  TlinkTxFn tx = nullptr;
  TlinkTxFn txIdle = nullptr;
  // Receive side: rx on every RUN pass. Without rxWaitsOnInput an idle
  // side looks again after its sleep time.
  TlinkRxFn rx = nullptr;
  // With rxWaitsOnInput an idle side sleeps until its link object's
  // descriptor has input (or a command wakes it).
  bool rxWaitsOnInput = false;

  // A reopening that failed is tried again no sooner than this many ms (a
  // serial device's own pause); 0: after the side's sleep time.
  int64_t reconnectPauseMs = 0;

  // Parameters the kind cannot work with: the reason, "" when it can (null:
  // every list is taken). Opening a side refuses such a list with the note
  // "<KIND> <RX|TX> parameters refused: " + reason.
  std::string (*paramsFault)(const TopArrOfAnsiString& params, bool tx) = nullptr;
  // The head under which a stop of the transmit thread counts the lines it
  // held and could not send (a line waiting for the link, lines kept for a
  // later period).
  const char* unsentAtStop = "lines unsent at the stop";
};

// Adds the row of a kind (at start, before any side opens). A kind
// registered again replaces its row (tests put their own rows in place).
void link_registerKind(const TlinkKind& row);
// A word stored under another kind name as soon as opening looks at it
// (NUVUSB -> NUV232, WEQUSB -> WEQ232, SMS -> ATSMS).
void link_registerAlias(const std::string& alias, const std::string& kind);
// The kind an alias stands for ("" when the word is no alias). Upper case in and out.
std::string link_aliasOf(const std::string& kindUpper);
// The row of a kind (upper case); null when the table has none. The row
// lives as long as the program.
const TlinkKind* link_findKind(const std::string& kindUpper);

// ------------------------------------------------------------ helpers

// Appends "[" + UTC stamp + "] " + message to the side's outMsg (no line end
// added). tx selects the transmit side, else the receive side.
void link_addNote(TdimH& dim, bool tx, const std::string& message);
// The same unless the side's messages already end with this message, so a
// condition that lasts is told once, not once a pass.
void link_noteOnce(TdimH& dim, bool tx, const std::string& message);
// Counts lost lines (or other units) in the side's outMsg: the count in the
// last note "[stamp] " + head + ": N " + unit + " dropped " grows; without
// such a note one is appended. So a loss that lasts is one note, not one per
// line.
void link_countLoss(TdimH& dim, bool tx, const std::string& head, size_t lines, const char* unit = "line(s)");
// The side's parameter list as it is now (shared, never changed; wiped when
// the last holder lets go).
TlinkParams link_params(TdimH& dim, bool tx);
// Whether the side is "ON".
bool link_isOn(TdimH& dim, bool tx);
// Whether the side has its own object (its list is not "_SHARE_").
bool link_ownsObject(TdimH& dim, bool tx);
// True when a side's running thread has been asked to leave what it does (an
// END in any state; a reset or a reconnection while it runs): the test that
// ends a pass's long exchanges and waits.
bool link_stopAsked(const TrxtxProc& p);
// Gives a descriptor the stop test of the side whose thread uses it, asked
// whenever that side's wake token wakes (see TioDescriptor::setStop).
void link_stopWithSide(TioDescriptor& io, TdimSide& side);
// How long a side waits before it tries a failed reopening again: its sleep
// time, at least 10 ms and at least its kind's reconnection pause.
int64_t link_retryMs(TdimH& dim, bool tx);
// Pauses up to ms inside a pass. A stop ends it at once; a wake-up for new
// work does not, and is kept for the side's next wait. False when stopped.
bool link_pause(TdimH& dim, bool tx, int64_t ms);
// A copy of the side's connection object pointer (may be null).
std::shared_ptr<TdimLink> link_object(TdimH& dim, bool tx);
// The rest of the last word of params (from word 1 on) that begins with key
// (any case), case kept; "" when absent.
std::string link_lastValue(const TopArrOfAnsiString& params, const std::string& key);

// The sender filter of the receive kinds: word 1 of the receive list is
// "ANY" (any case) or addresses separated by "/"; an address passes when an
// entry is "ANY" or equals it exactly. Empty entries never match.
bool link_senderAllowed(const TopArrOfAnsiString& rxParams, const std::string& address);

// Appends display lines for the console and hands them over (newest 1000
// behind "...").
void rxtx_showLines(TdimH& dim, const TopArrOfAnsiString& lines);

// ------------------------------------------------------------ serial kinds

// The serial-port openers of the serial kinds: word 1 the device, word 2 the
// baud rate; 8 data bits, no parity, one stop bit and no flow control, or
// (link_openSerialAt) the line format of word 3, "8-N-1[-SW][-HW]".
TlinkOpened link_openSerial(TdimH& dim, bool tx, const TopArrOfAnsiString& params, std::shared_ptr<TdimLink>& obj,
                            std::string& why);
TlinkOpened link_openSerialAt(TdimH& dim, bool tx, const TopArrOfAnsiString& params,
                              std::shared_ptr<TdimLink>& obj, std::string& why);
// Whether the side's serial port reports an error or is no longer active.
bool link_serialFailed(TdimH& dim, bool tx);

// ------------------------------------------------------------ FILE and UDP

// The FILE and UDP kinds (link_file_udp.cpp).
void plain_registerKinds();
// The UDP socket opener of the UDP kinds (UDP, NUVUDP, WEQUDP): local address
// "0.0.0.0", or word 3 when it is a numeric IPv4 address; the receive side
// binds the port of word 2 (and joins a "234." group), the transmit side an
// ephemeral port (multicast TTL 1 for a "234." local address).
TlinkOpened link_openUdp(TdimH& dim, bool tx, const TopArrOfAnsiString& params, std::shared_ptr<TdimLink>& obj,
                         std::string& why);
// link_fileTx: writes text as the mailbox of the last FILE= word when no such
// file exists; False only when that write failed.
bool link_fileTx(TdimH& dim, std::string& text);
// link_fileRx: True with the mailbox's lines (each followed by LF) when it was
// read; the file is then deleted. False otherwise.
bool link_fileRx(TdimH& dim, std::string& text);
// link_udpTx: always True; sends text as one datagram to words 1 and 2; the
// text becomes empty on success, or a failure word beginning "ERR_".
bool link_udpTx(TdimH& dim, std::string& text);
// link_udpRx: takes every datagram that waits on the socket without waiting
// (the thread waits for the socket between passes), as long as the side's
// received lines stay within kRxLinesPendingMax. True with their bytes
// (datagrams joined by LF; an
// empty text when nothing came); False with "ERR_timeout" after 15 s of
// silence since lastRxMs (monotonic ms, updated when a datagram waits); False
// with an empty text when the filter of word 1 refused every sender.
// Datagrams the system dropped for want of buffer room are counted in the
// side's messages.
bool link_udpRx(TdimH& dim, std::string& text, int64_t& lastRxMs);

// The most received lines a side holds for the background process; a batch
// that comes while as many wait is dropped (and counted).
constexpr size_t kRxLinesPendingMax = 100;

// A condition that comes and goes, told in the side's outMsg: while failing,
// downNote is added unless the side's later note of the two is downNote
// already (an outage that lasts is told once); once not failing, upNote is
// added when it is (the outage's end). So each outage is told with its own
// time stamp, and so is its end.
void link_noteOutage(TdimH& dim, bool tx, const std::string& downNote, const std::string& upNote, bool failing);
