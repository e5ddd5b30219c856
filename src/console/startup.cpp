/*
 * Brings the console up: the command-line parameters are read (help, waits, the start-up picture's
 * seconds), the banner is printed, the current directory moves to the executable's and the shared
 * state is reset before the start-up file runs as a macro. In main_startUp the order matters:
 * disclaimerReply is cleared before zavor.ini runs, so only a YES set by that file or typed at the
 * question lets the start go on; otherwise the DIM list is released.
 */
#include "console/startup.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>

#include "common/console_io.h"
#include "common/datetime.h"
#include "common/files.h"
#include "common/globals.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/random.h"
#include "console/console_loop.h"
#include "console/line_editor.h"
#include "interp/interp.h"
#include "interp/macro.h"
#include "process/process.h"

TopArrOfAnsiString osParams;
int logoSeconds = 1;
bool helpOnly = false;

namespace {

// Upper bound for both the DELAY= wait and the LOGO= seconds.
constexpr int64_t kMaxWaitSeconds = 180;

std::string centred(const std::string& text, size_t width) {
  // Half of the slack goes left, rounded down, and the rest right: a 9-character text in 36
  // columns gets 13 blanks before and 14 after; a text wider than width is kept whole and
  // unpadded.
  size_t left = text.size() < width ? (width - text.size()) / 2 : 0;
  std::string s = std::string(left, ' ') + text;
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

void con_showBanner() {
  const std::string rule(38, '-');
  out_line(rule);
  out_line("|" + centred("QUASTOVAR", 36) + "|");
  out_line("|" + centred("QS-VKR supervision console", 36) + "|");
  out_line("|" + centred("quastovar.example", 36) + "|");
  out_line(rule);
  out_line("[" PROG_TAG "] (press \"? ENTER\" for help)");
}

void con_waitSeconds(int64_t n) {
  if (n <= 0) return;
  out_line("...waiting " + num_str(n) + " seconds...");
  // The announced number stays n, but at most 180 one-second lines follow: DELAY=300 prints 300
  // yet waits three minutes.
  for (int64_t i = 1; i <= std::min(n, kMaxWaitSeconds); ++i) {
    clk_sleepMs(1000);
    out_line("...zavor... " + num_str(i));
  }
}

void con_parseCommandLine(const std::vector<std::string>& params) {
  osParams.clear();
  // Parameters are upper-cased first, so "delay=5" and "help" match too.
  for (const auto& p : params) osParams.push_back(str_upper(p));
  for (const auto& p : osParams) {
    int64_t n = 0;
    if (osParams.size() == 1 && (p == "?" || p == "H" || p == "-H" || p == "HELP" || p == "--HELP")) {
      out_line("");
      con_showBanner();
      out_line(kCmdLineHelp);
      out_line("");
      helpOnly = true;
      break;
    } else if (p.rfind("DELAY=", 0) == 0) {
      if (num_parseInt(std::string_view(p).substr(6), n)) con_waitSeconds(n);
    } else if (p.rfind("LOGO=", 0) == 0) {
      // Negative values become 1 and large ones 180: LOGO=-3 gives 1, LOGO=500 gives 180, LOGO=0
      // gives no picture; an unreadable number leaves logoSeconds as it was.
      if (num_parseInt(std::string_view(p).substr(5), n))
        logoSeconds = n < 0 ? 1 : static_cast<int>(std::min<int64_t>(n, kMaxWaitSeconds));
    } else if (osParams.size() == 1) {
      if (num_parseInt(p, n)) con_waitSeconds(n);
    }
  }
}

std::string con_silentStartName(const std::string& path) {
  std::string up = str_upper(path);
  // Example: "/opt/run_e.bin" gives "/OPT/RUN_E", which the _E test in main_startUp matches.
  size_t dot = up.rfind('.');
  return dot == std::string::npos ? up : up.substr(0, dot);
}

std::string con_applicationName(const std::string& path) {
  // A path without "/" gives npos, and npos + 1 wraps to 0, so the whole path is the name;
  // "./tool.x" gives "tool".
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

void main_startUp() {
  rnd_seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const std::string exe = prog_path();
  con_showBanner();
  out_line("");
  out_line("Init \"" + con_applicationName(exe) + "\" ...");
  size_t slash = exe.rfind('/');
  if (slash != std::string::npos) {
    // Keeps the trailing slash, so "/run" gives "/", and the relative zavor.ini is then taken from
    // the executable's directory.
    std::string dir = exe.substr(0, slash + 1);
    if (::chdir(dir.c_str()) == 0) {
      std::string cwd = file_currentDir();
      if (cwd.size() > 1) cwd.pop_back();  // shown without the trailing "/"
      out_line("... set current directory \"" + cwd + "\"");
    }
  }
  out_line("");
  globals_reset();
  macroNestMax.store(5);
  macroNest.store(0);
  proc_resetState();
  disclaimerReply.clear();
  promptHistory.clear();
  con_promptQueueClear();
  menuPath.clear();
  const std::string name = con_silentStartName(exe);
  out_line(name);
  std::string result;
  if (str_endsWithCi(name, "_E"))
    interp_run(result, "macro fl=e file=zavor.ini");
  else
    interp_run(result, "macro file=zavor.ini");
  if (str_upper(disclaimerReply) != "YES") {
    con_askDisclaimer();
  } else {
    out_line("");
    out_line(kNoWarrantyText);
    out_line("");
  }
  if (str_upper(disclaimerReply) != "YES") main_releaseDimList();
}

void con_askDisclaimer() {
  out_line(kDisclaimerText);
  out_line("");
  out_line(kNoWarrantyText);
  out_line("");
  out_raw(std::string(kDisclaimerQuestion) + " ");
  std::string reply;
  con_readLine(reply);
  // Any reply but YES in any case, an empty line included, is stored as NO.
  disclaimerReply = str_upper(reply) == "YES" ? "YES" : "NO";
  out_line("Your reply is \"" + disclaimerReply + "\"");
}
