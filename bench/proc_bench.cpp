// One RUN pass of the background process over N process lines of the form
// "CMP D.n , 5 > ; PUT D.m D.m + 1", run on the benchmark's thread; and the
// heap that 10,000 such lines take once installed and prepared.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"

namespace {

enum class Kind { firing, idle, overhead };

void setUp(int lines, Kind kind) {
  static bool once = [] {
    globals_reset();
    main_registerAllCommands();
    return true;
  }();
  (void)once;
  proc_resetState();
  proc_setFixedWaitsMs(0);
  mainProc.sleepMs = 0;
  dim_releaseAll();
  interp_run("dimnew fl=e name=D type=i32 size=1000");
  // D.0..D.499 are the conditions' values, D.500..D.999 the counters.
  for (int i = 0; i < 500; ++i)
    interp_run("put fl=e D." + std::to_string(i) + (kind == Kind::firing ? " 10" : " 1"));
  std::vector<std::string> src = {"BENCH"};
  for (int i = 0; i < lines; ++i) {
    const std::string counter = "D." + std::to_string(500 + i % 500);
    // The overhead lines have only a timing condition: never true, and no
    // command is dispatched, so they show the pass's own cost per line.
    const std::string cond = kind == Kind::overhead ? "FOR 0S" : "CMP D." + std::to_string(i % 500) + " , 5 >";
    src.push_back(cond + " ; PUT " + counter + " " + counter + " + 1");
  }
  TprocCompiled c = proc_compileLines(src);
  proc_install(c.lines, [](const std::string&) {});
}

size_t heapInUse() { return mallinfo2().uordblks; }

void runPasses(benchmark::State& state, Kind kind) {
  const int lines = static_cast<int>(state.range(0));
  setUp(lines, kind);
  for (auto _ : state) {
    mainProc.command = ps_run;
    proc_stepOnce();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  proc_resetState();
  dim_releaseAll();
}

// Every condition holds: each line runs its CMP (two EVALs) and its PUT.
void BM_RunPassFiring(benchmark::State& state) { runPasses(state, Kind::firing); }
// No condition holds: each line costs its CMP only.
void BM_RunPassIdle(benchmark::State& state) { runPasses(state, Kind::idle); }
// No command is dispatched at all: the pass's own work per line.
void BM_RunPassOverhead(benchmark::State& state) { runPasses(state, Kind::overhead); }

// The heap a process line takes: its stored text, its record and steps, and
// after the first pass its preparations, per line (bytes in use as malloc
// counts them, its own overhead included). The iterations repeat the
// install and the first pass.
void BM_LineMemory(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  double installed = 0, prepared = 0;
  for (auto _ : state) {
    setUp(0, Kind::firing);  // the DIM and an empty process: only the lines differ below
    const size_t before = heapInUse();
    setUp(lines, Kind::firing);
    const size_t afterInstall = heapInUse();
    mainProc.command = ps_run;
    proc_stepOnce();
    const size_t afterPass = heapInUse();
    installed = (static_cast<double>(afterInstall) - static_cast<double>(before)) / lines;
    prepared = (static_cast<double>(afterPass) - static_cast<double>(before)) / lines;
  }
  state.counters["bytes_per_line_installed"] = installed;
  state.counters["bytes_per_line"] = prepared;
  proc_resetState();
  dim_releaseAll();
}

}  // namespace

BENCHMARK(BM_LineMemory)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RunPassFiring)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunPassIdle)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunPassOverhead)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
