// NUV links against the device-network simulator over a pseudo-terminal:
//  - SEND -> REPLY round trips through the DIM's own transmit and receive
//    threads, at two thread sleep settings, with the simulator's line paced
//    at 9600 baud and unpaced: median and p95 of 200 exchanges, and the
//    line's physical time for request plus reply;
//  - a continuous status stream at 115,200 baud for 60 s read by the serial
//    receive link: frames written against lines decoded, tail overflows;
//  - a NUV DIM in phase mode sending 50 frames, each waiting for the
//    interface's status (cyclic every 100 ms, and every 400 ms): wake-ups a
//    second of the DIM's threads (voluntary context switches of every thread
//    the connection started) against the passes those threads made.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "links/io/serial.h"
#include "nuv/nuv_encode.h"
#include "nuv/nuv_links.h"
#include "nuv/sim/nuv_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  globals_reset();
  flag_clear(qsf_echo);
  main_registerAllCommands();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Args: TXMS, RXMS, paced baud (0: unpaced).
void BM_SendReplyRoundTrip(benchmark::State& state) {
  setUp();
  const int txms = static_cast<int>(state.range(0));
  const int rxms = static_cast<int>(state.range(1));
  const int baud = static_cast<int>(state.range(2));
  nuvsim::NetworkConfig cfg;
  cfg.statusPeriod = nuvsim::Ms(0);
  nuvsim::Network net(cfg);
  net.addDevice(nuvsim::nodeNumber("A1"), nuvsim::Kind::Input, 0);
  net.faults.pace = baud > 0;
  net.faults.paceBaud = baud;
  nuvsim::PtyPort pty;
  nuvsim::Server server(net, pty);
  server.start();

  interp_run("dimnew fl=e name=NB type=NUV");
  TdimPtr d = dim_find("NB");
  auto* nuv = dim_as<TdimNuv>(d.get());
  interp_run("com fl=e dim=NB txms=" + std::to_string(txms) + " rxms=" + std::to_string(rxms) +
              " conn on tx NUV232 " + pty.slavePath() + " " + std::to_string(baud > 0 ? baud : 115200) +
              " rx _SHARE_");
  // The physical time of request plus reply on the paced line.
  TopArrOfByte request;
  nuv_encodePacket(request, "NB", "PUT_IO A1");
  nuvsim::Network probe;
  probe.addDevice(nuvsim::nodeNumber("A1"), nuvsim::Kind::Input, 0);
  auto replies = probe.request(nuvsim::Bytes(request.begin(), request.end()));
  const size_t replyBytes = replies.empty() ? 0 : replies.front().size();
  const size_t lineBytes = request.size() + replyBytes;

  // One exchange: the time until the REPLY item holds the answer (< 0: none
  // within the wait).
  auto exchange = [&](std::chrono::milliseconds wait) {
    {
      std::lock_guard<std::mutex> g(nuv->dataMutex);
      nuv->ifStat.reply.clear();
    }
    const auto t0 = Clock::now();
    interp_run("send fl=e NB PUT_IO A1");
    while (Clock::now() - t0 < wait) {
      {
        std::lock_guard<std::mutex> g(nuv->dataMutex);
        if (nuv->ifStat.reply.find("GET_IO") != std::string::npos)
          return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return -1.0;
  };
  // The threads start after their start delay: one exchange first, untimed.
  exchange(std::chrono::milliseconds(3000));
  std::vector<double> ms;
  int lost = 0;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 200; ++i) {
      const double t = exchange(std::chrono::milliseconds(2000));
      if (t < 0) ++lost;
      else ms.push_back(t);
    }
  }
  interp_run("com fl=e dim=NB off");
  interp_run("com fl=e dim=NB disc");
  interp_run("dimdel fl=e name=NB");
  server.stop();
  if (!ms.empty()) {
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
  }
  state.counters["lost"] = lost;
  // Physical time at the baud rate: request plus reply, and the reply alone
  // (the simulator paces what it sends; the program's writes to a pty are
  // not paced).
  state.counters["line_ms"] = baud > 0 ? static_cast<double>(lineBytes) * 10.0 * 1000.0 / baud : 0.0;
  state.counters["reply_line_ms"] = baud > 0 ? static_cast<double>(replyBytes) * 10.0 * 1000.0 / baud : 0.0;
}
BENCHMARK(BM_SendReplyRoundTrip)
    ->Args({100, 10, 9600})
    ->Args({100, 10, 0})
    ->Args({0, 0, 9600})
    ->Args({0, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Status frames written at the line rate of 115,200 baud for 60 s; the
// serial receive link reads them on its own thread as the DIM's receive
// thread would.
void BM_StatusStream(benchmark::State& state) {
  setUp();
  const int seconds = static_cast<int>(state.range(0));
  nuvsim::PtyPort pty;
  TdimPtr d = dim_make("NS", TdimType::Nuv, 0);
  dim_add(d);
  auto port = std::make_shared<TlinkSerial>();
  port->open(pty.slavePath(), 115200);
  {
    std::lock_guard<std::mutex> g(d->linkMutex);
    d->rx().setParams({"NUV232", pty.slavePath(), "115200"});
    d->rx().link = port;
  }
  const nuvsim::Bytes frame = nuvsim::statusFrame(0xBB, 0x00);
  uint64_t written = 0, decoded = 0, good = 0;
  for (auto _ : state) {
    std::atomic<bool> writing{true};
    std::thread rx([&] {
      TopArrOfByte tail;
      TopArrOfAnsiString lines, hex;
      auto idleSince = Clock::now();
      while (writing || Clock::now() - idleSince < std::chrono::milliseconds(300)) {
        lines.clear();
        hex.clear();
        nuv_serialRx(*d, tail, lines, hex);
        decoded += lines.size();
        for (auto& l : lines)
          if (l.rfind("GETNUVDATA", 0) == 0) ++good;
        if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else idleSince = Clock::now();
      }
    });
    // 10 bits a byte: one frame every 7 * 10 / 115200 s.
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    const double perFrameUs = 7.0 * 10.0 * 1e6 / 115200.0;
    while (Clock::now() < end) {
      const double dueUs = static_cast<double>(written) * perFrameUs;
      const double nowUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (nowUs < dueUs) {
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(dueUs - nowUs)));
        continue;
      }
      // Writes batched as a line driver would hand them on.
      int n = std::min<int>(16, static_cast<int>((nowUs - dueUs) / perFrameUs) + 1);
      nuvsim::Bytes chunk;
      for (int i = 0; i < n; ++i) chunk.insert(chunk.end(), frame.begin(), frame.end());
      if (pty.write(chunk)) written += static_cast<uint64_t>(n);
    }
    writing = false;
    rx.join();
  }
  std::string msg;
  {
    std::lock_guard<std::mutex> g(d->linkMutex);
    msg = d->rx().proc.outMsg;
  }
  port->close();
  dim_remove("NS");
  state.counters["frames_written"] = static_cast<double>(written);
  state.counters["lines_decoded"] = static_cast<double>(decoded);
  state.counters["status_lines"] = static_cast<double>(good);
  state.counters["overflow_notes"] = msg.find("end of packet") == std::string::npos ? 0 : 1;
}
BENCHMARK(BM_StatusStream)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The threads of this process, by id.
std::set<std::string> taskIds() {
  std::set<std::string> ids;
  for (const auto& [id, switches] : switchesByThread()) ids.insert(id);
  return ids;
}

long switchesOfTasks(const std::set<std::string>& ids) {
  long n = 0;
  for (const std::string& id : ids) n += switchesOf("/proc/self/task/" + id);
  return n;
}

// Arg: the interface's status period in ms. The DIM's threads at their
// default sleep times (transmit 100 ms, receive 10 ms); the simulator and
// this thread are not counted.
void BM_PhaseModeWakeups(benchmark::State& state) {
  setUp();
  const int statusMs = static_cast<int>(state.range(0));
  constexpr int kFrames = 50;
  nuvsim::NetworkConfig cfg;
  cfg.statusPeriod = nuvsim::Ms(statusMs);
  nuvsim::Network net(cfg);
  net.addDevice(nuvsim::nodeNumber("A1"), nuvsim::Kind::Input, 0);
  nuvsim::PtyPort pty;
  nuvsim::Server server(net, pty);
  server.start();
  const std::set<std::string> before = taskIds();
  interp_run("dimnew fl=e name=NP type=NUV");
  TdimPtr d = dim_find("NP");
  interp_run("com fl=e dim=NP conn on tx NUV232 " + pty.slavePath() + " 115200 rx _SHARE_");
  while (d->tx().proc.status.load() != 2 || d->rx().proc.status.load() != 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::set<std::string> threads;
  for (const std::string& id : taskIds())
    if (!before.count(id)) threads.insert(id);
  interp_run("put fl=e NP.PHASE 1");
  const auto answered = [&] { return server.with([](nuvsim::Network& n) { return n.answered; }); };
  double wall = 0, wakeups = 0, passes = 0;
  int sent = 0;
  for (auto _ : state) {
    // Settled: one exchange first, untimed.
    const int first = answered();
    interp_run("send fl=e NP PUT_IO A1");
    while (answered() == first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int start = answered();
    const long w0 = switchesOfTasks(threads);
    const long p0 = d->tx().proc.cycles.load() + d->rx().proc.cycles.load();
    const auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) interp_run("send fl=e NP PUT_IO A1");
    const auto limit = t0 + std::chrono::seconds(60);
    while (answered() < start + kFrames && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    wakeups = static_cast<double>(switchesOfTasks(threads) - w0);
    passes = static_cast<double>(d->tx().proc.cycles.load() + d->rx().proc.cycles.load() - p0);
    sent = answered() - start;
  }
  interp_run("com fl=e dim=NP off");
  interp_run("com fl=e dim=NP disc");
  interp_run("dimdel fl=e name=NP");
  server.stop();
  if (sent < kFrames) state.SkipWithError("not every frame was answered");
  state.counters["frames"] = sent;
  state.counters["wall_s"] = wall;
  state.counters["wakeups_per_s"] = wakeups / wall;
  state.counters["passes_per_s"] = passes / wall;
  state.counters["wakeups_per_frame"] = wakeups / kFrames;
  const std::string what = "phase mode, 50 frames, status every " + std::to_string(statusMs) + " ms";
  bench_report(what + ": wake-ups of the DIM's threads", wakeups / wall, "per s",
               "the passes/s of its threads plus a handful");
  bench_report(what + ": passes of the DIM's threads", passes / wall, "per s", "none, for comparison");
}
BENCHMARK(BM_PhaseModeWakeups)->Arg(100)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
