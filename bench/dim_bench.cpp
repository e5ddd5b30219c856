// Element read and write by address text, with 10 and 1000 DIMs in the list.
#include <benchmark/benchmark.h>

#include <string>

#include "console/console.h"
#include "dim/dim_store.h"

namespace {

// The list holds n DIMs; "D" (I32, 1000 elements) is the last one created.
void fillList(int n) {
  dim_releaseAll();
  for (int i = 0; i < n - 1; ++i) dim_add(dim_make("FILL" + std::to_string(i), TdimType::I32, 1000));
  dim_add(dim_make("D", TdimType::I32, 1000));
}

void BM_ReadByAddress(benchmark::State& state) {
  fillList(static_cast<int>(state.range(0)));
  const std::string address = "D.123";
  TdimVal v;
  for (auto _ : state) {
    bool ok = dim_accessElement(address, v, 'R');
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v.asI32);
  }
  state.SetItemsProcessed(state.iterations());
  dim_releaseAll();
}

void BM_WriteByAddress(benchmark::State& state) {
  fillList(static_cast<int>(state.range(0)));
  const std::string address = "D.123";
  TdimVal v;
  v.asI32 = 42;
  for (auto _ : state) {
    bool ok = dim_accessElement(address, v, 'W');
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  dim_releaseAll();
}

// READ's path: the DIMSTAT offer through the dispatcher, then the element.
void BM_ReadValueText(benchmark::State& state) {
  main_registerAllCommands();
  fillList(static_cast<int>(state.range(0)));
  const std::string address = "D.123";
  std::string text;
  for (auto _ : state) {
    bool ok = dim_readValueText(text, address, "");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  dim_releaseAll();
}

// The first DIM of the list, which a linear scan would find at once.
void BM_ReadFirstOfList(benchmark::State& state) {
  dim_releaseAll();
  dim_add(dim_make("D", TdimType::I32, 1000));
  for (int i = 0; i < state.range(0) - 1; ++i) dim_add(dim_make("FILL" + std::to_string(i), TdimType::I32, 1000));
  TdimVal v;
  for (auto _ : state) benchmark::DoNotOptimize(dim_accessElement("D.123", v, 'R'));
  state.SetItemsProcessed(state.iterations());
  dim_releaseAll();
}

}  // namespace

BENCHMARK(BM_ReadByAddress)->Arg(10)->Arg(1000);
BENCHMARK(BM_WriteByAddress)->Arg(10)->Arg(1000);
BENCHMARK(BM_ReadFirstOfList)->Arg(10)->Arg(1000);
BENCHMARK(BM_ReadValueText)->Arg(10)->Arg(1000);
