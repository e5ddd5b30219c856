// NUVCONFR of a whole simulated network (fourteen devices, seven output and
// seven input devices, needing configuration mode) over a pseudo-terminal,
// with the DIM's threads at their default sleep times (transmit 100 ms,
// receive 10 ms): wall time, wall time a device, and CPU time of the whole
// program and of the thread that runs the command (the reply wait), in per
// cent of one core. The simulator runs in the same process; its thread is
// in the program's figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>

#include "common/datetime.h"
#include "common/files.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "nuv/sim/nuv_sim.h"

namespace {

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_NuvConfReadFourteenDevices(benchmark::State& state) {
  globals_reset();
  flag_clear(qsf_echo);
  main_registerAllCommands();
  nuvsim::Network net;
  for (int n = 1; n < 16; ++n) {
    if (n == 8) continue;
    net.addDevice(n, n < 8 ? nuvsim::Kind::Output : nuvsim::Kind::Input).needConfMode = true;
  }
  nuvsim::PtyPort pty;
  nuvsim::Server server(net, pty);
  server.start();
  interp_run("dimnew fl=e name=NET type=NUV");
  interp_run("com fl=e dim=NET conn on tx NUV232 " + pty.slavePath() + " 115200 rx _SHARE_");
  const TdimPtr d = dim_find("NET");
  while (d->tx().proc.status.load() != 2 || d->rx().proc.status.load() != 2) clk_sleepMs(1);
  double wall = 0, cpuAll = 0, cpuCmd = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds(RUSAGE_SELF), t0c = cpuSeconds(RUSAGE_THREAD);
    ok = interp_run("nuvconfr fl=e dim=NET file=bench.qsconf") == "0" && ok;
    cpuCmd += cpuSeconds(RUSAGE_THREAD) - t0c;
    cpuAll += cpuSeconds(RUSAGE_SELF) - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Every device block made it into the file.
  std::string text, err;
  size_t blocks = 0;
  if (file_readAll("bench.qsconf", text, err))
    for (size_t at = text.find("NUV= NET."); at != std::string::npos; at = text.find("NUV= NET.", at + 1)) ++blocks;
  if (!ok || blocks != 14) state.SkipWithError("NUVCONFR did not read all fourteen devices");
  const double runs = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / runs;
  state.counters["s_per_device"] = wall / runs / 14;
  state.counters["cpu_pct_program"] = 100 * cpuAll / wall;
  state.counters["cpu_pct_command_thread"] = 100 * cpuCmd / wall;
  interp_run("com fl=e dim=_ALL_ off");
  interp_run("com fl=e dim=_ALL_ disc");
  server.stop();
  dim_releaseAll();
  std::remove("bench.qsconf");
}
BENCHMARK(BM_NuvConfReadFourteenDevices)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
