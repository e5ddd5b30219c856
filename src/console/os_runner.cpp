#include "console/os_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/wake.h"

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
  closeFd(pidFd_);
}

void TosProcess::start(const std::string& program, const std::vector<std::string>& args) {
  if (pid_ > 0) throw ZError("console", "EOsError", "a program was started already");
  // The descriptor that will tell the program's end, held before the
  // program starts: once it runs, it must not be left without one.
  int reserved = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserved < 0) fail("cannot watch a program", errno);
  int outP[2], errP[2];
  try {
    makePipe(outP);
    try {
      makePipe(errP);
    } catch (...) {
      close(outP[0]);
      close(outP[1]);
      throw;
    }
  } catch (...) {
    close(reserved);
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
  close(reserved);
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
  // Takes the number given back just now (another thread may have been
  // quicker: then the program cannot be watched and is ended at once).
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd_ < 0) {
    const int e = errno;
    kill();
    closePipes();
    fail("cannot watch \"" + program + "\"", e);
  }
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
    if (ended_) closeFd(pidFd_);
    return;
  }
}

TosProcess::TpassSeen TosProcess::pass(int64_t deadlineMs, int latchFd, TwakeToken* token) {
  TpassSeen seen;
  struct pollfd p[5];
  nfds_t n = 0;
  int outAt = -1, errAt = -1, pidAt = -1, latchAt = -1, tokenAt = -1;
  auto add = [&](int fd, int& at) {
    if (fd < 0) return;
    at = static_cast<int>(n);
    p[n++] = {fd, POLLIN, 0};
  };
  add(outFd_, outAt);
  add(errFd_, errAt);
  add(pidFd_, pidAt);
  add(latchFd, latchAt);
  add(token ? token->fd() : -1, tokenAt);
  int timeout = -1;
  if (deadlineMs >= 0) {
    const int64_t left = deadlineMs - wake_nowMs();
    timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
  }
  // The program's descriptor is there while it runs, so this never waits
  // on nothing.
  const int r = ::poll(p, n, timeout);
  if (r < 0 && errno != EINTR) fail("cannot wait for the program", errno);
  if (r <= 0) return seen;
  auto got = [&](int at) { return at >= 0 && p[at].revents != 0; };
  if (got(outAt)) drain(outFd_, out_, kOsReadStep);
  if (got(errAt)) drain(errFd_, err_, kOsReadStep);
  if (got(pidAt)) reap(false);
  // What the program wrote before it ended is in the pipes now; a program
  // it left behind may keep writing: the rest is read in bounded steps.
  if (ended_) {
    drain(outFd_, out_, kDrainAfterEnd);
    drain(errFd_, err_, kDrainAfterEnd);
  }
  seen.latch = got(latchAt);
  if (got(tokenAt)) {
    token->clear();
    seen.token = true;
  }
  return seen;
}

TosWaitEnd TosProcess::waitUntil(int64_t deadlineMs, const TosStop& stop) {
  int latchFd = stop.latchFd;
  bool tokenTaken = false;
  auto end = [&](TosWaitEnd e) {
    if (tokenTaken) stop.token->wake();  // for its owner's own wait
    return e;
  };
  for (;;) {
    if (!running()) return end(TosWaitEnd::ended);
    if (stop.wanted && stop.wanted()) return end(TosWaitEnd::stopped);
    if (deadlineMs >= 0 && wake_nowMs() >= deadlineMs) return end(TosWaitEnd::deadline);
    const TpassSeen seen = pass(deadlineMs, latchFd, stop.token);
    tokenTaken = tokenTaken || seen.token;
    // A latch raised with no stop wanted would report at every wait: it
    // is watched no more in this one.
    if (seen.latch && !(stop.wanted && stop.wanted())) latchFd = -1;
  }
}

bool TosProcess::poll(int waitMs) {
  if (pid_ <= 0) return false;
  if (ended_) {
    drain(outFd_, out_, kDrainAfterEnd);
    drain(errFd_, err_, kDrainAfterEnd);
    return false;
  }
  pass(wake_nowMs() + std::max(waitMs, 0), -1, nullptr);
  return !ended_;
}

void TosProcess::waitEnd() {
  waitUntil(-1);
  poll(0);
}

bool TosProcess::terminate(int graceMs) {
  if (!running()) return true;
  ::kill(-pid_, SIGTERM);
  return waitUntil(wake_nowMs() + graceMs) == TosWaitEnd::ended;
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
