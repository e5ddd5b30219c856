// The links under load, inside one program: DIM A sends over loopback UDP to
// DIM B, whose received lines the background process runs.
// - Latency: SEND at A to the line having run at B, 1000 lines, at
//   TXMS/RXMS 10/10 and 0/0, with the background process at its default
//   10 ms and at 0 ms (counters median_ms and p99_ms).
// - Throughput: lines offered at 1000/TXMS a second for a few seconds
//   (shorter than a minute, see run_s); lines accepted by SEND and lines run at B.
// - Idle cost: CPU of 50 connected idle DIMs (both threads, default sleep
//   times) over a few seconds, in per cent of one core.
// - Throughput without loss: 5,000 lines offered at one a millisecond to a
//   sender at TXMS=1 against a receiver at RXMS=10; every line SEND accepted
//   must have run at B or be counted in B's receive messages, the notes
//   "...: N line(s) dropped" (counters accepted, ran, counted, kernel_drops:
//   the receive socket's drop counter, and uncounted_lost, which must be 0).
// - Idle FILE sides: CPU and wake-ups a second of all threads with 50 FILE
//   receive DIMs at RXMS=10, each on a mailbox of its own in a local folder
//   (the folder watch serves them), and, for comparison, with the watch's
//   list of local file systems emptied, as on a network file system, where
//   every side looks at every pass.
// The figures of the real program (idle cost, stop, latency between two
// programs, Modbus TCP) are in links_e2e_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <chrono>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/datetime.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/process.h"
#include "links/plain/file_watch.h"
#include "support/e2e.h"
#include "bench_support.h"

namespace {

void setUp() {
  static bool once = [] {
    globals_reset();
    flag_clear(qsf_echo);
    main_registerAllCommands();
    return true;
  }();
  (void)once;
  interp_run("com fl=e dim=_ALL_ off");
  interp_run("com fl=e dim=_ALL_ disc");
  if (proc_threadAlive()) interp_run("proc fl=e end");
  while (proc_threadAlive()) clk_sleepMs(1);
  proc_resetState();
  proc_setFixedWaitsMs(0);
  dim_releaseAll();
  interp_run("dimnew fl=e name=C type=i32 size=4");
  interp_run("proc fl=e run");
  while (!proc_running()) clk_sleepMs(1);
}

// Links A (transmit) to B (receive) over loopback UDP; returns the port.
int linkPair(int txMs, int rxMs) {
  const int portNo = e2e_freeUdpPort();
  const std::string port = std::to_string(portNo);
  interp_run("dimnew fl=e name=A type=i32 size=1");
  interp_run("dimnew fl=e name=B type=i32 size=1");
  interp_run("com fl=e dim=A txms=" + std::to_string(txMs) + " txconn txon tx UDP 127.0.0.1 " + port);
  interp_run("com fl=e dim=B rxms=" + std::to_string(rxMs) + " rxconn rxon rx UDP 127.0.0.1 " + port);
  while (dim_find("A")->tx().proc.status.load() != 2 || dim_find("B")->rx().proc.status.load() != 2) clk_sleepMs(1);
  return portNo;
}

int readC(int i) {
  std::string r = interp_run("read fl=e C." + std::to_string(i));
  try {
    return std::stoi(r);
  } catch (...) {
    return -1;
  }
}

void BM_Latency(benchmark::State& state) {
  const int ms = static_cast<int>(state.range(0));
  setUp();
  interp_run("proc fl=e ms=" + std::to_string(state.range(1)));
  linkPair(ms, ms);
  std::vector<double> lat;
  for (auto _ : state) {
    for (int i = 1; i <= 1000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      interp_run("send fl=e A put fl=e C.0 " + std::to_string(i));
      while (readC(0) != i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(3)) break;
      }
      lat.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(lat.begin(), lat.end());
  state.counters["median_ms"] = lat[lat.size() / 2];
  state.counters["p99_ms"] = lat[lat.size() * 99 / 100];
}
// Arguments: TXMS/RXMS, then the background process's sleep time.
BENCHMARK(BM_Latency)->Args({10, 10})->Args({0, 10})->Args({0, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Throughput(benchmark::State& state) {
  const int txMs = static_cast<int>(state.range(0));
  const int seconds = 10;
  setUp();
  linkPair(txMs, 0);
  interp_run("put fl=e C.1 0");
  int accepted = 0, offered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double perSec = 1000.0 / txMs;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * perSec;
      while (offered < due) {
        ++offered;
        if (interp_run("send fl=e A put fl=e C.1 C.1 + 1") == "0") ++accepted;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Let the last lines arrive.
    int last = -1;
    for (int i = 0; i < 50; ++i) {
      clk_sleepMs(100);
      int now = readC(1);
      if (now == last && now >= accepted) break;
      last = now;
    }
  }
  const int ran = readC(1);
  state.counters["run_s"] = seconds;
  state.counters["offered"] = offered;
  state.counters["accepted"] = accepted;
  state.counters["ran"] = ran;
  state.counters["lost"] = accepted - ran;
  state.counters["lines_per_s"] = ran / static_cast<double>(seconds);
}
BENCHMARK(BM_Throughput)->Arg(10)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The drop counter of the UDP socket bound to the loopback port (last
// column of /proc/net/udp), -1 when there is none.
long udpSocketDrops(int port) {
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long drops = -1;
  while (std::fgets(line, sizeof line, f)) {
    unsigned localPort = 0;
    if (std::sscanf(line, " %*d: %*x:%x", &localPort) != 1 || static_cast<int>(localPort) != port) continue;
    std::string l = line;
    const size_t end = l.find_last_not_of(" \n");
    const size_t start = l.find_last_of(' ', end);
    drops = std::atol(l.c_str() + start + 1);
    break;
  }
  std::fclose(f);
  return drops;
}

// The receive side's messages of a DIM.
std::string rxMessages(const std::string& dim) {
  const TdimPtr d = dim_find(dim);
  if (!d) return "";
  std::lock_guard<std::mutex> g(d->linkMutex);
  return d->rx().proc.outMsg;
}

// Collects the receive side's note lines (each with its time stamp) into
// notes: the messages keep only their last 2000 characters, so they are
// looked at often while lines come.
void collectNotes(const std::string& dim, std::set<std::string>& notes) {
  const std::string msgs = rxMessages(dim);
  size_t start = 0;
  while (start < msgs.size()) {
    size_t end = msgs.find('\n', start);
    if (end == std::string::npos) end = msgs.size();
    // A line cut at the front by the trim has no time stamp: it was seen whole before.
    if (msgs[start] == '[') notes.insert(msgs.substr(start, end - start));
    start = end + 1;
  }
}

// Lines the notes say were dropped: the sum of their "N line(s) dropped".
long countedInNotes(const std::set<std::string>& notes) {
  static const std::regex count("([0-9]+) line\\(s\\) dropped");
  long n = 0;
  for (const std::string& l : notes)
    for (std::sregex_iterator it(l.begin(), l.end(), count), e; it != e; ++it) n += std::stol((*it)[1]);
  return n;
}

void BM_ThroughputNoLoss(benchmark::State& state) {
  const int lines = 5000;
  setUp();
  const int port = linkPair(1, 10);
  interp_run("put fl=e C.1 0");
  int accepted = 0;
  long drops = 0;
  std::set<std::string> notes;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto nextLook = start;
    for (int offered = 0; offered < lines;) {
      if (std::chrono::steady_clock::now() >= nextLook) {
        collectNotes("B", notes);
        nextLook += std::chrono::milliseconds(50);
      }
      const double due = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      while (offered < lines && offered < due) {
        ++offered;
        if (interp_run("send fl=e A put fl=e C.1 C.1 + 1") == "0") ++accepted;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The lines still on their way: until all have run, or none has for 1 s
    // (at the most a minute).
    int last = -1;
    for (int i = 0; i < 60; ++i) {
      for (int j = 0; j < 20; ++j) {
        clk_sleepMs(50);
        collectNotes("B", notes);
      }
      const int now = readC(1);
      if (now >= accepted || now == last) break;
      last = now;
    }
    drops = udpSocketDrops(port);
    collectNotes("B", notes);
  }
  const int ran = readC(1);
  const long counted = countedInNotes(notes);
  state.counters["offered"] = lines;
  state.counters["accepted"] = accepted;
  state.counters["ran"] = ran;
  state.counters["counted"] = counted;
  state.counters["kernel_drops"] = drops;
  state.counters["uncounted_lost"] = accepted - ran - counted;
  std::printf("FIGURE throughput TXMS=1 against RXMS=10: %d offered, %d accepted, %d ran, %ld counted in B's "
              "messages, %ld dropped by the kernel, %ld lost uncounted (target 0)\n",
              lines, accepted, ran, counted, drops, accepted - ran - counted);
  std::fflush(stdout);
}
BENCHMARK(BM_ThroughputNoLoss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

void BM_Idle50(benchmark::State& state) {
  const int seconds = 10;
  setUp();
  interp_run("proc fl=e end");
  for (int i = 0; i < 50; ++i) {
    const std::string n = "I" + std::to_string(i);
    const std::string port = std::to_string(e2e_freeUdpPort());
    interp_run("dimnew fl=e name=" + n + " type=i32 size=1");
    interp_run("com fl=e dim=" + n + " conn on tx UDP 127.0.0.1 " + port + " rx UDP 127.0.0.1 " + port);
  }
  clk_sleepMs(1000);
  double used = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    clk_sleepMs(seconds * 1000);
    used = cpuSeconds() - c0;
  }
  state.counters["cpu_percent_one_core"] = 100.0 * used / seconds;
  state.counters["run_s"] = seconds;
}
BENCHMARK(BM_Idle50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: 0 a local folder (watched), 1 the same folder taken as not local.
void BM_IdleFile50(benchmark::State& state) {
  const int seconds = bench_envInt("ZAVOR_BENCH_IDLE_S", 10);
  const bool notLocal = state.range(0) != 0;
  setUp();
  if (notLocal) filewatch_setLocalTypes({});
  char tmpl[] = "/tmp/zavor_bench_file_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (int i = 0; i < 50; ++i) {
    const std::string n = "F" + std::to_string(i);
    interp_run("dimnew fl=e name=" + n + " type=i32 size=1");
    interp_run("com fl=e dim=" + n + " rxms=10 rxconn rxon rx FILE FILE=" + dir + "/box" + std::to_string(i));
  }
  while (dim_find("F49")->rx().proc.status.load() != 2) clk_sleepMs(1);
  clk_sleepMs(2000);
  double pct = 0, wakeups = 0;
  const uint64_t side0 = filewatch_sideWakeups();
  for (auto _ : state) {
    const Rates r = ratesOver(getpid(), seconds * 1000);
    pct = r.cpuPct;
    wakeups = r.wakeups;
  }
  state.counters["cpu_percent_one_core"] = pct;
  state.counters["wakeups_per_s"] = wakeups;
  state.counters["watch_wakeups_of_sides"] = static_cast<double>(filewatch_sideWakeups() - side0);
  state.counters["run_s"] = seconds;
  const std::string what =
      std::string("idle, 50 FILE receive DIMs at RXMS=10, ") + (notLocal ? "folder taken as not local" : "local folder");
  bench_report(what + ": CPU (this process, background process included)", pct, "% of one core",
               notLocal ? "none, for comparison" : "< 2 %");
  bench_report(what + ": wake-ups of all threads", wakeups, "per s", "none, for comparison");
  interp_run("com fl=e dim=_ALL_ off");
  interp_run("com fl=e dim=_ALL_ disc");
  filewatch_resetLocalTypes();
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) state.SkipWithError("cannot remove the folder");
}
BENCHMARK(BM_IdleFile50)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
