#include "console/os.h"

#include <exception>

#include "common/datetime.h"
#include "common/globals.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/wake.h"
#include "console/finish.h"
#include "console/os_runner.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process.h"

namespace {

constexpr int64_t kWaitDefaultMs = 100;
constexpr int64_t kWaitMaxMs = 100000;
// Time a program gets to end after the terminate request.
constexpr int kTerminateGraceMs = 200;

// The address words, each with the message of a bad address.
struct TadrWord {
  const char* key;
  const char* message;
};
constexpr TadrWord kAdrWords[] = {
    {"OUT=", "...error: wrong output message address"},
    {"IN=", "...error: wrong input message address"},
    {"ERR=", "...error: wrong error message address"},
    {"XCOD=", "...error: wrong exit code address"},
    {"XSTS=", "...error: wrong exit status address"},
};
enum { kOut, kIn, kErr, kXcod, kXsts, kAdrCount };

bool isQuote(const std::string& w) { return w == "'"; }
bool beginsQuote(const std::string& w) { return !w.empty() && w.front() == '\''; }
bool endsQuote(const std::string& w) { return !w.empty() && w.back() == '\''; }

}  // namespace

TopArrOfAnsiString os_parameters(const TopArrOfAnsiString& raw) {
  TopArrOfAnsiString params;
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& w = raw[i];
    if (isQuote(w) || (beginsQuote(w) && !endsQuote(w))) {
      std::string p = w;
      while (++i < raw.size()) {
        p += ' ';
        p += raw[i];
        if (isQuote(raw[i]) || endsQuote(raw[i])) break;
      }
      params.push_back(p);
    } else {
      params.push_back(w);
    }
  }
  for (auto& p : params) {
    p = str_trim(p);
    if (beginsQuote(p)) p.erase(0, 1);
    if (endsQuote(p)) p.pop_back();
    p = str_trim(p);
  }
  return params;
}

bool os_storeText(const std::string& address, const std::string& text) {
  TdimAdrData r = dim_resolveAddress(address);
  if (r.invalid || !r.dim || r.dim->type != TdimType::Str) return false;
  TdimVal v;
  v.typeName = r.typeName;
  v.asStr = text;
  if (!dim_writeElem(*r.dim, r.elemIndex, v)) return false;
  // A DIM deleted while the program ran is no longer the one the name gives.
  return dim_find(r.name) == r.dim;
}

void cmd_os(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::string program;
  std::string errCode;
  std::string adr[kAdrCount];
  int64_t waitMs = kWaitDefaultMs;
  bool listOpen = false;
  TopArrOfAnsiString raw;

  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (listOpen) {
      if (str_equalsCi(w, "=PAR") || w == ")")
        listOpen = false;
      else
        raw.push_back(w);
      continue;
    }
    if (a.common(w)) {
      if (a.stopped()) return;
      continue;
    }
    std::string v;
    bool adrWord = false;
    for (int k = 0; k < kAdrCount && !adrWord; ++k) {
      if (!str_keyValue(w, kAdrWords[k].key, v)) continue;
      adrWord = true;
      adr[k] = str_upper(v);
      // The address must name an STR DIM element; it starts out empty.
      if (!os_storeText(adr[k], "")) {
        a.run = false;
        a.print(kAdrWords[k].message);
      }
    }
    if (adrWord) continue;
    if (str_keyValue(w, "EXE=", v)) {
      program = v;
    } else if (str_keyValue(w, "WAIT=", v)) {
      if (!num_parseInt(v, waitMs)) {
        a.run = false;
        a.print("...error: \"timeout\" must be a valid number");
      } else if (waitMs > kWaitMaxMs) {
        a.run = false;
      }
    } else if (str_keyValue(w, "ERRCODE=", v)) {
      errCode = v;
    } else if (str_equalsCi(w, "PAR=") || w == "(") {
      listOpen = true;
    } else {
      a.paramError(w);
    }
  }
  if (!a.run || program.empty() || listOpen) return;

  const TopArrOfAnsiString params = os_parameters(raw);
  const bool verbose = a.hasLetterCi('V');
  auto vprint = [&](const std::string& line) {
    if (verbose) a.print(line);
  };
  vprint("...executing command \"" + program + "\"");
  for (size_t i = 0; i < params.size(); ++i) vprint("...par." + num_str(static_cast<int64_t>(i)) + ": \"" + params[i] + "\"");

  TosProcess proc;
  bool timedOut = false;
  // The program's stop, and on the background thread the end of its
  // process, end the wait and the program with it: the wait watches the
  // stop's latch and, there, the thread's own wake token, which PROC wakes.
  TosStop stop;
  stop.latchFd = finish_stopFd();
  stop.token = proc_threadWake();
  stop.wanted = [] { return progStopping.load() || flag_has(qsf_finish) || proc_stopWanted(); };
  try {
    proc.start(program, params);
    const std::string startStamp = dt_stampUtc();
    if (waitMs >= 0) vprint("...command executing...");
    const bool stopped = proc.waitUntil(waitMs >= 0 ? wake_nowMs() + waitMs : -1, stop) == TosWaitEnd::stopped;
    if (proc.running()) {
      timedOut = true;
      proc.terminate(kTerminateGraceMs);
      if (stopped)
        vprint("...error: command started at " + startStamp + " ended: the program is stopping");
      else
        vprint("...error: command started at " + startStamp + " timed out after " + num_str(waitMs) +
               " milliseconds");
    }
    if (proc.running()) {
      timedOut = true;
      vprint("...!!! command still running !!! ...");
      proc.kill();
    }
    // Nothing the program started in its group outlives the stop.
    if (stopped) proc.killGroup();
  } catch (const std::exception&) {
    a.print("...OS command error");
    return;
  }

  // A value goes to its element byte for byte; a store that fails is
  // reported and makes the result "_ERR_".
  auto store = [&](const std::string& address, const std::string& value, const char* what) {
    if (os_storeText(address, value)) return;
    result = "_ERR_";
    a.print(std::string("...error: the ") + what + " could not be stored at " + address);
  };
  // An exit number goes to its address, or is printed (verbose) after its label.
  auto deliverNumber = [&](int value, int adrKind, const char* what, const char* label) {
    const std::string text = num_str(value);
    if (!adr[adrKind].empty())
      store(adr[adrKind], text, what);
    else
      vprint(label + text);
  };
  // An output goes to its address trimmed, or is printed as it is; a cut
  // one is noted first.
  auto deliverOutput = [&](const TosOutput& o, int adrKind, const char* what) {
    if (o.dropped > 0)
      a.print(std::string("...warning: the ") + what + " was cut to " + num_strU(kOsKeepMax) + " bytes, " +
              num_strU(o.dropped) + " bytes more were dropped");
    const std::string text = str_trim(o.text);
    if (!adr[adrKind].empty()) {
      store(adr[adrKind], text, what);
    } else if (a.outputOn() && !text.empty()) {
      for (const auto& line : str_split(text, '\n')) out_line(line);
    }
  };

  if (!timedOut) {
    deliverNumber(proc.status(), kXsts, "exit status", "...exitStatus: ");
    deliverNumber(proc.exitCode(), kXcod, "exit code", "...exitCode: ");
    deliverOutput(proc.out(), kOut, "standard output");
    deliverOutput(proc.err(), kErr, "error output");
  } else if (!errCode.empty()) {
    if (!adr[kErr].empty())
      store(adr[kErr], errCode, "error code");
    else
      a.print(errCode);
  }
}

void os_registerCommands() { interp_addCommand("OS", cmd_os); }
