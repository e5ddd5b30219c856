// LOG: sets and lists a DIM's transmit and receive data logs.
#include <climits>

#include "common/datetime.h"
#include "common/numbers.h"
#include "interp/interp.h"
#include "links/core/links_internal.h"
#include "links/core/rxtx_log.h"
#include "process/process.h"

namespace {

// The longest time switchOffAndWait waits for a thread's acknowledgement before going on
// regardless.
constexpr int64_t kAckWaitMs = 3000;

// The words given for one direction.
struct TlogWords {
  // Each have flag means the word came with a valid value; store applies only those fields, so a
  // setting whose word is absent keeps its current value.
  bool haveLog = false, logOn = false;
  bool haveRegex = false, regexOn = false;
  bool haveFile = false;
  std::string file;
  bool haveMax = false;
  int32_t maxKB = 0;
  bool haveSave = false;
  int32_t saveSec = 0;
  bool haveData = false;
  TopArrOfAnsiString data;
  bool haveBin = false;
  TopArrOfAnsiString binPatterns;
  std::vector<int32_t> binPos;
  TopArrOfAnsiString binBad;
  // When either direction reports a change, cmd_log switches both logs off, stores the settings
  // and restores them.
  bool changing() const { return haveRegex || haveFile || haveMax || haveSave || haveData || haveBin || haveLog; }
};

// The value must parse as an integer and fit in int32; on false, out is left unchanged.
bool parseInt32(const std::string& s, int32_t& out) {
  int64_t v = 0;
  if (!num_parseInt(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// An unknown value leaves on untouched and returns false, so a LOG= or REGEXP= word with it is
// ignored without a message.
bool onOff(const std::string& value, bool& on) {
  const std::string u = str_upper(value);
  if (u == "ON") on = true;
  else if (u == "OFF") on = false;
  else return false;
  return true;
}

// An item without '>' matches at any position (-1), and "pos>pattern" fixes the position. For
// example "3>FF,AB" gives patterns {FF, AB} and positions {3, -1}. An item with more '>', an empty
// pattern or a non-integer position goes to binBad. Patterns and positions always grow together,
// which list relies on.
void parseBinData(const std::string& list, TlogWords& w) {
  w.binPatterns.clear();
  w.binPos.clear();
  for (const auto& item : str_split(list, ',')) {
    if (item.empty()) continue;
    const TopArrOfAnsiString parts = str_split(item, '>');
    int32_t pos = -1;
    if (parts.size() == 1) {
      w.binPatterns.push_back(parts[0]);
      w.binPos.push_back(-1);
    } else if (parts.size() == 2 && !parts[1].empty() && parseInt32(parts[0], pos)) {
      w.binPatterns.push_back(parts[1]);
      w.binPos.push_back(pos);
    } else {
      w.binBad.push_back(item);
    }
  }
}

// One word for one direction (prefix "RX" or "TX" already matched); false
// when the word is not a log word.
bool logWord(const TcmdArgs& a, const std::string& word, const char* side, TlogWords& w) {
  const std::string s(side);
  std::string v;
  bool b = false;
  int32_t n = 0;
  if (str_keyValue(word, s + "LOG=", v)) {
    if (onOff(v, b)) {
      w.haveLog = true;
      w.logOn = b;
    }
  } else if (str_keyValue(word, s + "REGEXP=", v)) {
    if (onOff(v, b)) {
      w.haveRegex = true;
      w.regexOn = b;
    }
  } else if (str_keyValue(word, s + "FILE=", v)) {
    w.haveFile = true;
    w.file = v;
  } else if (str_keyValue(word, s + "MAXSIZE=", v)) {
    // A non-integer size prints an error; zero or a negative size is dropped silently and the old
    // maximum stays.
    if (!parseInt32(v, n)) {
      a.print("Wrong " + s + " log file max size.");
    } else if (n > 0) {
      w.haveMax = true;
      w.maxKB = n;
    }
  } else if (str_keyValue(word, s + "SAVETIME=", v)) {
    // Unlike MAXSIZE, a save time of zero is accepted.
    if (!parseInt32(v, n)) {
      a.print("Wrong " + s + " interval save time.");
    } else if (n >= 0) {
      w.haveSave = true;
      w.saveSec = n;
    }
  } else if (str_keyValue(word, s + "DATA=", v)) {
    // DATA replaces the whole list; empty items are dropped, so an empty value clears the
    // patterns.
    w.haveData = true;
    w.data.clear();
    for (const auto& item : str_split(v, ','))
      if (!item.empty()) w.data.push_back(item);
  } else if (str_keyValue(word, s + "BINDATA=", v)) {
    w.haveBin = true;
    // parseBinData only appends to binBad, so it is cleared here and each BINDATA word reports
    // just its own bad items.
    w.binBad.clear();
    parseBinData(v, w);
    for (const auto& bad : w.binBad) a.print("Wrong " + s + " binary data item: " + bad + ".");
  } else {
    // False lets cmd_log try the other direction and then DIM=.
    return false;
  }
  return true;
}

// Switches a log off and waits until its thread has finished a pass with
// it off (at once when the thread does not run).
void switchOffAndWait(TdimSide& side) {
  TrxtxLog& log = side.log;
  log.enabled.store(false);
  // The wake makes a sleeping thread do its pass now rather than after its sleep.
  side.wake();
  // A thread stuck in a link call: the patterns are swapped whole, so going
  // on after the wait is safe; it acknowledges at the end of its pass.
  rxtx_waitUntil(
      [&] {
        // Done once the thread has acknowledged the log off. A side whose process is not running
        // never will, so its acknowledgement is cleared here.
        if (!log.enabledAck.load()) return true;
        if (side.proc.status.load() != rs_run) {
          log.enabledAck.store(false);
          return true;
        }
        return false;
      },
      wake_nowMs() + kAckWaitMs);
}

// Atomics are stored directly; file name and pattern arrays change under linkMutex, the same lock
// list copies them under. lastSave is reset so the next periodic save counts from now.
void store(TdimH& d, TrxtxLog& log, const TlogWords& w) {
  if (w.haveSave) {
    log.periodSec.store(w.saveSec);
    log.lastSave.store(dt_nowProc());
  }
  if (w.haveRegex) log.useRegex.store(w.regexOn);
  if (w.haveMax) log.maxKB.store(w.maxKB);
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    if (w.haveFile) log.fileName = w.file;
    if (w.haveData) log.patterns = w.data;
    if (w.haveBin) {
      log.hexPatterns = w.binPatterns;
      log.hexPos = w.binPos;
    }
  }
  rxtxlog_rebuild(d, log);
}

// The shared fields are copied under linkMutex and printed afterwards. "command" is the requested
// state (enabled) and "status" the thread's acknowledgement.
void list(const TcmdArgs& a, TdimH& d, TrxtxLog& log, const std::string& s) {
  TopArrOfAnsiString patterns, hexPatterns;
  std::vector<int32_t> hexPos;
  std::string file;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    patterns = log.patterns;
    hexPatterns = log.hexPatterns;
    hexPos = log.hexPos;
    file = log.fileName;
  }
  auto onOffText = [](bool b) { return std::string(b ? "ON" : "OFF"); };
  a.print("DIM " + d.name + " " + s + " log parameters");
  a.print(" " + s + " command: " + onOffText(log.enabled.load()));
  a.print(" " + s + " status: " + onOffText(log.enabledAck.load()));
  a.print(" " + s + " file: " + file);
  a.print(" " + s + " file size: " + std::to_string(log.maxKB.load()) + " KB.");
  a.print(" " + s + " save time: " + std::to_string(log.periodSec.load()) + " sec.");
  a.print(" " + s + " last save time: " + dt_stamp(log.lastSave.load()));
  a.print(" " + s + " regExp: " + onOffText(log.useRegex.load()));
  std::string line = " " + s + " data: ";
  for (const auto& p : patterns) line += p + " ";
  a.print(line);
  line = " " + s + " binary data: ";
  for (size_t i = 0; i < hexPatterns.size(); ++i) {
    // If hexPos is shorter than hexPatterns, the line ends with an index error rather than reading
    // past it.
    if (i >= hexPos.size()) {
      line += " ..." + s + " binary data index error: " + std::to_string(i);
      break;
    }
    line += std::to_string(hexPos[i]) + ">" + hexPatterns[i] + " ";
  }
  a.print(line);
}

}  // namespace

void cmd_log(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  TlogWords rx, tx;
  std::string name;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (a.common(w)) {
      if (a.stopped()) return;
      continue;
    }
    std::string v;
    // RX is tried first; a word that is a log word for neither side falls through to DIM=.
    if (logWord(a, w, "RX", rx) || logWord(a, w, "TX", tx)) continue;
    // The name is uppercased for the exact match below, and a later DIM= replaces an earlier one.
    if (str_keyValue(w, "DIM=", v)) name = str_upper(v);
    // Any other word is ignored.
  }
  // Once parsing finishes the result is "0", even when no DIM is given or found.
  result = "0";
  if (!a.run || name.empty()) return;
  TdimPtr dp;
  for (const auto& d : dim_snapshot())
    if (d->name == name) {
      dp = d;
      break;
    }
  if (!dp) {
    a.print("...error reading DIM: " + name + " no exists.");
    return;
  }
  TdimH& d = *dp;
  const bool changing = rx.changing() || tx.changing();
  if (changing) {
    // What was asked, not only what a thread acknowledged: a log switched on
    // while its thread was not running stays on through a settings change.
    const bool wasRx = d.rx().log.enabled.load();
    const bool wasTx = d.tx().log.enabled.load();
    switchOffAndWait(d.rx());
    switchOffAndWait(d.tx());
    store(d, d.rx().log, rx);
    store(d, d.tx().log, tx);
    // A side without a LOG= word gets back the state requested before the change.
    d.tx().log.enabled.store(tx.haveLog ? tx.logOn : wasTx);
    d.rx().log.enabled.store(rx.haveLog ? rx.logOn : wasRx);
    // An idle side acknowledges the new state in the pass this wake-up gives it.
    d.tx().wake();
    d.rx().wake();
    // When rxtxlog_settleMs gives a positive time, the command sleeps that long before any
    // listing.
    const int64_t settle = rxtxlog_settleMs();
    if (settle > 0) clk_sleepMs(settle);
  }
  // Listing comes after any change, so it shows the new settings.
  if (a.hasLetterCi('l')) {
    list(a, d, d.rx().log, "RX");
    list(a, d, d.tx().log, "TX");
  }
  result = "0";
}

void rxtxlog_register() {
  interp_addCommand("LOG", cmd_log);
  // Installs the transmit and receive filters and the save hook that the logs use.
  rxtx_setLogFilters(rxtxlog_txFilter, rxtxlog_rxFilter);
  proc_setLogSaveHook(rxtxlog_saveOutcome);
}
