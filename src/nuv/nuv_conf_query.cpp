// Device configuration: the item table, one item asked of a device through
// SEND and the REPLY item, one whole device block, and the masked console
// form of configuration and command lines.
#include <array>

#include "common/datetime.h"
#include "common/globals.h"
#include "common/wake.h"
#include "dim/dim_store.h"
#include "dim/nuv_names.h"
#include "interp/interp.h"
#include "links/core/rxtx_log.h"
#include "nuv/nuv_conf.h"
#include "nuv/nuv_texts.h"
#include "process/process.h"

namespace {

// How long a device has to answer once its request has left the queue.
constexpr int64_t kReplyWaitMs = 500;
// The transmit queue counts as stuck when its link has taken or finished no
// line for this long: a pass sleeps at most 1 s and a phase wait lasts at
// most 1 s more.
constexpr int64_t kDrainStallMs = 2500;
// The command words of a transmit thread that keep its queue: RESET and RUN
// (an END, an error or a reconnection drops it).
constexpr int32_t kTxReset = 1;
constexpr int32_t kTxRun = 2;

constexpr std::array<TnuvConfItem, 22> kItems = {{
    {"INFO", 5, false},        {"COMENABLE", 12, false},  {"ADMPWD", 5, false},      {"IO1PWD", 5, false},
    {"IO2PWD", 5, false},      {"IO3PWD", 5, false},      {"INPTIMERS", 10, false},  {"CMDTIMERS", 20, false},
    {"WATCH1PRT", 6, false},   {"WATCH2PRT", 6, false},   {"CMD14", 8, false},       {"CMD58", 8, false},
    {"WATCHCORR", 5, false},   {"OUTMAP", 4, true},       {"OUT1PLSPRT", 5, false},  {"OUT2PLSPRT", 5, false},
    {"OUT3PLSPRT", 5, false},  {"OUTLOCK", 5, false},     {"OUT1LOCKPRT", 5, false}, {"OUT2LOCKPRT", 5, false},
    {"OUT3LOCKPRT", 5, false}, {"OUT3LNKPRT", 6, false},
}};

const char* const kCommonItems[] = {"put_info", "put_comenable", "put_admpwd", "put_io1pwd", "put_io2pwd", "put_io3pwd"};
const char* const kInputItems[] = {"PUT_INPTIMERS", "PUT_CMDTIMERS", "PUT_WATCH1PRT", "PUT_WATCH2PRT",
                                   "PUT_CMD14",     "PUT_CMD58",     "PUT_WATCHCORR"};
const char* const kOutputItems[] = {"PUT_OUTMAP",      "PUT_OUT1PLSPRT",  "PUT_OUT2PLSPRT",
                                    "PUT_OUT3PLSPRT",  "PUT_OUTLOCK",     "PUT_OUT1LOCKPRT",
                                    "PUT_OUT2LOCKPRT", "PUT_OUT3LOCKPRT", "PUT_OUT3LNKPRT"};

const std::string kMarker = "\\\\\\";

// Splits a REPLY text at "___".
TopArrOfAnsiString replyFields(const std::string& text) {
  TopArrOfAnsiString f;
  size_t at = 0;
  for (;;) {
    const size_t e = text.find("___", at);
    if (e == std::string::npos) {
      f.push_back(text.substr(at));
      return f;
    }
    f.push_back(text.substr(at, e - at));
    at = e + 3;
  }
}

// True when the reply text answers item of node; values := fields 4.. .
bool replyMatches(const std::string& text, const TnuvConfItem& item, const std::string& node, std::string& values) {
  const TopArrOfAnsiString f = replyFields(text);
  const int n = static_cast<int>(f.size());
  if (item.minFields ? n < item.fields : n != item.fields) return false;
  if (str_upper(f[1]) != node || f[2] != std::string("GET_") + item.name) return false;
  values = str_join(TopArrOfAnsiString(f.begin() + 4, f.end()), " ");
  return true;
}

}  // namespace

const TnuvConfItem* nuvconf_findItem(const std::string& name) {
  for (const TnuvConfItem& it : kItems)
    if (name == it.name) return &it;
  return nullptr;
}

bool nuvconf_isNuvDim(const std::string& name) {
  const TdimPtr d = dim_find(name);
  return d && d->name == name && dim_as<TdimNuv>(d.get());
}

bool nuvconf_isPasswordItem(const std::string& item) { return str_indexOf(nuvPwdNames, item) >= 0; }

bool nuvconf_run(const std::string& line) { return interp_run(line, {.quiet = true}) == "0"; }

bool nuvconf_stopping() { return progStopping.load() || proc_stopWanted(); }

namespace {

// True while the DIM's transmit thread runs and keeps its queue.
bool txKeepsQueue(TdimH& d) {
  const TrxtxProc& p = d.tx().proc;
  const int32_t c = p.command.load();
  return p.status.load() != 0 && (c == kTxRun || c == kTxReset);
}

size_t queued(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.txQueue.size() + d.txInbox.size();
}

// The line SEND has just put for the transmit thread, as the thread takes
// it: the newest of the inbox or, once moved, of the queue; "" when the
// thread has taken it already.
std::string justQueued(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  if (!d.txInbox.empty()) return d.txInbox.back();
  if (!d.txQueue.empty()) return d.txQueue.back();
  return {};
}

}  // namespace

bool nuvconf_waitTxDrained(const std::string& dimName) {
  const TdimPtr d = dim_find(dimName);
  if (!d) return false;
  auto* nuv = dim_as<TdimNuv>(d.get());
  for (;;) {
    const uint64_t seen = nuv ? nuv->txChange.value() : 0;
    if (queued(*d) == 0) return true;
    if (!nuv || nuvconf_stopping() || !txKeepsQueue(*d)) return false;
    // The transmit link tells each line it takes and each it is done with.
    if (!nuv->txChange.waitChange(seen, wake_nowMs() + kDrainStallMs)) return false;
  }
}

TnuvSent nuvconf_send(const std::string& dimName, const std::string& rest, bool quiet) {
  const TdimPtr d = dim_find(dimName);
  auto* nuv = dim_as<TdimNuv>(d.get());
  uint64_t after = 0;
  if (nuv) {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    after = nuv->txTaken;
  }
  if (interp_run("send fl=e " + dimName + " " + rest, {.quiet = quiet}) != "0") return TnuvSent::refused;
  if (!nuv) return TnuvSent::unknown;
  // Found by its text among the lines the link takes from now on: lines
  // queued before it (or one the thread holds on its way to the link) come
  // first.
  std::string line = justQueued(*d);
  if (line.empty()) line = str_normalized(rest);
  for (;;) {
    const uint64_t seen = nuv->txChange.value();
    {
      std::lock_guard<std::mutex> g(nuv->dataMutex);
      for (const TnuvTxRecord& r : nuv->txRecords)
        if (r.seq > after && r.done && r.line == line) return r.sent ? TnuvSent::left : TnuvSent::notLeft;
    }
    if (nuvconf_stopping()) return TnuvSent::stopped;
    if (!txKeepsQueue(*d)) return TnuvSent::unknown;
    if (!nuv->txChange.waitChange(seen, wake_nowMs() + kDrainStallMs)) return TnuvSent::unknown;
  }
}

bool nuvconf_phaseOnBehindQueue(const std::string& dimName) {
  // An option word alone queued behind the command's lines: the transmit
  // link switches phase mode on with it once every line before it is done
  // (nothing is encoded or sent for it), before it reports the line done.
  const TnuvSent sent = nuvconf_send(dimName, "phase");
  bool done = sent == TnuvSent::left || sent == TnuvSent::notLeft;
  const TdimPtr d = dim_find(dimName);
  auto* nuv = dim_as<TdimNuv>(d.get());
  if (done && nuv) {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    done = nuv->ifStat.phase == 1;
  }
  // Whatever became of the line, the mode is on when the command returns.
  return nuvconf_run("put fl=e " + dimName + ".PHASE 1") && done;
}

bool nuvconf_queryItem_initReply(const std::string& dimName) {
  return nuvconf_run("put fl=e " + dimName + ".reply 0");
}

void nuvconf_queryItem(std::string& result, const std::string& dimName, const std::string& node,
                       const std::string& item) {
  std::string name = str_upper(item);
  if (name.rfind("PUT_", 0) == 0) name.erase(0, 4);
  const std::string head = kMarker + name;
  if (!nuvconf_queryItem_initReply(dimName)) {
    result = head + std::string(nuvtxt::kCfgInitReply) + "\n";
    return;
  }
  // Lines queued before this one (ENTERCONFMODE to every node, earlier
  // writes) leave one a transmit pass; the answer's time starts when ours
  // has gone.
  const TnuvSent sent = nuvconf_send(dimName, item + " " + node);
  if (sent == TnuvSent::refused) {
    result = head + std::string(nuvtxt::kCfgSend) + "\n";
    return;
  }
  const int64_t start = clk_monoMs();
  const TnuvConfItem* known = nuvconf_findItem(name);
  const std::string nodeUp = str_upper(node);
  const std::string readLine = "read fl=e " + dimName + ".reply>S";
  const TdimPtr d = dim_find(dimName);
  auto* nuv = dim_as<TdimNuv>(d.get());
  std::string text, seen;
  bool first = true;
  for (;;) {
    // The READ line is run when the receive thread has stored another
    // line (and once at the start); in between the wait sleeps until the
    // receive thread wakes it for a stored line or the time is up.
    bool changed = first || !nuv;
    if (nuv) {
      std::lock_guard<std::mutex> g(nuv->dataMutex);
      if (nuv->ifStat.reply != seen) {
        seen = nuv->ifStat.reply;
        changed = true;
      }
    }
    first = false;
    if (changed) {
      text = interp_run(readLine, {.quiet = true});
      if (str_startsWithCi(text, "_ERR")) {
        result = head + std::string(nuvtxt::kCfgReplyRead) + "\n";
        return;
      }
      std::string values;
      if (known && replyMatches(text, *known, nodeUp, values)) {
        result = head + "= " + values + "\n";
        return;
      }
    }
    const int64_t left = start + kReplyWaitMs - clk_monoMs();
    if (left < 0 || nuvconf_stopping()) break;
    wake_sleep(nuv ? &nuv->replyWake : nullptr, left + 1);
  }
  result = head + std::string(nuvtxt::kCfgReplyTimeout) + text + "]\n";
}

bool nuvconf_readDevice(const std::string& dimName, const std::string& node, std::string& text) {
  const std::string nodeUp = str_upper(node);
  const auto fail = [&] {
    text += kMarker + "END\n\n";
    return false;
  };
  if (!nuvconf_isNuvDim(dimName) || str_indexOf(nuvDeviceNodes, nodeUp) < 0) return fail();
  text += kMarker + "NUV= " + str_upper(dimName) + "." + nodeUp + "\n";
  std::string line, info;
  for (const char* item : kCommonItems) {
    nuvconf_queryItem(line, dimName, nodeUp, item);
    if (info.empty()) info = line;
    text += line;
    if (nuvconf_stopping()) return fail();
  }
  const std::string kindHead = kMarker + "INFO= " + std::string(nuvtxt::kMakerId) + "D";
  char kind = 0;
  if (info.size() > 24 && str_startsWithCi(info, kindHead)) kind = info[23];
  const auto queryAll = [&](const auto& items) {
    for (const char* item : items) {
      nuvconf_queryItem(line, dimName, nodeUp, item);
      text += line;
      if (nuvconf_stopping()) return false;
    }
    return true;
  };
  if (kind == 'I') {
    if (!queryAll(kInputItems)) return fail();
  } else if (kind == 'O') {
    if (!queryAll(kOutputItems)) return fail();
  } else {
    return fail();
  }
  text += kMarker + "END\n\n";
  return true;
}

std::string nuvconf_masked(const std::string& line) {
  std::string body = line;
  const bool marked = body.rfind(kMarker, 0) == 0;
  if (marked) body.erase(0, kMarker.size());
  const size_t eq = body.find('=');
  if (eq != std::string::npos) {
    const std::string name = str_upper(str_normalized(body.substr(0, eq)));
    if (nuvconf_isPasswordItem(name)) {
      std::string rest = body.substr(eq + 1);
      const bool lf = !rest.empty() && rest.back() == '\n';
      const std::string value = str_normalized(rest);
      // Error texts are no passwords and tell what went wrong.
      if (!value.empty() && !str_startsWithCi(value, "ERROR_")) {
        return (marked ? kMarker : std::string()) + body.substr(0, eq) + "= ***" + (lf ? "\n" : "");
      }
      return line;
    }
  }
  std::string masked = line;
  rxtxlog_maskLine(masked);
  return masked;
}
