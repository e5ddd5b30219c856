// FINISH, END, QUIT and EXIT: the question and the ordered shutdown.
#include "console/finish.h"

#include "common/datetime.h"
#include "common/globals.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/text.h"
#include "console/console_loop.h"
#include "console/startup.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process.h"

namespace {

int64_t gStuckMs = 10000;

// The background process as the shutdown sees it: its status word, and
// whether a thread still exists.
bool procActive() { return dim_procStatus() != 0 || proc_threadAlive(); }

// The first DIM thread still running, as "NAME TX" / "NAME RX"; "" when none.
std::string dimThreadRunning() {
  for (const auto& d : dim_snapshot()) {
    if (d->txProc.status.load() != 0) return d->name + " TX";
    if (d->rxProc.status.load() != 0) return d->name + " RX";
  }
  return "";
}

// One composed command of the stop: with output on under its heading and
// with "fl=E", otherwise silently with "fl=e".
void runStep(bool out, const char* heading, const std::string& keyword, const std::string& rest) {
  if (out) {
    out_line(heading);
    interp_exec(keyword + " fl=E" + rest);
    out_line("");
  } else {
    interp_exec(keyword + " fl=e" + rest);
  }
}

std::string stuckText() { return num_formatFloat(static_cast<double>(gStuckMs) / 1000.0) + " s"; }

}  // namespace

void finish_setStuckLimitMs(int64_t ms) { gStuckMs = ms; }

void cmd_finish_shutdown(bool localEcho) {
  auto out = [&] { return localEcho && echoOn(); };
  clk_sleepMs(1000);

  if (procActive()) {
    if (out()) out_line("...stopping main background process");
    if (interp_hasCommand("PROC")) interp_exec("proc end");
    const int64_t start = clk_monoMs();
    int64_t lastStatusLine = start - 1000;
    bool stopped = true;
    while (procActive()) {
      int64_t now = clk_monoMs();
      int32_t st = dim_procStatus();
      if (st == 5 && out() && now - lastStatusLine >= 1000) {
        out_line("...status: " + std::to_string(st));
        lastStatusLine = now;
      }
      if (now - start >= gStuckMs) {
        out_line("...main background process still running after " + stuckText() + ": going on without it");
        stopped = false;
        break;
      }
      clk_sleepMs(1);
    }
    if (stopped && out()) {
      out_line("... main background process stopped.");
      out_line("");
    }
  }

  const bool haveCom = interp_hasCommand("COM");
  if (haveCom) runStep(out(), "... stopping DIMs RX/TX process", "com", " dim=_ALL_ off");

  const int64_t start = clk_monoMs();
  for (std::string running = dimThreadRunning(); !running.empty(); running = dimThreadRunning()) {
    if (clk_monoMs() - start >= gStuckMs) {
      out_line("...DIM " + running + " thread still running after " + stuckText() + ": going on without it");
      break;
    }
    clk_sleepMs(1);
  }

  if (haveCom) runStep(out(), "... disconnecting DIMs RX/TX process", "com", " dim=_ALL_ disc");
  if (interp_hasCommand("DELALLDIM")) runStep(out(), "... releasing DIMs memory", "delalldim", "");
  main_releaseDimList();
}

void cmd_finish(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  if (!a.examine([](const std::string&) { return false; })) return;
  if (!a.run) {
    // "1" from FINISH ends the session; HELP after a bad word stopped nothing.
    result = "0";
    return;
  }
  std::string answer;
  if (a.outputOn()) {
    out_raw("Exit ? (Y/N) ");
    con_readLine(answer);
  } else {
    clk_sleepMs(1000);
    answer = "Y";
  }
  if (str_upper(answer) != "Y") {
    result = "0";
    return;
  }
  cmd_finish_shutdown(a.echo);
  if (a.outputOn()) {
    out_line("ZAVOR session end.");
    out_line("");
  }
  result = "1";
}
