/*
 * Test support for end-to-end runs of the built program. TempDir makes a scratch directory and
 * removes it with everything in it; ZavorProcess copies the binary from ZAVOR_BIN, or build/zavor,
 * into that directory under a chosen name. It then forks the copy on a pseudo-terminal or on
 * pipes, from "/", with the DISPLAY and resource limits set beforehand through e2e_setChildDisplay
 * and e2e_setChildLimit. Output is read without blocking and kept in one growing buffer that
 * expect and expectSince search with timeouts; mark gives an offset so a search sees only newer
 * output. Free helpers answer the start prompt, read values through the console and hand out
 * loopback ports.
 */
#include "support/e2e.h"

#include <sys/resource.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a writable,
// NUL-terminated buffer; a failure throws rather than leaving path_ empty.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zavor-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// The error_code overload keeps the destructor from throwing if removal fails.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary);
  f << content;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
// Empty means the child gets no DISPLAY at all; any other value replaces the inherited one.
std::string childDisplay;
// In a started child, before exec: the DISPLAY it is to have.
void childDisplayEnv() {
  if (childDisplay.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", childDisplay.c_str(), 1);
}
}  // namespace

void e2e_setChildDisplay(const std::string& display) { childDisplay = display; }

namespace {
struct ChildLimit {
  int resource;
  rlimit lim;
};
// Kept until e2e_clearChildLimits and applied to every child started in between.
std::vector<ChildLimit> childLimits;
// In a started child, before exec: the limits it is to have.
void childLimitsApply() {
  for (const ChildLimit& l : childLimits)
    if (setrlimit(static_cast<__rlimit_resource_t>(l.resource), &l.lim) != 0) _exit(125);
}
}  // namespace

void e2e_setChildLimit(int resource, unsigned long soft, unsigned long hard) {
  childLimits.push_back({resource, rlimit{soft, hard}});
}

void e2e_clearChildLimits() { childLimits.clear(); }

std::string e2e_binaryPath() {
  const char* b = std::getenv("ZAVOR_BIN");
  return b ? b : "build/zavor";
}

ZavorProcess::ZavorProcess(const TempDir& dir, std::vector<std::string> args, const std::string& exeName,
                           bool usePty) {
  start(dir, std::move(args), exeName, usePty, nullptr);
}

ZavorProcess::ZavorProcess(const TempDir& dir, std::vector<std::string> args, const std::string& exeName,
                           PipeInput input) {
  start(dir, std::move(args), exeName, false, &input.text);
}

// Shared by both constructors; pipeInput is non-null only for the PipeInput form, which never uses
// a pty.
void ZavorProcess::start(const TempDir& dir, std::vector<std::string> args, const std::string& exeName,
                         bool usePty, const std::string* pipeInput) {
  pty_ = usePty;
  std::string exe = dir.file(exeName);
  fs::copy_file(e2e_binaryPath(), exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  std::vector<std::string> argv{exe};
  for (auto& a : args) argv.push_back(a);
  std::vector<char*> cargv;
  // cargv points into the strings of argv, which stay alive in this frame until the child calls
  // execv.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  if (usePty) {
    // A fixed 40x120 window, so the program sees the same terminal size on every run.
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = 120;
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      // Start somewhere else: the program must change to its own directory.
      if (chdir("/") != 0) _exit(126);
      childDisplayEnv();
      childLimitsApply();
      execv(exe.c_str(), cargv.data());
      _exit(127);
    }
  } else {
    // Standard output and standard error share one pipe, so both land in out_ in the order
    // written.
    int inPipe[2], outPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      dup2(outPipe[1], 2);
      close(inPipe[0]);
      close(inPipe[1]);
      close(outPipe[0]);
      close(outPipe[1]);
      if (chdir("/") != 0) _exit(126);
      childDisplayEnv();
      childLimitsApply();
      execv(exe.c_str(), cargv.data());
      _exit(127);
    }
    close(inPipe[0]);
    if (pipeInput) {
      // Small texts only: they fit the pipe's buffer, so this never blocks.
      const char* p = pipeInput->data();
      size_t n = pipeInput->size();
      while (n > 0) {
        ssize_t w = write(inPipe[1], p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
      }
    }
    close(inPipe[1]);  // standard input ends here
    close(outPipe[1]);
    fd_ = outPipe[0];
  }
  // Non-blocking, so pump's read loop ends on EAGAIN once the data is drained instead of hanging.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// A child still running is killed and reaped, so no test leaves a process or zombie behind.
ZavorProcess::~ZavorProcess() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

// Waits up to wait for data, then reads until read returns 0 or less (no more data for now, end of
// file or error), appending everything to out_.
void ZavorProcess::pump(std::chrono::milliseconds wait) {
  struct pollfd p {
    fd_, POLLIN, 0
  };
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
  }
}

// On EAGAIN it sleeps 1 ms and retries the rest; any other error drops what is left unsent.
void ZavorProcess::send(const std::string& text) {
  // A pty of the child reads it; the pipe variant has no input.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd_, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// A carriage return is what the Enter key sends on a terminal.
void ZavorProcess::sendLine(const std::string& line) { send(line + "\r"); }

// Searches the whole buffer, so text printed before the call also counts; use mark and expectSince
// to wait only for new text.
bool ZavorProcess::expect(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    // A program that has ended writes nothing more: its last output is read
    // and the wait ends (a hung-up terminal would make every look return at once).
    if (std::chrono::steady_clock::now() >= end || !running()) {
      pump(std::chrono::milliseconds(0));
      return out_.find(text) != std::string::npos;
    }
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

// Drains pending output first, so the offset lies after everything printed so far.
size_t ZavorProcess::mark() {
  pump(std::chrono::milliseconds(0));
  return out_.size();
}

bool ZavorProcess::expectSince(size_t from, const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (out_.size() < from || out_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end || !running()) {
      pump(std::chrono::milliseconds(0));
      return out_.size() >= from && out_.find(text, from) != std::string::npos;
    }
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ZavorProcess::output() {
  pump(std::chrono::milliseconds(0));
  return out_;
}

// Once waitpid has reaped the child, its status is kept in status_ and later calls return false
// without calling waitpid again.
bool ZavorProcess::running() {
  if (exited_) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    exited_ = true;
    status_ = st;
  }
  return !exited_;
}

// On timeout the child is killed and false returned; status_ then keeps no exit status.
bool ZavorProcess::waitExit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    pump(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      return false;
    }
  }
  pump(std::chrono::milliseconds(0));
  return true;
}

// Sums utime and stime from /proc/<pid>/stat, in clock ticks. The search starts after the last
// ')', since the command name may hold spaces or parentheses; the text two characters later is
// field 3, so the count i matches the field numbers and 14 and 15 are read.
long ZavorProcess::cpuTicks() {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream is(s.substr(p + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && is >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// Returns the VmRSS value in kB; atol skips the blanks after the colon. Returns -1 when no such
// line is read.
long ZavorProcess::residentKb() {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void ZavorProcess::signal(int sig) {
  if (!exited_ && pid_ > 0) kill(pid_, sig);
}

// The pty's local mode flags, so a test can check how the program set up its terminal; -1 for the
// pipe form or on error.
long ZavorProcess::terminalLocalModes() {
  if (!pty_) return -1;
  struct termios t;
  if (tcgetattr(fd_, &t) != 0) return -1;
  return static_cast<long>(t.c_lflag);
}

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into port.
int boundSocket(int type, int& port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port of the socket type that was free a moment ago.
int freePort(int type) {
  int p = 0;
  close(boundSocket(type, p));
  return p;
}
}  // namespace

int e2e_boundUdpSocket(int& port) { return boundSocket(SOCK_DGRAM, port); }

void e2e_sendUdp(int fd, int port, const std::string& text) {
  const sockaddr_in to = loopback(port);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int e2e_freeUdpPort() { return freePort(SOCK_DGRAM); }
int e2e_freeTcpPort() { return freePort(SOCK_STREAM); }

bool e2e_acceptDisclaimer(ZavorProcess& z) {
  // A start on loaded cores under the sanitizers may take long: the wait
  // ends as soon as the question shows.
  if (!z.expect("system management:", std::chrono::seconds(60))) return false;
  // After YES the start is done once the first " > " prompt line shows.
  z.sendLine("YES");
  return z.expect(" > \r\n");
}

// Starts processing with a 5 ms period, then asks "proc info" up to 50 times, 200 ms each, until
// "Last status: RUN" shows; only a missing prompt after the run command returns false.
bool e2e_runBackground(ZavorProcess& z) {
  size_t m = z.mark();
  z.sendLine("proc ms=5 run");
  if (!z.expectSince(m, " > \r\n")) return false;
  for (int i = 0; i < 50; ++i) {
    m = z.mark();
    z.sendLine("proc info");
    if (z.expectSince(m, "Last status: RUN", std::chrono::milliseconds(200))) break;
  }
  return true;
}

// Takes the first integer standing on a line of its own in the output after the mark; -1 when the
// prompt does not come back or no such line is found.
long e2e_readValue(ZavorProcess& z, const std::string& address) {
  const size_t m = z.mark();
  z.sendLine("read " + address);
  if (!z.expectSince(m, " > \r\n")) return -1;
  static const std::regex value("\\r\\n(-?[0-9]+)\\r\\n");
  const std::string out = z.output().substr(m);
  std::smatch sm;
  return std::regex_search(out, sm, value) ? std::stol(sm[1]) : -1;
}

// Reads up to tries times, 100 ms apart, and stops early once the program has ended.
bool e2e_waitValue(ZavorProcess& z, const std::string& address, long want, int tries) {
  for (int i = 0; i < tries && z.running(); ++i) {
    if (e2e_readValue(z, address) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The last 3000 characters, short enough to print in a failure message.
std::string e2e_tail(ZavorProcess& z) {
  const std::string o = z.output();
  return o.size() > 3000 ? o.substr(o.size() - 3000) : o;
}

// O_NOCTTY keeps the opened terminal from becoming the test's controlling terminal; cfmakeraw
// turns off echo, line editing and signal keys on it.
int e2e_openRawTerminal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}
