// The transmit thread of a DIM: one queued line per pass, show-back marks,
// payload coding, the link of the side's kind and its reconnections.
#include "common/datetime.h"
#include "common/globals.h"
#include "links/core/links_internal.h"
#include "links/io/serial.h"
#include "process/process.h"

namespace {

constexpr int64_t kModemWatchdogMs = 5000;
constexpr int64_t kInboxBusyWaitMs = 1000;

// What the thread keeps for its whole life.
struct TxLocal {
  TlinkTxState st;
  bool held = false;
  int64_t watchdogMs = 0;
  // The row of the last kind used, kept while the table does not change.
  std::string rowKind;
  uint64_t rowVersion = 0;
  bool rowKnown = false;
  TlinkKind row;
};

// The row of a kind, from the thread's copy while the table is unchanged.
bool rowFor(TxLocal& L, const std::string& kind) {
  const uint64_t v = link_tableVersion();
  if (v != L.rowVersion || kind != L.rowKind) {
    L.rowKnown = link_findKind(kind, L.row) && L.row.tx != nullptr;
    L.rowKind = kind;
    L.rowVersion = v;
  }
  return L.rowKnown;
}

bool procRunning() { return dim_procStatus() == 2; }

void txReset(TdimH& d, TxLocal& L) {
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    d.txProc.outMsg.clear();
    if (com_word0(d.txParams) != "_SHARE_") d.txAtOk.store(true);
    if (!procRunning()) {
      d.txQueue.clear();
      d.txInbox.clear();
      if (d.txInboxSenders == 0) d.txInboxBusy.store(false);
      d.txInboxMoving.store(false);
    }
  }
  L.held = false;
  L.st.line.clear();
  d.atTxTurn.store(false);
  d.txProc.cycles.store(0);
}

// The serial port of a side, when it has one.
std::shared_ptr<TlinkSerial> sidePort(TdimH& d, bool tx) {
  return std::dynamic_pointer_cast<TlinkSerial>(link_object(d, tx));
}

bool portFailed(TdimH& d) {
  auto port = sidePort(d, true);
  return port && (port->lastError() != 0 || !port->instanceActive());
}

// Moves the inbox into the queue when no SEND is at it and the queue is empty.
void moveInbox(TdimH& d) {
  d.txInboxMoving.store(true);
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    if (!d.txInboxBusy.load() && d.txQueue.empty() && !d.txInbox.empty()) {
      d.txQueue.swap(d.txInbox);
      d.txInbox.clear();
    }
  }
  d.txInboxMoving.store(false);
}

// After a reconnection: the queues are emptied once no SEND is at the inbox.
void dropQueues(TdimH& d) {
  const int64_t start = clk_monoMs();
  while (d.txInboxBusy.load() && clk_monoMs() - start < kInboxBusyWaitMs) clk_sleepMs(1);
  size_t dropped;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    dropped = d.txQueue.size() + d.txInbox.size();
    d.txQueue.clear();
    d.txInbox.clear();
    d.txInboxMoving.store(false);
  }
  link_countLoss(d, true, "reconnection", dropped);
}

bool txOn(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.txConn == "ON";
}

void runStep(TdimH& d, TxLocal& L) {
  TrxtxProc& p = d.txProc;
  bool on, idle;
  std::string kind;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    on = d.txConn == "ON" && !d.txParams.empty();
    if (on) kind = com_sideKind(d.txParams, d.rxParams);
    idle = !L.held && d.txQueue.empty() && d.txInbox.empty();
  }
  const bool known = on && rowFor(L, kind);
  // Nothing to send and a kind that acts only on lines: the pass is done
  // (the common idle pass, kept cheap).
  if (on && idle && (!known || L.row.txStyle == TlinkTxStyle::call)) {
    rxtx_txThread_logFilter(d, std::string());
    d.txLog.save.flush();
    return;
  }
  TopArrOfAnsiString params;
  bool ownsPort = true;
  if (on) {
    std::lock_guard<std::mutex> g(d.linkMutex);
    params = d.txParams;
    ownsPort = com_word0(d.txParams) != "_SHARE_";
  }
  if (!on) {
    L.held = false;
  } else {
    std::string& line = L.st.line;
    if (!L.held) {
      line.clear();
      moveInbox(d);
      std::lock_guard<std::mutex> g(d.linkMutex);
      if (!d.txQueue.empty()) {
        line = std::move(d.txQueue.front());
        d.txQueue.erase(d.txQueue.begin());
      }
    }
    str_normalizeSpaces(line, line);
    if (!L.held) rxtx_txThread_logFilter(d, line);  // a held line was logged when taken
    rxtx_applyShowMark(d, line);
    if (!line.empty() && !L.held) {
      rxtx_encodeLine(params, line);
      if (line.empty()) link_countLoss(d, true, "coding failure", 1);
    }

    const TlinkKind& row = L.row;
    if (!known) {
      L.held = false;
    } else if (row.txStyle == TlinkTxStyle::batch) {
      std::string t = str_trim(line);
      if (!t.empty()) L.st.batch.push_back(t);
      if (!L.st.batch.empty()) row.tx(d, L.st);
      L.held = false;
    } else if (row.txStyle == TlinkTxStyle::atTurn) {
      if (d.rxProc.status.load() != rs_run) d.atTxTurn.store(true);
      if (d.atTxTurn.load()) {
        if (ownsPort) {
          const int64_t now = clk_monoMs();
          if (d.txAtOk.load()) L.watchdogMs = now;
          if (now > L.watchdogMs + kModemWatchdogMs) p.command.store(rs_reconnect);
        }
        if (!line.empty()) {
          if (p.command.load() == rs_run && txOn(d)) {
            auto port = sidePort(d, true);
            if (port) {
              std::lock_guard<std::mutex> turn(port->turnMutex());
              row.tx(d, L.st);
            } else {
              row.tx(d, L.st);
            }
          }
          L.held = false;
        }
        d.atTxTurn.store(false);
      } else if (!line.empty()) {
        L.held = true;
      }
    } else if (!line.empty()) {
      if (row.txPortCheck && (!row.txPortOwnerOnly || ownsPort) && p.reconnect.load() > 0 && portFailed(d)) {
        if (row.txPortPauseMs > 0) clk_sleepMs(row.txPortPauseMs);
        p.command.store(row.txPortReconnect);
      }
      bool called = false, r = false;
      L.st.reply.clear();
      L.st.hex.clear();
      if (!row.txNeedsRunOn || (p.command.load() == rs_run && txOn(d))) {
        r = row.tx(d, L.st);
        called = true;
      }
      L.held = called && row.txHoldOnFalse && !r;
      if (called && r && row.txErrIn != TlinkErrIn::none) {
        const std::string& t = row.txErrIn == TlinkErrIn::line ? L.st.line : L.st.reply;
        if (str_startsWithCi(t, row.txErrPrefix)) {
          L.st.line.clear();
          if (p.reconnect.load() > 0) p.command.store(row.txErrReconnect);
        }
      }
      if (row.txDisplay && d.back.load()) {
        if (called && (!L.st.reply.empty() || !L.st.hex.empty())) {
          std::string shown = "[" + d.name + "] " + L.st.reply;
          if (flag_has(qsf_binEcho)) shown += "\n" + L.st.hex;
          rxtx_showLines(d, {shown});
        } else {
          d.show.flush();
        }
      }
    }
    if (!L.held) L.st.line.clear();
  }
  d.txLog.save.flush();
}

// Closes and reopens one or both sides; true when every reopening worked.
bool reopen(TdimH& d, const char* rx, const char* tx) {
  return com_disconnectDim(d.name, rx, tx) && com_connectDim(d.name, rx, tx);
}

// Reopens both sides when the receive side shares the transmit side's object.
// The receive thread is first asked into RECONNECT and the object is closed
// only once it reports that state (or runs no thread), so it is off the link
// meanwhile; a receive thread in ERROR never gets there, so the reconnection
// ends in ERROR with a note instead of waiting for ever.
void sharedReconnect(TdimH& d) {
  TrxtxProc& p = d.txProc;
  const int32_t partner = d.rxProc.status.load();
  if (partner == rs_error) {
    link_addNote(d, true, "reconnection stopped: RX process in error\n");
    p.command.store(rs_error);
    return;
  }
  if (partner != rs_end) d.rxProc.command.store(rs_reconnect);
  if (d.rxProc.status.load() == rs_reconnect || partner == rs_end) {
    if (reopen(d, "RX", "TX")) {
      if (partner != rs_end) d.rxProc.command.store(rs_run);
      p.command.store(rs_run);
      d.rxAtOk.store(true);
      d.txAtOk.store(true);
    }
  }
}

void reconnectStep(TdimH& d) {
  TrxtxProc& p = d.txProc;
  TopArrOfAnsiString params = link_params(d, true), rxParams = link_params(d, false);
  if (com_word0(params) == "_SHARE_") return;
  if (com_word0(rxParams) == "_SHARE_") {
    sharedReconnect(d);
  } else if (reopen(d, "", "TX")) {
    p.command.store(rs_run);
    d.txAtOk.store(true);
  }
  dropQueues(d);
}

void reconnectBothStep(TdimH& d) {
  TrxtxProc& p = d.txProc;
  if (com_word0(link_params(d, true)) == "_SHARE_") return;
  const TopArrOfAnsiString rxParams = link_params(d, false);
  if (com_word0(rxParams) == "_SHARE_") {
    // One object serves both sides: closing it needs the receive thread off
    // it, so both sides are reopened together through the hand-over.
    sharedReconnect(d);
  } else {
    if (reopen(d, "", "TX")) {
      p.command.store(rs_run);
      d.txAtOk.store(true);
    }
    if (!rxParams.empty() && reopen(d, "RX", "")) {
      p.command.store(rs_run);
      d.txAtOk.store(true);
    }
  }
  dropQueues(d);
}

}  // namespace

void rxtx_txThread_reset(TdimH& d) {
  TxLocal L;
  txReset(d, L);
}

int rxtx_txThread(TdimPtr dim) {
  TdimH& d = *dim;
  TxLocal L;
  TrxtxPassSteps s;
  s.reset = [&] { txReset(d, L); };
  s.step = [&](int32_t cmd) {
    if (cmd == rs_run) runStep(d, L);
    else if (cmd == rs_reconnect) reconnectStep(d);
    else if (cmd == rs_reconnectBoth) reconnectBothStep(d);
  };
  s.onError = [&] {
    L.held = false;
    L.st.line.clear();
  };
  s.afterPass = [&] { d.txLog.enabledAck.store(d.txLog.enabled.load()); };
  return rxtx_runPasses(d, d.txProc, "TX", L.watchdogMs, s);
}
