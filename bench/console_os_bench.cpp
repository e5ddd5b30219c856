// An OS command waiting for its program: build/zavor (or the program in
// ZAVOR_BIN) driven at its console through a pseudo-terminal, its disclaimer
// accepted, no DIM; at the prompt "os exe=/bin/sleep ( 2 ) wait=3000". While
// the program sleeps, the wake-ups a second of all the program's threads
// (voluntary context switches, from /proc/<pid>/task/*) and of the main
// thread, which runs the command, and the CPU of the whole program. The
// period is the middle of the sleep, away from its start and end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench_support.h"
#include "support/e2e.h"

#ifndef ZAVOR_BENCH_BIN
#define ZAVOR_BENCH_BIN "build/zavor"
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

void BM_OsCommandWaitsForItsProgram(benchmark::State& state) {
  setenv("ZAVOR_BIN", ZAVOR_BENCH_BIN, 0);
  double wakeups = 0, mainWakeups = 0, cpuPct = 0;
  for (auto _ : state) {
    TempDir dir;
    ZavorProcess z(dir, {"LOGO=0"});
    if (!e2e_acceptDisclaimer(z)) {
      state.SkipWithError("zavor did not start");
      return;
    }
    std::this_thread::sleep_for(seconds(1));  // the start settles
    const size_t m = z.mark();
    z.sendLine("os exe=/bin/sleep ( 2 ) wait=3000");
    std::this_thread::sleep_for(milliseconds(300));
    const Rates r = ratesOver(z.pid(), 1400);
    wakeups = r.wakeups;
    mainWakeups = r.mainWakeups;
    cpuPct = r.cpuPct;
    // The command has ended (the prompt comes back) before the program does.
    if (!z.expectSince(m, " > \r\n", seconds(10))) state.SkipWithError("the OS command did not end");
    z.sendLine("finish fl=e");
    z.waitExit(seconds(10));
  }
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["main_wakeups_per_s"] = mainWakeups;
  state.counters["cpu_percent_one_core"] = cpuPct;
  bench_report("OS command waiting 2 s for its program: wake-ups of all threads", wakeups, "per s", "a handful");
  bench_report("OS command waiting 2 s for its program: wake-ups of the main thread", mainWakeups, "per s",
               "a handful");
  bench_report("OS command waiting 2 s for its program: CPU", cpuPct, "% of one core", "none, for comparison");
}
BENCHMARK(BM_OsCommandWaitsForItsProgram)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
