#include "common/output.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::mutex gOutMutex;
int gCaptureDepth = 0;
std::string gCaptured;
std::atomic<int64_t> gStallLimitMs{1000};
std::atomic<uint64_t> gDropped{0};
// Bytes dropped since output last flowed; reported once it flows again.
uint64_t gDroppedUnreported = 0;
bool gStalled = false;

// Standard output as it is written: a descriptor of its own for a pipe or a
// terminal, opened without blocking, so that the O_NONBLOCK switch does not
// reach the shell or other programs that share the original descriptor.
// Regular files never stall and are written through standard output itself.
struct OutFd {
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  bool own = false;
} gOut;

int outFd() {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) return -1;
  if (gOut.fd >= 0 && st.st_dev == gOut.dev && st.st_ino == gOut.ino) return gOut.fd;
  if (gOut.own) close(gOut.fd);
  gOut = OutFd{st.st_dev, st.st_ino, STDOUT_FILENO, false};
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      gOut.fd = fd;
      gOut.own = true;
    }
  }
  return gOut.fd;
}

int64_t monoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes s. A stalled output (a full pipe, a paused terminal) is waited for
// at most the stall limit; what could not be written then is dropped and
// counted, and while the output stays stalled later texts are dropped at
// once instead of each waiting again.
bool writeAll(const std::string& s) {
  const int fd = outFd();
  if (fd < 0) return false;
  const char* p = s.data();
  size_t n = s.size();
  const int64_t limit = gStalled ? 0 : gStallLimitMs.load();
  const int64_t start = monoMs();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      gStalled = false;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int64_t left = limit - (monoMs() - start);
      if (left > 0) {
        struct pollfd pf {
          fd, POLLOUT, 0
        };
        ::poll(&pf, 1, static_cast<int>(left));
        continue;
      }
      gStalled = true;
    }
    // Stalled past the limit, or the output is gone (closed terminal or pipe).
    gDropped.fetch_add(n);
    gDroppedUnreported += n;
    return false;
  }
  return true;
}

void emit(const std::string& s) {
  std::lock_guard<std::mutex> g(gOutMutex);
  if (gCaptureDepth > 0) {
    gCaptured += s;
    return;
  }
  if (writeAll(s) && gDroppedUnreported > 0) {
    // The output flows again: say what it lost.
    const std::string note = "\n...output stalled: " + std::to_string(gDroppedUnreported) + " bytes were dropped\n";
    gDroppedUnreported = 0;
    writeAll(note);
  }
}
}  // namespace

void out_line(const std::string& line) {
  std::string s = line;
  s.push_back('\n');
  emit(s);
}

void out_raw(const std::string& text) { emit(text); }

uint64_t out_droppedBytes() { return gDropped.load(); }

void out_setStallLimitMs(int64_t ms) { gStallLimitMs.store(ms); }

OutCapture::OutCapture() {
  std::lock_guard<std::mutex> g(gOutMutex);
  if (gCaptureDepth++ == 0) gCaptured.clear();
}

OutCapture::~OutCapture() {
  std::lock_guard<std::mutex> g(gOutMutex);
  --gCaptureDepth;
}

std::string OutCapture::text() const {
  std::lock_guard<std::mutex> g(gOutMutex);
  return gCaptured;
}

std::string OutCapture::take() {
  std::lock_guard<std::mutex> g(gOutMutex);
  std::string r;
  r.swap(gCaptured);
  return r;
}
