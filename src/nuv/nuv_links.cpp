// The NUV serial and UDP links (see nuv_links.h).
#include "nuv/nuv_links.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "common/datetime.h"
#include "common/text.h"
#include "common/wake.h"
#include "links/core/link_table.h"
#include "links/io/serial.h"
#include "links/io/udp.h"
#include "nuv/nuv_decode.h"
#include "nuv/nuv_encode.h"
#include "process/process.h"

namespace {

// A frame of this many bytes or fewer is the encoder's refusal.
constexpr size_t kNuvMinFrame = 4;
// The longest phase wait for the interface's TxOk (ms).
constexpr int64_t kPhaseWaitMs = 1000;
// UDP silence after which every call reports "ERR_timeout".
constexpr int64_t kNuvUdpSilenceMs = 15000;
// The most bytes one serial read takes, so one call stays short whatever the
// driver reports as waiting.
constexpr int kSerialReadMax = 4096;
// The least read gap of a receive side (see readGapMs).
constexpr int64_t kNuvReadGapMinMs = 50;

// Takes every occurrence of the first of two words found; true when one was.
bool takeWord(TopArrOfAnsiString& words, const char* first, const char* second) {
  for (const char* w : {first, second}) {
    auto it = std::remove(words.begin(), words.end(), std::string(w));
    if (it != words.end()) {
      words.erase(it, words.end());
      return true;
    }
  }
  return false;
}

bool hasWord(const TopArrOfAnsiString& words, const char* w) {
  return std::find(words.begin(), words.end(), std::string(w)) != words.end();
}

// Applies the options of a line to the DIM and encodes the rest. An empty
// frame (or one of kNuvMinFrame bytes or fewer) means refused; refused then
// names the entry the encoder refused, when it said. phaseWait tells whether
// this frame waits for txOk: the DIM's phase mode once the options are in.
void prepareFrame(TdimNuv& nuv, const std::string& line, bool serial, TopArrOfByte& frame,
                  TnuvLineOptions& opt, bool& phaseWait, std::string& refused) {
  std::string rest = line;
  opt = nuv_takeLineOptions(rest, serial);
  {
    std::lock_guard<std::mutex> g(nuv.dataMutex);
    if (opt.crc >= 0) nuv.ifStat.crc = static_cast<uint8_t>(opt.crc);
    if (opt.phase >= 0) nuv.ifStat.phase = static_cast<uint8_t>(opt.phase);
    phaseWait = nuv.ifStat.phase == 1;
  }
  frame.clear();
  refused.clear();
  nuv_encodePacket(frame, nuv.name, rest, &refused);
}

void noteRefused(TdimH& dim, const std::string& refused) {
  if (!refused.empty()) link_addNote(dim, true, "Cannot encode: " + refused + " refused ");
}

void clearTxOk(TdimNuv& nuv) {
  std::lock_guard<std::mutex> g(nuv.dataMutex);
  nuv.ifStat.txOk = 0;
}

// Waits up to kPhaseWaitMs for txOk, on the side's wake token: the
// receive thread wakes it whenever it stored replies (the interface's status
// among them), a write of the STAT item does too, and so does a stop, which
// ends the wait.
bool waitTxOk(TdimNuv& nuv) {
  auto ok = [&] {
    std::lock_guard<std::mutex> g(nuv.dataMutex);
    return nuv.ifStat.txOk == 1;
  };
  const int64_t until = wake_nowMs() + kPhaseWaitMs;
  TwakeToken& token = nuv.tx().wakeToken();
  const TrxtxProc& p = nuv.tx().proc;
  for (;;) {
    if (ok()) return true;
    if (p.status.load() != 0 && p.command.load() == 0) return ok();
    if (wake_waitUntil(-1, 0, &token, until) != TwakeResult::woken) return ok();
  }
}

// Set by the transmit links on the transmit thread when the frame of the
// line in hand left the port (see recordedTx).
thread_local bool tFrameLeft = false;

// The transmit record of a NUV DIM: a line taken, and what became of it.
uint64_t recordTaken(TdimNuv& nuv, const std::string& line) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(nuv.dataMutex);
    seq = ++nuv.txTaken;
    if (nuv.txRecords.size() >= kNuvTxRecords) nuv.txRecords.pop_front();
    nuv.txRecords.push_back({seq, line, false, false});
  }
  nuv.txChange.notify();
  return seq;
}

void recordDone(TdimNuv& nuv, uint64_t seq, bool sent) {
  {
    std::lock_guard<std::mutex> g(nuv.dataMutex);
    for (TnuvTxRecord& r : nuv.txRecords)
      if (r.seq == seq) {
        r.done = true;
        r.sent = sent;
      }
  }
  nuv.txChange.notify();
}

std::shared_ptr<TlinkSerial> serialOf(TdimH& dim, bool tx) {
  return std::dynamic_pointer_cast<TlinkSerial>(link_object(dim, tx));
}

std::shared_ptr<TlinkUdp> udpOf(TdimH& dim, bool tx) {
  return std::dynamic_pointer_cast<TlinkUdp>(link_object(dim, tx));
}

}  // namespace

TnuvLineOptions nuv_takeLineOptions(std::string& line, bool serial) {
  TopArrOfAnsiString words;
  for (std::string& w : str_split(str_upper(line), ' '))
    if (!w.empty()) words.push_back(std::move(w));
  TnuvLineOptions opt;
  // Only the first member of a pair counts: CRC=0 wins over CRC=1, which
  // then stays in the line for the encoder.
  if (hasWord(words, "CRC=0")) {
    takeWord(words, "CRC=0", "CRC=0");
    opt.crc = 0;
  } else if (takeWord(words, "CRC=1", "CRC=1")) {
    opt.crc = 1;
  }
  if (takeWord(words, "NOPHASE", "NOPH")) opt.phase = 0;
  if (takeWord(words, "PHASE", "PH")) opt.phase = 1;
  // A datagram socket has no queues to purge, but the words are taken out
  // on UDP too: device configuration puts "NOPHASE PURGE" in front of its
  // command words whatever the link, and the encoder would refuse them.
  if (takeWord(words, "PURGE", "PG")) opt.purge = serial;
  line = str_join(words, " ");
  return opt;
}

bool nuv_serialTx(TdimH& dim, const std::string& line) {
  auto* nuv = dim_as<TdimNuv>(&dim);
  if (!nuv) return false;
  TopArrOfByte frame;
  TnuvLineOptions opt;
  bool phaseWait = false;
  std::string refused;
  prepareFrame(*nuv, line, true, frame, opt, phaseWait, refused);
  if (frame.size() <= kNuvMinFrame) {
    noteRefused(dim, refused);
    return false;
  }
  std::shared_ptr<TlinkSerial> port = serialOf(dim, true);
  if (!port || !port->isOpen() || !port->canWrite(10)) {
    const int code = port ? port->lastError() : 0;
    link_addNote(dim, true,
                 code != 0 ? " Cannot transmit: " + port->lastErrorDesc() + " " : " Cannot transmit: Unknown error ");
    link_countLoss(dim, true, "send failure", 1);
    return false;
  }
  bool purgeFailed = false;
  if (opt.purge && proc_statusEnded()) purgeFailed = !port->purge();
  clearTxOk(*nuv);
  if (purgeFailed) return false;
  if (phaseWait && !waitTxOk(*nuv)) {
    link_addNote(dim, true, " Transmit timeout: Bus busy ");
    return false;
  }
  try {
    tFrameLeft = port->sendBuffer(frame.data(), frame.size()) > 0;
    return tFrameLeft;
  } catch (const std::exception&) {
    return false;
  }
}

bool nuv_udpTx(TdimH& dim, std::string& line) {
  auto* nuv = dim_as<TdimNuv>(&dim);
  if (!nuv) {
    line = "ERR_parameters";
    return true;
  }
  TopArrOfByte frame;
  TnuvLineOptions opt;
  bool phaseWait = false;
  std::string refused;
  prepareFrame(*nuv, line, false, frame, opt, phaseWait, refused);
  if (frame.size() <= kNuvMinFrame) {
    noteRefused(dim, refused);
    return true;
  }
  std::string message;
  std::string name;
  try {
    const TlinkParams paramsHeld = link_params(dim, true);
    const TopArrOfAnsiString& params = *paramsHeld;
    std::shared_ptr<TlinkUdp> sock = udpOf(dim, true);
    if (params.size() < 3 || !sock) {
      message = "parameter error...";
      name = "ERR_parameters";
    } else if (!sock->connect(params[1], params[2])) {
      message = "cannot transmit: " + sock->lastErrorDesc() + " ";
      name = "ERR_transmit";
    } else {
      clearTxOk(*nuv);
      if (phaseWait && !waitTxOk(*nuv)) {
        // The bus stayed busy: the line is dropped with a note, which is no
        // link failure, so no failure name asks for a reconnection.
        message = "Transmit timeout. Bus busy.";
      } else {
        // Judged by what the send returned; the reason is this thread's own
        // call's (the receive side may share the socket).
        const int sent = sock->sendBuffer(frame.data(), frame.size());
        if (sent <= 0) {
          message = "cannot send: " + sock->lastErrorDesc() + " ";
          name = "ERR_send";
        } else if (sent != static_cast<int>(frame.size())) {
          message = "error sending: " + sock->lastErrorDesc() + " ";
          name = "ERR_sending";
        } else {
          tFrameLeft = true;
        }
      }
    }
  } catch (const std::exception&) {
    message = "parameter error...";
    name = "ERR_parameters";
  }
  if (!message.empty()) link_addNote(dim, true, message);
  if (!name.empty()) line = name;
  return true;
}

namespace {

// One cut of the receive links (new bytes, or the tail once the line is
// quiet): each piece decoded with storing on, into lines and hexLines.
template <class Cut>
bool decodePieces(TdimH& dim, bool serial, TopArrOfAnsiString& lines, TopArrOfAnsiString& hexLines, Cut cut) {
  auto* nuv = dim_as<TdimNuv>(&dim);
  if (!nuv) return false;
  const size_t before = lines.size();
  TopArrOfByte piece;
  const bool overflow = cut([&](TnuvPiece, const uint8_t* bytes, size_t n) {
    piece.assign(bytes, bytes + n);
    std::string hex;
    str_bytesToHex(hex, piece);
    std::string line;
    nuv_decodeFrame(line, *nuv, bytes, n, true);
    hexLines.push_back(std::move(hex));
    lines.push_back(std::move(line));
  });
  if (overflow)
    link_addNote(dim, false, serial ? "Error: end of packet not found. " : "Error: end of acket not found.\n");
  return lines.size() > before;
}

}  // namespace

bool nuv_cutAndDecode(TdimH& dim, bool serial, TopArrOfByte& tail, const uint8_t* data, size_t len,
                      TopArrOfAnsiString& lines, TopArrOfAnsiString& hexLines) {
  if (len == 0) return false;
  return decodePieces(dim, serial, lines, hexLines,
                      [&](const TnuvPieceFn& onPiece) { return nuv_cutFrames(tail, data, len, onPiece); });
}

bool nuv_cutHeld(TdimH& dim, bool serial, TopArrOfByte& tail, TopArrOfAnsiString& lines,
                 TopArrOfAnsiString& hexLines) {
  if (tail.empty()) return false;
  return decodePieces(dim, serial, lines, hexLines,
                      [&](const TnuvPieceFn& onPiece) { return nuv_cutQuiet(tail, onPiece); });
}

int64_t nuv_readGapMs(TdimH& dim) {
  return std::max<int64_t>(dim.rx().proc.sleepMs.load(), kNuvReadGapMinMs);
}

bool nuv_serialRx(TdimH& dim, TopArrOfByte& tail, TopArrOfAnsiString& lines, TopArrOfAnsiString& hexLines) {
  std::shared_ptr<TlinkSerial> port = serialOf(dim, false);
  if (!port) return false;
  const bool open = port->isOpen();
  const bool readable = open && port->canRead(0);
  if (!readable) {
    if (port->lastError() != 0) link_noteOnce(dim, false, port->lastErrorDesc() + " ");
    return false;
  }
  const int waiting = port->waitingData();
  if (waiting <= 0) return false;
  std::string bytes;
  try {
    bytes = port->recvBufferEx(static_cast<size_t>(std::min(waiting, kSerialReadMax)), 10);
  } catch (const std::exception&) {
    bytes.clear();
  }
  return nuv_cutAndDecode(dim, true, tail, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), lines,
                          hexLines);
}

bool nuv_udpRx(TdimH& dim, TopArrOfByte& tail, TopArrOfAnsiString& lines, TopArrOfAnsiString& hexLines,
               int64_t& lastRxMs) {
  const TlinkParams paramsHeld = link_params(dim, false);
  const TopArrOfAnsiString& params = *paramsHeld;
  TopArrOfAnsiString allowed;
  if (params.size() > 1) {
    if (str_equalsCi(params[1], "ANY")) allowed.push_back("ANY");
    else allowed = str_split(params[1], '/');
  }
  std::shared_ptr<TlinkUdp> sock = udpOf(dim, false);
  const bool readable = sock && sock->canRead(0);
  if (readable) {
    lastRxMs = clk_monoMs();
  } else {
    if (clk_monoMs() - lastRxMs > kNuvUdpSilenceMs) lines.push_back("ERR_timeout");
    return false;
  }
  std::string data;
  sock->recvDatagram(data, 10);
  if (data.empty()) return false;
  const std::string sender = sock->remoteSinIp();
  bool ok = false;
  for (const std::string& entry : allowed) {
    if (entry.empty()) continue;
    if (str_equalsCi(entry, "ANY") || entry == sender) {
      ok = true;
      break;
    }
  }
  if (!ok) return false;
  return nuv_cutAndDecode(dim, false, tail, reinterpret_cast<const uint8_t*>(data.data()), data.size(), lines,
                          hexLines);
}

namespace {

// A failed serial port of a side that owns it asks for a reconnection after
// a pause (when the side may reconnect).
bool portFailedPause(TdimH& d, bool tx) {
  if (!link_ownsObject(d, tx) || d.side(tx).proc.reconnect.load() <= 0 || !link_serialFailed(d, tx)) return false;
  link_pause(d, tx, 1000);
  return true;
}

TlinkDone serialTx(TdimH& d, TlinkTxState& st) {
  if (portFailedPause(d, true)) {
    // The line in hand goes with the reconnection that follows.
    link_countLoss(d, true, "reconnection", 1);
    return TlinkDone::failed;
  }
  nuv_serialTx(d, st.line);
  return TlinkDone::done;
}

// After a receive call (st.lastRxMs: when bytes last came): a frame the tail
// holds back for a longer frame around it is cut once the line has been
// quiet for the side's read gap; until then the side looks again by then.
void cutHeldWhenQuiet(TdimH& d, TlinkRxState& st, bool serial) {
  if (st.tail.empty() || !nuv_tailHolds(st.tail)) return;
  const int64_t due = st.lastRxMs + nuv_readGapMs(d);
  if (clk_monoMs() >= due) {
    nuv_cutHeld(d, serial, st.tail, st.lines, st.hexLines);
  } else if (st.nextPassMs < 0 || due < st.nextPassMs) {
    st.nextPassMs = due;
  }
}

TlinkDone serialRx(TdimH& d, TlinkRxState& st) {
  if (portFailedPause(d, false)) return TlinkDone::failed;
  const TopArrOfByte before = st.tail;
  if (!nuv_serialRx(d, st.tail, st.lines, st.hexLines)) {
    st.lines.clear();
    st.hexLines.clear();
  }
  // Bytes came when they made lines or changed the tail.
  if (!st.lines.empty() || st.tail != before) st.lastRxMs = clk_monoMs();
  cutHeldWhenQuiet(d, st, true);
  return TlinkDone::done;
}

TlinkDone udpTx(TdimH& d, TlinkTxState& st) {
  nuv_udpTx(d, st.line);
  return str_startsWithCi(st.line, "ERR_") ? TlinkDone::failed : TlinkDone::done;
}

TlinkDone udpRx(TdimH& d, TlinkRxState& st) {
  const bool ok = nuv_udpRx(d, st.tail, st.lines, st.hexLines, st.lastRxMs);
  link_passBySilence(st, kNuvUdpSilenceMs);
  if (!ok) {
    const bool err = st.lines.size() == 1 && str_startsWithCi(st.lines[0], "ERR_");
    st.lines.clear();
    st.hexLines.clear();
    if (err) return TlinkDone::failed;
  }
  cutHeldWhenQuiet(d, st, false);
  return TlinkDone::done;
}

// A transmit row with its record: the line is noted as taken before the
// link works on it and as done, sent or not, once the link returns.
template <TlinkTxFn fn>
TlinkDone recordedTx(TdimH& d, TlinkTxState& st) {
  auto* nuv = dim_as<TdimNuv>(&d);
  if (!nuv) return fn(d, st);
  const uint64_t seq = recordTaken(*nuv, st.line);
  tFrameLeft = false;
  try {
    const TlinkDone done = fn(d, st);
    recordDone(*nuv, seq, tFrameLeft);
    return done;
  } catch (...) {
    recordDone(*nuv, seq, false);
    throw;
  }
}

}  // namespace

void nuv_registerLinks() {
  // Both kinds take NUV DIMs only and sleep, when idle, until input comes.
  TlinkKind serial{.kind = "NUV232", .sides = ls_both, .wordsNeeded = 3, .nuvOnly = true, .rxWaitsOnInput = true};
  // A port that cannot be opened is tried again once a second, as a failed
  // port waits a second before its reconnection.
  serial.reconnectPauseMs = 1000;
  serial.open = link_openSerial;
  serial.tx = recordedTx<serialTx>;
  serial.rx = serialRx;
  link_registerKind(serial);
  link_registerAlias("NUVUSB", "NUV232");

  TlinkKind udp = serial;
  udp.kind = "NUVUDP";
  udp.open = link_openUdp;
  udp.tx = recordedTx<udpTx>;
  udp.rx = udpRx;
  link_registerKind(udp);
}
