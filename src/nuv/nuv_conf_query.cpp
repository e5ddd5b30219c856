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
// The transmit queue counts as stuck when it has not shrunk for this long:
// a pass sleeps at most 1 s and a phase wait lasts at most 1 s more.
constexpr int64_t kDrainStallMs = 2500;
// The queue is looked at every few milliseconds: a transmit pass takes a
// line every 100 ms by default, and a late look only starts the reply's
// time later. Each wake-up costs CPU time, which the waits should not.
constexpr int64_t kDrainPollMs = 5;
// A line taken from the queue has had its option words applied well within
// this time.
constexpr int64_t kPhaseTakeMs = 1000;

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

void nuvconf_pause() { clk_sleepMs(10); }

namespace {

// A wait of these commands gives up at once: the program stops, the
// background process running the command is asked to end, or the DIM's
// transmit thread has ended or is told to.
bool waitStopped(TdimH& d) {
  if (progStopping.load() || proc_stopWanted()) return true;
  const TrxtxProc& p = d.tx().proc;
  return p.status.load() == 0 || p.command.load() == 0;
}

}  // namespace

bool nuvconf_waitTxDrained(const std::string& dimName) {
  const TdimPtr d = dim_find(dimName);
  if (!d) return false;
  size_t last = SIZE_MAX;
  int64_t since = clk_monoMs();
  for (;;) {
    size_t n;
    {
      std::lock_guard<std::mutex> g(d->linkMutex);
      n = d->txQueue.size() + d->txInbox.size();
    }
    if (n == 0) return true;
    if (waitStopped(*d)) return false;
    const int64_t now = clk_monoMs();
    if (n != last) {
      last = n;
      since = now;
    } else if (now - since > kDrainStallMs) {
      return false;
    }
    clk_sleepMs(kDrainPollMs);
  }
}

bool nuvconf_phaseOnBehindQueue(const std::string& dimName) {
  // An option word alone queued behind the command's lines: the transmit
  // thread switches phase mode on with it once every line before it is done
  // (nothing is encoded or sent for it).
  const bool queued = nuvconf_run("send fl=e " + dimName + " phase");
  bool done = queued && nuvconf_waitTxDrained(dimName);
  const TdimPtr d = dim_find(dimName);
  auto* nuv = dim_as<TdimNuv>(d.get());
  if (done && nuv) {
    // Taken from the queue, the line switches the mode on at once.
    const int64_t until = clk_monoMs() + kPhaseTakeMs;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(nuv->dataMutex);
        if (nuv->ifStat.phase == 1) break;
      }
      if (clk_monoMs() >= until || waitStopped(*d)) {
        done = false;
        break;
      }
      clk_sleepMs(kDrainPollMs);
    }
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
  if (!nuvconf_run("send fl=e " + dimName + " " + item + " " + node)) {
    result = head + std::string(nuvtxt::kCfgSend) + "\n";
    return;
  }
  // Lines queued before this one (ENTERCONFMODE to every node, earlier
  // writes) leave one a transmit pass; the answer's time starts when ours
  // has gone.
  nuvconf_waitTxDrained(dimName);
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
    if (left < 0) break;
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
  }
  const std::string kindHead = kMarker + "INFO= " + std::string(nuvtxt::kMakerId) + "D";
  char kind = 0;
  if (info.size() > 24 && str_startsWithCi(info, kindHead)) kind = info[23];
  if (kind == 'I') {
    for (const char* item : kInputItems) {
      nuvconf_queryItem(line, dimName, nodeUp, item);
      text += line;
    }
  } else if (kind == 'O') {
    for (const char* item : kOutputItems) {
      nuvconf_queryItem(line, dimName, nodeUp, item);
      text += line;
    }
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
