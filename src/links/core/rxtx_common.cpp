// What the transmit and receive threads share: starting and stopping them,
// the show-back marks, the payload coding choice, line splitting, the
// display hand-over and the outgoing-message cut.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "coding/coding.h"
#include "common/base64.h"
#include "common/console_io.h"
#include "common/datetime.h"
#include "common/thread.h"
#include "links/core/links_internal.h"
#include "process/process.h"

namespace {

std::atomic<TtxLogFilter> gTxFilter{nullptr};
std::atomic<TrxLogFilter> gRxFilter{nullptr};

constexpr size_t kShowKeep = 1000;
constexpr size_t kOutMsgKeep = 2000;

}  // namespace

void rxtx_setLogFilters(TtxLogFilter tx, TrxLogFilter rx) {
  gTxFilter.store(tx);
  gRxFilter.store(rx);
}

void rxtx_txThread_logFilter(TdimH& dim, const std::string& line) {
  if (TtxLogFilter f = gTxFilter.load()) f(dim, line);
}

void rxtx_rxThread_logFilter(TdimH& dim, const std::string& line, const std::string& hexLine) {
  if (TrxLogFilter f = gRxFilter.load()) f(dim, line, hexLine);
}

namespace {

// Link threads started and not yet ended, whatever became of their DIM.
std::atomic<int> gLive{0};

// Woken when a link thread ends, changes its status word or acknowledges a
// log change; the waiters look at their own condition again. Never
// destroyed: a detached thread may still signal while the program exits.
TeventCount& linkSignal() {
  static TeventCount* const signal = new TeventCount;
  return *signal;
}

}  // namespace

bool rxtx_startThread(const TdimPtr& dim, bool tx, std::string* why) {
  TdimSide& side = dim->side(tx);
  TrxtxProc& p = side.proc;
  // Made before the thread runs, so no wake-up is lost; a thread that could
  // not be woken (by a stop, new work, a change) is not started at all.
  if (const int err = side.makeWake(); err != 0) {
    if (why) *why = std::strerror(err);
    return false;
  }
  {
    // Under the link lock: DIMDEL claims a record there, and a stop writes
    // END there, so the RESET below can neither follow a deletion nor
    // overwrite an END told to the new thread.
    std::lock_guard<std::mutex> g(dim->linkMutex);
    if (dim->deleted) return false;
    int32_t expected = 0;
    if (!p.status.compare_exchange_strong(expected, rs_reset)) return false;
    p.command.store(rs_reset);
  }
  gLive.fetch_add(1);
  TdimPtr keep = dim;
  const int err = thr_start([keep, tx]() {
    if (tx)
      rxtx_txThread(keep);
    else
      rxtx_rxThread(keep);
    gLive.fetch_sub(1);
    rxtx_signal();
  });
  if (err != 0) {
    p.command.store(rs_end);
    p.status.store(0);
    gLive.fetch_sub(1);
    rxtx_signal();
    if (why) *why = std::strerror(err);
  }
  return err == 0;
}

int rxtx_liveThreads() { return gLive.load(); }

void rxtx_tellStop(TdimH& dim, bool tx) {
  TdimSide& side = dim.side(tx);
  {
    std::lock_guard<std::mutex> g(dim.linkMutex);
    if (side.proc.status.load() == 0) return;
    side.proc.command.store(rs_end);
  }
  side.wake();
}

bool rxtx_stopThread(TdimH& dim, bool tx, int64_t waitMs) {
  TrxtxProc& p = dim.side(tx).proc;
  rxtx_tellStop(dim, tx);
  return rxtx_waitUntil([&] { return p.status.load() == 0; }, wake_nowMs() + waitMs);
}

uint64_t rxtx_signalSeen() { return linkSignal().value(); }

void rxtx_waitSignal(uint64_t seen, int64_t deadlineMs) { linkSignal().waitChange(seen, deadlineMs); }

void rxtx_signal() { linkSignal().notify(); }

bool rxtx_partnerChange(TdimH& dim, bool tx, int32_t from, int32_t to) {
  TdimSide& side = dim.side(tx);
  if (!side.proc.command.compare_exchange_strong(from, to)) return false;
  side.wake();
  return true;
}

void rxtx_sharingReconnect(TrxtxPass& pass, bool tx) {
  TdimH& d = pass.dim;
  const int32_t owner = d.side(!tx).proc.status.load();
  if (owner == rs_end) {
    if (link_reopen(d, true, true, tx)) {
      pass.change(rs_run);
      d.rx().atOk.store(true);
      d.tx().atOk.store(true);
    }
  } else if (owner == rs_error) {
    link_addNote(d, tx, std::string("reconnection stopped: ") + (tx ? "RX" : "TX") + " process in error\n");
    pass.change(rs_error);
  } else {
    rxtx_partnerChange(d, !tx, rs_run, rs_reconnect);
  }
}

bool TrxtxPass::change(int32_t to) {
  int32_t expected = mine;
  if (!proc.command.compare_exchange_strong(expected, to)) return false;
  mine = to;
  return true;
}

void rxtx_applyShowMark(TdimH& dim, std::string& line) {
  if (str_startsWithCi(line, "_NOBACK_")) {
    line.erase(0, 8);
    dim.back.store(false);
    dim.backSym.store(false);
  } else if (str_startsWithCi(line, "_BACK_")) {
    line.erase(0, 6);
    dim.back.store(true);
    dim.backSym.store(false);
  } else if (str_startsWithCi(line, "_BACKSYM_")) {
    line.erase(0, 9);
    dim.back.store(true);
    dim.backSym.store(true);
  }
}

std::string rxtx_encChoice(const TopArrOfAnsiString& params) {
  for (size_t i = 1; i < params.size(); ++i) {
    std::string v;
    if (!str_keyValue(params[i], "ENC=", v)) continue;
    v = str_upper(v);
    if (v == "B64" || v == "CRYP") return v;
  }
  return "";
}

bool rxtx_zipOn(const TopArrOfAnsiString& params) {
  for (size_t i = 1; i < params.size(); ++i)
    if (str_equalsCi(params[i], "ZIP=Y")) return true;
  return false;
}

void rxtx_cipherLine(const TopArrOfAnsiString& params, std::string& line, bool encrypt) {
  std::string key = link_lastValue(params, "KEY=");
  const std::string mode = str_upper(link_lastValue(params, "ZUVA="));
  // Key material must not linger in freed blocks, also when the cipher
  // raises (the pass-phrase mode refuses an empty pass phrase so).
  struct Wipe {
    std::string& text;
    ~Wipe() {
      for (auto& c : text) c = 0;
    }
  } wipe{key};
  std::string out;
  if (!mode.empty() && mode[0] == '_') {
    if (encrypt)
      cryp_ideaEncryptStr(out, line, key, mode);
    else
      cryp_ideaDecryptStr(out, line, key, mode);
  } else {
    if (encrypt)
      cryp_encryptStr(out, line, key, mode);
    else
      cryp_decryptStr(out, line, key, mode);
  }
  line.swap(out);
}

void rxtx_encodeLine(const TopArrOfAnsiString& params, std::string& line) {
  rxtx_encodeWith(params, rxtx_encChoice(params), rxtx_zipOn(params), line);
}

void rxtx_encodeWith(const TopArrOfAnsiString& params, const std::string& enc, bool zip, std::string& line) {
  if (line.empty()) return;
  if (enc == "B64") line = b64_encode(line);
  else if (enc == "CRYP") rxtx_cipherLine(params, line, true);
  if (zip && !line.empty()) {
    try {
      std::string z;
      zip_encodeStr(z, line);
      line.swap(z);
    } catch (const std::exception&) {
      line.clear();
    }
  }
}

void rxtx_decodeLine(const TopArrOfAnsiString& params, std::string& line) {
  if (line.empty()) return;
  if (rxtx_zipOn(params)) {
    try {
      std::string z;
      zip_decodeStr(z, line);
      line.swap(z);
    } catch (const std::exception&) {
      line.clear();
    }
  }
  if (line.empty()) return;
  const std::string enc = rxtx_encChoice(params);
  if (enc == "B64") line = b64_decodeLenient(line);
  else if (enc == "CRYP") rxtx_cipherLine(params, line, false);
}

TopArrOfAnsiString rxtx_splitLines(const std::string& text) {
  TopArrOfAnsiString out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      out.push_back(cur);
      cur.clear();
      if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r') && text[i + 1] != c) ++i;
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

void rxtx_showLines(TdimH& dim, const TopArrOfAnsiString& lines) {
  dim.show.withPending([&](std::vector<std::string>& pending) {
    pending.insert(pending.end(), lines.begin(), lines.end());
    if (pending.size() > kShowKeep) {
      std::vector<std::string> kept;
      kept.reserve(kShowKeep + 1);
      kept.push_back("...");
      kept.insert(kept.end(), std::make_move_iterator(pending.end() - kShowKeep),
                  std::make_move_iterator(pending.end()));
      pending.swap(kept);
    }
  });
  con_wake();  // the idle console prints them now
}

void rxtx_cutOutMsg(TdimH& dim, TrxtxProc& p) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  if (p.outMsg.size() > kOutMsgKeep) p.outMsg.erase(0, p.outMsg.size() - kOutMsgKeep);
}

namespace {

// An idle side looks again at least this often, whatever happens; the
// deadlines it has (silence time-outs) wake it earlier, and everything else
// that gives it work wakes it at once.
constexpr int64_t kIdleMaxMs = 10000;
// An idle side that looks again after its sleep time does so no faster than
// this, so a sleep time of 0 does not spin while nothing happens.
constexpr int64_t kIdlePollMinMs = 10;

// The wait before a pass. After a pass that did work the sleep time comes
// first; only a change of the command word ends it early (new work waits for
// the next pass). Then an idle side waits for input, a wake-up or its
// deadline.
struct LastPass {
  // No word acted on yet: the first pass comes at once, on RESET or on an
  // END told to the thread at its start.
  int32_t mine = -1;
  bool worked = true;  // the first pass comes after the sleep time, as every later one
  int waitFd = -1;
  bool periodic = false;
  int64_t idleMs = -1;
  int64_t retryMs = -1;
};

void waitForPass(TrxtxProc& p, TwakeToken& token, int64_t lastEndMs, const LastPass& last, bool& fdStale) {
  // A command word that is not the one the last pass left: go at once.
  auto changed = [&] { return p.command.load() != last.mine; };
  if (changed()) return;
  if (last.retryMs >= 0 || last.worked) {
    // After a pass that did work the sleep time comes first, after a failed
    // reconnection its retry time; only a change of the command word ends
    // either early (new work waits for the next pass).
    for (;;) {
      const int64_t until = lastEndMs + (last.retryMs >= 0 ? last.retryMs : p.sleepMs.load());
      if (wake_nowMs() >= until) return;
      if (wake_waitUntil(-1, 0, &token, until) != TwakeResult::woken) return;
      if (changed()) return;
    }
  }
  int64_t wait = last.idleMs >= 0 && last.idleMs < kIdleMaxMs ? last.idleMs : kIdleMaxMs;
  if (last.periodic) {
    const int64_t ms = p.sleepMs.load();
    wait = ms < kIdlePollMinMs ? kIdlePollMinMs : ms;
  }
  // A descriptor that reported input which the pass did not take is not
  // waited on at once again (it would report at once, for ever).
  int fd = last.waitFd;
  if (fdStale) {
    fd = -1;
    wait = std::min<int64_t>(wait, std::max<int64_t>(p.sleepMs.load(), kIdlePollMinMs));
  }
  const TwakeResult r = wake_waitFor(fd, POLLIN, &token, wait);
  fdStale = r == TwakeResult::ready;
}

void notePassFailure(TdimH& d, TrxtxProc& p, const char* side, const std::string& what) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  p.outMsg += std::string("...") + side + " process error: " + what + "\n";
}

}  // namespace

int rxtx_runPasses(TdimH& d, bool tx, const TrxtxPassSteps& s) {
  TdimSide& sd = d.side(tx);
  TrxtxProc& p = sd.proc;
  TwakeToken& token = sd.wakeToken();
  const char* side = tx ? "TX" : "RX";
  try {
    LastPass last;
    int64_t lastEndMs = wake_nowMs();
    bool fdStale = false;
    for (;;) {
      waitForPass(p, token, lastEndMs, last, fdStale);
      int32_t c = p.cycles.load() + 1;
      p.cycles.store(c < 0 || c > 999999 ? 0 : c);
      p.inMsg.clear();
      rxtx_cutOutMsg(d, p);
      if (p.status.load() != rs_run && s.restartWatchdog) s.restartWatchdog();
      const int32_t cmd = p.command.load();
      TrxtxPass pass{d, p, cmd};
      try {
        switch (cmd) {
          case rs_end: s.reset(); break;
          case rs_reset:
            s.reset();
            pass.change(rs_run);
            pass.worked = true;
            break;
          default: s.step(pass); break;
        }
      } catch (const std::exception& e) {
        pass.change(rs_error);
        if (s.onError) s.onError();
        notePassFailure(d, p, side, e.what());
      } catch (...) {
        pass.change(rs_error);
        if (s.onError) s.onError();
        notePassFailure(d, p, side, "unknown failure");
      }
      s.afterPass();
      if (cmd == rs_end) break;
      // The status word copies the command word, but never reads 0 while this
      // thread still runs: an END that arrived during the pass is acted on in
      // the next one, which leaves the loop and clears the status last, so a
      // new thread for this side cannot start beside this one.
      const int32_t next = p.command.load();
      const int32_t status = next == rs_end ? cmd : next;
      // Those waiting for a side to leave its reset (SEND right behind a COM)
      // look again when the status changes.
      if (p.status.exchange(status) != status) rxtx_signal();
      // A pass that changed the state (RESET, a reconnection) is followed at once.
      if (next != cmd) pass.worked = true;
      // A pass whose command word changed goes on at once, also after a
      // failed reconnection step (a stop came).
      const int64_t retry = next != cmd ? -1 : pass.retryMs;
      last = LastPass{pass.mine, pass.worked, pass.waitFd, pass.periodic, pass.idleMs, retry};
      // Input that a pass took leaves the descriptor worth waiting on again.
      if (pass.worked) fdStale = false;
      lastEndMs = wake_nowMs();
    }
  } catch (...) {
    try {
      std::lock_guard<std::mutex> g(d.linkMutex);
      p.outMsg += std::string("...") + side + " process ended by a failure of its frame\n";
    } catch (...) {
    }
  }
  p.status.store(0);
  rxtx_signal();
  return 0;
}

// ---- request slot

std::string link_request(TdimH& dim, bool tx, const std::string& cmd, int64_t waitMs) {
  TdimSide& side = dim.side(tx);
  if (!proc_running()) return {};
  const uint64_t seq = side.request.post(cmd);
  proc_wake();
  const int64_t deadline = wake_nowMs() + waitMs;
  std::string result;
  TwakeToken& token = side.wakeToken();
  for (;;) {
    if (side.request.result(seq, result)) return result;
    // The side's thread told to stop gives up its request.
    const bool stopping = side.proc.status.load() != 0 && side.proc.command.load() == rs_end;
    if (!proc_running() || stopping) break;
    const int64_t now = wake_nowMs();
    if (now >= deadline) {
      side.request.withdraw(seq);
      link_addNote(dim, tx, "...no result from the background process for: " + cmd + " ");
      return {};
    }
    // The process wakes this side when it answers; the slices keep a check
    // on the process's state.
    wake_waitUntil(-1, 0, &token, std::min(deadline, now + 100));
  }
  side.request.withdraw(seq);
  return {};
}
