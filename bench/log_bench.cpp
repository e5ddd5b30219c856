// Receive data-log filter: 20 text and 10 byte patterns against a 200-byte
// reply line and its hex text, in plain and in regular-expression mode.
#include <benchmark/benchmark.h>

#include "links/core/rxtx_log.h"

namespace {

std::string replyLine() {
  std::string s = "(QS-DO1) A3 GET_STS 00";
  for (int i = 0; s.size() < 200; ++i) s += " D" + std::to_string(i % 10) + "=" + std::to_string(1000 + i * 37);
  s.resize(200);
  return s;
}

std::string hexLine() {
  std::string h = "[FA";
  for (int i = 1; i < 64; ++i) {
    static const char* d = "0123456789ABCDEF";
    const int b = (i * 29 + 7) & 0xFF;
    h += '-';
    h += d[b >> 4];
    h += d[b & 15];
  }
  return h + "]";
}

void BM_RxFilter(benchmark::State& state) {
  const bool regex = state.range(0) != 0;
  TopArrOfAnsiString text, hex;
  std::vector<int32_t> pos;
  // Most patterns miss, two hit: the usual shape of a log filter.
  for (int i = 0; i < 18; ++i) text.push_back(regex ? "ALARM[0-9]+_" + std::to_string(i) : "alarm_" + std::to_string(i));
  text.push_back(regex ? "GET_[A-Z]+" : "get_sts");
  text.push_back(regex ? "D[0-9]=1" : "d3=");
  for (int i = 0; i < 9; ++i) {
    hex.push_back(regex ? "-E[0-9]-" + std::to_string(i) : "E" + std::to_string(i) + "-0" + std::to_string(i));
    pos.push_back(i % 2 ? -1 : i);
  }
  hex.push_back(regex ? "^\\[FA-" : "FA");
  pos.push_back(0);
  auto set = rxtxlog_compile(text, hex, pos, regex, true);
  const std::string line = replyLine(), hx = hexLine();
  size_t recorded = 0;
  for (auto _ : state) {
    TlogMatch m;
    rxtxlog_matchRx(*set, line, hx, true, m);
    if (!m.tags.empty()) {
      std::string r = rxtxlog_record(m.tags, "2026.12.15.23.59.58.123", line, &hx);
      recorded += r.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(recorded);
}
BENCHMARK(BM_RxFilter)->Arg(0)->Arg(1)->ArgName("regex");

}  // namespace
