#include "console/console_loop.h"

#include <atomic>

#include "common/console_io.h"
#include "common/datetime.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "common/wake.h"
#include "console/line_editor.h"
#include "console/startup.h"
#include "interp/interp.h"
#include "process/process.h"

std::string menuPath;

void con_printHandOvers(const std::vector<std::string>& procLines, const std::vector<TdimShow>& dims) {
  for (const auto& l : procLines) out_line(" RX> [PROC] " + l);
  for (const auto& d : dims) {
    for (const auto& l : d.lines) {
      out_line(" RX> " + l);
      if (d.nuvBackSym) {
        std::string first = l.substr(0, l.find_first_of("\r\n"));
        std::string sym = con_reverseSymbols(d.dimName, first);
        out_line(sym.empty() ? "[...???...]" : "[" + sym + "]");
      }
    }
  }
}

void con_showPrompt() { out_raw(dt_stampProc() + (dt_procUtc() ? " UTC > " : " > ")); }

bool con_readLine(std::string& line) {
  line.clear();
  TTerminal& t = term_current();
  if (!t.keyMode()) {
    bool got = t.readLine(line);
    out_raw("\n");
    return got;
  }
  for (;;) {
    int k = t.readKey();
    if (k < 0) return !line.empty();
    if (k == 13 || k == 10) {
      out_raw("\n");
      return true;
    }
    if (k == 0) {
      t.readKey();  // extended keys have no place in a plain line
    } else if (k == 8) {
      if (!line.empty()) {
        line.pop_back();
        out_raw("\b \b");
      }
    } else if (k >= 32 && k != 127) {
      line.push_back(static_cast<char>(k));
      out_raw(std::string(1, static_cast<char>(k)));
    }
  }
}

void con_handleTypedLine(std::string line) {
  if (line.empty()) return;
  if (str_startsWithCi(line, "B ")) line.erase(0, 2);
  con_promptQueueAppend(line);
  bool toProcess = proc_running() && str_startsWithCi(line, "SEND ") &&
                   !str_startsWithCi(std::string_view(line).substr(5), "HELP");
  std::vector<std::string> queue = con_promptQueueTake();
  if (toProcess) {
    if (proc_handOverPromptLines(queue))
      out_line("...command sent to background process...");
    else
      con_promptQueuePutBack(std::move(queue));  // they leave with the next hand-over or run line
    return;
  }
  // SEND lines still with the background process go first: lines typed
  // after them never overtake them.
  std::vector<std::string> earlier = proc_takeBackPromptLines();
  if (!earlier.empty()) queue.insert(queue.begin(), earlier.begin(), earlier.end());
  for (auto& l : queue) {
    bool noSubst = str_startsWithCi(l, "NOSUB ");
    if (noSubst) l.erase(0, 6);
    std::string result;
    interp_run(result, l, {.noSubst = noSubst});
  }
}

void con_readCommand() {
  std::string line;
  con_editLine(line, promptMaxLen.load(), promptHistory);
  str_normalizeSpaces(line, line);
  con_handleTypedLine(line);
  if (!flag_has(qsf_finish)) {
    out_line("");
    con_showBanner();
    con_showPrompt();
    out_raw("\n");
  }
}

namespace {

const char* menuText(const std::string& path) {
  if (path.empty())
    return "\nMAIN MENU\n1) [X] exit\n2> [.] .....\n3> [.] .....\n4) [C] execute command\n5) [S] clean screen\n";
  if (path == ".2") return "\nMENU 2\n2.1) [.] .....\n2.2) [.] .....\n2.3> [.] .....\n2.4> [.] .....\n";
  if (path == ".2.3")
    return "\nMENU 2.3\n2.3.1) [.] .....\n2.3.2) [.] .....\n2.3.3) [.] .....\n2.3.4) [.] .....\n";
  if (path == ".2.4") return "\nMENU 2.4\n2.4.1) [.] .....\n2.4.2) [.] .....\n2.4.3) [.] .....\n";
  if (path == ".3") return "\nMENU 3\n3.1) [.] .....\n3.2) [.] .....\n3.3) [.] .....\n3.4) [.] .....\n";
  return nullptr;
}

}  // namespace

void con_textMenu() {
  out_raw("\n");
  con_showBanner();
  const char* text = menuText(menuPath);
  if (!text) {
    menuPath.clear();
    con_showPrompt();
    return;
  }
  out_raw(text);
  con_showPrompt();
  std::string in;
  con_readLine(in);
  str_normalizeSpaces(in, in);
  if (in == ".")
    menuPath.clear();
  else if (!in.empty())
    menuPath += "." + in;
  std::string p = str_upper(menuPath);
  if (p == ".1" || p == ".X") {
    menuPath.clear();
    interp_run("finish");
  } else if (p == ".4" || p == ".C") {
    menuPath.clear();
    con_readCommand();
  } else if (p == ".5" || p == ".S") {
    menuPath.clear();
    interp_run("clrs");
  } else if (p == ".2.3.-" || p == ".2.4.-") {
    menuPath = ".2";
  } else {
    static const char* const kItems[] = {".2.1",   ".2.2",   ".2.3.1", ".2.3.2", ".2.3.3", ".2.3.4", ".2.4.1",
                                         ".2.4.2", ".2.4.3", ".3.1",   ".3.2",   ".3.3",   ".3.4"};
    for (const char* item : kItems) {
      if (p == item) {
        menuPath = p.substr(0, p.rfind('.'));
        out_line(p.substr(1));
        break;
      }
    }
  }
}

// Typed SEND lines that found the process's hand-over still full wait in the
// prompt queue; an idle console hands them over as soon as it is free, so a
// quick second SEND does not wait for the next typed line.
static void con_retryPromptHandOver() {
  if (con_promptQueueSize() == 0 || !proc_running()) return;
  std::vector<std::string> queue = con_promptQueueTake();
  if (queue.empty()) return;
  if (proc_handOverPromptLines(queue))
    out_line("...command sent to background process...");
  else
    con_promptQueuePutBack(std::move(queue));
}

namespace {

// An idle console looks at its hand-overs at least this often, whatever
// wakes it; everything that hands it something wakes it at once.
constexpr int64_t kIdleLookMs = 10000;
std::atomic<uint64_t> gLoopWaits{0};

}  // namespace

uint64_t con_loopWaits() { return gLoopWaits.load(std::memory_order_relaxed); }

void con_consoleLoop() {
  TwakeToken& wake = con_wakeToken();
  do {
    TTerminal& t = term_current();
    // Keys or lines that are there are taken at once.
    if (t.keyWaiting()) {
      if (flag_has(qsf_menu))
        con_textMenu();
      else
        con_readCommand();
      continue;
    }
    if (flag_has(qsf_finish)) break;
    // No key waits: what was handed over meanwhile is printed. The token is
    // cleared first, so a hand-over made from now on ends the wait below.
    wake.clear();
    con_retryPromptHandOver();
    con_printHandOvers(proc_takeReports(), con_takeDimDisplays());
    // Then the console sleeps until a key comes or something is handed over.
    gLoopWaits.fetch_add(1, std::memory_order_relaxed);
    t.waitKeyOrWake(&wake, wake_nowMs() + kIdleLookMs);
  } while (!flag_has(qsf_finish));
}
