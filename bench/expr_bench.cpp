// EVAL and CMP through the dispatcher with DIM words, with an empty and a
// 1000-entry substitution table.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base64.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "expr/expr.h"
#include "interp/interp.h"

namespace {

// Two DIM elements D.1 = 4 and D.2 = 3, output off, and a substitution
// table of `entries` patterns that the benchmarked lines do not contain.
void setUp(int entries) {
  main_registerAllCommands();
  globals_reset();
  flag_clear(qsf_echo);
  dim_releaseAll();
  interp_run("dimnew fl=e name=D type=I32 size=10");
  interp_run("write fl=e D.1 4");
  interp_run("write fl=e D.2 3");
  std::string text;
  for (int i = 0; i < entries; ++i)
    text += ">>>result_" + std::to_string(i) + "\n\\\\\\pattern_" + std::to_string(i) + "_xyz\n";
  if (entries == 0) text = ">>>nothing\n";
  interp_run("loadsub fl=e ram=" + b64_encode(text));
}

void BM_EvalDimWords(benchmark::State& state) {
  setUp(static_cast<int>(state.range(0)));
  const std::string line = "eval fl=e D.1 + D.2 * 3 > 10";
  if (interp_run(line) != "-1") state.SkipWithError("unexpected EVAL result");
  for (auto _ : state) benchmark::DoNotOptimize(interp_run(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvalDimWords)->Arg(0)->Arg(1000);

void BM_CmpDimWords(benchmark::State& state) {
  setUp(static_cast<int>(state.range(0)));
  const std::string line = "cmp fl=e D.1 , 5 >";
  if (interp_run(line) != "0") state.SkipWithError("unexpected CMP result");
  for (auto _ : state) benchmark::DoNotOptimize(interp_run(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CmpDimWords)->Arg(0)->Arg(1000);

// The language alone, without the dispatcher and DIM words.
void BM_ExprEvaluate(benchmark::State& state) {
  const std::string text = "4 + 3 * 3 > 10";
  TexprClock clock = TexprClock::read();
  for (auto _ : state) benchmark::DoNotOptimize(expr_evaluate(text, clock));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExprEvaluate);

}  // namespace

