// A data log that cannot be saved, with the real background thread at its
// default sleep, on a small filesystem of the benchmark's own (a tmpfs in a
// private mount namespace, which the program enters first):
// - BM_LogThatCannotBeSaved: a 12 MB transmit log (MAXSIZE=20000) with one
//   record waiting, the disk full (argument 0) or read-only (1). Over a period:
//   the CPU the program used as a percentage of one core, the bytes it read
//   and wrote a second (rchar and wchar of /proc/self/io), the save attempts
//   and the passes of the background process a second.
// - BM_LogBacklogWhileDiskFull: the default 100 KB cap, one 1000-character
//   record a pass while the disk is full: the growth of the resident memory
//   and what waits at the end; then the disk is freed and what waits written.
// Environment: ZAVOR_BENCH_LOGSAVE_S (period of the first, default 10 s),
// ZAVOR_BENCH_LOGMEM_S (of the second, default 60 s).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "common/datetime.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "links/core/rxtx_log.h"
#include "process/process.h"
#include "process/process_internal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Enters a mount namespace of the program's own (with a user namespace when
// not root), while it has no other thread yet. Once.
bool privateMounts() {
  static const bool ok = [] {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) return false;
    if (uid != 0) {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return ok;
}

// A tmpfs of kb KiB on a folder of its own.
struct Disk {
  std::string dir;
  explicit Disk(size_t kb) {
    char tmpl[] = "/tmp/zavor-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    const std::string opts = "size=" + std::to_string(kb) + "k";
    if (::mount("tmpfs", tmpl, "tmpfs", 0, opts.c_str()) != 0) {
      ::rmdir(tmpl);
      return;
    }
    dir = tmpl;
    opts_ = opts;
  }
  ~Disk() {
    if (dir.empty()) return;
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
  }
  void fill() const {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string block(1 << 16, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    const std::string small(512, 'f');
    while (fd >= 0 && ::write(fd, small.data(), small.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  void free() const { ::unlink((dir + "/filler").c_str()); }
  bool readOnly() const { return ::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, opts_.c_str()) == 0; }

 private:
  std::string opts_;
};

std::atomic<long> gAttempts{0};
void countAttempt(TdimH& dim, bool tx, const TprocLogSaveOutcome& o) {
  ++gAttempts;
  rxtxlog_saveOutcome(dim, tx, o);
}
std::atomic<long> gPasses{0};
TdimPtr gDim;
std::atomic<bool> gRecordEachPass{false};
void onPass() {
  ++gPasses;
  if (gRecordEachPass.load() && gDim) rxtxlog_txFilter(*gDim, "rec " + std::string(996, 'x'));
}

struct Io {
  double cpuS = 0;
  long readBytes = 0, writtenBytes = 0;
};
Io ioNow() {
  Io io;
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  io.cpuS = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::ifstream f("/proc/self/io");
  std::string key;
  long v = 0;
  while (f >> key >> v) {
    if (key == "rchar:") io.readBytes = v;
    if (key == "wchar:") io.writtenBytes = v;
  }
  return io;
}
long rssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The program as it runs: commands registered, the DIM with its transmit log
// on the file, the background process started.
bool start(const std::string& file, int32_t maxKB) {
  globals_reset();
  main_registerAllCommands();
  proc_setLogSaveHook(countAttempt);
  proc_setPassProbe(onPass);
  rxtxlog_setSettleMs(0);
  gDim = dim_make("L", TdimType::U16, 1);
  if (!dim_add(gDim)) return false;
  interp_run("log fl=e dim=L txlog=on txdata=rec txsavetime=1 txmaxsize=" + std::to_string(maxKB) + " txfile=" + file);
  interp_run("proc fl=e run");
  const auto end = Clock::now() + 10s;
  while (!proc_running() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  return proc_running();
}

void stop() {
  gRecordEachPass = false;
  interp_run("proc fl=e end");
  proc_waitEnded(10000);
  proc_setPassProbe(nullptr);
  gDim.reset();
  dim_releaseAll();
}

void writeLog(const std::string& file, size_t bytes) {
  std::ofstream f(file, std::ios::binary);
  const std::string rec = "\n<REC>\n[2026.01.01.00.00.00.000] \nrec " + std::string(1000, 'o') + "\n";
  for (size_t n = 0; n < bytes; n += rec.size()) f << rec;
  f << "\n";
}

// Argument: 0 the disk full, 1 read-only, 2 neither (the same program with
// nothing to save, for comparison).
void BM_LogThatCannotBeSaved(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const bool readOnly = mode == 1;
  const int seconds = bench_envInt("ZAVOR_BENCH_LOGSAVE_S", 10);
  if (!privateMounts()) {
    state.SkipWithError("no mount namespace of its own");
    return;
  }
  double cpuPct = 0, readMBs = 0, writtenMBs = 0, attempts = 0, passes = 0;
  for (auto _ : state) {
    Disk disk(14 * 1024);
    if (disk.dir.empty()) {
      state.SkipWithError("no tmpfs");
      return;
    }
    const std::string file = disk.dir + "/tx.log";
    writeLog(file, 12u << 20);
    if (mode == 0) disk.fill();
    if (readOnly && !disk.readOnly()) {
      state.SkipWithError("cannot remount read-only");
      return;
    }
    if (!start(file, 20000)) {
      state.SkipWithError("the background process did not start");
      return;
    }
    // A record longer than a page, so that the space the file's last page
    // has left cannot take it.
    if (mode != 2) rxtxlog_txFilter(*gDim, "rec waiting " + std::string(8000, 'w'));
    std::this_thread::sleep_for(2s);  // the first attempts are made
    const Io a = ioNow();
    const long at0 = gAttempts.load(), p0 = gPasses.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Io b = ioNow();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    cpuPct = 100.0 * (b.cpuS - a.cpuS) / wall;
    readMBs = (b.readBytes - a.readBytes) / wall / 1e6;
    writtenMBs = (b.writtenBytes - a.writtenBytes) / wall / 1e6;
    attempts = (gAttempts.load() - at0) / wall;
    passes = (gPasses.load() - p0) / wall;
    stop();
  }
  state.counters["cpu_percent_one_core"] = cpuPct;
  state.counters["read_MB_per_s"] = readMBs;
  state.counters["written_MB_per_s"] = writtenMBs;
  state.counters["save_attempts_per_s"] = attempts;
  state.counters["passes_per_s"] = passes;
  const std::string what = mode == 2 ? std::string("12 MB log, MAXSIZE=20000, nothing waiting")
                                     : std::string("12 MB log, MAXSIZE=20000, one record waiting, disk ") +
                                           (readOnly ? "read-only" : "full");
  bench_report(what + ": CPU", cpuPct, "% of one core", mode == 2 ? "for comparison" : "< 1 %");
  bench_report(what + ": read", readMBs, "MB/s", "no whole-file copy more often than the save period (1 s)");
  bench_report(what + ": written", writtenMBs, "MB/s", "no whole-file copy more often than the save period (1 s)");
  bench_report(what + ": save attempts", attempts, "per s", "1 a save period");
  bench_report(what + ": passes of the background process", passes, "per s", "about 99 (sleep 10 ms)");
}
BENCHMARK(BM_LogThatCannotBeSaved)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LogBacklogWhileDiskFull(benchmark::State& state) {
  const int seconds = bench_envInt("ZAVOR_BENCH_LOGMEM_S", 60);
  if (!privateMounts()) {
    state.SkipWithError("no mount namespace of its own");
    return;
  }
  double growthMB = 0, keptKB = 0, records = 0, written = 0;
  for (auto _ : state) {
    Disk disk(1024);
    if (disk.dir.empty()) {
      state.SkipWithError("no tmpfs");
      return;
    }
    const std::string file = disk.dir + "/tx.log";
    writeLog(file, 10u << 10);
    disk.fill();
    if (!start(file, 100)) {
      state.SkipWithError("the background process did not start");
      return;
    }
    gRecordEachPass = true;
    std::this_thread::sleep_for(2s);
    const long rss0 = rssKb();
    const long p0 = gPasses.load();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    growthMB = (rssKb() - rss0) / 1024.0;
    records = static_cast<double>(gPasses.load() - p0);
    TrxtxLog& log = gDim->tx().log;
    const size_t recordSize = rxtxlog_record("<REC>", dt_stampProc(), "rec " + std::string(996, 'x'), nullptr).size();
    keptKB = static_cast<double>((log.save.handedCount() + log.save.pendingCount()) * recordSize) / 1024.0;
    // Room again: what waits is written at the next attempt.
    gRecordEachPass = false;
    disk.free();
    const auto end = Clock::now() + 5s;
    while ((log.save.ready() || log.save.pendingCount() > 0) && Clock::now() < end) std::this_thread::sleep_for(50ms);
    struct stat st;
    written = ::stat(file.c_str(), &st) == 0 ? st.st_size / 1024.0 : 0;
    stop();
  }
  state.counters["rss_growth_MB"] = growthMB;
  state.counters["kept_KB"] = keptKB;
  state.counters["records_sent"] = records;
  state.counters["file_KB_after"] = written;
  const std::string what = "backlog, cap 100 KB, one 1000-character record a pass, disk full for " +
                           std::to_string(seconds) + " s";
  bench_report(what + ": resident memory growth", growthMB, "MB", "the cap plus a few MB");
  bench_report(what + ": records waiting at the end", keptKB, "KB", "about the cap (2.5 caps at most)");
  bench_report(what + ": records sent", records, "", "for comparison");
  bench_report(what + ": file once there is room", written, "KB", "the cap");
}
BENCHMARK(BM_LogBacklogWhileDiskFull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
