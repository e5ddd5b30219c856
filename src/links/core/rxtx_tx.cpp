// The transmit thread of a DIM: one queued line per pass, show-back marks,
// payload coding, the link of the side's kind and its reconnections.
#include "common/datetime.h"
#include "common/globals.h"
#include "links/core/links_internal.h"
#include "process/process.h"

namespace {

// What the thread keeps for its whole life.
struct TxLocal {
  TlinkTxState st;
  bool held = false;
};

bool procRunning() { return dim_procStatus() == 2; }

// The head under which lines a link tried and could not send are counted.
constexpr const char* kSendFailure = "send failure";

// Counts lines the thread drops that it had taken and not sent, under its
// kind's head.
void countUnsent(TdimH& d, size_t lines) {
  if (lines == 0) return;
  const char* head = TlinkKind{}.unsentAtStop;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    if (d.tx().row) head = d.tx().row->unsentAtStop;
  }
  link_countLoss(d, true, head, lines);
}

// The line the thread holds for the next pass, as a count (0 or 1).
size_t heldLines(const TxLocal& L) { return L.held && !L.st.line.empty() ? 1 : 0; }

void txReset(TdimH& d, TxLocal& L) {
  size_t emptied = 0;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    TdimSide& tx = d.tx();
    // A stop leaves the loss counts readable after it.
    rxtx_resetMessages(tx, tx.proc.command.load() == rs_end);
    if (!tx.share) tx.atOk.store(true);
    if (!procRunning()) {
      emptied = d.txQueue.size() + d.txInbox.size();
      d.txQueue.clear();
      d.txInbox.clear();
    }
  }
  // Every line the reset drops is counted, in one note: those the queue and
  // the inbox held, a line that waits for the link (its turn, the port) and
  // the mail lines kept for a later period.
  countUnsent(d, emptied + heldLines(L) + L.st.batch.size());
  L.held = false;
  L.st.line.clear();
  L.st.batch.clear();
  L.st.kept.clear();
  d.atTxTurn.store(false);
  d.tx().proc.cycles.store(0);
}

// The next line: the queue's first; the inbox moves into an empty queue.
std::string takeLine(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  if (d.txQueue.empty()) d.txQueue.swap(d.txInbox);
  if (d.txQueue.empty()) return {};
  std::string line = std::move(d.txQueue.front());
  d.txQueue.erase(d.txQueue.begin());
  return line;
}

// After a reconnection the queues are emptied, and counted.
void dropQueues(TdimH& d) {
  size_t dropped;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    dropped = d.txQueue.size() + d.txInbox.size();
    d.txQueue.clear();
    d.txInbox.clear();
  }
  link_countLoss(d, true, "reconnection", dropped);
}

// What the RUN step reads of the side, under the link mutex once a pass.
struct TxView {
  bool on = false;
  bool reopen = false;  // not "ON": the last opening had no room for the side's object
  const TlinkKind* row = nullptr;
  bool objectMissing = false;  // the kind makes an object and opening found none
  TlinkParams params;
  bool idle = true;  // nothing held, queued or waiting in the inbox
};

TxView view(TdimH& d, const TxLocal& L) {
  TxView v;
  std::lock_guard<std::mutex> g(d.linkMutex);
  const TdimSide& tx = d.tx();
  v.on = tx.isOn() && !tx.paramList().empty();
  v.reopen = !tx.isOn() && !tx.paramList().empty() && !tx.openNote.empty();
  if (!v.on) return v;
  v.row = tx.row;
  v.objectMissing = v.row && v.row->open && !tx.link;
  v.params = tx.params;
  v.idle = !L.held && d.txQueue.empty() && d.txInbox.empty();
  return v;
}

// Acts on a link's answer.
void judge(TrxtxPass& pass, TxLocal& L, TlinkDone done) {
  L.held = done == TlinkDone::hold;
  const bool mayReconnect = pass.proc.reconnect.load() > 0;
  // A link that tried the line and failed puts its failure word in the
  // line's place (its note says why): the line is lost, and counted.
  if ((done == TlinkDone::failed || done == TlinkDone::failedBoth) && str_startsWithCi(L.st.line, "ERR_"))
    link_countLoss(pass.dim, true, kSendFailure, 1);
  switch (done) {
    case TlinkDone::failed:
      if (mayReconnect) pass.change(rs_reconnect);
      break;
    case TlinkDone::failedBoth:
      if (mayReconnect) pass.change(rs_reconnectBoth);
      break;
    case TlinkDone::reconnectNow: pass.change(rs_reconnect); break;
    default: break;
  }
}

bool mayCall(TrxtxPass& pass) { return pass.proc.command.load() == rs_run && link_isOn(pass.dim, true); }

void runStep(TrxtxPass& pass, TxLocal& L) {
  TdimH& d = pass.dim;
  const TxView v = view(d, L);
  if (!v.on) {
    // A held line is dropped, counted; the inbox and queue stay.
    countUnsent(d, heldLines(L));
    L.held = false;
    d.tx().log.save.flush();
    // A side that could not open for want of room (no descriptor left) is
    // opened by its reconnection once there is.
    if (v.reopen && pass.proc.reconnect.load() > 0) pass.change(rs_reconnect);
    return;
  }
  const TlinkKind* row = v.row;
  pass.periodic = row && row->txIdle;
  if (v.idle && !pass.periodic) {
    d.tx().log.save.flush();
    return;
  }
  pass.worked = !v.idle;
  std::string& line = L.st.line;
  if (!L.held) line = takeLine(d);
  str_normalizeSpaces(line, line);
  if (!L.held) rxtx_txThread_logFilter(d, line);  // a held line was logged when taken
  rxtx_applyShowMark(d, line);
  if (!line.empty() && !L.held) {
    rxtx_encodeLine(*v.params, line);
    if (line.empty()) link_countLoss(d, true, "coding failure", 1);
  }
  if (!row) {
    L.held = false;
  } else if (v.objectMissing && pass.proc.reconnect.load() > 0) {
    // Opening found no device or port: the thread reconnects the side.
    L.held = false;
    pass.change(rs_reconnect);
  } else {
    const TlinkTxFn fn = line.empty() ? row->txIdle : row->tx;
    L.st.reply.clear();
    L.st.hex.clear();
    if (fn && mayCall(pass)) judge(pass, L, fn(d, L.st));
    else if (!line.empty()) L.held = false;
  }
  if (!L.held) L.st.line.clear();
  d.tx().log.save.flush();
}

bool reopen(TdimH& d, const char* rx, const char* tx) { return link_reopen(d, *rx != 0, *tx != 0, true); }

bool sharesOf(TdimH& d, bool tx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.side(tx).share;
}

bool hasParams(TdimH& d, bool tx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return !d.side(tx).paramList().empty();
}

void reconnectStep(TrxtxPass& pass) {
  TdimH& d = pass.dim;
  if (sharesOf(d, true)) {
    rxtx_sharingReconnect(pass, true);
  } else if (sharesOf(d, false)) {
    rxtx_ownerReconnect(pass, true);
  } else if (reopen(d, "", "TX")) {
    pass.change(rs_run);
    d.tx().atOk.store(true);
  }
  dropQueues(d);
}

void reconnectBothStep(TrxtxPass& pass) {
  TdimH& d = pass.dim;
  if (sharesOf(d, true)) {
    rxtx_sharingReconnect(pass, true);
  } else if (sharesOf(d, false)) {
    // One object serves both sides: closing it needs the receive thread off
    // it, so both sides are reopened together through the hand-over.
    rxtx_ownerReconnect(pass, true);
  } else {
    if (reopen(d, "", "TX")) {
      pass.change(rs_run);
      d.tx().atOk.store(true);
    }
    if (hasParams(d, false) && reopen(d, "RX", "")) {
      pass.change(rs_run);
      d.tx().atOk.store(true);
    }
  }
  dropQueues(d);
}

}  // namespace

int rxtx_txThread(TdimPtr dim) {
  TdimH& d = *dim;
  TxLocal L;
  TrxtxPassSteps s;
  s.reset = [&] { txReset(d, L); };
  s.step = [&](TrxtxPass& pass) {
    switch (pass.mine) {
      case rs_run: runStep(pass, L); break;
      case rs_reconnect:
        // A reconnection that fails is tried again after the retry time;
        // one that works is followed at once.
        pass.retryMs = link_retryMs(d, true);
        reconnectStep(pass);
        break;
      case rs_reconnectBoth:
        pass.retryMs = link_retryMs(d, true);
        reconnectBothStep(pass);
        break;
      default: break;
    }
  };
  s.onError = [&] {
    L.held = false;
    L.st.line.clear();
  };
  s.afterPass = [&] {
    TrxtxLog& log = d.tx().log;
    const bool on = log.enabled.load();
    if (log.enabledAck.exchange(on) != on) rxtx_signal();
  };
  s.restartWatchdog = [&] { L.st.watchdogMs = clk_monoMs(); };
  return rxtx_runPasses(d, true, s);
}
