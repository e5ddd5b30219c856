// Dispatch cost of a 60-character command line with substitution tables of
// 0 to 10000 entries and symbol tables of 0 or 1000 entries, and the cost of
// the two table steps alone.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "console/console.h"
#include "interp/interp.h"
#include "interp/subst.h"

namespace {

// 60 characters; two substitution and two symbol patterns in it.
const std::string kLine = "prompt fl=e sub.item0007 k1up0003 sub.item0099 k1up0099 info";

std::string numbered(const char* stem, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%04d", stem, i);
  return b;
}

// n entries: a head and its pattern each.
std::shared_ptr<const TsubstTable> table(TsubstTable::Kind kind, int n, const char* stem, const char* result) {
  TopArrOfAnsiString lines{"BENCH"};
  for (int i = 0; i < n; ++i) {
    lines.push_back(std::string(">") + result);
    lines.push_back(numbered(stem, i));
  }
  return TsubstTable::build(kind, std::move(lines));
}

void load(int substs, int symbols) {
  substTable.store(table(TsubstTable::substitutions, substs, "sub.item", "maxhist=20"));
  symbolTable.store(table(TsubstTable::symbols, symbols, "k1up", "maxlen=40"));
}

void BM_Dispatch(benchmark::State& state) {
  main_registerAllCommands();
  load(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::string result;
  for (auto _ : state) {
    interp_run(result, kLine);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  load(0, 0);
}

void BM_TablesOnly(benchmark::State& state) {
  load(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::string work;
  for (auto _ : state) {
    work = interp_applySymbols(interp_applySubst(kLine));
    benchmark::DoNotOptimize(work);
  }
  if (state.range(0) >= 100 && state.range(1) >= 100 &&
      work != "prompt fl=e maxhist=20 maxlen=40 maxhist=20 maxlen=40 info")
    state.SkipWithError("the tables were not applied");
  state.SetItemsProcessed(state.iterations());
  load(0, 0);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int subst : {0, 100, 1000, 10000}) b->Args({subst, 1000});
  b->Args({0, 0});
  b->Args({1000, 0});
  b->Args({1000, 10000});
  b->ArgNames({"subst", "sym"});
}

}  // namespace

BENCHMARK(BM_Dispatch)->Apply(sizes);
BENCHMARK(BM_TablesOnly)->Apply(sizes);
