// The console's repeated-text work beside a Tcl 8.6 interpreter doing the
// same from text, in one run: the peers' scripts (../shared/peers, or the
// folder in ZAVOR_PEERS) run first under tclsh, then each benchmark here
// reports its own figure, Tcl's and their ratio as counters.
// Our figures are CPU time of the benchmark's thread (the machine is shared);
// Tcl's are its own clock's.
//   pass: a background pass over N lines "CMP Ck.i , 5 > ; PUT Nk.i Nk.i + 1",
//         C = i mod 10 as in the peer's rules, N = 100, 1,000, 10,000 (CPU time per pass and
//         per line, heap bytes per line of the preparations and of the whole process line;
//         Tcl's pass over the same N rules beside it; ratio = ours / Tcl's, <= 1 is better);
//   eval: EVAL "D.1 + D.2 * 3 > 10" (rate; ratio = ours / Tcl's expr from text);
//   macro: a macro of 1,000 EVAL lines run again and again (line rate; ratio = ours / Tcl's);
//   macro file: a macro file of 1,000,000 EVAL lines, the time to load and split it (of which
//         reading the file) and the time to run its lines apart (Tcl sourcing the same
//         lines from a file beside it).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/files.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "interp/source.h"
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

// Runs a peer script (with its arguments); its figures are kept by their
// text, with keySuffix appended.
void runPeer(const std::string& script, const std::string& args = "", const std::string& keySuffix = "") {
  const char* dir = std::getenv("ZAVOR_PEERS");
  std::string cmd = "tclsh '" + std::string(dir ? dir : ZAVOR_PEERS_DIR) + "/" + script + "' " + args + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) {
    std::string l = buf;
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    peer()[l.substr(0, colon) + keySuffix] = std::strtod(l.c_str() + colon + 1, nullptr);
  }
  pclose(f);
}

void BM_PeerScripts(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* s : {"disp.tcl", "evalmac.tcl", "pass.tcl"}) runPeer(s);
    for (const char* n : {"100", "1000", "10000"}) runPeer("passn.tcl", n, std::string(" ") + n);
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
    interp_run("dimnew fl=e name=C" + std::to_string(k) + " type=i32 size=1000");
    interp_run("dimnew fl=e name=N" + std::to_string(k) + " type=i32 size=1000");
  }
  for (int i = 0; i < lines; ++i) interp_run("put fl=e " + at("C", i) + " " + std::to_string(i % 10));
  std::vector<std::string> src = {"PASS"};
  for (int i = 0; i < lines; ++i) {
    const std::string counter = at("N", i);
    src.push_back("CMP " + at("C", i) + " , 5 > ; PUT " + counter + " " + counter + " + 1");
  }
  if (interp_run("read fl=e " + at("C", lines - 1)) != std::to_string((lines - 1) % 10))
    state.SkipWithError("the DIMs were not made");
  TprocCompiled c = proc_compileLines(src);
  // What the lines take: the heap in use before and after the install (the
  // process line records) and after the first pass (their preparations).
  const size_t beforeInstall = mallinfo2().uordblks;
  proc_install(c.lines, [](const std::string&) {});
  const size_t before = mallinfo2().uordblks;
  mainProc.command = ps_run;
  proc_stepOnce();
  const size_t after = mallinfo2().uordblks;
  state.counters["prep_bytes_per_line"] = static_cast<double>(after - before) / static_cast<double>(lines);
  state.counters["line_bytes_per_line"] = static_cast<double>(after - beforeInstall) / static_cast<double>(lines);
  const double cpu0 = threadCpuMs();
  for (auto _ : state) {
    mainProc.command = ps_run;
    proc_stepOnce();
  }
  const double msPerPass = (threadCpuMs() - cpu0) / static_cast<double>(state.iterations());
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_pass"] = msPerPass;
  state.counters["cpu_us_per_line"] = msPerPass * 1000.0 / lines;
  auto it = peer().find("tcl pass over N rules " + std::to_string(lines));
  if (it != peer().end() && it->second > 0) {
    state.counters["tcl_ms_per_pass"] = it->second;
    state.counters["ratio_time"] = msPerPass / it->second;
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
  interp_run("dimnew fl=e name=D type=I32 size=10");
  interp_run("write fl=e D.1 3");
  interp_run("write fl=e D.2 4");
  const std::string line = "eval fl=e D.1 + D.2 * 3 > 10";
  if (interp_run(line) != "-1") state.SkipWithError("unexpected EVAL result");
  for (auto _ : state) benchmark::DoNotOptimize(interp_run(line));
  state.SetItemsProcessed(state.iterations());
  ratio(state, "tcl expr from text", 1);
  dim_releaseAll();
}

void BM_CmpRate(benchmark::State& state) {
  common();
  dim_releaseAll();
  interp_run("dimnew fl=e name=D type=I32 size=10");
  interp_run("write fl=e D.1 3");
  const std::string line = "cmp fl=e D.1 , 5 >";
  if (interp_run(line) != "0") state.SkipWithError("unexpected CMP result");
  for (auto _ : state) benchmark::DoNotOptimize(interp_run(line));
  state.SetItemsProcessed(state.iterations());
  dim_releaseAll();
}

// The macros' DIM: D.1 = 3, D.2 = 4; macros run (the disclaimer accepted).
void macroSetUp() {
  common();
  disclaimerReply = "YES";
  dim_releaseAll();
  interp_run("dimnew fl=e name=D type=I32 size=10");
  interp_run("write fl=e D.1 3");
  interp_run("write fl=e D.2 4");
}

void BM_MacroLikePeer(benchmark::State& state) {
  macroSetUp();
  std::string text = "MACRO\n";
  for (int i = 0; i < 1000; ++i) text += "\\\\\\eval fl=e D.1 + D.2 * 3 > " + std::to_string(i % 20) + "\n";
  const std::string line = "macro fl=e ram=" + b64_encode(text);
  interp_run("macro fl=e ram=" + b64_encode("MACRO\n\\\\\\write fl=e D.3 77\n"));
  if (interp_run("read fl=e D.3") != "77")
    state.SkipWithError("the macro's lines do not run");
  for (auto _ : state) benchmark::DoNotOptimize(interp_run(line));
  state.counters["lines/s"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ratio(state, "tcl eval lines", 1000);
  dim_releaseAll();
}

// A macro file of 1,000,000 EVAL lines: loading and splitting it (what MACRO
// does before its first line) timed apart from running it, beside Tcl
// sourcing the same expressions from a file.
void BM_MacroFile(benchmark::State& state) {
  macroSetUp();
  constexpr int kLines = 1000000;
  char dirTemplate[] = "/tmp/zavor_macrofile_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/evals.txt", tclPath = std::string(dir) + "/evals.tcl";
  {
    std::string text = "MACRO\n", tcl = "set N " + std::to_string(kLines) + "\n";
    for (int i = 0; i < kLines; ++i) {
      const std::string k = std::to_string(i % 20);
      text += "\\\\\\eval fl=e D.1 + D.2 * 3 > " + k + "\n";
      tcl += "set r [expr {$D(1) + $D(2) * 3 > " + k + "}]\n";
    }
    FILE* f = fopen(path.c_str(), "wb");
    FILE* t = fopen(tclPath.c_str(), "wb");
    if (f) fwrite(text.data(), 1, text.size(), f);
    if (t) fwrite(tcl.data(), 1, tcl.size(), t);
    if (f) fclose(f);
    if (t) fclose(t);
  }
  runPeer("evalfile.tcl", "'" + tclPath + "'");
  const std::string word = "FILE=" + path;
  // The first read of a run also takes the memory for the file's bytes
  // from the system (huge pages made free first): it is timed on its own,
  // before the steady figures.
  double loadMs = 0, totalMs = 0, readMs = 0, firstReadMs = threadCpuMs();
  {
    TsourceReader first;
    first.open(word, false);
    firstReadMs = threadCpuMs() - firstReadMs;
  }
  for (auto _ : state) {
    // Loading: the file read once, then taken apart line by line as MACRO
    // takes it (without running the lines).
    double t0 = threadCpuMs(), tr;
    {
      TsourceReader reader;
      reader.open(word, false);
      tr = threadCpuMs();
      std::string_view l;
      size_t count = 0;
      while (reader.next(l)) count += l.size();
      benchmark::DoNotOptimize(count);
    }
    double t1 = threadCpuMs();
    benchmark::DoNotOptimize(interp_run("macro fl=e " + word));
    double t2 = threadCpuMs();
    readMs += tr - t0;
    loadMs += t1 - t0;
    totalMs += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = loadMs / n;
  state.counters["file_read_ms"] = readMs / n;
  state.counters["first_read_ms"] = firstReadMs;
  state.counters["run_ms"] = (totalMs - loadMs) / n;
  state.counters["load_share"] = loadMs / totalMs;
  state.counters["lines/s"] = kLines / (totalMs / n / 1000.0);
  auto it = peer().find("tcl file lines");
  if (it != peer().end() && it->second > 0) {
    state.counters["tcl_lines/s"] = it->second;
    state.counters["ratio_rate"] = kLines / (totalMs / n / 1000.0) / it->second;
  }
  std::remove(path.c_str());
  std::remove(tclPath.c_str());
  rmdir(dir);
  dim_releaseAll();
}

}  // namespace

BENCHMARK(BM_PeerScripts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassLikePeer)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvalLikePeer);
BENCHMARK(BM_CmpRate);
BENCHMARK(BM_MacroLikePeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacroFile)->Iterations(3)->Unit(benchmark::kMillisecond);
