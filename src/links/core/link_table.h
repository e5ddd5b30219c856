// The link table: one row per connection kind (word 0 of a side's parameter
// list). A row says which sides may use the kind, how many parameter words
// opening needs, which connection object opening creates, and which transmit
// and receive functions the DIM threads call and how they judge the result.
// The threads and the opening code read only rows; they never test kind names.
//
// The links module fills the rows of every kind at start (link_tableInit);
// the FILE and UDP rows carry their functions, the rows of kinds built by
// later modules (NUV232, NUVUDP, WEQ232, WEQUDP, SMTP, IMAP, POP3, AT232,
// ATSMS) carry none until those modules register theirs (link_registerKind).
// A side whose row has no function for it does not open: opening notes
// "<KIND> <RX|TX> link not available" in the side's outMsg.
//
// Link functions return a Boolean and pass the payload text by reference;
// they note problems in the side's outMsg with link_addNote, which puts
// "[" + UTC time stamp "YYYY.MM.DD.HH.mm.ss.zzz" + "] " in front.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "dim/dim_store.h"

// ------------------------------------------------------------ link states

// What a transmit function works on. The thread keeps one for its whole life.
struct TlinkTxState {
  std::string line;          // the payload (already coded); a link may change it
  std::string reply;         // WEQ kinds: the device's reply text
  std::string hex;           // WEQ kinds: the reply bytes as hex text
  TopArrOfAnsiString batch;  // SMTP: lines collected; the link empties it when it sends
};

// What a receive function fills. The thread keeps one for its whole life.
struct TlinkRxState {
  std::string text;             // text kinds: what arrived (split into lines by the thread)
  TopArrOfAnsiString lines;     // NUV kinds: one decoded line per frame
  TopArrOfAnsiString hexLines;  // NUV kinds: each frame's bytes as hex text
  TopArrOfByte tail;            // NUV serial: bytes after the last complete frame
  int64_t lastRxMs = 0;         // monotonic ms of the last datagram (silence clock)
};

using TlinkTxFn = bool (*)(TdimH& dim, TlinkTxState& st);
using TlinkRxFn = bool (*)(TdimH& dim, TlinkRxState& st);

// ------------------------------------------------------------ the rows

enum TlinkSides : uint8_t { ls_none = 0, ls_rx = 1, ls_tx = 2, ls_both = 3 };

// The object opening creates for a side.
enum class TlinkObject : uint8_t {
  none,        // the side only goes "ON"
  serial,      // serial port: word 1 device, word 2 baud, 8N1, no flow control
  serialAt,    // serial port: word 1 device, word 2 baud, word 3 line format "8-N-1[-SW][-HW]"
  udp,         // UDP socket: receive binds word 2 (local address word 3), transmit binds port 0
  tcp,         // TCP socket: receive listens on word 2 (local address word 3), transmit connects
               // to words 1 and 2 when it first sends
};

// How the transmit thread drives a kind in its RUN step.
enum class TlinkTxStyle : uint8_t {
  call,     // one call per line (with the rules of the row)
  atTurn,   // half-duplex modem turn with the receive thread (also without a line)
  batch,    // lines collected into st.batch; called every pass while the batch is not empty
};

// How the receive thread drives a kind in its RUN step.
enum class TlinkRxStyle : uint8_t {
  text,     // st.text split into command lines for the background process
  nuv,      // st.lines/hexLines: REPLY item, receive log, display; never run as commands
  silent,   // True counts as received, nothing is queued (WEQUDP, ATSMS)
  atTurn,   // text, on the receive side's half of the modem turn
};

// Which text in the state a failure word is looked for in, after a True result.
enum class TlinkErrIn : uint8_t { none, line, reply };

struct TlinkKind {
  std::string kind;             // word 0, upper case
  TlinkSides sides = ls_none;   // sides that may use the kind
  int wordsNeeded = 1;          // parameter words opening needs, word 0 included
  bool nuvOnly = false;         // only on a DIM of type NUV
  TlinkObject object = TlinkObject::none;

  // Transmit side.
  TlinkTxFn tx = nullptr;
  TlinkTxStyle txStyle = TlinkTxStyle::call;
  bool txNeedsRunOn = false;     // call only while command is RUN and the side "ON"
  bool txHoldOnFalse = false;    // False keeps the line for the next pass (FILE)
  TlinkErrIn txErrIn = TlinkErrIn::none;
  std::string txErrPrefix;       // e.g. "ERR_" or "ERR" (compared without regard to case)
  int32_t txErrReconnect = 4;    // word written on a failure (4 RECONNECT, 6 RECONNECT BOTH)
  bool txPortCheck = false;      // before the call: a failed serial port asks for a reconnection
  bool txPortOwnerOnly = false;  // ... only when this side owns the port
  int32_t txPortPauseMs = 0;     // ... after this pause
  int32_t txPortReconnect = 4;   // ... with this word
  bool txDisplay = false;        // replies handed to the console while `back` is set (WEQ)
  bool txDropAlways = false;     // the line is done whatever the result

  // Receive side.
  TlinkRxFn rx = nullptr;
  TlinkRxStyle rxStyle = TlinkRxStyle::text;
  bool rxNeedsRunOn = false;     // call only while command is RUN
  bool rxPortCheck = false;      // owner side: failed port -> pause, RECONNECT (with reconnect > 0)
  int32_t rxPortPauseMs = 0;
  bool rxErrReconnect = false;   // False with a text/line beginning "ERR_" -> RECONNECT (with reconnect > 0)

  // Parameters the kind cannot work with: the reason, "" when it can (null:
  // every list is taken). Opening a side refuses such a list with the note
  // "<KIND> <RX|TX> parameters refused: " + reason.
  std::string (*paramsFault)(const TopArrOfAnsiString& params, bool tx) = nullptr;
};

// An immutable snapshot of the table.
using TlinkTablePtr = std::shared_ptr<const std::vector<TlinkKind>>;

// Fills the table with the rows of every kind (idempotent; the links
// module's registration calls it). Rows registered earlier are kept.
void link_tableInit();
// Adds a row or replaces the row of the same kind (a later module filling in
// its functions). Safe on any thread; readers see the old or the new table.
void link_registerKind(const TlinkKind& row);
// A word stored under another kind name as soon as opening looks at it
// (NUVUSB -> NUV232, WEQUSB -> WEQ232, SMS -> ATSMS).
void link_registerAlias(const std::string& alias, const std::string& kind);
// The kind an alias stands for ("" when the word is no alias). Upper case in and out.
std::string link_aliasOf(const std::string& kindUpper);
// The row of a kind (upper case); false when the table has none.
bool link_findKind(const std::string& kindUpper, TlinkKind& row);
TlinkTablePtr link_table();
// Grows with every change of the table, so a thread can keep its row
// between passes and look it up again only after a change.
uint64_t link_tableVersion();

// ------------------------------------------------------------ helpers

// Appends "[" + UTC stamp + "] " + message to the side's outMsg (no line end
// added). tx selects txProc, else rxProc.
void link_addNote(TdimH& dim, bool tx, const std::string& message);
// Counts lost lines in the side's outMsg: the count in the last note
// "[stamp] " + head + ": N line(s) dropped " grows; without such a note one
// is appended. So a loss that lasts is one note, not one per line.
void link_countLoss(TdimH& dim, bool tx, const std::string& head, size_t lines);
// A copy of the side's parameter list, taken under the DIM's link mutex.
TopArrOfAnsiString link_params(TdimH& dim, bool tx);
// A copy of the side's connection object pointer (may be null).
std::shared_ptr<TdimLink> link_object(TdimH& dim, bool tx);
// The rest of the last word of params (from word 1 on) that begins with key
// (any case), case kept; "" when absent.
std::string link_lastValue(const TopArrOfAnsiString& params, const std::string& key);

// The sender filter of the receive kinds: word 1 of the receive list is
// "ANY" (any case) or addresses separated by "/"; an address passes when an
// entry is "ANY" or equals it exactly. Empty entries never match.
bool link_senderAllowed(const TopArrOfAnsiString& rxParams, const std::string& address);

// ------------------------------------------------------------ FILE and UDP

// The FILE and UDP link functions (link_file_udp.cpp).
// link_fileTx: writes text as the mailbox of the last FILE= word when no such
// file exists; False only when that write failed.
bool link_fileTx(TdimH& dim, std::string& text);
// link_fileRx: True with the mailbox's lines (each followed by LF) when it was
// read; the file is then deleted. False otherwise.
bool link_fileRx(TdimH& dim, std::string& text);
// link_udpTx: always True; sends text as one datagram to words 1 and 2; the
// text becomes empty on success, or a failure word beginning "ERR_".
bool link_udpTx(TdimH& dim, std::string& text);
// link_udpRx: waits up to 1 s for a datagram, then takes every datagram that
// waits, as long as the side's received lines stay within
// kRxLinesPendingMax. True with their bytes (datagrams joined by LF; an
// empty text when nothing came); False with "ERR_timeout" after 15 s of
// silence since lastRxMs (monotonic ms, updated when a datagram waits); False
// with an empty text when the filter of word 1 refused every sender.
// Datagrams the system dropped for want of buffer room are counted in the
// side's messages.
bool link_udpRx(TdimH& dim, std::string& text, int64_t& lastRxMs);

// The most received lines a side holds for the background process; a batch
// that comes while as many wait is dropped (and counted).
constexpr size_t kRxLinesPendingMax = 100;
