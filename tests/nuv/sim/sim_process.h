// The nuvsim program for end-to-end tests, started with a pipe to its
// standard input (commands) and one from its standard output (the line to
// open, then what commands such as dump print). NUVSIM_BIN names the
// program (a compile definition of the test target).
#pragma once
#include <chrono>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// The nuvsim program with a pipe to its standard input (commands) and one
// from its standard output (the line to open).
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), NUVSIM_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, NUVSIM_BIN, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toSim_ = in[1];
    fromSim_ = out[0];
    // The first line names the line to open.
    first_ = readLine(std::chrono::milliseconds(5000));
  }
  ~SimProcess() {
    command("quit");
    if (toSim_ >= 0) close(toSim_);
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fromSim_ >= 0) close(fromSim_);
  }
  // "PTY /dev/pts/N" or "UDP PORT".
  const std::string& first() const { return first_; }
  std::string where() const { return first_.substr(first_.find(' ') + 1); }
  void command(const std::string& line) {
    if (toSim_ < 0) return;
    std::string s = line + "\n";
    if (write(toSim_, s.data(), s.size()) < 0) return;
  }
  // The next line the program prints ("" after timeout without one).
  std::string readLine(std::chrono::milliseconds timeout) {
    std::string line;
    char c;
    pollfd p{fromSim_, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (line.size() < 4096 && fromSim_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (read(fromSim_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

 private:
  pid_t pid_ = -1;
  int toSim_ = -1;
  int fromSim_ = -1;
  std::string first_;
};

