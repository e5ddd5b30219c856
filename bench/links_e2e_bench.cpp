// The links as an operator sees them: real programs (build/zavor, or the
// program in ZAVOR_BIN) driven at their console through a pseudo-terminal,
// linked over loopback. Each benchmark reports its figure and the target
// beside it as counters (and as one plain line on standard output).
// - Idle cost: CPU of the whole program and wake-ups a second of its threads
//   (from /proc/<pid>/task/*) with 50 connected idle UDP DIMs at the default
//   sleep times over 30 s, with 50 FILE receive DIMs at RXMS=10, with one
//   idle DIM at TXMS=0 RXMS=0, and with no DIM at all (the console and the
//   background process alone, for comparison).
// - Stop: COM OFF DISC of 50 connected DIMs, and FINISH with 50 (from the
//   answer to "Exit ?" to the program's end; also without the fixed 1 s pause
//   the shutdown begins with).
// - Latency: two programs linked as in the README's UDP example; A runs a
//   macro "PUT S.i <now>; SEND U PUT T.i <now>", B's background process runs
//   the line, so T.i - S.i is the time from SEND at A to the line having run
//   at B (both clocks are the machine's, in ms). Lines leave A one at a time,
//   each after the link has gone quiet, so at 1000/1000 every line is a new
//   line on an idle side: the target there is one pass of B's process.
// - Modbus TCP server: FC3 reads of 10 registers answered per second to one
//   libmodbus client, against the program's server and against a libmodbus
//   server in this process, one after the other in the same run; at the
//   default sleep times and, for comparison, at RXMS=0 and PROC MS=0.
// - Reconnection: a side reconnecting to a missing serial device (NUV232,
//   receive side owning the port, transmit side sharing it) and to a UDP
//   port another socket holds (RXRECONN): CPU of the whole program (the
//   background process not yet started) over ZAVOR_BENCH_RECONN_S (default
//   20), then the time from the device or port
//   appearing to the side running again and, over UDP, to the first line
//   having run.
// Environment: ZAVOR_BENCH_IDLE_S (idle window, default 30),
// ZAVOR_BENCH_SLOW_LINES (lines at 1000/1000, default 40: each needs a
// quiet link, about 1.5 s; 1000 takes 25 minutes).
#include <benchmark/benchmark.h>

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <dirent.h>
#include <pty.h>
#include <sys/resource.h>

#include "bench_support.h"
#include "support/e2e.h"

#ifndef ZAVOR_BENCH_BIN
#define ZAVOR_BENCH_BIN "build/zavor"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One running program in its own directory, its disclaimer accepted.
class Program {
 public:
  Program() : z_(dir_, {"LOGO=0"}) {
    if (!e2e_acceptDisclaimer(z_)) std::fprintf(stderr, "zavor did not start: %s\n", e2e_tail(z_).c_str());
  }
  // Runs one console line and waits for the next prompt; the output since
  // the line was typed, empty when no prompt came.
  std::string run(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    const size_t m = z_.mark();
    z_.sendLine(line);
    if (!z_.expectSince(m, " > \r\n", timeout)) return "";
    return z_.output().substr(m);
  }
  // Runs the lines as one macro file (quicker than typing them one by one);
  // a source file's command lines begin with three backslashes.
  std::string macro(const std::string& name, const std::string& lines, std::chrono::milliseconds timeout = 60s) {
    std::string text;
    for (size_t start = 0; start < lines.size();) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      text += "\\\\\\" + lines.substr(start, end - start) + "\n";
      start = end + 1;
    }
    dir_.write(name, text);
    return run("macro FILE=" + name, timeout);
  }
  bool expect(const std::string& text, std::chrono::milliseconds timeout = 20s) { return z_.expect(text, timeout); }
  // Waits until both threads of the DIM are in their RUN state (DIMSTAT).
  // Waits until the background process reports RUN (it begins with a fixed
  // pause of its own).
  bool processRuns(std::chrono::milliseconds timeout = 20s) {
    const auto end = Clock::now() + timeout;
    do {
      if (run("proc info").find("Last status: RUN") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < end);
    return false;
  }
  bool linked(const std::string& dim, std::chrono::milliseconds timeout = 20s) {
    const auto end = Clock::now() + timeout;
    do {
      if (run("dimstat " + dim + ".TXPROC").find("TXPROC: 2\r\n") != std::string::npos &&
          run("dimstat " + dim + ".RXPROC").find("RXPROC: 2\r\n") != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < end);
    return false;
  }
  ZavorProcess& z() { return z_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ZavorProcess z_;
};

void useBuiltProgram() {
  static bool once = [] {
    setenv("ZAVOR_BIN", ZAVOR_BENCH_BIN, 0);
    return true;
  }();
  (void)once;
}


// Makes n DIMs I0..I(n-1), each linked to itself over its own loopback UDP
// port at the sleep times given (empty: the defaults), with the background
// process running at its default sleep; waits until the last has both sides
// started and then a little more, so every side is in its idle passes.
bool connectIdle(Program& p, int n, const std::string& sleeps) {
  std::string lines;
  for (int i = 0; i < n; ++i) {
    const std::string d = "I" + std::to_string(i), port = std::to_string(e2e_freeUdpPort());
    lines += "dimnew name=" + d + " type=i32 size=1\n";
    lines += "com dim=" + d + sleeps + " conn on tx UDP 127.0.0.1 " + port + " rx UDP 127.0.0.1 " + port + "\n";
  }
  lines += "proc run\n";
  p.macro("connect.mac", lines);
  const bool ok = p.linked("I" + std::to_string(n - 1));
  if (!ok) std::fprintf(stderr, "%s\n", e2e_tail(p.z()).c_str());
  std::this_thread::sleep_for(2s);
  return ok;
}

// CPU of the whole program over seconds, as % of one core, and wake-ups a
// second of all its threads.
struct Idle {
  double cpuPct = 0;
  double wakeups = 0;
};
Idle idleOver(Program& p, int seconds) {
  const Rates r = ratesOver(p.z().pid(), seconds * 1000);
  return {r.cpuPct, r.wakeups};
}

double idlePercent(Program& p, int seconds) { return idleOver(p, seconds).cpuPct; }

// Makes n DIMs F0..F(n-1), each receiving from a mailbox of its own in the
// program's folder at RXMS=10, with the background process running.
bool connectFileIdle(Program& p, int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) {
    const std::string d = "F" + std::to_string(i);
    lines += "dimnew name=" + d + " type=i32 size=1\n";
    lines += "com dim=" + d + " rxms=10 rxconn rxon rx FILE FILE=" + p.dir().file("box" + std::to_string(i)) + "\n";
  }
  lines += "proc run\n";
  p.macro("connect.mac", lines);
  const auto end = Clock::now() + 20s;
  while (p.run("dimstat F" + std::to_string(n - 1) + ".RXPROC").find("RXPROC: 2\r\n") == std::string::npos)
    if (Clock::now() > end) return false;
  std::this_thread::sleep_for(2s);
  return true;
}

// Argument: number of DIMs; second: 1 for TXMS=0 RXMS=0, 2 for FILE receive
// sides at RXMS=10, else UDP DIMs at the default sleeps.
void BM_IdleCpu(benchmark::State& state) {
  useBuiltProgram();
  const int n = static_cast<int>(state.range(0));
  const bool zero = state.range(1) == 1;
  const bool file = state.range(1) == 2;
  const int seconds = bench_envInt("ZAVOR_BENCH_IDLE_S", 30);
  Idle idle;
  for (auto _ : state) {
    Program p;
    if (file) {
      if (!connectFileIdle(p, n)) state.SkipWithError("the DIMs did not start");
    } else if (n > 0) {
      if (!connectIdle(p, n, zero ? " txms=0 rxms=0" : "")) state.SkipWithError("the DIMs did not connect");
    } else {
      p.run("proc run");
      std::this_thread::sleep_for(2s);
    }
    idle = idleOver(p, seconds);
  }
  state.counters["cpu_percent_one_core"] = idle.cpuPct;
  state.counters["wakeups_per_s"] = idle.wakeups;
  state.counters["run_s"] = seconds;
  const std::string what = n == 0 ? "idle, no DIM (console and process at its default sleep)"
                           : zero ? "idle, 1 DIM at TXMS=0 RXMS=0"
                           : file ? "idle, " + std::to_string(n) + " FILE receive DIMs at RXMS=10"
                                  : "idle, " + std::to_string(n) + " connected UDP DIMs, default sleeps";
  const std::string target = n == 0 ? "none, for comparison" : file ? "< 2 %" : n == 50 ? "< 0.5 %" : "< 1 %";
  bench_report(what + ": CPU", idle.cpuPct, "% of one core", target);
  bench_report(what + ": wake-ups of all threads", idle.wakeups, "per s", "none, for comparison");
}
BENCHMARK(BM_IdleCpu)
    ->Args({50, 0})
    ->Args({50, 2})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Argument: 0 a missing serial device, 1 a busy UDP port.
void BM_ReconnectMissing(benchmark::State& state) {
  useBuiltProgram();
  const bool udp = state.range(0) != 0;
  const int seconds = bench_envInt("ZAVOR_BENCH_RECONN_S", 20);
  double pct = 0, upMs = -1, lineMs = -1;
  for (auto _ : state) {
    Program p;
    const std::string dev = p.dir().file("ttyX");
    int holder = -1, port = 0;
    if (udp) {
      holder = e2e_boundUdpSocket(port);
      p.run("dimnew name=X type=i32 size=1");
      p.run("dimnew name=U type=i32 size=1");
      p.run("com dim=U rxreconn rxconn rxon rx UDP ANY " + std::to_string(port));
    } else {
      p.run("dimnew name=N type=nuv");
      p.run("com dim=N conn on reconn rx NUV232 " + dev + " 9600 tx _SHARE_");
    }
    const std::string dim = udp ? "U" : "N";
    std::this_thread::sleep_for(2s);
    // The side's own cost: the background process (about 100 passes a
    // second at its default sleep) starts only afterwards.
    pct = idlePercent(p, seconds);
    p.run("proc run");
    p.processRuns();
    // The device or port appears.
    int master = -1, slave = -1;
    if (udp) {
      close(holder);
    } else {
      char name[256];
      if (openpty(&master, &slave, name, nullptr, nullptr) != 0 || symlink(name, dev.c_str()) != 0)
        state.SkipWithError("no pseudo-terminal");
    }
    const auto t0 = Clock::now();
    while (msSince(t0) < 20000) {
      if (p.run("dimstat " + dim + ".RXPROC").find("RXPROC: 2\r\n") != std::string::npos) {
        upMs = msSince(t0);
        break;
      }
    }
    if (udp && upMs >= 0) {
      int own = 0;
      const int s = e2e_boundUdpSocket(own);
      while (msSince(t0) < 20000) {
        e2e_sendUdp(s, port, "put X.0 1");
        if (p.run("read X.0").find("\r\n1\r\n") != std::string::npos) {
          lineMs = msSince(t0);
          break;
        }
      }
      close(s);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  state.counters["cpu_percent_one_core"] = pct;
  state.counters["up_ms"] = upMs;
  const std::string what = udp ? "reconnecting to a busy UDP port" : "reconnecting to a missing serial device";
  bench_report(what + ", CPU over " + std::to_string(seconds) + " s", pct, "% of one core", "< 1 %");
  bench_report(what + ", from its appearing to RUN", upMs, "ms", udp ? "within one retry (10 ms) plus a console look" :
         "within one retry (1 s) plus a console look");
  if (udp) bench_report(what + ", from its appearing to the first line run", lineMs, "ms", "within one retry");
}
BENCHMARK(BM_ReconnectMissing)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// COM OFF DISC of the n connected DIMs I0..I<n-1>, in ms; the benchmark is
// skipped when not every one reported itself disconnected.
double comOffDiscMs(Program& p, int n, benchmark::State& state) {
  const auto t0 = Clock::now();
  const std::string out = p.run("com dim=_ALL_ off disc", 60s);
  const double ms = msSince(t0);
  if (out.empty() || out.find("DIM I" + std::to_string(n - 1) + " disconnected") == std::string::npos)
    state.SkipWithError("COM OFF DISC did not report every DIM disconnected");
  return ms;
}

void BM_StopComOffDisc(benchmark::State& state) {
  useBuiltProgram();
  const int n = 50;
  double ms = 0;
  for (auto _ : state) {
    Program p;
    if (!connectIdle(p, n, "")) state.SkipWithError("the DIMs did not connect");
    ms = comOffDiscMs(p, n, state);
  }
  state.counters["stop_ms"] = ms;
  state.counters["target_ms_below"] = 200;
  bench_report("COM OFF DISC of 50 connected DIMs", ms, "ms", "< 200 ms");
}
BENCHMARK(BM_StopComOffDisc)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Descriptors the program holds now (/proc/<pid>/fd), and its threads.
int countEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// 200 UDP DIMs connected both ways, each to itself, under the usual soft
// open-file limit of 1024 (hard 4096): descriptors, threads and resident
// memory with all of them up, whether every one carries a line, idle CPU
// over ZAVOR_BENCH_BIG_IDLE_S (default 10), and COM OFF DISC of all.
void BM_Udp200BothWays(benchmark::State& state) {
  useBuiltProgram();
  const int n = 200;
  const int idleS = bench_envInt("ZAVOR_BENCH_BIG_IDLE_S", 10);
  int fdsBase = 0, fds = 0, threads = 0, carried = 0;
  long rssKb = 0;
  double idle = 0, offMs = 0;
  for (auto _ : state) {
    e2e_setChildLimit(RLIMIT_NOFILE, 1024, 4096);
    Program p;
    e2e_clearChildLimits();
    const std::string procDir = "/proc/" + std::to_string(p.z().pid());
    fdsBase = countEntries(procDir + "/fd");
    if (!connectIdle(p, n, "")) state.SkipWithError("the DIMs did not connect");
    fds = countEntries(procDir + "/fd");
    threads = countEntries(procDir + "/task");
    rssKb = p.z().residentKb();
    std::string lines;
    for (int i = 0; i < n; ++i) lines += "send I" + std::to_string(i) + " put I" + std::to_string(i) + ".0 " + std::to_string(1000 + i) + "\n";
    p.macro("send.mac", lines);
    for (int i = 0; i < n; ++i)
      if (e2e_waitValue(p.z(), "I" + std::to_string(i) + ".0", 1000 + i, 50)) ++carried;
    idle = idlePercent(p, idleS);
    offMs = comOffDiscMs(p, n, state);
  }
  state.counters["descriptors"] = fds;
  state.counters["descriptors_per_dim"] = static_cast<double>(fds - fdsBase) / n;
  state.counters["threads"] = threads;
  state.counters["rss_kb"] = static_cast<double>(rssKb);
  state.counters["dims_carrying"] = carried;
  state.counters["idle_cpu_pct"] = idle;
  state.counters["com_off_disc_ms"] = offMs;
  bench_report("200 UDP DIMs both ways: descriptors held", fds, "", "under the soft limit of 1024");
  bench_report("200 UDP DIMs both ways: descriptors a DIM", static_cast<double>(fds - fdsBase) / n, "", "none, for comparison");
  bench_report("200 UDP DIMs both ways: threads", threads, "", "none, for comparison");
  bench_report("200 UDP DIMs both ways: resident memory", static_cast<double>(rssKb), "kB", "none, for comparison");
  bench_report("200 UDP DIMs both ways: DIMs that carried their line", carried, "", "200");
  bench_report("200 UDP DIMs both ways: idle CPU", idle, "% of a core", "none, for comparison");
  bench_report("COM OFF DISC of 200 connected UDP DIMs", offMs, "ms", "< 500 ms");
}
BENCHMARK(BM_Udp200BothWays)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr double kFinishPauseMs = 1000;

void BM_StopFinish(benchmark::State& state) {
  useBuiltProgram();
  const int n = 50;
  double ms = 0;
  for (auto _ : state) {
    Program p;
    if (!connectIdle(p, n, "")) state.SkipWithError("the DIMs did not connect");
    const size_t m = p.z().mark();
    p.z().sendLine("finish");
    if (!p.z().expectSince(m, "Exit ? (Y/N) ")) state.SkipWithError("FINISH did not ask");
    const auto t0 = Clock::now();
    p.z().sendLine("y");
    const bool ended = p.z().waitExit(60s);
    ms = msSince(t0);
    if (!ended) state.SkipWithError("the program did not end");
  }
  // The shutdown begins with a fixed 1 s pause (lines just handed to a link
  // still go out); the stop proper is what follows it.
  const double stopMs = ms - kFinishPauseMs;
  state.counters["finish_ms"] = ms;
  state.counters["stop_after_pause_ms"] = stopMs;
  state.counters["target_ms_below"] = 500;
  bench_report("FINISH with 50 connected DIMs, its 1 s pause included", ms, "ms", "none, for comparison");
  bench_report("FINISH with 50 connected DIMs, the stop after its 1 s pause", stopMs, "ms", "< 500 ms");
}
BENCHMARK(BM_StopFinish)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The values of name.0 .. name.(n-1), read at the console with DIMOP.
std::vector<long> readValues(Program& p, const std::string& name, int n) {
  std::vector<long> v;
  const std::string out = p.run("dimop dst=" + name + ".0 i=" + std::to_string(n) + " op= dst");
  // The answer is one line " > " + the values, each followed by a blank.
  static const std::regex line("\r\n > ([-0-9 ]*)\r\n"), num("-?[0-9]+");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return v;
  const std::string values = m[1];
  for (std::sregex_iterator it(values.begin(), values.end(), num), e; it != e; ++it) v.push_back(std::stol(it->str()));
  return v;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Arguments: TXMS/RXMS of both sides, number of lines (0: the slow-line count
// from the environment), pause in ms after each line.
void BM_LatencyTwoPrograms(benchmark::State& state) {
  useBuiltProgram();
  const int ms = static_cast<int>(state.range(0));
  const int lines = state.range(1) > 0 ? static_cast<int>(state.range(1)) : bench_envInt("ZAVOR_BENCH_SLOW_LINES", 40);
  const int gapMs = static_cast<int>(state.range(2));
  std::vector<double> lat;
  int lost = 0;
  for (auto _ : state) {
    Program a, b;
    const std::string pa = std::to_string(e2e_freeUdpPort()), pb = std::to_string(e2e_freeUdpPort());
    const std::string size = std::to_string(lines);
    const std::string sleeps = " txms=" + std::to_string(ms) + " rxms=" + std::to_string(ms);
    a.run("dimnew name=S type=i32 size=" + size);
    a.run("dimnew name=U type=i32 size=1");
    b.run("dimnew name=T type=i32 size=" + size);
    b.run("dimnew name=U type=i32 size=1");
    a.run("com dim=U" + sleeps + " conn on tx UDP 127.0.0.1 " + pb + " rx UDP ANY " + pa);
    b.run("com dim=U" + sleeps + " conn on tx UDP 127.0.0.1 " + pa + " rx UDP ANY " + pb);
    b.run("proc run");
    if (!a.linked("U") || !b.linked("U")) state.SkipWithError("the link did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1000, 2 * ms)));
    // Milliseconds since 00:00 UTC of the day the run started (the clock
    // variable counts days as a floating number).
    const long day = static_cast<long>(
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() /
        24);
    const std::string now = "(nowutcr - " + std::to_string(25569 + day) + ") * 86400000";
    for (int i = 0; i < lines; ++i) {
      const std::string idx = std::to_string(i);
      a.macro("step.mac", "put S." + idx + " " + now + "\nsend U put T." + idx + " " + now + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1000, 3 * ms)));
    const std::vector<long> s = readValues(a, "S", lines), t = readValues(b, "T", lines);
    for (int i = 0; i < lines && i < static_cast<int>(s.size()) && i < static_cast<int>(t.size()); ++i) {
      if (t[i] == 0 || s[i] == 0)
        ++lost;
      else
        lat.push_back(static_cast<double>(t[i] - s[i]));
    }
    if (static_cast<int>(s.size()) < lines || static_cast<int>(t.size()) < lines)
      lost += lines - static_cast<int>(std::min(s.size(), t.size()));
  }
  const double med = percentile(lat, 0.5), p99 = percentile(lat, 0.99), mx = percentile(lat, 1.0);
  state.counters["lines"] = lines;
  state.counters["not_arrived"] = lost;
  state.counters["median_ms"] = med;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = mx;
  const std::string tag = "latency at TXMS/RXMS " + std::to_string(ms) + "/" + std::to_string(ms) + " (" +
                          std::to_string(lines) + " lines, " + std::to_string(lost) + " not arrived)";
  bench_report(tag + " median", med, "ms", ms <= 10 ? "no worse than 10-11 ms" : "no worse than before");
  bench_report(tag + " p99", p99, "ms", "no worse than before");
  if (ms >= 1000)
    bench_report(tag + " max, a new line on an idle side", mx, "ms", "within one pass of B's process, about 10 ms");
}
BENCHMARK(BM_LatencyTwoPrograms)
    ->Args({10, 1000, 40})
    ->Args({1000, 0, 1500})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A libmodbus server in this process with 10 holding registers, for one client.
class LibmodbusServer {
 public:
  explicit LibmodbusServer(int port) : port_(port) {
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    map_ = modbus_mapping_new(0, 0, 10, 0);
    listen_ = modbus_tcp_listen(ctx_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~LibmodbusServer() {
    thread_.join();
    if (listen_ >= 0) close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }

 private:
  void serve() {
    if (modbus_tcp_accept(ctx_, &listen_) < 0) return;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      const int rc = modbus_receive(ctx_, query);
      if (rc > 0)
        modbus_reply(ctx_, query, rc, map_);
      else if (rc < 0)
        break;
    }
    modbus_close(ctx_);
  }
  int port_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  std::thread thread_;
};

struct ReadRate {
  double perSecond = 0;
  long errors = 0;
};

// Reads 10 holding registers from address 0 as often as the server answers, for seconds.
ReadRate clientRate(int port, int seconds) {
  ReadRate r;
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(c, 2, 0);
  for (int tries = 0; modbus_connect(c) != 0 && tries < 50; ++tries) std::this_thread::sleep_for(100ms);
  uint16_t regs[10];
  long ok = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    if (modbus_read_registers(c, 0, 10, regs) == 10) {
      ++ok;
    } else {
      if (r.errors == 0)
        std::fprintf(stderr, "modbus read %ld at port %d failed: %s\n", ok + 1, port, modbus_strerror(errno));
      ++r.errors;
      modbus_close(c);
      modbus_connect(c);
    }
  }
  r.perSecond = static_cast<double>(ok) / (msSince(t0) / 1000.0);
  modbus_close(c);
  modbus_free(c);
  return r;
}

// Argument: 0 at the default sleep times, 1 at RXMS=0 and PROC MS=0.
void BM_ModbusServerRate(benchmark::State& state) {
  useBuiltProgram();
  const bool fast = state.range(0) != 0;
  const int seconds = 5;
  ReadRate ours, lib;
  for (auto _ : state) {
    Program p;
    const int port = e2e_freeTcpPort();
    p.run("dimnew name=V type=i32 size=10");
    p.run(std::string("com dim=V") + (fast ? " rxms=0" : "") + " conn on rx MBTCP ANY " + std::to_string(port) +
          " HR_ADR=V.0:10");
    p.run(fast ? "proc ms=0 run" : "proc run");
    if (!p.processRuns()) state.SkipWithError("the background process did not start");
    ours = clientRate(port, seconds);
    const int libPort = e2e_freeTcpPort();
    LibmodbusServer server(libPort);
    lib = clientRate(libPort, seconds);
  }
  state.counters["zavor_per_s"] = ours.perSecond;
  state.counters["zavor_errors"] = static_cast<double>(ours.errors);
  state.counters["libmodbus_per_s"] = lib.perSecond;
  state.counters["target_per_s_at_least"] = 1000;
  const std::string sleeps = fast ? "RXMS=0 and PROC MS=0" : "default sleeps";
  bench_report("Modbus TCP server, FC3 x10 registers, " + sleeps + " (errors " + std::to_string(ours.errors) + ")",
         ours.perSecond, "answers/s", fast ? "for comparison" : ">= 1000/s");
  bench_report("libmodbus server, same client", lib.perSecond, "answers/s", "reference");
}
BENCHMARK(BM_ModbusServerRate)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
