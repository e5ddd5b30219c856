// What the transmit and receive threads share: starting and stopping them,
// the show-back marks, the payload coding choice, line splitting, the
// display hand-over and the outgoing-message cut.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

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

namespace {

// Makes the side's wake-up and starts its thread; the side is claimed
// (status RESET). 0, or the errno of what could not be made.
int launch(const TdimPtr& dim, bool tx) {
  // Made before the thread runs, so no wake-up is lost; a thread that could
  // not be woken (by a stop, new work, a change) is not started at all.
  if (const int err = dim->side(tx).makeWake(); err != 0) return err;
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
  if (err != 0) gLive.fetch_sub(1);
  return err;
}

// Lets go of a claimed side whose thread did not start.
void unclaim(TrxtxProc& p) {
  p.command.store(rs_end);
  p.status.store(0);
  rxtx_signal();
}

// Sides whose thread could not start (no descriptor for its wake-up, no room
// for a thread) while their automatic reconnection is on: tried again at
// their reconnect period by one thread, which waits on a condition variable
// (it needs no descriptor) and ends when no side is left. A side stays
// claimed (status RESET) meanwhile, so COM takes it as starting: COM OFF
// ends the tries, COM ON starts no second thread, DIMDEL waits.
struct TpendingStart {
  TdimPtr dim;
  bool tx = false;
  int64_t dueMs = 0;
};

struct TstartRetries {
  std::mutex m;
  std::condition_variable cv;
  std::vector<TpendingStart> sides;  // m
  bool running = false;              // m: the retrying thread runs
};

// Never destroyed: the retrying thread is detached.
TstartRetries& startRetries() {
  static TstartRetries* const r = new TstartRetries;
  return *r;
}

bool deletedDim(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.deleted;
}

void retryStarts() {
  TstartRetries& r = startRetries();
  std::unique_lock<std::mutex> g(r.m);
  for (;;) {
    // A side told to stop (COM OFF) is let go; the others are tried when due.
    // Tries run under the lock, so a stop either comes first or finds the
    // thread running.
    const int64_t now = wake_nowMs();
    int64_t next = -1;
    for (auto it = r.sides.begin(); it != r.sides.end();) {
      TrxtxProc& p = it->dim->side(it->tx).proc;
      bool drop = p.command.load() != rs_reset || deletedDim(*it->dim);
      if (drop) {
        unclaim(p);
      } else if (it->dueMs <= now) {
        drop = launch(it->dim, it->tx) == 0;
        if (!drop) it->dueMs = wake_nowMs() + link_retryMs(*it->dim, it->tx);
      }
      if (drop) {
        it = r.sides.erase(it);
        continue;
      }
      if (next < 0 || it->dueMs < next) next = it->dueMs;
      ++it;
    }
    if (r.sides.empty()) break;
    r.cv.wait_until(g, std::chrono::steady_clock::time_point(std::chrono::milliseconds(next)));
  }
  r.running = false;
}

// Puts a claimed side among those tried again; false when no thread can be
// made for the tries either.
bool retryStart(const TdimPtr& dim, bool tx) {
  TstartRetries& r = startRetries();
  std::lock_guard<std::mutex> g(r.m);
  r.sides.push_back({dim, tx, wake_nowMs() + link_retryMs(*dim, tx)});
  if (!r.running) {
    if (thr_start(retryStarts) != 0) {
      r.sides.pop_back();
      return false;
    }
    r.running = true;
  }
  r.cv.notify_all();
  return true;
}

// A side's stop ends its tries at once.
void stopRetries() {
  TstartRetries& r = startRetries();
  std::lock_guard<std::mutex> g(r.m);
  if (!r.sides.empty()) r.cv.notify_all();
}

}  // namespace

bool rxtx_startThread(const TdimPtr& dim, bool tx, std::string* why) {
  TrxtxProc& p = dim->side(tx).proc;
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
  const int err = launch(dim, tx);
  if (err == 0) return true;
  if (why) *why = std::strerror(err);
  // With automatic reconnection the side starts by itself once it can.
  if (p.reconnect.load() > 0 && retryStart(dim, tx)) {
    if (why) *why += " (tried again at the reconnect period)";
    return false;
  }
  unclaim(p);
  return false;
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
  stopRetries();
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

bool rxtx_ownerReconnect(TrxtxPass& pass, bool tx) {
  TdimH& d = pass.dim;
  TrxtxProc& partner = d.side(!tx).proc;
  const int32_t status = partner.status.load();
  if (status == rs_error) {
    link_addNote(d, tx, std::string("reconnection stopped: ") + (tx ? "RX" : "TX") + " process in error\n");
    pass.change(rs_error);
    return false;
  }
  // The sharing side is asked into RECONNECT; the object is closed only once
  // it reports that state (or runs no thread), so it is off the link meanwhile.
  if (status != rs_end) rxtx_partnerChange(d, !tx, rs_run, rs_reconnect);
  if (partner.status.load() != rs_reconnect && status != rs_end) return false;
  if (!link_reopen(d, true, true, tx)) return false;
  if (status != rs_end) rxtx_partnerChange(d, !tx, rs_reconnect, rs_run);
  pass.change(rs_run);
  d.rx().atOk.store(true);
  d.tx().atOk.store(true);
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

namespace {

// A loss count as link_countLoss writes it: "[" + UTC stamp + "] " + head +
// ": " + number + " " + unit + " dropped ".
constexpr size_t kStampLen = 23;  // "YYYY.MM.DD.HH.mm.ss.zzz"

bool stampAt(const std::string& s, size_t at) {
  static constexpr char kForm[] = "dddd.dd.dd.dd.dd.dd.ddd";
  if (at + kStampLen + 3 > s.size() || s[at] != '[' || s.compare(at + kStampLen + 1, 2, "] ") != 0) return false;
  for (size_t i = 0; i < kStampLen; ++i) {
    const char c = s[at + 1 + i];
    if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i]) return false;
  }
  return true;
}

// Where the loss counts of a side's messages stand, as [begin, end) in order.
std::vector<std::pair<size_t, size_t>> lossCounts(const std::string& s) {
  static const std::string kTail = " dropped ";
  std::vector<std::pair<size_t, size_t>> out;
  size_t from = 0;
  for (size_t at = s.find(kTail); at != std::string::npos; at = s.find(kTail, at + 1)) {
    size_t unit = at;  // the unit: the word before " dropped "
    while (unit > from && s[unit - 1] != ' ') --unit;
    size_t num = unit > from ? unit - 1 : unit;  // the number before the unit's blank
    while (num > from && s[num - 1] >= '0' && s[num - 1] <= '9') --num;
    if (unit == at || num + 1 >= unit || num < from + 2 || s.compare(num - 2, 2, ": ") != 0) continue;
    // The note begins at the nearest stamp before the head's ": ".
    size_t begin = num - 2;
    bool found = false;
    while (!found && begin > from) {
      begin = s.rfind('[', begin - 1);
      if (begin == std::string::npos || begin < from) break;
      found = stampAt(s, begin);
    }
    if (!found) continue;
    from = at + kTail.size();
    out.emplace_back(begin, from);
  }
  return out;
}

}  // namespace

void rxtx_cutOutMsg(TdimH& dim, TrxtxProc& p) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  std::string& out = p.outMsg;
  if (out.size() <= kOutMsgKeep) return;
  // The oldest text goes first, but the loss counts stay: how many lines
  // were dropped can always be read, however many notes came after them.
  size_t excess = out.size() - kOutMsgKeep;
  std::string kept;
  kept.reserve(kOutMsgKeep);
  size_t at = 0;
  auto plain = [&](size_t end) {
    const size_t drop = std::min(excess, end - at);
    excess -= drop;
    kept.append(out, at + drop, end - at - drop);
  };
  for (const auto& [begin, end] : lossCounts(out)) {
    plain(begin);
    kept.append(out, begin, end - begin);
    at = end;
  }
  plain(out.size());
  // More counts than room: the oldest go.
  kept.erase(0, excess);
  out.swap(kept);
}

void rxtx_resetMessages(TdimSide& side, bool keepCounts) {
  std::string counts;
  if (keepCounts)
    for (const auto& [begin, end] : lossCounts(side.proc.outMsg)) counts.append(side.proc.outMsg, begin, end - begin);
  // A note of the last opening (a device not there) stays visible.
  side.proc.outMsg = side.openNote + counts;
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
  bool answered = false;
  bool otherWake = false;  // a wake-up that was not the answer: kept for the side's next wait
  for (;;) {
    if (side.request.result(seq, result)) {
      answered = true;
      break;
    }
    // The side's thread told to stop gives up its request.
    const bool stopping = side.proc.status.load() != 0 && side.proc.command.load() == rs_end;
    if (!proc_running() || stopping) break;
    // One wait until the process's answer or a stop (both wake the side's
    // token) or the deadline.
    const TwakeResult r = wake_nowMs() < deadline ? wake_waitUntil(-1, 0, &token, deadline) : TwakeResult::deadline;
    if (r != TwakeResult::woken) {
      answered = side.request.result(seq, result);
      // A process that stopped meanwhile wakes nobody: its request just ends.
      if (!answered && proc_running())
        link_addNote(dim, tx, "...no result from the background process for: " + cmd + " ");
      break;
    }
    if (side.request.result(seq, result)) {
      answered = true;
      break;
    }
    otherWake = true;
  }
  if (!answered) side.request.withdraw(seq);
  if (otherWake) side.wake();
  return answered ? result : std::string();
}
