// Piped console input: the real program run as `zavor < file`, its output
// to /dev/null, in a fresh folder of its own. Each run accepts the disclaimer,
// makes a DIM, takes the measured input and ends with FINISH; the same run
// without the measured input is timed too and taken off, so the figures are
// those of reading and running the input alone.
//   lines:    100,000 WRITE lines (lines/s and MB/s);
//   longline: one 64 MB line (MB/s; longer than a console line may be, so it
//             is read and dropped whole).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef ZAVOR_BIN_PATH
#define ZAVOR_BIN_PATH "build/zavor"
#endif

namespace fs = std::filesystem;

namespace {

const char* const kHead = "YES\ndimnew name=b type=i32 size=1000\n";
const char* const kTail = "finish fl=e\n";

// A folder with the program copied into it, removed at the end.
struct RunDir {
  fs::path dir;
  RunDir() {
    char tmpl[] = "/tmp/zavor_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    const char* bin = std::getenv("ZAVOR_BIN");
    fs::copy_file(bin ? bin : ZAVOR_BIN_PATH, dir / "zavor");
  }
  ~RunDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& name, const std::string& body) const {
    std::ofstream f(dir / name, std::ios::binary);
    f << kHead << body << kTail;
  }
};

// Runs the program with the named file as standard input; wall seconds, or
// a negative figure when it could not run or did not end cleanly.
double runOnce(const RunDir& d, const std::string& input) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = open((d.dir / input).c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || chdir(d.dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execl("./zavor", "zavor", "LOGO=0", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void measure(benchmark::State& state, const std::string& body, double lines) {
  RunDir d;
  d.write("empty.txt", "");
  d.write("input.txt", body);
  double net = 0;
  for (auto _ : state) {
    const double base = runOnce(d, "empty.txt");
    const double full = runOnce(d, "input.txt");
    if (base < 0 || full < 0) {
      state.SkipWithError("the program did not run or did not end cleanly");
      return;
    }
    state.SetIterationTime(full);
    net += full - base > 1e-6 ? full - base : 1e-6;
  }
  net /= static_cast<double>(state.iterations());
  const double mb = static_cast<double>(body.size()) / 1e6;
  state.counters["MB_per_s"] = mb / net;
  if (lines > 0) state.counters["lines_per_s"] = lines / net;
  state.counters["net_s"] = net;
}

void BM_PipedWriteLines(benchmark::State& state) {
  const int n = 100000;
  std::string body;
  body.reserve(static_cast<size_t>(n) * 24);
  for (int i = 0; i < n; ++i) body += "write b." + std::to_string(i % 1000) + " " + std::to_string(i) + "\n";
  measure(state, body, n);
}
BENCHMARK(BM_PipedWriteLines)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_PipedLongLine(benchmark::State& state) {
  std::string body = "printline ";
  body.append((size_t(64) << 20) - body.size() - 1, 'x');
  body.push_back('\n');
  measure(state, body, 0);
}
BENCHMARK(BM_PipedLongLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
