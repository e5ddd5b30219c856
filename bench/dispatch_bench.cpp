// The dispatcher on a short command line, with empty substitution and symbol
// tables: the path every typed, macro and process line takes.
#include <benchmark/benchmark.h>

#include "console/console.h"
#include "interp/interp.h"

namespace {

void BM_ExecCommand(benchmark::State& state, const char* line) {
  main_registerAllCommands();
  std::string result;
  for (auto _ : state) {
    interp_run(result, line);
    benchmark::DoNotOptimize(result);
  }
  if (result != "0") state.SkipWithError("the line did not run");
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecSilent(benchmark::State& state) {
  main_registerAllCommands();
  std::string result;
  for (auto _ : state) {
    interp_run(result, "prompt maxhist=20", {.silent = true});
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_ExecCommand, prompt_fl_e_maxhist, "prompt fl=e maxhist=20");
BENCHMARK_CAPTURE(BM_ExecCommand, flag_fl_e_info, "flag fl=e info");
BENCHMARK(BM_ExecSilent);
