#include "links/io/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <chrono>

#include "common/datetime.h"
#include "common/numbers.h"
#include "common/text.h"
#include "links/io/link_wait.h"

namespace {

// Waits run in slices so that close() is seen soon.
int slice(int ms) { return ms > 100 ? 100 : ms; }

int capWait(int ms) {
  if (ms < 0) return 0;
  return ms > kUdpMaxWaitMs ? kUdpMaxWaitMs : ms;
}

bool parsePort(const std::string& text, int& port) {
  int64_t v = 0;
  std::string t = str_trim(text);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  if (!num_parseInt(t, v) || v < 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

bool isGroup(const std::string& address) { return address.rfind("234.", 0) == 0; }

}  // namespace

bool udp_isIpv4(const std::string& text) {
  in_addr a{};
  return !text.empty() && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

TlinkUdp::TlinkUdp() = default;

std::shared_lock<std::shared_mutex> TlinkUdp::ioLock() const { return link_ioLock(closing_, fdMutex_); }

std::shared_lock<std::shared_mutex> TlinkUdp::openLock() {
  auto lk = ioLock();
  if (!lk.owns_lock() || fd_ < 0) {
    setError(kUdpErrNoSocket);
    return {};
  }
  return lk;
}

TlinkUdp::~TlinkUdp() { close(); }

void TlinkUdp::setError(int code) { lastError_.store(code, std::memory_order_release); }

std::string TlinkUdp::lastErrorDesc() const {
  int e = lastError();
  switch (e) {
    case 0: return "";
    case kUdpErrNoSocket: return "socket not created";
    case kUdpErrBadAddress: return "invalid address";
    case kUdpErrBadPort: return "invalid port";
    case kUdpErrNoHost: return "host not found";
    case kUdpErrTimeout: return "time-out";
    case kUdpErrNoDest: return "no destination set";
    case kUdpErrTooLarge: return "datagram larger than the buffer";
    default: return std::system_category().message(e);
  }
}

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
  fd_ = fd;
  return true;
}

bool TlinkUdp::createSocket() {
  std::unique_lock lk(fdMutex_);
  if (!createLocked()) return false;
  setOk();
  return true;
}

bool TlinkUdp::bind(const std::string& address, int port) {
  if (port < 0 || port > 65535) {
    setError(kUdpErrBadPort);
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::string a = str_trim(address);
  if (a.empty()) a = "0.0.0.0";
  if (::inet_pton(AF_INET, a.c_str(), &sa.sin_addr) != 1) {
    setError(kUdpErrBadAddress);
    return false;
  }
  std::unique_lock lk(fdMutex_);
  if (!createLocked()) return false;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    setError(errno);
    return false;
  }
  setOk();
  return true;
}

bool TlinkUdp::bind(const std::string& address, const std::string& port) {
  int p = 0;
  if (!parsePort(port, p)) {
    setError(kUdpErrBadPort);
    return false;
  }
  return bind(address, p);
}

int TlinkUdp::boundPort() const {
  auto lk = ioLock();
  if (!lk.owns_lock() || fd_ < 0) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool TlinkUdp::addMulticast(const std::string& group) {
  ip_mreq m{};
  if (::inet_pton(AF_INET, str_trim(group).c_str(), &m.imr_multiaddr) != 1) {
    setError(kUdpErrBadAddress);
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
  if (isGroup(str_trim(localAddress))) return addMulticast(localAddress);
  return true;
}

bool TlinkUdp::openTransmit(const std::string& localAddress) {
  std::string a = str_trim(localAddress);
  bool group = isGroup(a);
  if (!bind(group ? std::string("0.0.0.0") : a, 0)) return false;
  if (group) return setMulticastTtl(1);
  return true;
}

bool TlinkUdp::connect(const std::string& host, const std::string& port) {
  int p = 0;
  if (!parsePort(port, p) || p == 0) {
    std::lock_guard lk(addrMutex_);
    haveDest_ = false;
    setError(kUdpErrBadPort);
    return false;
  }
  std::string h = str_trim(host);
  {
    // The same destination as last time: nothing to resolve again.
    std::lock_guard lk(addrMutex_);
    if (haveDest_ && h == destHost_ && port == destPort_ &&
        (destNumeric_ || link_realMs() - destResolvedMs_ < 10000)) {
      setOk();
      return true;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(p));
  if (h.empty()) {
    std::lock_guard lk(addrMutex_);
    haveDest_ = false;
    setError(kUdpErrNoHost);
    return false;
  }
  bool numeric = ::inet_pton(AF_INET, h.c_str(), &sa.sin_addr) == 1;
  if (!numeric) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      if (res) ::freeaddrinfo(res);
      std::lock_guard lk(addrMutex_);
      haveDest_ = false;
      setError(kUdpErrNoHost);
      return false;
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  {
    auto lk = ioLock();
    if (!lk.owns_lock() || fd_ < 0) {
      setError(kUdpErrNoSocket);
      return false;
    }
  }
  std::lock_guard lk(addrMutex_);
  dest_ = sa;
  destHost_ = h;
  destPort_ = port;
  destNumeric_ = numeric;
  destResolvedMs_ = link_realMs();
  haveDest_ = true;
  setOk();
  return true;
}

int TlinkUdp::sendBuffer(const void* data, size_t n) {
  sockaddr_in to{};
  {
    std::lock_guard lk(addrMutex_);
    if (!haveDest_) {
      setError(kUdpErrNoDest);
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
  int64_t deadline = link_realMs() + kUdpMaxWaitMs;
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
    int left = static_cast<int>(deadline - link_realMs());
    pollfd p{fd_, POLLOUT, 0};
    if (left <= 0 || closing_.load() || ::poll(&p, 1, slice(left)) < 0) {
      setError(kUdpErrTimeout);
      return -1;
    }
  }
}

int TlinkUdp::sendString(const std::string& s) { return sendBuffer(s.data(), s.size()); }

int TlinkUdp::sendTo(const std::string& data, const std::string& host, const std::string& port) {
  bool had;
  sockaddr_in keep{};
  std::string kh, kp;
  bool kn;
  int64_t kt;
  {
    std::lock_guard lk(addrMutex_);
    had = haveDest_;
    kn = destNumeric_;
    kt = destResolvedMs_;
    keep = dest_;
    kh = destHost_;
    kp = destPort_;
  }
  if (!connect(host, port)) return -1;
  int r = sendString(data);
  int e = lastError();
  std::lock_guard lk(addrMutex_);
  haveDest_ = had;
  dest_ = keep;
  destHost_ = kh;
  destPort_ = kp;
  destNumeric_ = kn;
  destResolvedMs_ = kt;
  setError(e);
  return r;
}

bool TlinkUdp::canRead(int timeoutMs) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  short revents = 0;
  int left = 0;
  switch (link_pollSliced(fd_, POLLIN, link_realMs() + capWait(timeoutMs), closing_, revents, left)) {
    case TlinkWait::failed: setError(errno); return false;
    case TlinkWait::closing: setError(kUdpErrNoSocket); return false;
    case TlinkWait::timedOut: setOk(); return false;
    case TlinkWait::ready: break;
  }
  setOk();
  return (revents & POLLIN) != 0;
}

int TlinkUdp::waitingData() {
  auto lk = openLock();
  if (!lk.owns_lock()) return 0;
  char dummy;
  ssize_t r = ::recv(fd_, &dummy, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) setError(errno);
    else setOk();
    return 0;
  }
  setOk();
  return static_cast<int>(r);
}

int TlinkUdp::recvInto(char* buf, size_t cap, int timeoutMs, size_t& full) {
  auto lk = ioLock();
  full = 0;
  if (!lk.owns_lock() || fd_ < 0) {
    setError(kUdpErrNoSocket);
    return -1;
  }
  int64_t deadline = link_realMs() + capWait(timeoutMs);
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t r = ::recvfrom(fd_, buf, cap, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (r >= 0) {
      char ip[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      {
        std::lock_guard al(addrMutex_);
        senderIp_ = ip;
        senderPort_ = ntohs(from.sin_port);
      }
      full = static_cast<size_t>(r);
      if (full > cap) {
        setError(kUdpErrTooLarge);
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
    int left = static_cast<int>(deadline - link_realMs());
    if (left <= 0) {
      setError(kUdpErrTimeout);
      return -1;
    }
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, slice(left));
    if (pr < 0 && errno != EINTR) {
      setError(errno);
      return -1;
    }
    if (closing_.load()) {
      setError(kUdpErrNoSocket);
      return -1;
    }
  }
}

bool TlinkUdp::recvDatagram(std::string& out, int timeoutMs) {
  out.clear();
  std::vector<char> buf(65536);
  size_t full = 0;
  int r = recvInto(buf.data(), buf.size(), timeoutMs, full);
  if (r < 0) return false;
  out.assign(buf.data(), static_cast<size_t>(r));
  return full <= buf.size();
}

std::string TlinkUdp::recvBufferEx(size_t n, int timeoutMs) {
  std::string out;
  if (n == 0) n = 1;
  std::vector<char> buf(n);
  size_t full = 0;
  int r = recvInto(buf.data(), buf.size(), timeoutMs, full);
  if (r > 0) out.assign(buf.data(), static_cast<size_t>(r));
  return out;
}

std::string TlinkUdp::remoteSinIp() const {
  std::lock_guard lk(addrMutex_);
  return senderIp_;
}

int TlinkUdp::remoteSinPort() const {
  std::lock_guard lk(addrMutex_);
  return senderPort_;
}

void TlinkUdp::close() { link_closeFd(closing_, fdMutex_, fd_); }

bool TlinkUdp::isOpen() const {
  auto lk = ioLock();
  return lk.owns_lock() && fd_ >= 0;
}

int TlinkUdp::fd() const {
  std::shared_lock<std::shared_mutex> g(fdMutex_);
  return fd_;
}
