#include "console/os_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/datetime.h"
#include "common/errors.h"

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw ZError("console", "EOsError", what + ": " + std::strerror(err));
}

// A pipe whose ends close on exec, with a non-blocking read end. The write
// end stays blocking: the program writes to it.
void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe", errno);
  int fl = fcntl(fds[0], F_GETFL);
  if (fl < 0 || fcntl(fds[0], F_SETFL, fl | O_NONBLOCK) != 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    fail("cannot make a pipe", e);
  }
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Bytes read from one stream once the program has ended: more than a pipe
// holds, yet finite when a program it left behind keeps writing.
constexpr size_t kDrainAfterEnd = kOsKeepMax;

}  // namespace

TosProcess::~TosProcess() {
  if (running()) kill();
  closePipes();
}

void TosProcess::closePipes() {
  closeFd(outFd_);
  closeFd(errFd_);
}

void TosProcess::start(const std::string& program, const std::vector<std::string>& args) {
  if (pid_ > 0) throw ZError("console", "EOsError", "a program was started already");
  int outP[2], errP[2];
  makePipe(outP);
  try {
    makePipe(errP);
  } catch (...) {
    close(outP[0]);
    close(outP[1]);
    throw;
  }

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(program);
  for (const auto& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  // Nothing else of this program's descriptors (ports, sockets, files opened
  // without close-on-exec) reaches the program, which may outlive the run.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A group of its own, so that a terminate request reaches what the
  // program starts in turn; default signal handling and no blocked signals,
  // whatever this program has set for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(outP[1]);
  close(errP[1]);
  if (rc != 0) {
    close(outP[0]);
    close(errP[0]);
    fail("cannot start \"" + program + "\"", rc);
  }
  pid_ = pid;
  ended_ = false;
  status_ = 0;
  outFd_ = outP[0];
  errFd_ = errP[0];
}

void TosProcess::drain(int& fd, TosOutput& dest, size_t limit) {
  char buf[65536];
  size_t taken = 0;
  while (fd >= 0 && taken < limit) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = kOsKeepMax - std::min(dest.text.size(), kOsKeepMax);
      size_t keep = std::min(room, static_cast<size_t>(n));
      dest.text.append(buf, keep);
      dest.dropped += static_cast<uint64_t>(n) - keep;
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeFd(fd);  // end of the stream (or a read error)
  }
}

void TosProcess::reap(bool block) {
  if (pid_ <= 0 || ended_) return;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = st;
      ended_ = true;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0) {
      ended_ = true;  // reaped elsewhere: nothing more to learn
    }
    return;
  }
}

bool TosProcess::poll(int waitMs) {
  if (pid_ <= 0) return false;
  if (ended_) {
    drain(outFd_, out_, kDrainAfterEnd);
    drain(errFd_, err_, kDrainAfterEnd);
    return false;
  }
  struct pollfd p[2];
  nfds_t n = 0;
  if (outFd_ >= 0) p[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) p[n++] = {errFd_, POLLIN, 0};
  if (n > 0)
    ::poll(p, n, std::max(waitMs, 0));
  else if (waitMs > 0)
    clk_sleepMs(waitMs);
  drain(outFd_, out_, kOsReadStep);
  drain(errFd_, err_, kOsReadStep);
  reap(false);
  // What the program wrote before it ended is in the pipes now.
  if (ended_) {
    drain(outFd_, out_, kDrainAfterEnd);
    drain(errFd_, err_, kDrainAfterEnd);
  }
  return !ended_;
}

void TosProcess::waitEnd() {
  // Both streams closed: the program ended or closed them; a blocking wait
  // is then all that is left.
  while (running()) {
    if (outFd_ < 0 && errFd_ < 0) {
      reap(true);
      break;
    }
    poll(100);
  }
  poll(0);
}

bool TosProcess::terminate(int graceMs) {
  if (!running()) return true;
  ::kill(-pid_, SIGTERM);
  const int64_t end = clk_monoMs() + graceMs;
  while (poll(1))
    if (clk_monoMs() >= end) return false;
  return true;
}

void TosProcess::kill() {
  if (!running()) return;
  ::kill(-pid_, SIGKILL);
  reap(true);
  drain(outFd_, out_, kDrainAfterEnd);
  drain(errFd_, err_, kDrainAfterEnd);
}

void TosProcess::killGroup() {
  if (pid_ <= 0) return;
  if (running()) {
    kill();
    return;
  }
  ::kill(-pid_, SIGKILL);
}

int TosProcess::exitCode() const {
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return 0;
}
