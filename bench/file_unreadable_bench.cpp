// A FILE receive side whose mailbox cannot be read, inside one program: one
// DIM at RXMS=10 on a mailbox in a local folder (the folder watch serves it)
// that is a FIFO (argument 0) or a file over the read limit (argument 1),
// the background process stopped. Over a period it reports the wake-ups a
// second of all the program's threads (voluntary context switches, from
// /proc/self/task/*/status), the side's passes a second and the CPU used.
// The side looks again once a pass, by its own time, so the wake-ups are its
// pass rate (1000/RXMS) and a handful more. Environment:
// ZAVOR_BENCH_UNREADABLE_S (the period, default 5 s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_support.h"
#include "common/datetime.h"
#include "common/files.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process.h"
#include "process/process_internal.h"

namespace {

constexpr int kRxMs = 10;

// Argument: 0 a FIFO at the mailbox path, 1 a file over the read limit.
void BM_UnreadableMailbox(benchmark::State& state) {
  const int seconds = bench_envInt("ZAVOR_BENCH_UNREADABLE_S", 5);
  const bool fifo = state.range(0) == 0;
  static bool once = [] {
    globals_reset();
    flag_clear(qsf_echo);
    main_registerAllCommands();
    return true;
  }();
  (void)once;
  if (proc_threadAlive()) interp_run("proc fl=e end");
  while (proc_threadAlive()) clk_sleepMs(1);
  dim_releaseAll();
  char tmpl[] = "/tmp/zavor_bench_unreadable_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string box = dir + "/box";
  bool made;
  if (fifo) {
    made = ::mkfifo(box.c_str(), 0600) == 0;
  } else {
    const int fd = ::open(box.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(kFileReadMax) + 1) == 0;
    if (fd >= 0) ::close(fd);
  }
  if (!made) {
    state.SkipWithError("cannot make the mailbox");
    return;
  }
  interp_run("dimnew fl=e name=U type=i32 size=1");
  interp_run("com fl=e dim=U rxms=" + std::to_string(kRxMs) + " rxconn rxon rx FILE FILE=" + box);
  TdimPtr u = dim_find("U");
  const int64_t end = clk_monoMs() + 10000;
  auto noted = [&] {
    std::lock_guard<std::mutex> g(u->linkMutex);
    return u->rx().proc.outMsg.find("cannot be read") != std::string::npos;
  };
  while (!noted() && clk_monoMs() < end) clk_sleepMs(10);
  if (!noted()) {
    state.SkipWithError("the side did not tell the unreadable mailbox");
    return;
  }
  clk_sleepMs(500);
  double wakeups = 0, passes = 0, pct = 0;
  for (auto _ : state) {
    const int64_t c0 = u->rx().proc.cycles.load();
    const Rates r = ratesOver(getpid(), seconds * 1000);
    wakeups = r.wakeups;
    passes = (u->rx().proc.cycles.load() - c0) / r.wallS;
    pct = r.cpuPct;
  }
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["side_passes_per_s"] = passes;
  state.counters["cpu_percent_one_core"] = pct;
  state.counters["run_s"] = seconds;
  const std::string what = std::string("a FILE side at RXMS=10 whose mailbox is ") +
                           (fifo ? "a FIFO" : "over the read limit");
  bench_report(what + ": wake-ups of all threads", wakeups, "per s", "<= 1000/RXMS + a handful (about 110)");
  bench_report(what + ": the side's passes", passes, "per s", "1000/RXMS (100)");
  bench_report(what + ": CPU", pct, "% of one core", "none, for comparison");
  interp_run("com fl=e dim=_ALL_ off");
  interp_run("com fl=e dim=_ALL_ disc");
  dim_releaseAll();
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) state.SkipWithError("cannot remove the folder");
}
BENCHMARK(BM_UnreadableMailbox)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
