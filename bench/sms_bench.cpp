// Two sides of one modem DIM sharing the modem's port, inside one program,
// with the project's modem simulator on a pseudo-terminal: the transmit side
// sends a three-part SMS that the modem accepts slowly (2 s a part), and the
// receive side (which owns the port and lists the storage for an SMS DIM)
// comes back meanwhile (COM RXOFF, RXON), so its first pass waits for the
// port until the send is done. Over that wait the benchmark reports the
// wake-ups a second of the link threads (voluntary context switches of every
// thread the links started, from /proc/self/task; the simulator's own
// thread is left out) beside their passes a second: the target is the pass
// rate plus a handful. Argument: the sleep time of both modem sides (ms).
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "../tests/links/modem/fake_modem.h"
#include "bench_support.h"
#include "common/base64.h"
#include "common/datetime.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process.h"

namespace {

// Wake-ups between two looks of the threads not in `before` (the threads
// that were there before the links started).
long linkWakeups(const std::set<std::string>& before, const std::map<std::string, long>& t0,
                 const std::map<std::string, long>& t1) {
  long n = 0;
  for (const auto& [tid, count] : t1) {
    if (before.count(tid)) continue;
    auto it = t0.find(tid);
    n += count - (it == t0.end() ? 0 : it->second);
  }
  return n;
}

int64_t passesOf(const char* name, bool tx) {
  TdimPtr d = dim_find(name);
  return d ? d->side(tx).proc.cycles.load() : 0;
}

bool waitUntil(const std::function<bool()>& pred, int64_t ms) {
  const int64_t end = clk_monoMs() + ms;
  while (!pred()) {
    if (clk_monoMs() > end) return false;
    clk_sleepMs(5);
  }
  return true;
}

void BM_ModemTurnWait(benchmark::State& state) {
  globals_reset();
  flag_clear(qsf_echo);
  main_registerAllCommands();
  const std::string ms = std::to_string(state.range(0));
  double wakeups = 0, passes = 0, seconds = 0;
  for (auto _ : state) {
    interp_run("com fl=e dim=_ALL_ off");
    interp_run("com fl=e dim=_ALL_ disc");
    dim_releaseAll();
    FakeModem modem("+222");
    if (!modem.ok()) {
      state.SkipWithError("no pseudo-terminal for the modem");
      return;
    }
    std::set<std::string> before;
    for (const auto& [tid, count] : switchesByThread()) before.insert(tid);
    for (const char* name : {"M", "S", "R"}) interp_run(std::string("dimnew fl=e name=") + name + " type=i32 size=1");
    interp_run("com fl=e dim=S ms=1000 conn on tx ATSMS M TO=+111 SUBJ=t");
    interp_run("com fl=e dim=R ms=1000 conn on rx ATSMS M FROM=+111 SUBJ=s");
    interp_run("com fl=e dim=M ms=" + ms + " conn on rx AT232 " + modem.device() + " 115200 8-N-1 tx _SHARE_");
    if (!waitUntil([] { return passesOf("M", false) > 2 && passesOf("M", true) > 2; }, 10000)) {
      state.SkipWithError("the modem sides did not start");
      return;
    }
    // Three parts, each accepted after 2 s.
    modem.setDelayMs(2000);
    modem.inject("TEXT", FakeModem::Fault::delay, 3);
    interp_run("send fl=e M S ATSMS _TXT64_" + b64_encode(std::string(400, 'k')));
    if (!waitUntil([&] { return modem.count("AT+CMGS") >= 1; }, 10000)) {
      state.SkipWithError("the send did not start");
      return;
    }
    // The receive side comes back while the transmit side holds the port.
    interp_run("com fl=e dim=M rxoff");
    interp_run("com fl=e dim=M rxon");
    // Its first pass finds the port held.
    waitUntil([] { return dim_find("M")->rx().proc.status.load() == 2; }, 2000);
    clk_sleepMs(200);
    const auto t0 = switchesByThread();
    const int64_t p0 = passesOf("M", false) + passesOf("M", true) + passesOf("S", true) + passesOf("R", false);
    const int64_t c0 = clk_monoMs();
    if (!waitUntil([&] { return modem.sent().size() >= 3; }, 20000)) {
      state.SkipWithError("the send did not end");
      return;
    }
    const int64_t c1 = clk_monoMs();
    const auto t1 = switchesByThread();
    const int64_t p1 = passesOf("M", false) + passesOf("M", true) + passesOf("S", true) + passesOf("R", false);
    seconds = static_cast<double>(c1 - c0) / 1000.0;
    wakeups = static_cast<double>(linkWakeups(before, t0, t1)) / seconds;
    passes = static_cast<double>(p1 - p0) / seconds;
    interp_run("com fl=e dim=_ALL_ off");
    interp_run("com fl=e dim=_ALL_ disc");
    dim_releaseAll();
  }
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["passes_per_s"] = passes;
  state.counters["window_s"] = seconds;
  bench_report("modem port shared, receive side waiting for the port (MS=" + ms + "): wake-ups of the link threads",
               wakeups, "per s", "passes a second (" + std::to_string(passes) + ") + 5");
}
BENCHMARK(BM_ModemTurnWait)->Arg(10)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
