// PROC: steering the background process and loading process files.
#include <exception>

#include "common/datetime.h"
#include "common/globals.h"
#include "common/numbers.h"
#include "common/text.h"
#include "interp/interp.h"
#include "interp/source.h"
#include "process/process_internal.h"

namespace {

const char* boolText(bool b) { return b ? "TRUE" : "FALSE"; }

// A new state word wakes the background thread, which acts on it at once
// instead of after the rest of its sleep before the next pass.
void setCommand(TprocState state) {
  // Only a change wakes the thread: a second RUN finds ps_run already stored, so the thread stays
  // asleep until its next pass.
  if (mainProc.command.exchange(state) != state) proc_wake();
}

// Parsed as 64 bits first, so "3000000000" is refused instead of being cut down; out is left
// unchanged on failure.
bool parseInt32(const std::string& s, int32_t& out) {
  int64_t v = 0;
  if (!num_parseInt(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// The handler's own FL= letters; a lower-case letter beats its capital.
void ownLetters(const std::string& letters, bool& listLines) {
  auto has = [&](char c) { return letters.find(c) != std::string::npos; };
  if (has('p'))
    mainProc.stopAtEnd.store(false);
  else if (has('P'))
    mainProc.stopAtEnd.store(true);
  if (has('s'))
    mainProc.stepMode.store(false);
  else if (has('S'))
    mainProc.stepMode.store(true);
  // Turning verbose off also empties the last outgoing message, under the mutex because the
  // background thread writes that string too.
  if (has('v')) {
    mainProc.verbose.store(false);
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.outMsg.clear();
  } else if (has('V')) {
    mainProc.verbose.store(true);
  }
  // Nothing clears this flag, and INFO prints when its word is reached, so FL=l must come before
  // INFO to list the lines.
  if (has('l')) listLines = true;
}

void printInfo(const TcmdArgs& a, bool listLines) {
  if (!a.outputOn()) return;
  // Lines are gathered under the lock and printed after it is released, so printing never holds
  // the mutex the background thread needs.
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    const auto& lines = mainProc.lines;
    out.push_back("Last command: " + proc_stateName(mainProc.command.load()));
    out.push_back("Last status: " + proc_stateName(mainProc.status.load()));
    out.push_back("Last incoming message: " + mainProc.inMsg);
    out.push_back("Last outgoing message: " + mainProc.outMsg);
    out.push_back("Sleep for " + std::to_string(mainProc.sleepMs.load()) + " msec.");
    int32_t p = mainProc.linePtr.load();
    // PTR= can store any 32-bit value, so a pointer outside the list just omits this line.
    if (p >= 0 && static_cast<size_t>(p) < lines.size())
      out.push_back("Next process item: [" + std::to_string(p) + "] " + lines[p]);
    out.push_back(std::string("Stop requested: ") + boolText(mainProc.stopAtEnd.load()));
    out.push_back(std::string("Execute by step: ") + boolText(mainProc.stepMode.load()));
    out.push_back(std::string("Verbose: ") + boolText(mainProc.verbose.load()));
    out.push_back(std::string("UTC time: ") + boolText(dt_procUtc()));
    if (listLines && !lines.empty()) {
      out.push_back("Process lines list: " + std::to_string(lines.size()));
      const bool marks = mainProc.status.load() != ps_end;
      out.push_back("Proc. line 0: " + lines[0]);
      for (size_t i = 1; i < lines.size(); ++i) {
        std::string mark;
        // procLines can be shorter than lines, so a line without a record prints unmarked.
        if (marks && i < mainProc.procLines.size()) mark = mainProc.procLines[i].enabled ? "[ ON]" : "[OFF]";
        out.push_back(mark + " Proc. line " + std::to_string(i) + ": " + lines[i]);
      }
    }
  }
  for (const auto& l : out) a.print(l);
}

// EN=+ALL, EN=-ALL and EN=list; only while a process is installed and not at END.
void applyEnable(const TcmdArgs& a, const std::string& value) {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    auto& pl = mainProc.procLines;
    // Nothing is printed at END or while the texts and the compiled records disagree in count.
    if (mainProc.status.load() == ps_end || mainProc.lines.size() != pl.size()) return;
    if (str_equalsCi(value, "+ALL") || str_equalsCi(value, "-ALL")) {
      bool on = value[0] == '+';
      for (auto& l : pl) l.enabled = on;
      out.push_back(on ? "...all process lines enabled" : "...all process lines disabled");
    } else {
      for (const auto& item : str_split(value, ',')) {
        // A lone sign such as "+" carries no index and is passed over.
        if (item.size() <= 1) continue;
        int32_t n = 0;
        if (!parseInt32(item.substr(1), n)) {
          out.push_back("...wrong process line index \"" + item + "\"");
        } else if (n < 1 || static_cast<size_t>(n) >= pl.size()) {
          out.push_back("...process line index out of range [1.." +
                        std::to_string(static_cast<int64_t>(pl.size()) - 1) + "]");
        } else if (item[0] == '+' || item[0] == '-') {
          bool on = item[0] == '+';
          pl[n].enabled = on;
          out.push_back("...process line " + std::to_string(n) + (on ? " enabled" : " disabled"));
        }
      }
    }
  }
  for (const auto& l : out) a.print(l);
}

void load(TcmdArgs& a, const std::string& sourceWord, bool listOnly) {
  a.result = "";
  if (!listOnly && proc_onThread()) {
    // Installing waits for the background thread to end, which this thread
    // is: it would wait for itself.
    const std::string msg = "...process load refused: the background process cannot replace its own lines";
    a.print(msg);
    std::lock_guard<std::mutex> g(mainProc.mtx);
    // The refusal also goes into the outgoing message, so INFO shows it later.
    mainProc.outMsg += msg + "\n";
    return;
  }
  std::string text = interp_loadSourceShown(a, "process", sourceWord);
  // An empty text ends the load here, with result already set to "".
  if (text.empty()) return;
  TprocCompiled c = proc_compileLines(interp_sourceLines(text));
  for (const auto& n : c.notes) a.print(n);
  // LIST shows the compiled lines without installing them, so a running process keeps its own.
  if (listOnly) {
    for (size_t i = 0; i < c.lines.size(); ++i) a.print("Proc. line " + std::to_string(i) + ": " + c.lines[i]);
    a.print("");
    return;
  }
  proc_install(c.lines, [&](const std::string& l) { a.print(l); });
}

}  // namespace

void cmd_proc(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  bool listOnly = false;
  bool listLines = false;
  bool blocked = false;  // EN= words and unknown words: no load, no start
  std::string sourceWord;
  std::vector<std::string> enables;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string v;
    if (a.flagWord(w)) {
      if (a.stopped()) return;
      // The letters after the three-character "FL=" prefix; the common flags were handled by
      // flagWord.
      ownLetters(w.substr(3), listLines);
    } else if (str_equalsCi(w, "HELP")) {
      a.common(w);
      // HELP answers at once; words after it are neither read nor applied.
      return;
    } else if (str_equalsCi(w, "LIST")) {
      listOnly = true;
    } else if (str_startsWithCi(w, "FILE=") || str_startsWithCi(w, "RAM=")) {
      // Only the first FILE= or RAM= word is used; later ones are ignored.
      if (sourceWord.empty()) sourceWord = w;
    } else if (str_keyValue(w, "MSG=", v)) {
      std::lock_guard<std::mutex> g(mainProc.mtx);
      mainProc.inMsg = v;
    } else if (str_keyValue(w, "PTR=", v)) {
      int32_t p = 0;
      if (parseInt32(v, p))
        mainProc.linePtr.store(p);
      else
        a.print("Wrong process line pointer.");
    } else if (str_keyValue(w, "MS=", v)) {
      int32_t ms = 0;
      if (!parseInt32(v, ms))
        a.print("Wrong process sleep time. Must be between 1 and 1000 milliseconds.");
      else if (ms >= 0 && ms <= 1000)
        mainProc.sleepMs.store(ms);
    } else if (str_keyValue(w, "EN=", v)) {
      enables.push_back(v);
      blocked = true;
    } else if (str_equalsCi(w, "END")) {
      // State words take effect in word order, so "RUN STOP" leaves ps_stop as the command.
      setCommand(ps_end);
    } else if (str_equalsCi(w, "RESET")) {
      setCommand(ps_reset);
    } else if (str_equalsCi(w, "RUN")) {
      setCommand(ps_run);
    } else if (str_equalsCi(w, "PAUSE")) {
      setCommand(ps_pause);
    } else if (str_equalsCi(w, "STOP")) {
      setCommand(ps_stop);
    } else if (str_equalsCi(w, "UTCTIME")) {
      dt_setProcUtc(true);
    } else if (str_equalsCi(w, "LOCALTIME")) {
      dt_setProcUtc(false);
    } else if (str_equalsCi(w, "INFO")) {
      printInfo(a, listLines);
    } else {
      a.paramError(w, "1");
      blocked = true;
    }
  }
  // EN= lists are applied after every word is read, even when an unknown word blocked the rest.
  for (const auto& e : enables) applyEnable(a, e);
  if (blocked) return;
  try {
    if (!sourceWord.empty()) load(a, sourceWord, listOnly);
    // proc_install puts back the command word it found, so "RUN FILE=..." installs the lines first
    // and then starts the thread.
    if (!listOnly && mainProc.command.load() == ps_run) proc_ensureThread();
  } catch (const std::exception& e) {
    a.print(std::string("...PROC error: ") + e.what());
  }
}
