// The console's repeated-text work beside a Tcl 8.6 interpreter doing the
// same from text, in one run: the peers' scripts (../shared/peers, or the
// folder in ZAVOR_PEERS) run first under tclsh, then each benchmark here
// reports its own figure, Tcl's and their ratio as counters.
// Our figures are CPU time of the benchmark's thread (the machine is shared);
// Tcl's are its own clock's.
//   pass: a background pass over N lines "CMP Ck.i , 5 > ; PUT Nk.i Nk.i + 1",
//         C = i mod 10 as in the peer's rules (time per pass; ratio = ours / Tcl's, <= 1 is better);
//   eval: EVAL "D.1 + D.2 * 3 > 10" (rate; ratio = ours / Tcl's expr from text);
//   macro: a macro of 1,000 EVAL lines run again and again (line rate; ratio = ours / Tcl's).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"

#ifndef ZAVOR_PEERS_DIR
#define ZAVOR_PEERS_DIR "../shared/peers"
#endif

namespace {

// The peers' figures by the text before ":" in their output lines.
std::map<std::string, double>& peer() {
  static std::map<std::string, double> m;
  return m;
}

void runPeer(const std::string& script) {
  const char* dir = std::getenv("ZAVOR_PEERS");
  std::string cmd = "tclsh '" + std::string(dir ? dir : ZAVOR_PEERS_DIR) + "/" + script + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) {
    std::string l = buf;
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    peer()[l.substr(0, colon)] = std::strtod(l.c_str() + colon + 1, nullptr);
  }
  pclose(f);
}

void BM_PeerScripts(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* s : {"disp.tcl", "evalmac.tcl", "pass.tcl"}) runPeer(s);
  }
  for (const auto& [k, v] : peer()) state.counters[k] = v;
  if (peer().empty()) state.SkipWithError("tclsh or the peer scripts are missing");
}

// The benchmark thread's CPU time: steadier than the wall clock on a shared machine.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void common() {
  static bool once = [] {
    globals_reset();
    main_registerAllCommands();
    return true;
  }();
  (void)once;
  flag_clear(qsf_echo);
}

void BM_PassLikePeer(benchmark::State& state) {
  common();
  const int lines = static_cast<int>(state.range(0));
  proc_resetState();
  proc_setFixedWaitsMs(0);
  mainProc.sleepMs = 0;
  dim_releaseAll();
  // A DIM holds at most 1,000 elements: condition values in C0, C1, ...,
  // counters in N0, N1, ...
  auto at = [](const char* dim, int i) { return dim + std::to_string(i / 1000) + "." + std::to_string(i % 1000); };
  for (int k = 0; k * 1000 < lines; ++k) {
    interp_exec("dimnew fl=e name=C" + std::to_string(k) + " type=i32 size=1000");
    interp_exec("dimnew fl=e name=N" + std::to_string(k) + " type=i32 size=1000");
  }
  for (int i = 0; i < lines; ++i) interp_exec("put fl=e " + at("C", i) + " " + std::to_string(i % 10));
  std::vector<std::string> src = {"PASS"};
  for (int i = 0; i < lines; ++i) {
    const std::string counter = at("N", i);
    src.push_back("CMP " + at("C", i) + " , 5 > ; PUT " + counter + " " + counter + " + 1");
  }
  if (interp_exec("read fl=e " + at("C", lines - 1)) != std::to_string((lines - 1) % 10))
    state.SkipWithError("the DIMs were not made");
  TprocCompiled c = proc_compileLines(src);
  proc_install(c.lines, [](const std::string&) {});
  // What the lines' preparations take: the heap in use before and after the
  // first pass.
  const size_t before = mallinfo2().uordblks;
  mainProc.command = ps_run;
  proc_stepOnce();
  state.counters["prep_bytes_per_line"] =
      static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(lines);
  const double cpu0 = threadCpuMs();
  for (auto _ : state) {
    mainProc.command = ps_run;
    proc_stepOnce();
  }
  const double msPerPass = (threadCpuMs() - cpu0) / static_cast<double>(state.iterations());
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_pass"] = msPerPass;
  auto it = peer().find("tcl pass over 1000 rules");
  if (it != peer().end() && it->second > 0) {
    // Tcl's time per pass for 1,000 rules, scaled to this many lines.
    double tclMsPerPass = it->second * lines / 1000.0;
    state.counters["tcl_ms_per_pass"] = tclMsPerPass;
    state.counters["ratio_time"] = msPerPass / tclMsPerPass;
  }
  proc_resetState();
  dim_releaseAll();
}

void ratio(benchmark::State& state, const char* peerKey, double perIteration) {
  auto it = peer().find(peerKey);
  if (it == peer().end() || it->second <= 0) return;
  state.counters["tcl_per_s"] = it->second;
  state.counters["ratio_rate"] =
      benchmark::Counter(perIteration * static_cast<double>(state.iterations()) / it->second,
                         benchmark::Counter::kIsRate);
}

void BM_EvalLikePeer(benchmark::State& state) {
  common();
  dim_releaseAll();
  interp_exec("dimnew fl=e name=D type=I32 size=10");
  interp_exec("write fl=e D.1 3");
  interp_exec("write fl=e D.2 4");
  const std::string line = "eval fl=e D.1 + D.2 * 3 > 10";
  if (interp_exec(line) != "-1") state.SkipWithError("unexpected EVAL result");
  for (auto _ : state) benchmark::DoNotOptimize(interp_exec(line));
  state.SetItemsProcessed(state.iterations());
  ratio(state, "tcl expr from text", 1);
  dim_releaseAll();
}

void BM_CmpRate(benchmark::State& state) {
  common();
  dim_releaseAll();
  interp_exec("dimnew fl=e name=D type=I32 size=10");
  interp_exec("write fl=e D.1 3");
  const std::string line = "cmp fl=e D.1 , 5 >";
  if (interp_exec(line) != "0") state.SkipWithError("unexpected CMP result");
  for (auto _ : state) benchmark::DoNotOptimize(interp_exec(line));
  state.SetItemsProcessed(state.iterations());
  dim_releaseAll();
}

void BM_MacroLikePeer(benchmark::State& state) {
  common();
  disclaimerReply = "YES";
  dim_releaseAll();
  interp_exec("dimnew fl=e name=D type=I32 size=10");
  interp_exec("write fl=e D.1 3");
  interp_exec("write fl=e D.2 4");
  std::string text = "MACRO\n";
  for (int i = 0; i < 1000; ++i) text += "eval fl=e D.1 + D.2 * 3 > " + std::to_string(i % 20) + "\n";
  const std::string line = "macro fl=e ram=" + b64_encode(text);
  for (auto _ : state) benchmark::DoNotOptimize(interp_exec(line));
  state.counters["lines/s"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ratio(state, "tcl eval lines", 1000);
  dim_releaseAll();
}

}  // namespace

BENCHMARK(BM_PeerScripts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassLikePeer)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvalLikePeer);
BENCHMARK(BM_CmpRate);
BENCHMARK(BM_MacroLikePeer)->Unit(benchmark::kMillisecond);
