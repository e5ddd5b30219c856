// Byte-stream transports of the simulator (pty master, UDP on loopback) and
// the pump that moves bytes between a transport and the network.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "nuv/sim/nuv_sim.h"

namespace nuvsim {

namespace {

// Retries poll when a signal interrupts it, so the remaining call sees the full timeout again;
// returns true only when one of the requested events is reported, and false on timeout or error.
bool waitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & events);
}

}  // namespace

// ---- pty --------------------------------------------------------------------

PtyPort::PtyPort() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("nuvsim: no pseudo-terminal");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("nuvsim: no pty name");
  slave_ = name;
  // Keeping the slave end open here lets its termios be set to raw mode, and lets write discard
  // unread input on it with tcflush.
  slaveKeep_ = ::open(name, O_RDWR | O_NOCTTY);
  if (slaveKeep_ < 0) throw std::runtime_error("nuvsim: cannot open " + slave_);
  termios t{};
  ::tcgetattr(slaveKeep_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slaveKeep_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPort::~PtyPort() { hangUp(); }

// Setting both descriptors to -1 makes a second call, such as the one from the destructor after an
// explicit hangUp, do nothing.
void PtyPort::hangUp() {
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  if (master_ >= 0) ::close(master_);
  slaveKeep_ = master_ = -1;
}

// A timeout, a read error and end of file all return 0, so callers cannot tell them apart.
size_t PtyPort::read(uint8_t* buf, size_t cap, int timeoutMs) {
  if (!waitFd(master_, POLLIN, timeoutMs)) return 0;
  ssize_t n = ::read(master_, buf, cap);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool PtyPort::write(const Bytes& bytes) {
  size_t done = 0;
  bool flushed = false;
  // The first 50 ms window runs from the start of the call; progress on any chunk does not extend
  // it.
  auto deadline = Clock::now() + Ms(50);
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // After the first stall the pending input is flushed and a second 50 ms window begins. A
    // second stall gives up, so one call blocks for roughly 100 ms at most plus the poll waits.
    if (Clock::now() > deadline) {
      // Nobody reads the line (the program has not opened it yet): what
      // waits there is stale, like bytes on an unread serial port.
      if (flushed) return false;
      ::tcflush(slaveKeep_, TCIFLUSH);
      flushed = true;
      deadline = Clock::now() + Ms(50);
    }
    waitFd(master_, POLLOUT, 10);
  }
  return true;
}

// ---- UDP ----------------------------------------------------------------------

UdpPort::UdpPort(int port, int peerPort) : peerPort_(peerPort) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("nuvsim: no UDP socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("nuvsim: cannot bind UDP port " + std::to_string(port));
  }
  // Reading the address back gives the port the kernel chose when port 0 was requested.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpPort::~UdpPort() {
  if (fd_ >= 0) ::close(fd_);
}

size_t UdpPort::read(uint8_t* buf, size_t cap, int timeoutMs) {
  if (!waitFd(fd_, POLLIN, timeoutMs)) return 0;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd_, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return 0;
  // Only loopback peers are answered.
  if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return 0;
  // This sender's port becomes the reply target when no fixed peer was given.
  lastPeer_ = ntohs(from.sin_port);
  return static_cast<size_t>(n);
}

bool UdpPort::write(const Bytes& bytes) {
  // A nonzero peerPort_ always wins. Otherwise the reply goes to the last loopback sender, and it
  // fails if none has been seen yet.
  int peer = peerPort_ ? peerPort_.load() : lastPeer_.load();
  if (!peer) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(peer));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A short send counts as a failure.
  return n == static_cast<ssize_t>(bytes.size());
}

// ---- pump ---------------------------------------------------------------------

void Server::pump(int waitMs) {
  int wait = waitMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto ev = net_.nextEvent()) {
      // The wait is cut to the time left before the next network event. For example, with waitMs 5
      // and an event due in 2 ms, wait becomes 2; an overdue event gives 0.
      auto left = std::chrono::duration_cast<Ms>(*ev - Clock::now()).count();
      if (left < wait) wait = left < 0 ? 0 : static_cast<int>(left);
    }
  }
  uint8_t buf[4096];
  // The lock is not held during this possibly blocking read, so other users of mutex_ are not
  // delayed by it.
  size_t n = port_.read(buf, sizeof buf, wait);
  std::vector<Chunk> chunks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Time now = Clock::now();
    // This also runs when n is 0 after a timeout, so tick still fires timed events.
    net_.receive(buf, n, now);
    net_.tick(now);
    chunks = net_.takeChunks(now);
  }
  for (auto& c : chunks) port_.write(c.bytes);
  passes_.fetch_add(1);
}

void Server::start() {
  // exchange makes a second start a no-op while the thread runs.
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] {
    while (running_.load()) pump(5);
  });
}

void Server::stop() {
  running_.store(false);
  // Join returns after the current pump finishes, which waits at most 5 ms on the read plus any
  // writes.
  if (thread_.joinable()) thread_.join();
}

}  // namespace nuvsim
