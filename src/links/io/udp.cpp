/*
 * Implements TlinkUdp, an IPv4 datagram socket built on TioDescriptor's locks, waits and error
 * state. The socket is created on first use by bind or createSocket. openReceive binds the receive
 * side and joins a group when the local address starts with "234."; openTransmit binds an
 * ephemeral port. connect only resolves and stores a destination, which sendBuffer passes to
 * sendto, so the socket is never connected at the system level. addrMutex_ guards the destination,
 * the last sender and the drop counters, which recvInto fills from ancillary data and takeDropped
 * turns into a count since the last call.
 */
#include "links/io/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/text.h"
#include "common/wake.h"
#include "links/io/io_address.h"

namespace {

// Negative values become a single check without waiting; larger ones are clamped so that no call
// waits longer than kUdpMaxWaitMs.
int capWait(int ms) {
  if (ms < 0) return 0;
  return ms > kUdpMaxWaitMs ? kUdpMaxWaitMs : ms;
}

// Only the "234." prefix counts as a group; other addresses are bound as plain unicast ones.
bool isGroup(const std::string& address) { return address.rfind("234.", 0) == 0; }

// The IPv4 address of a resolved destination or bind address.
bool firstIpv4(const std::string& host, const std::string& port, const TioResolve& how, sockaddr_in& out, int& err) {
  // The first IPv4 entry wins. If none is found, a numeric-only lookup reports a bad address and a
  // name lookup reports an unknown host.
  std::vector<TioAddress> list;
  std::string detail;
  if (!io_resolve(host, port, how, list, err, detail)) return false;
  for (const TioAddress& a : list)
    if (a.family() == AF_INET) {
      std::memcpy(&out, &a.sa, sizeof out);
      return true;
    }
  err = how.numericOnly ? kIoErrBadAddress : kIoErrNoHost;
  return false;
}

}  // namespace

TlinkUdp::TlinkUdp() : TioDescriptor(kIoErrNoSocket) {}

TlinkUdp::~TlinkUdp() { close(); }

// The caller holds the exclusive lock. An existing socket is kept, so a second bind goes to the
// same descriptor.
bool TlinkUdp::createLocked() {
  if (fd_ >= 0) return true;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setError(errno);
    return false;
  }
  // Room for several large datagrams while the receive thread sleeps.
  int sz = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  // Each datagram then carries the system's count of dropped ones.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  fd_ = fd;
  // The drop counters restart with the new socket, whose system counter starts from zero. The lock
  // order is the descriptor lock first, then addrMutex_.
  std::lock_guard al(addrMutex_);
  dropSeen_ = dropNow_ = 0;
  return true;
}

// The socket stays unbound; the system assigns a port at the first send.
bool TlinkUdp::createSocket() {
  auto lk = exclusiveLock();
  if (!createLocked()) return false;
  setOk();
  return true;
}

// Range-checked here and passed on as text, so both overloads share one parser.
bool TlinkUdp::bind(const std::string& address, int port) {
  if (port < 0 || port > 65535) {
    setError(kIoErrBadPort);
    return false;
  }
  return bind(address, std::to_string(port));
}

// The bind address must be a literal, and a blank one means any. Resolving happens before the lock
// is taken.
bool TlinkUdp::bind(const std::string& address, const std::string& port) {
  std::string a = str_trim(address);
  if (a.empty()) a = "0.0.0.0";
  sockaddr_in sa{};
  int err = 0;
  TioResolve how;
  how.family = AF_INET;
  how.socktype = SOCK_DGRAM;
  how.numericOnly = true;
  how.allowZeroPort = true;
  if (!firstIpv4(a, port, how, sa, err)) {
    setError(err);
    return false;
  }
  auto lk = exclusiveLock();
  if (!createLocked()) return false;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    setError(errno);
    return false;
  }
  setOk();
  return true;
}

int TlinkUdp::boundPort() const { return localPort(); }

// Joins on INADDR_ANY, leaving the choice of interface to the system. Fails when no socket is
// open.
bool TlinkUdp::addMulticast(const std::string& group) {
  ip_mreq m{};
  if (::inet_pton(AF_INET, str_trim(group).c_str(), &m.imr_multiaddr) != 1) {
    setError(kIoErrBadAddress);
    return false;
  }
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    setError(errno);
    return false;
  }
  setOk();
  return true;
}

bool TlinkUdp::setMulticastTtl(int ttl) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  // The option is one byte, so 300 becomes 255 and -5 becomes 0.
  unsigned char t = static_cast<unsigned char>(ttl < 0 ? 0 : ttl > 255 ? 255 : ttl);
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) != 0) {
    setError(errno);
    return false;
  }
  setOk();
  return true;
}

bool TlinkUdp::openReceive(const std::string& localAddress, const std::string& port) {
  if (!bind(localAddress, port)) return false;
  // Binding to the group address itself, then joining it, limits delivery to that group's
  // datagrams.
  if (isGroup(str_trim(localAddress))) return addMulticast(localAddress);
  return true;
}

bool TlinkUdp::openTransmit(const std::string& localAddress) {
  std::string a = str_trim(localAddress);
  bool group = isGroup(a);
  // Port 0 takes an ephemeral port. For a group, TTL 1 keeps the datagrams on the local subnet.
  if (!bind(group ? std::string("0.0.0.0") : a, 0)) return false;
  if (group) return setMulticastTtl(1);
  return true;
}

bool TlinkUdp::connect(const std::string& host, const std::string& port) {
  const std::string h = str_trim(host);
  {
    // The same destination as last time: nothing to resolve again.
    std::lock_guard lk(addrMutex_);
    // A numeric destination is reused indefinitely. A name is reused for 10 s and then resolved
    // again, so address changes are picked up. The port is compared untrimmed.
    if (haveDest_ && h == destHost_ && port == destPort_ &&
        (destNumeric_ || wake_nowMs() - destResolvedMs_ < 10000)) {
      setOk();
      return true;
    }
  }
  sockaddr_in sa{};
  int err = 0;
  TioResolve how;
  how.family = AF_INET;
  how.socktype = SOCK_DGRAM;
  if (!firstIpv4(h, port, how, sa, err)) {
    std::lock_guard lk(addrMutex_);
    // A failed lookup drops the old destination, so sends fail with kIoErrNoDest instead of going
    // to a stale address.
    haveDest_ = false;
    setError(err);
    return false;
  }
  // The destination is stored only when a socket is open.
  if (!isOpen()) {
    setError(kIoErrNoSocket);
    return false;
  }
  std::lock_guard lk(addrMutex_);
  dest_ = sa;
  destHost_ = h;
  destPort_ = port;
  destNumeric_ = io_isIpv4(h);
  destResolvedMs_ = wake_nowMs();
  haveDest_ = true;
  setOk();
  return true;
}

// The destination is copied under addrMutex_ and sent without it, so connect can run at the same
// time. Returns the number of bytes sent, or -1.
int TlinkUdp::sendBuffer(const void* data, size_t n) {
  sockaddr_in to{};
  {
    std::lock_guard lk(addrMutex_);
    if (!haveDest_) {
      setError(kIoErrNoDest);
      return -1;
    }
    to = dest_;
  }
  if (n > kUdpMaxDatagram) {
    setError(EMSGSIZE);
    return -1;
  }
  auto lk = openLock();
  if (!lk.owns_lock()) return -1;
  // A full send buffer is waited out for at most kUdpMaxWaitMs.
  const int64_t deadline = wake_nowMs() + kUdpMaxWaitMs;
  for (;;) {
    ssize_t w = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (w >= 0) {
      setOk();
      return static_cast<int>(w);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      setError(errno);
      return -1;
    }
    if (waitFd(POLLOUT, deadline, nullptr) != TioWait::ready) return -1;
  }
}

int TlinkUdp::sendString(const std::string& s) { return sendBuffer(s.data(), s.size()); }

bool TlinkUdp::canRead(int timeoutMs, TwakeToken* wake) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  short revents = 0;
  switch (waitFd(POLLIN, wake_nowMs() + capWait(timeoutMs), wake, &revents)) {
    case TioWait::ready: break;
    // A timeout is not an error, and neither is readiness that carries no POLLIN; both return
    // false with the error cleared.
    case TioWait::timedOut: setOk(); return false;
    default: return false;
  }
  setOk();
  return (revents & POLLIN) != 0;
}

int TlinkUdp::waitingData() {
  auto lk = openLock();
  if (!lk.owns_lock()) return 0;
  char dummy;
  // A zero-length peek with MSG_TRUNC returns the full size of the next datagram without removing
  // it. The result is 0 both when nothing waits and for an empty datagram.
  ssize_t r = ::recv(fd_, &dummy, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) setError(errno);
    else setOk();
    return 0;
  }
  setOk();
  return static_cast<int>(r);
}

// MSG_TRUNC makes r the datagram's full size. For example, 1500 bytes into a 1024-byte buffer
// returns 1024, sets full to 1500 and kIoErrTooLarge, and the last 476 bytes are lost.
int TlinkUdp::recvInto(char* buf, size_t cap, int timeoutMs, size_t& full, TwakeToken* wake) {
  full = 0;
  auto lk = openLock();
  if (!lk.owns_lock()) return -1;
  const int64_t deadline = wake_nowMs() + capWait(timeoutMs);
  for (;;) {
    sockaddr_in from{};
    iovec iov{buf, cap};
    // Room for one SO_RXQ_OVFL value, a 32-bit count.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(fd_, &msg, MSG_TRUNC | MSG_DONTWAIT);
    if (r >= 0) {
      char ip[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      {
        std::lock_guard al(addrMutex_);
        senderIp_ = ip;
        senderPort_ = ntohs(from.sin_port);
        // dropNow_ changes only when the datagram carries the overflow count.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
            std::memcpy(&dropNow_, CMSG_DATA(c), sizeof dropNow_);
      }
      full = static_cast<size_t>(r);
      if (full > cap) {
        setError(kIoErrTooLarge);
        return static_cast<int>(cap);
      }
      setOk();
      return static_cast<int>(r);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      setError(errno);
      return -1;
    }
    if (waitFd(POLLIN, deadline, wake) != TioWait::ready) return -1;
  }
}

bool TlinkUdp::recvDatagram(std::string& out, int timeoutMs, TwakeToken* wake) {
  out.clear();
  // 65536 bytes exceeds any IPv4 UDP payload, so truncation cannot occur here. A truncated
  // datagram would still be returned, with false.
  std::vector<char> buf(65536);
  size_t full = 0;
  int r = recvInto(buf.data(), buf.size(), timeoutMs, full, wake);
  if (r < 0) return false;
  out.assign(buf.data(), static_cast<size_t>(r));
  return full <= buf.size();
}

std::string TlinkUdp::recvBufferEx(size_t n, int timeoutMs) {
  std::string out;
  // A request for 0 bytes reads one, which still takes a whole datagram off the queue. Errors,
  // timeouts and empty datagrams all give an empty string.
  if (n == 0) n = 1;
  std::vector<char> buf(n);
  size_t full = 0;
  int r = recvInto(buf.data(), buf.size(), timeoutMs, full, nullptr);
  if (r > 0) out.assign(buf.data(), static_cast<size_t>(r));
  return out;
}

// Set by each datagram recvInto takes, including truncated ones.
std::string TlinkUdp::remoteSinIp() const {
  std::lock_guard lk(addrMutex_);
  return senderIp_;
}

int TlinkUdp::remoteSinPort() const {
  std::lock_guard lk(addrMutex_);
  return senderPort_;
}

// Returns the drops since the last call and advances dropSeen_, so each drop is reported once.
uint32_t TlinkUdp::takeDropped() {
  // The system's count now (SO_MEMINFO), which also holds drops no later
  // datagram has told of yet.
  uint32_t mem[SK_MEMINFO_VARS] = {0};
  socklen_t len = sizeof mem;
  bool haveNow = false;
  {
    auto io = openLock();
    haveNow = io.owns_lock() && ::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
              len > SK_MEMINFO_DROPS * sizeof(uint32_t);
  }
  std::lock_guard lk(addrMutex_);
  // The reading is adopted only when it is ahead of dropNow_ by less than 2^31 modulo 2^32, so the
  // count never moves backward.
  if (haveNow && mem[SK_MEMINFO_DROPS] - dropNow_ < 0x80000000u) dropNow_ = mem[SK_MEMINFO_DROPS];
  // Unsigned subtraction handles the wrap. With dropSeen_ at 0xFFFFFFF0 and dropNow_ at 0x10, the
  // result is 0x20, that is, 32.
  const uint32_t n = dropNow_ - dropSeen_;  // the system's counter wraps
  dropSeen_ = dropNow_;
  return n;
}
