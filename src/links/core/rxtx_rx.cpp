// The receive thread of a DIM: reads what the side's link has waiting,
// decodes text lines for the background process or NUV reply lines for the
// REPLY item and the console, and reconnects failing links.
#include <algorithm>

#include "common/datetime.h"
#include "common/globals.h"
#include "links/core/links_internal.h"
#include "links/core/rxtx_log.h"
#include "process/process.h"

namespace {

constexpr size_t kRxCmdPendingMax = kRxLinesPendingMax;

struct RxLocal {
  TlinkRxState st;
  TopArrOfAnsiString lines;
  bool reconnected = false;  // the last passes were a reconnection
};

bool procStatusRun() { return dim_procStatus() == 2; }

// Received lines that found the background process stopped.
constexpr const char* kRxNoProcessHead = "background process not running";

void rxReset(TdimH& d, RxLocal& L) {
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    TdimSide& rx = d.rx();
    // A stop leaves the loss counts readable after it.
    rxtx_resetMessages(rx, rx.proc.command.load() == rs_end);
    if (!rx.share) rx.atOk.store(true);
  }
  L.lines.clear();
  L.st.text.clear();
  L.st.lines.clear();
  L.st.hexLines.clear();
  L.st.tail.clear();
  d.atTxTurn.store(false);
  d.rx().proc.cycles.store(0);
  L.st.lastRxMs = clk_monoMs();
  if (!procStatusRun()) {
    // Only the producer's side: the consumer may be working on its batch.
    size_t dropped = 0;
    d.rx().cmd.withPending([&](std::vector<std::string>& pending) {
      dropped = pending.size();
      pending.clear();
    });
    link_countLoss(d, false, kRxNoProcessHead, dropped);
    d.show.withPending([](std::vector<std::string>& pending) { pending.clear(); });
  }
}

// NUV reply lines: the REPLY item, the receive log and the display.
void nuvLines(TdimH& d, RxLocal& L) {
  if (auto* nuv = dim_as<TdimNuv>(&d)) {
    {
      std::lock_guard<std::mutex> g(d.dataMutex);
      nuv->ifStat.reply = L.st.lines.back();
    }
    // A command waiting for a device's answer looks at it now.
    nuv->replyWake.wake();
  }
  // A transmit side waiting for the device's status sees it now.
  d.tx().wake();
  const bool hexMatch = L.st.hexLines.size() == L.st.lines.size();
  for (size_t i = 0; i < L.st.lines.size(); ++i)
    rxtx_rxThread_logFilter(d, L.st.lines[i], hexMatch ? L.st.hexLines[i] : std::string());
  if (!d.back.load()) return;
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

// Text lines: decoded and queued for the background process.
void textLines(TdimH& d, RxLocal& L, const TopArrOfAnsiString& params) {
  L.lines = rxtx_splitLines(L.st.text);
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
  if (d.rx().cmd.pendingCount() >= kRxCmdPendingMax) {
    link_countLoss(d, false, "100 received lines pending", batch.size());
  } else if (!proc_running()) {
    // Nobody runs them: they are lost, and counted.
    link_countLoss(d, false, kRxNoProcessHead, batch.size());
  } else if (!batch.empty()) {
    d.rx().cmd.putAll(std::move(batch));
  }
}

// What the RUN step reads of the side, under the link mutex once a pass.
struct RxView {
  bool on = false;
  bool reopen = false;  // not "ON": the last opening had no room for the side's object
  const TlinkKind* row = nullptr;
  std::shared_ptr<TdimLink> obj;
  bool objectMissing = false;
  TlinkParams params;
};

RxView view(TdimH& d) {
  RxView v;
  std::lock_guard<std::mutex> g(d.linkMutex);
  const TdimSide& rx = d.rx();
  v.on = rx.isOn() && !rx.paramList().empty();
  v.reopen = !rx.isOn() && !rx.paramList().empty() && !rx.openNote.empty();
  if (!v.on) return v;
  v.row = rx.row;
  v.obj = rx.link;
  v.objectMissing = v.row && v.row->open && !rx.link;
  v.params = rx.params;
  return v;
}

void runStep(TrxtxPass& pass, RxLocal& L) {
  TdimH& d = pass.dim;
  L.st.text.clear();
  L.lines.clear();
  L.st.lines.clear();
  L.st.hexLines.clear();
  const RxView v = view(d);
  // A side that could not open for want of room (no descriptor left) is
  // opened by its reconnection once there is.
  if (v.reopen && pass.proc.reconnect.load() > 0) pass.change(rs_reconnect);
  if (!v.on || !v.row || !v.row->rx) return;
  const TlinkKind& row = *v.row;
  if (row.rxWaitsOnInput)
    pass.waitFd = v.obj ? v.obj->fd() : -1;
  else
    pass.periodic = true;
  const bool mayReconnect = pass.proc.reconnect.load() > 0;
  if (v.objectMissing && mayReconnect) {
    // Opening found no device or port: the thread reconnects the side.
    pass.change(rs_reconnect);
    return;
  }
  if (pass.proc.command.load() == rs_run && link_isOn(d, false)) {
    L.st.nextPassMs = -1;
    L.st.worked = false;
    const TlinkDone done = row.rx(d, L.st);
    if (L.st.nextPassMs >= 0) pass.idleMs = std::max<int64_t>(0, L.st.nextPassMs - clk_monoMs());
    if (L.st.worked) pass.worked = true;
    switch (done) {
      case TlinkDone::done:
        if (!L.st.lines.empty()) {
          pass.worked = true;
          nuvLines(d, L);
        } else if (!L.st.text.empty()) {
          pass.worked = true;
          textLines(d, L, *v.params);
        }
        break;
      case TlinkDone::failed:
      case TlinkDone::failedBoth:
        if (mayReconnect) pass.change(rs_reconnect);
        break;
      case TlinkDone::reconnectNow: pass.change(rs_reconnect); break;
      case TlinkDone::hold: break;
    }
  }
  d.rx().cmd.flush();
  d.rx().log.save.flush();
}

bool reopen(TdimH& d, const char* rx, const char* tx) { return link_reopen(d, *rx != 0, *tx != 0, false); }

bool sharesOf(TdimH& d, bool tx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.side(tx).share;
}

void reconnectStep(TrxtxPass& pass, RxLocal& L) {
  TdimH& d = pass.dim;
  L.reconnected = true;
  if (sharesOf(d, false)) {
    rxtx_sharingReconnect(pass, false);
  } else if (sharesOf(d, true)) {
    rxtx_ownerReconnect(pass, false);
  } else if (reopen(d, "RX", "")) {
    pass.change(rs_run);
    d.rx().atOk.store(true);
  }
}

}  // namespace

int rxtx_rxThread(TdimPtr dim) {
  TdimH& d = *dim;
  RxLocal L;
  L.st.lastRxMs = clk_monoMs();
  TrxtxPassSteps s;
  s.reset = [&] { rxReset(d, L); };
  s.step = [&](TrxtxPass& pass) {
    if (pass.mine == rs_run) {
      // Back from a reconnection (its own or the other side's): the reopened
      // link starts a fresh silence period, and its frame cutter starts
      // empty (bytes of a frame cut short never join the next device's).
      if (L.reconnected) {
        L.st.lastRxMs = clk_monoMs();
        L.st.tail.clear();
      }
      L.reconnected = false;
      runStep(pass, L);
    } else if (pass.mine == rs_reconnect) {
      // A reconnection that fails is tried again after the retry time.
      pass.retryMs = link_retryMs(d, false);
      reconnectStep(pass, L);
    }
  };
  s.afterPass = [&] {
    L.lines.clear();
    L.st.lines.clear();
    L.st.hexLines.clear();
    TrxtxLog& log = d.rx().log;
    const bool on = log.enabled.load();
    if (log.enabledAck.exchange(on) != on) rxtx_signal();
  };
  s.restartWatchdog = [&] { L.st.watchdogMs = clk_monoMs(); };
  return rxtx_runPasses(d, false, s);
}
