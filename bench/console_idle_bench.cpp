// The idle program as an operator leaves it at the prompt: build/zavor (or
// the program in ZAVOR_BIN) driven at its console through a pseudo-terminal,
// its disclaimer accepted, no DIM, nothing typed. Over a period it reports
// the CPU the whole program used (the run time of every thread, from
// /proc/<pid>/task/*/schedstat) as a percentage of one core, and its
// wake-ups a second (voluntary context switches of all its threads, and of
// the main thread alone, which runs the console loop). Once with the console
// alone, and once with the background process running at its default sleep,
// for comparison. Each figure is a counter and one plain line on standard
// output. Environment: ZAVOR_BENCH_IDLE_S (the period, default 30 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "support/e2e.h"

#ifndef ZAVOR_BENCH_BIN
#define ZAVOR_BENCH_BIN "build/zavor"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts the background process at its default sleep and waits until it
// reports RUN (it begins with a fixed pause of its own).
bool runProcess(ZavorProcess& z) {
  size_t m = z.mark();
  z.sendLine("proc run");
  if (!z.expectSince(m, " > \r\n")) return false;
  const auto end = Clock::now() + 20s;
  do {
    m = z.mark();
    z.sendLine("proc info");
    if (z.expectSince(m, "Last status: RUN", 500ms)) return true;
  } while (Clock::now() < end);
  return false;
}


// Argument: 1 to run the background process beside the console.
void BM_IdleNoDim(benchmark::State& state) {
  setenv("ZAVOR_BIN", ZAVOR_BENCH_BIN, 0);
  const bool process = state.range(0) != 0;
  const int seconds = bench_envInt("ZAVOR_BENCH_IDLE_S", 30);
  double cpuPct = 0, wakeups = 0, mainWakeups = 0;
  for (auto _ : state) {
    TempDir dir;
    ZavorProcess z(dir, {"LOGO=0"});
    if (!e2e_acceptDisclaimer(z)) {
      state.SkipWithError("zavor did not start");
      return;
    }
    if (process && !runProcess(z)) {
      state.SkipWithError("the background process did not start");
      return;
    }
    std::this_thread::sleep_for(2s);  // the start settles
    const Rates r = ratesOver(z.pid(), seconds * 1000);
    cpuPct = r.cpuPct;
    wakeups = r.wakeups;
    mainWakeups = r.mainWakeups;
    z.sendLine("finish fl=e");
    z.waitExit(10s);
  }
  state.counters["cpu_percent_one_core"] = cpuPct;
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["console_wakeups_per_s"] = mainWakeups;
  state.counters["run_s"] = seconds;
  const std::string what = process ? "idle, no DIM, background process at its default sleep"
                                   : "idle, no DIM, console alone";
  bench_report(what + ": CPU", cpuPct, "% of one core", process ? "none, for comparison" : "< 0.2 %");
  bench_report(what + ": wake-ups of all threads", wakeups, "per s", "none, for comparison");
  bench_report(what + ": wake-ups of the console loop", mainWakeups, "per s", process ? "none, for comparison" : "< 1");
  if (!process) state.counters["target_cpu_percent_below"] = 0.2;
}
BENCHMARK(BM_IdleNoDim)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
