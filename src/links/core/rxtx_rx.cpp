// The receive thread of a DIM: reads what the side's link has waiting,
// decodes text lines for the background process or NUV reply lines for the
// REPLY item and the console, and reconnects failing links.
#include "common/datetime.h"
#include "common/globals.h"
#include "links/core/links_internal.h"
#include "links/core/rxtx_log.h"
#include "links/io/serial.h"
#include "process/process.h"

namespace {

constexpr int64_t kModemWatchdogMs = 5000;
constexpr size_t kRxCmdPendingMax = kRxLinesPendingMax;

struct RxLocal {
  TlinkRxState st;
  TopArrOfAnsiString lines;
  int64_t watchdogMs = 0;
};

bool procStatusRun() { return dim_procStatus() == 2; }

void rxReset(TdimH& d, RxLocal& L) {
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    d.rxProc.outMsg.clear();
    if (com_word0(d.rxParams) != "_SHARE_") d.rxAtOk.store(true);
  }
  L.lines.clear();
  L.st.text.clear();
  L.st.lines.clear();
  L.st.hexLines.clear();
  L.st.tail.clear();
  d.atTxTurn.store(false);
  d.rxProc.cycles.store(0);
  L.st.lastRxMs = clk_monoMs();
  if (!procStatusRun()) {
    // Only the producer's side: the consumer may be working on its batch.
    d.rxCmd.withPending([](std::vector<std::string>& pending) { pending.clear(); });
    d.show.withPending([](std::vector<std::string>& pending) { pending.clear(); });
  }
}

std::shared_ptr<TlinkSerial> sidePort(TdimH& d) { return std::dynamic_pointer_cast<TlinkSerial>(link_object(d, false)); }

bool rxOn(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.rxConn == "ON";
}

void nuvBranch(TdimH& d, const TlinkKind& row, bool ownsPort, RxLocal& L, bool& nothing) {
  TrxtxProc& p = d.rxProc;
  L.st.lines.clear();
  L.st.hexLines.clear();
  bool got = false;
  if (row.rxPortCheck && ownsPort && p.reconnect.load() > 0) {
    auto port = sidePort(d);
    if (port && (port->lastError() != 0 || !port->instanceActive())) {
      if (row.rxPortPauseMs > 0) clk_sleepMs(row.rxPortPauseMs);
      p.command.store(rs_reconnect);
    }
  }
  if (rxOn(d) && (!row.rxNeedsRunOn || p.command.load() == rs_run)) {
    if (row.rx(d, L.st)) {
      got = true;
    } else if (row.rxErrReconnect && p.reconnect.load() > 0 && L.st.lines.size() == 1 &&
               str_startsWithCi(L.st.lines[0], "ERR_")) {
      L.st.lines.clear();
      p.command.store(rs_reconnect);
    }
  }
  if (got && !L.st.lines.empty()) {
    nothing = false;
    if (auto* nuv = dim_as<TdimNuv>(&d)) {
      std::lock_guard<std::mutex> g(d.dataMutex);
      nuv->ifStat.reply = L.st.lines.back();
    }
    const bool hexMatch = L.st.hexLines.size() == L.st.lines.size();
    for (size_t i = 0; i < L.st.lines.size(); ++i)
      rxtx_rxThread_logFilter(d, L.st.lines[i], hexMatch ? L.st.hexLines[i] : std::string());
    if (d.back.load()) {
      TopArrOfAnsiString shown;
      shown.reserve(L.st.lines.size());
      for (size_t i = 0; i < L.st.lines.size(); ++i) {
        // Password replies are shown masked, their bytes too.
        std::string line = L.st.lines[i];
        const bool secret = rxtxlog_maskLine(line);
        std::string s = "[" + d.name + "] " + line;
        if (flag_has(qsf_binEcho)) {
          std::string hex = hexMatch ? L.st.hexLines[i] : std::string("(...???...)");
          if (secret && hexMatch) rxtxlog_maskHex(hex);
          s += "\n" + hex;
        }
        shown.push_back(std::move(s));
      }
      rxtx_showLines(d, shown);
    }
  }
  L.st.lines.clear();
  L.st.hexLines.clear();
}

void runStep(TdimH& d, RxLocal& L) {
  TrxtxProc& p = d.rxProc;
  L.st.text.clear();
  L.lines.clear();
  TopArrOfAnsiString params, txParams;
  bool on;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    params = d.rxParams;
    txParams = d.txParams;
    on = d.rxConn == "ON";
  }
  if (!on || params.empty()) return;
  const std::string kind = com_sideKind(params, txParams);
  const bool ownsPort = com_word0(params) != "_SHARE_";
  bool nothing = true;
  TlinkKind row;
  if (!kind.empty() && link_findKind(kind, row) && row.rx != nullptr) {
    switch (row.rxStyle) {
      case TlinkRxStyle::nuv: nuvBranch(d, row, ownsPort, L, nothing); break;
      case TlinkRxStyle::silent:
        if (row.rx(d, L.st)) nothing = false;
        L.st.text.clear();
        break;
      case TlinkRxStyle::atTurn:
        if (d.txProc.status.load() != rs_run) d.atTxTurn.store(false);
        if (!d.atTxTurn.load()) {
          if (ownsPort) {
            const int64_t now = clk_monoMs();
            if (d.rxAtOk.load()) L.watchdogMs = now;
            if (now > L.watchdogMs + kModemWatchdogMs) p.command.store(rs_reconnect);
          }
          if (p.command.load() == rs_run && rxOn(d)) {
            auto port = sidePort(d);
            bool r;
            if (port) {
              std::lock_guard<std::mutex> turn(port->turnMutex());
              r = row.rx(d, L.st);
            } else {
              r = row.rx(d, L.st);
            }
            if (r) {
              nothing = false;
              L.lines = rxtx_splitLines(L.st.text);
            }
          }
          d.atTxTurn.store(true);
        }
        break;
      case TlinkRxStyle::text:
        if (row.rx(d, L.st)) {
          nothing = false;
          L.lines = rxtx_splitLines(L.st.text);
        } else if (row.rxErrReconnect && p.reconnect.load() > 0 && str_startsWithCi(L.st.text, "ERR_")) {
          L.st.text.clear();
          p.command.store(rs_reconnect);
        }
        break;
    }
  }
  if (!nothing && !L.lines.empty()) {
    size_t undecoded = 0;
    for (auto& line : L.lines) {
      const bool had = !line.empty();
      rxtx_decodeLine(params, line);
      if (had && line.empty()) ++undecoded;
    }
    link_countLoss(d, false, "coding failure", undecoded);
    std::vector<std::string> batch;
    for (auto& line : L.lines)
      if (!line.empty()) batch.push_back(std::move(line));
    if (d.rxCmd.pendingCount() >= kRxCmdPendingMax) {
      link_countLoss(d, false, "100 received lines pending", batch.size());
    } else if (proc_running() && !batch.empty()) {
      d.rxCmd.putAll(std::move(batch));
    }
  }
  d.rxCmd.flush();
  d.rxLog.save.flush();
}

bool reopen(TdimH& d, const char* rx, const char* tx) {
  return com_disconnectDim(d.name, rx, tx) && com_connectDim(d.name, rx, tx);
}

void reconnectStep(TdimH& d, RxLocal& L) {
  TrxtxProc& p = d.rxProc;
  TopArrOfAnsiString params = link_params(d, false), txParams = link_params(d, true);
  if (com_word0(params) == "_SHARE_") return;
  if (com_word0(txParams) == "_SHARE_") {
    const int32_t partner = d.txProc.status.load();
    if (partner == rs_error) {
      link_addNote(d, false, "reconnection stopped: TX process in error\n");
      p.command.store(rs_error);
      return;
    }
    if (partner != rs_end) d.txProc.command.store(rs_reconnect);
    if (d.txProc.status.load() == rs_reconnect || partner == rs_end) {
      if (reopen(d, "RX", "TX")) {
        if (partner != rs_end) d.txProc.command.store(rs_run);
        p.command.store(rs_run);
        d.rxAtOk.store(true);
        d.txAtOk.store(true);
        L.st.lastRxMs = clk_monoMs();
      }
    }
  } else if (reopen(d, "RX", "")) {
    p.command.store(rs_run);
    d.rxAtOk.store(true);
    // A fresh socket starts a fresh silence period.
    L.st.lastRxMs = clk_monoMs();
  }
}

}  // namespace

int rxtx_rxThread(TdimPtr dim) {
  TdimH& d = *dim;
  RxLocal L;
  L.st.lastRxMs = clk_monoMs();
  TrxtxPassSteps s;
  s.reset = [&] { rxReset(d, L); };
  s.step = [&](int32_t cmd) {
    if (cmd == rs_run) runStep(d, L);
    else if (cmd == rs_reconnect) reconnectStep(d, L);
  };
  s.afterPass = [&] {
    L.lines.clear();
    L.st.lines.clear();
    L.st.hexLines.clear();
    d.rxLog.enabledAck.store(d.rxLog.enabled.load());
  };
  return rxtx_runPasses(d, d.rxProc, "RX", L.watchdogMs, s);
}
