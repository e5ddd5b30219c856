// The link functions of the WEQ device line: one command line out, the
// device's reply back, on a serial line (WEQ232) or over UDP (WEQUDP).
#include <exception>

#include "common/datetime.h"
#include "common/globals.h"
#include "links/core/link_table.h"
#include "links/io/serial.h"
#include "links/io/udp.h"
#include "process/process.h"
#include "weq/weq_line.h"

namespace {

constexpr size_t kReplyLen = 25;
constexpr int kSerialWaitMs = 200;
constexpr int kUdpWaitMs = 2000;
// Datagrams taken away before a request at most (a flood cannot hold the link).
constexpr int kMaxStaleDatagrams = 1000;

// Takes the destination word off a normalised, upper-cased line.
std::string takeDestination(std::string& line) {
  TopArrOfAnsiString w = str_split(line, ' ');
  if (w.size() > 2 && w[0].rfind("DST=", 0) == 0) {
    std::string dst = w[0].substr(4);
    w.erase(w.begin());
    line = str_join(w, " ");
    return dst;
  }
  return {};
}

// Encodes a line; false (with a note) when it gives no frame to send.
bool encodeFor(TdimH& dim, const std::string& line, TopArrOfByte& frame) {
  std::string why;
  weq_encodeCommand(frame, dim.name, line, &why);
  if (frame.size() > 6) return true;
  link_addNote(dim, true, "WEQ command not sent: " + (why.empty() ? std::string("unknown mode or value") : why) +
                              " (" + line + ")\n");
  return false;
}

// The 26-byte reply buffer of what arrived (at most 25 bytes).
TopArrOfByte replyBuffer(const std::string& got) {
  TopArrOfByte b(kReplyLen + 1, 0);
  const size_t n = got.size() < kReplyLen ? got.size() : kReplyLen;
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(got[i]);
  b[kReplyLen] = static_cast<uint8_t>(n);
  return b;
}

std::string hexOf(const TopArrOfByte& b) {
  std::string h;
  str_bytesToHex(h, b);
  return h;
}

}  // namespace

bool weq_serialTx(TdimH& dim, const std::string& text, std::string& reply, std::string& hexText) {
  reply.clear();
  hexText.clear();
  std::string line = str_upper(text);
  bool purge = false;
  for (const char* word : {"PURGE", "PG"}) {
    if (line.find(word) != std::string::npos) {
      str_replaceAllCi(line, word, "");
      purge = true;
      break;
    }
  }
  str_normalizeSpaces(line, line);
  const std::string dst = takeDestination(line);
  TopArrOfByte frame;
  if (!encodeFor(dim, line, frame)) return false;

  auto port = std::dynamic_pointer_cast<TlinkSerial>(link_object(dim, true));
  if (!port) return false;
  // A full purge on request while the background process is at rest; the
  // input is emptied before every exchange, so a late reply to an earlier
  // request is never taken for this one's.
  if ((purge && proc_statusEnded() && !port->purge()) || !port->purgeInput()) {
    link_addNote(dim, true, "WEQ232 purge failed: " + port->lastErrorDesc() + "\n");
    return false;
  }

  bool result = false;
  try {
    const bool broadcast = frame[3] == 0;
    std::string got;
    // Judged by what the write returned (the whole frame or not); the reason
    // is this thread's own call's.
    const int sent = port->sendBuffer(frame.data(), frame.size());
    if (sent != static_cast<int>(frame.size())) {
      link_addNote(dim, true, "WEQ232 send failed: " + port->lastErrorDesc() + "\n");
      link_countLoss(dim, true, "send failure", 1);
      weq_storeRaw(dim, replyBuffer(got));
      hexText = hexOf(replyBuffer(got));
      return false;
    }
    if (broadcast) {
      // Every device acts on node 0 and none answers: nothing to wait for.
      weq_storeRaw(dim, replyBuffer(got));
      return true;
    }
    got = port->recvBufferEx(kReplyLen, kSerialWaitMs);
    const TopArrOfByte buffer = replyBuffer(got);
    weq_storeRaw(dim, buffer);
    hexText = hexOf(buffer);
    if (buffer[kReplyLen] != 0) {
      result = true;
      weq_decodeReply(reply, dim, dst, buffer);
    }
  } catch (const std::exception& e) {
    link_addNote(dim, true, std::string("WEQ exchange failed: ") + e.what() + "\n");
  }
  return result;
}

bool weq_udpTx(TdimH& dim, const std::string& text, std::string& reply, std::string& hexText) {
  reply.clear();
  hexText.clear();
  try {
    std::string line = str_normalized(str_upper(text));
    const std::string dst = takeDestination(line);
    TopArrOfByte frame;
    if (!encodeFor(dim, line, frame)) return true;

    reply = "ERR";
    auto tx = std::dynamic_pointer_cast<TlinkUdp>(link_object(dim, true));
    auto rx = std::dynamic_pointer_cast<TlinkUdp>(link_object(dim, false));
    const TlinkParams paramsHeld = link_params(dim, true);
    const TopArrOfAnsiString& params = *paramsHeld;
    if (!tx) return true;
    if (params.size() < 3) {
      link_addNote(dim, true, "WEQUDP needs host and port in its transmit parameters\n");
      return true;
    }
    if (!rx) {
      link_addNote(dim, true, "WEQUDP needs its receive side connected\n");
      return true;
    }
    // Replies that came too late for an earlier request are thrown away.
    std::string stale;
    for (int i = 0; i < kMaxStaleDatagrams && rx->canRead(0); ++i) rx->recvDatagram(stale, 0);

    if (!tx->connect(params[1], params[2]) || tx->sendBuffer(frame.data(), frame.size()) <= 0) {
      link_addNote(dim, true, "WEQUDP send failed: " + tx->lastErrorDesc() + "\n");
      weq_storeRaw(dim, replyBuffer({}));
      hexText = hexOf(replyBuffer({}));
      return true;
    }
    if (frame[3] == 0) {
      // A broadcast: every device acts and none answers.
      weq_storeRaw(dim, replyBuffer({}));
      reply.clear();
      return true;
    }
    std::string got;
    bool arrived = false;
    // The reply wait ends at once when the transmit thread is told to stop.
    link_stopWithSide(*rx, dim.tx());
    const int64_t deadline = clk_monoMs() + kUdpWaitMs;
    for (int64_t left = kUdpWaitMs; left > 0 && !arrived; left = deadline - clk_monoMs()) {
      arrived = rx->recvDatagram(got, static_cast<int>(left));
      if (!arrived && rx->lastError() == kIoErrStopped) break;
    }
    if (arrived && got.size() > kReplyLen) {
      // Cutting it would make a frame of bytes the device never sent as one.
      link_addNote(dim, true, "WEQUDP reply of " + std::to_string(got.size()) + " bytes refused\n");
      got.clear();
    }
    const TopArrOfByte buffer = replyBuffer(got);
    weq_storeRaw(dim, buffer);
    hexText = hexOf(buffer);
    if (buffer[kReplyLen] == kReplyLen) weq_decodeReply(reply, dim, dst, buffer);
  } catch (const std::exception&) {
  }
  return true;
}

bool weq_udpRx(TdimH& dim, std::string& text) {
  (void)dim;
  text.clear();
  return true;
}

namespace {

// The device's reply is shown at the console while the DIM shows replies.
void showReply(TdimH& d, const TlinkTxState& st) {
  if (!d.back.load()) return;
  if (st.reply.empty() && st.hex.empty()) {
    d.show.flush();
    return;
  }
  std::string shown = "[" + d.name + "] " + st.reply;
  if (flag_has(qsf_binEcho)) shown += "\n" + st.hex;
  rxtx_showLines(d, {shown});
}

// A failed serial port asks for both sides to be reopened (no pause; the
// port's owner is not tested); the line in hand goes with the reconnection.
TlinkDone serialTx(TdimH& d, TlinkTxState& st) {
  if (d.tx().proc.reconnect.load() > 0 && link_serialFailed(d, true)) {
    if (d.back.load()) d.show.flush();
    link_countLoss(d, true, "reconnection", 1);
    return TlinkDone::failedBoth;
  }
  weq_serialTx(d, st.line, st.reply, st.hex);
  showReply(d, st);
  return TlinkDone::done;
}

TlinkDone udpTx(TdimH& d, TlinkTxState& st) {
  weq_udpTx(d, st.line, st.reply, st.hex);
  showReply(d, st);
  return str_startsWithCi(st.reply, "ERR") ? TlinkDone::failedBoth : TlinkDone::done;
}

// WEQ replies are read by the transmit link: nothing to take here.
TlinkDone udpRx(TdimH& d, TlinkRxState& st) {
  weq_udpRx(d, st.text);
  st.text.clear();
  return TlinkDone::done;
}

}  // namespace

void weq_registerLinks() {
  link_registerKind({.kind = "WEQ232", .sides = ls_tx, .wordsNeeded = 3, .open = link_openSerial, .tx = serialTx});
  link_registerAlias("WEQUSB", "WEQ232");
  link_registerKind({.kind = "WEQUDP",
                     .sides = ls_both,
                     .wordsNeeded = 3,
                     .open = link_openUdp,
                     .tx = udpTx,
                     .rx = udpRx,
                     .rxWaitsOnInput = true});
}
