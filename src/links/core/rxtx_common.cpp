// What the transmit and receive threads share: starting and stopping them,
// the show-back marks, the payload coding choice, line splitting, the
// display hand-over and the outgoing-message cut.
#include <atomic>

#include "coding/coding.h"
#include "common/base64.h"
#include "common/datetime.h"
#include "common/thread.h"
#include "links/core/links_internal.h"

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

bool rxtx_startThread(const TdimPtr& dim, bool tx) {
  TrxtxProc& p = tx ? dim->txProc : dim->rxProc;
  int32_t expected = 0;
  if (!p.status.compare_exchange_strong(expected, rs_reset)) return false;
  p.command.store(rs_reset);
  TdimPtr keep = dim;
  bool started = thr_startDetached([keep, tx]() {
    if (tx)
      rxtx_txThread(keep);
    else
      rxtx_rxThread(keep);
  });
  if (!started) p.status.store(0);
  return started;
}

bool rxtx_stopThread(TdimH& dim, bool tx, int64_t waitMs) {
  TrxtxProc& p = tx ? dim.txProc : dim.rxProc;
  const int64_t start = clk_monoMs();
  while (p.status.load() != 0) {
    p.command.store(rs_end);
    if (clk_monoMs() - start >= waitMs) return false;
    clk_sleepMs(1);
  }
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

namespace {

void cipher(const TopArrOfAnsiString& params, std::string& line, bool encrypt) {
  std::string key = link_lastValue(params, "KEY=");
  std::string mode = str_upper(link_lastValue(params, "ZUVA="));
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
  // Key material must not linger in freed blocks.
  for (auto& c : key) c = 0;
  line.swap(out);
}

}  // namespace

void rxtx_encodeLine(const TopArrOfAnsiString& params, std::string& line) {
  rxtx_encodeWith(params, rxtx_encChoice(params), rxtx_zipOn(params), line);
}

void rxtx_encodeWith(const TopArrOfAnsiString& params, const std::string& enc, bool zip, std::string& line) {
  if (line.empty()) return;
  if (enc == "B64") line = b64_encode(line);
  else if (enc == "CRYP") cipher(params, line, true);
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
  else if (enc == "CRYP") cipher(params, line, false);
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
}

void rxtx_cutOutMsg(TdimH& dim, TrxtxProc& p) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  if (p.outMsg.size() > kOutMsgKeep) p.outMsg.erase(0, p.outMsg.size() - kOutMsgKeep);
}

int rxtx_runPasses(TdimH& d, TrxtxProc& p, const char* side, int64_t& watchdogMs, const TrxtxPassSteps& s) {
  try {
    for (;;) {
      int32_t c = p.cycles.load() + 1;
      p.cycles.store(c < 0 || c > 999999 ? 0 : c);
      {
        std::lock_guard<std::mutex> g(d.linkMutex);
        p.reqCmd.clear();
        p.reqResult.clear();
      }
      p.reqPending.store(false);
      clk_sleepMs(p.sleepMs.load());
      p.inMsg.clear();
      rxtx_cutOutMsg(d, p);
      if (p.status.load() != rs_run) watchdogMs = clk_monoMs();
      const int32_t cmd = p.command.load();
      try {
        switch (cmd) {
          case rs_end: s.reset(); break;
          case rs_reset:
            s.reset();
            p.command.store(rs_run);
            break;
          default: s.step(cmd); break;
        }
      } catch (const std::exception& e) {
        p.command.store(rs_error);
        if (s.onError) s.onError();
        std::lock_guard<std::mutex> g(d.linkMutex);
        p.outMsg += std::string("...") + side + " process error: " + e.what() + "\n";
      }
      s.afterPass();
      if (cmd == rs_end) break;
      // The status word copies the command word, but never reads 0 while this
      // thread still runs: an END that arrived during the pass is acted on in
      // the next one, which leaves the loop and clears the status last, so a
      // new thread for this side cannot start beside this one.
      const int32_t next = p.command.load();
      p.status.store(next == rs_end ? cmd : next);
    }
  } catch (const std::exception& e) {
    try {
      std::lock_guard<std::mutex> g(d.linkMutex);
      p.outMsg += std::string("...") + side + " process ended: " + e.what() + "\n";
    } catch (...) {
    }
  }
  p.status.store(0);
  return 0;
}
