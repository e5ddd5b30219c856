#include "links/io/link_wait.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <unistd.h>

int64_t link_realMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TlinkWait link_pollSliced(int fd, short events, int64_t deadlineMs, const std::atomic<bool>& closing,
                          short& revents, int& leftMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int left = static_cast<int>(deadlineMs - link_realMs());
    if (left < 0) left = 0;
    const int r = ::poll(&p, 1, left > 100 ? 100 : left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return TlinkWait::failed;
    }
    if (closing.load()) return TlinkWait::closing;
    if (r == 0) {
      if (left > 0) continue;
      return TlinkWait::timedOut;
    }
    revents = p.revents;
    leftMs = left;
    return TlinkWait::ready;
  }
}

std::shared_lock<std::shared_mutex> link_ioLock(const std::atomic<bool>& closing, std::shared_mutex& fdMutex) {
  if (closing.load(std::memory_order_acquire)) return {};
  return std::shared_lock<std::shared_mutex>(fdMutex);
}

void link_closeFd(std::atomic<bool>& closing, std::shared_mutex& fdMutex, int& fd) {
  closing.store(true, std::memory_order_release);
  std::unique_lock lk(fdMutex);
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  closing.store(false, std::memory_order_release);
}
