// What the end-to-end benchmarks share: settings from the environment, the
// figures as plain lines, and the CPU time and wake-ups of a running
// program's threads (from /proc/<pid>/task/*).
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>

inline int bench_envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

// One figure as a plain line beside the counters, with its target.
inline void bench_report(const std::string& what, double value, const std::string& unit, const std::string& target) {
  std::printf("FIGURE %s: %.3f %s (target %s)\n", what.c_str(), value, unit.c_str(), target.c_str());
  std::fflush(stdout);
}

// What the program's threads have used so far.
struct Usage {
  double cpuNs = 0;       // run time of all threads
  long wakeups = 0;       // voluntary context switches of all threads
  long mainWakeups = 0;   // the same of the main thread
};

inline long switchesOf(const std::string& taskDir) {
  std::ifstream f(taskDir + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return 0;
}

inline Usage usageOf(pid_t pid) {
  Usage u;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return u;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    std::ifstream s(task + "/schedstat");
    double ns = 0;
    if (s >> ns) u.cpuNs += ns;
    const long w = switchesOf(task);
    u.wakeups += w;
    if (std::string(e->d_name) == std::to_string(pid)) u.mainWakeups = w;
  }
  closedir(d);
  return u;
}

// What a program's threads used over a period: CPU in per cent of one core,
// wake-ups a second (of all threads and of the main thread), and the
// period's length in seconds.
struct Rates {
  double cpuPct = 0;
  double wakeups = 0;
  double mainWakeups = 0;
  double wallS = 0;
};

// Waits ms and measures what the threads of pid used meanwhile.
inline Rates ratesOver(pid_t pid, int64_t ms) {
  const Usage u0 = usageOf(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const Usage u1 = usageOf(pid);
  Rates r;
  r.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpuPct = 100.0 * (u1.cpuNs - u0.cpuNs) / 1e9 / r.wallS;
  r.wakeups = static_cast<double>(u1.wakeups - u0.wakeups) / r.wallS;
  r.mainWakeups = static_cast<double>(u1.mainWakeups - u0.mainWakeups) / r.wallS;
  return r;
}

// Voluntary context switches of each thread of this program, by thread id.
inline std::map<std::string, long> switchesByThread() {
  std::map<std::string, long> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out[e->d_name] = switchesOf(std::string("/proc/self/task/") + e->d_name);
  }
  closedir(d);
  return out;
}
