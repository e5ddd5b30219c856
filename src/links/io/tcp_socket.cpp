/*
 * Implements TlinkTcp, an IPv4 TCP socket that stays non-blocking underneath while each call waits
 * with bounded, sliced polls. connect and listen go through freshSocket, which resolves with
 * tcp_resolve, closes any open descriptor and makes a new one. adopt then installs that descriptor
 * and the peer while fdMutex_ is held exclusively. The I/O calls take the shared lock through
 * link_ioLock, wait with waitFor and pull bytes into buf_ with fill. recvLine and recvPacket cut
 * their results from buf_, so a partial message carries over to the next call.
 */
#include "links/io/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "common/numbers.h"
#include "common/text.h"
#include "links/io/link_wait.h"

namespace {

// Accepts only 1 to 5 decimal digits after trimming, so signs, inner spaces and hex forms fail
// before num_parseInt. For example "08080" parses to 8080, "123456" fails on length, and "0"
// passes only with allowZero.
bool parsePort(const std::string& text, bool allowZero, int& port) {
  const std::string t = str_trim(text);
  if (t.empty() || t.size() > 5) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  int64_t v = 0;
  if (!num_parseInt(t, v) || v > 65535 || (v == 0 && !allowZero)) return false;
  port = static_cast<int>(v);
  return true;
}

// Bytes kept from the stream before a read stops taking more: a peer that
// sends without pause cannot grow the buffer without bound.
constexpr size_t kReadChunk = 65536;

}  // namespace

// The port is checked before the host, so a bad port reports kTcpErrBadPort even when the host is
// also empty. A numeric address is taken by inet_pton and never reaches the resolver.
bool tcp_resolve(const std::string& host, const std::string& port, bool allowZero, sockaddr_in& addr, int& err) {
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  int p = 0;
  if (!parsePort(port, allowZero, p)) {
    err = kTcpErrBadPort;
    return false;
  }
  addr.sin_port = htons(static_cast<uint16_t>(p));
  const std::string h = str_trim(host);
  if (h.empty()) {
    err = kTcpErrNoHost;
    return false;
  }
  if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) {
    err = kTcpErrNoHost;
    return false;
  }
  // Only the first resolved entry is used, and the list is freed once its address has been copied
  // out.
  addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

TlinkTcp::~TlinkTcp() { close(); }

// The own codes are matched first; any other value is treated as an errno value and described by
// the system category.
std::string TlinkTcp::lastErrorDesc() const {
  switch (const int e = lastError()) {
    case 0: return "";
    case kTcpErrNoSocket: return "socket not open";
    case kTcpErrBadPort: return "invalid port";
    case kTcpErrNoHost: return "host not found";
    case kTcpErrTimeout: return "time-out";
    case kTcpErrClosed: return "connection closed by peer";
    case kTcpErrAborted: return "wait stopped";
    case kTcpErrTooLong: return "line longer than the buffer";
    default: return std::system_category().message(e);
  }
}

bool TlinkTcp::isOpen() const {
  std::shared_lock lk(fdMutex_);
  return fd_ >= 0;
}

// listening_ is cleared so isListening reports false once the descriptor is gone.
void TlinkTcp::close() {
  link_closeFd(closing_, fdMutex_, fd_);
  listening_ = false;
}

// Callers either hold fdMutex_ exclusively (connect, listen) or own a brand-new object (accept).
// peerClosed_ and buf_ are reset so nothing from an earlier connection reaches reads on the new
// one.
void TlinkTcp::adopt(int fd, const std::string& ip, int port) {
  fd_ = fd;
  peerIp_ = ip;
  peerPort_ = port;
  peerClosed_ = false;
  buf_.clear();
}

// A negative timeout gives a deadline of now, so the call polls once without waiting. A timeout of
// 250 ms polls in slices ending near +100, +200 and +250 ms, and checks closing_ and abort_
// between slices.
TlinkTcp::Wait TlinkTcp::waitFor(short events, int timeoutMs, short& revents) {
  const int64_t deadline = link_realMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const int64_t sliceEnd = std::min<int64_t>(deadline, link_realMs() + 100);
    int left = 0;
    const TlinkWait w = link_pollSliced(fd_, events, sliceEnd, closing_, revents, left);
    if (w == TlinkWait::ready) return Wait::ready;
    if (w == TlinkWait::failed) {
      setError(errno);
      return Wait::failed;
    }
    // A close under way and the owner's abort test both end the wait as stopped, with
    // kTcpErrAborted.
    if (w == TlinkWait::closing || (abort_ && abort_())) {
      setError(kTcpErrAborted);
      return Wait::stopped;
    }
    if (link_realMs() >= deadline) {
      setError(kTcpErrTimeout);
      return Wait::timedOut;
    }
  }
}

// Resolving comes before closing, so a bad host or port leaves the current connection untouched.
// The new descriptor is returned in fd but not stored in fd_, so the caller must adopt it or close
// it.
bool TlinkTcp::freshSocket(const std::string& host, const std::string& port, bool allowZero, sockaddr_in& addr,
                           int& fd) {
  int err = 0;
  if (!tcp_resolve(host, port, allowZero, addr, err)) {
    setError(err);
    return false;
  }
  // The old descriptor is closed even when socket() then fails, which leaves the object closed.
  link_closeFd(closing_, fdMutex_, fd_);
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setError(errno);
    return false;
  }
  return true;
}

// On EINPROGRESS, the wait for the non-blocking connect runs under the shared lock rather than the
// exclusive one. That way close() from another thread can interrupt it.
bool TlinkTcp::connect(const std::string& host, const std::string& port, int timeoutMs) {
  sockaddr_in addr{};
  int fd = -1;
  if (!freshSocket(host, port, false, addr, fd)) return false;
  std::unique_lock lk(fdMutex_);
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  // The peer is recorded before connecting, so peerIp is already set while the attempt is in
  // progress.
  adopt(fd, ip, ntohs(addr.sin_port));
  listening_ = false;
  // TCP_NODELAY sends short requests at once instead of holding them back to coalesce with later
  // data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    setError(0);
    return true;
  }
  if (errno != EINPROGRESS) {
    setError(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // Keeping the exclusive lock through the wait would block close() for the whole timeout.
  lk.unlock();
  short rev = 0;
  std::shared_lock io = link_ioLock(closing_, fdMutex_);
  // Between the unlock and the shared lock, another thread may have closed the socket.
  if (!io.owns_lock() || fd_ < 0) {
    setError(kTcpErrNoSocket);
    return false;
  }
  const Wait w = waitFor(POLLOUT, timeoutMs, rev);
  int soErr = 0;
  socklen_t len = sizeof soErr;
  // Writability only means the attempt finished; SO_ERROR holds whether it succeeded or was
  // refused.
  if (w == Wait::ready) ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len);
  io.unlock();
  // On timeout or stop, waitFor has already set the error; only a socket error replaces it.
  if (w != Wait::ready || soErr != 0) {
    if (soErr != 0) setError(soErr);
    link_closeFd(closing_, fdMutex_, fd_);
    return false;
  }
  setError(0);
  return true;
}

bool TlinkTcp::listen(const std::string& address, const std::string& port) {
  sockaddr_in addr{};
  int fd = -1;
  // Port "0" is allowed here, so the system picks a free port, which localPort then reads back.
  if (!freshSocket(address.empty() ? "0.0.0.0" : address, port, true, addr, fd)) return false;
  std::unique_lock lk(fdMutex_);
  // SO_REUSEADDR lets a restarted listener bind the port while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The previous descriptor was already closed in freshSocket, so a failed bind or listen leaves
  // the object closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    setError(errno);
    ::close(fd);
    return false;
  }
  adopt(fd, "", 0);
  listening_ = true;
  setError(0);
  return true;
}

// Asks the system rather than stored state, so it reports the ephemeral port chosen for "0".
int TlinkTcp::localPort() const {
  std::shared_lock lk(fdMutex_);
  if (fd_ < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Buffered bytes answer at once without taking the lock. On a listening socket, readability means
// a connection is pending.
bool TlinkTcp::canRead(int timeoutMs) {
  if (!buf_.empty()) return true;
  std::shared_lock io = link_ioLock(closing_, fdMutex_);
  if (!io.owns_lock() || fd_ < 0) {
    setError(kTcpErrNoSocket);
    return false;
  }
  short rev = 0;
  return waitFor(POLLIN, timeoutMs, rev) == Wait::ready;
}

bool TlinkTcp::canWrite(int timeoutMs) {
  std::shared_lock io = link_ioLock(closing_, fdMutex_);
  if (!io.owns_lock() || fd_ < 0) {
    setError(kTcpErrNoSocket);
    return false;
  }
  short rev = 0;
  if (waitFor(POLLOUT, timeoutMs, rev) != Wait::ready) return false;
  // POLLOUT can be reported together with an error or hangup, so those flags turn readiness into a
  // failure.
  if (rev & (POLLERR | POLLHUP)) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len);
    setError(soErr != 0 ? soErr : kTcpErrClosed);
    return false;
  }
  return true;
}

// Does not wait. An empty queue yields kTcpErrTimeout instead of EAGAIN, so callers wait with
// canRead first.
std::shared_ptr<TlinkTcp> TlinkTcp::accept() {
  std::shared_lock io = link_ioLock(closing_, fdMutex_);
  if (!io.owns_lock() || fd_ < 0 || !listening_) {
    setError(kTcpErrNoSocket);
    return nullptr;
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    setError(errno == EAGAIN || errno == EWOULDBLOCK ? kTcpErrTimeout : errno);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<TlinkTcp>();
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  c->adopt(fd, ip, ntohs(a.sin_port));
  setError(0);
  return c;
}

// A single deadline covers the whole send. For example, with 10000 bytes of which the kernel takes
// 6000, the call waits for room with the time left and then sends the remaining 4000.
bool TlinkTcp::sendString(const std::string& data, int timeoutMs) {
  std::shared_lock io = link_ioLock(closing_, fdMutex_);
  if (!io.owns_lock() || fd_ < 0 || listening_) {
    setError(kTcpErrNoSocket);
    return false;
  }
  const int64_t deadline = link_realMs() + timeoutMs;
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a reset connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      setError(errno);
      return false;
    }
    short rev = 0;
    const int left = static_cast<int>(deadline - link_realMs());
    if (left <= 0 || waitFor(POLLOUT, left, rev) != Wait::ready) {
      // If waitFor itself failed, it has already recorded why.
      if (left <= 0) setError(kTcpErrTimeout);
      return false;
    }
  }
  setError(0);
  return true;
}

// The caller must hold the shared lock. Reads until the socket would block or 64 KiB have been
// taken in this call; the last chunk can overshoot by up to 4095 bytes. Returns true on EAGAIN
// even when nothing was read.
bool TlinkTcp::fill() {
  char chunk[4096];
  size_t got = 0;
  while (got < kReadChunk) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    // peerClosed_ makes later reads fail at once without polling, while bytes already in buf_ stay
    // readable.
    if (n == 0) {
      peerClosed_ = true;
      setError(kTcpErrClosed);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    setError(errno);
    return false;
  }
  return true;
}

// A zero-timeout poll with nothing readable counts as alive. When something is readable, fill
// tells data apart from end of stream, and all buffered bytes are then discarded.
bool TlinkTcp::stillConnected() {
  std::shared_lock io = link_ioLock(closing_, fdMutex_);
  if (!io.owns_lock() || fd_ < 0 || listening_) return false;
  if (peerClosed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  const bool open = fill();
  buf_.clear();
  return open;
}

// searched lets each pass resume one byte back, which catches a CR at the end of old data whose LF
// has just arrived. For example, with buf_ holding "AB\r" and then "\nC" arriving, the search from
// index 2 finds the pair and returns "AB", leaving "C".
bool TlinkTcp::recvLine(std::string& line, int timeoutMs, size_t maxLen, size_t& dropped) {
  line.clear();
  dropped = 0;
  std::shared_lock io = link_ioLock(closing_, fdMutex_);
  if (!io.owns_lock() || fd_ < 0 || listening_) {
    setError(kTcpErrNoSocket);
    return false;
  }
  const int64_t deadline = link_realMs() + timeoutMs;
  size_t searched = 0;
  for (;;) {
    const size_t at = buf_.find("\r\n", searched > 0 ? searched - 1 : 0);
    if (at != std::string::npos) {
      line = buf_.substr(0, at);
      buf_.erase(0, at + 2);
      setError(0);
      return true;
    }
    searched = buf_.size();
    // This check runs after the search, so a complete line already buffered is returned even when
    // it is longer than maxLen.
    if (buf_.size() > maxLen) {
      dropped = buf_.size();
      buf_.clear();
      searched = 0;
      setError(kTcpErrTooLong);
      return false;
    }
    // Lines still buffered after the peer closed are delivered first; only then does the close
    // become an error.
    if (peerClosed_) {
      setError(kTcpErrClosed);
      return false;
    }
    short rev = 0;
    const int left = static_cast<int>(deadline - link_realMs());
    if (left <= 0) {
      setError(kTcpErrTimeout);
      return false;
    }
    if (waitFor(POLLIN, left, rev) != Wait::ready) return false;
    // A failing fill is ignored when the new bytes completed a line, so the last line before a
    // close or error is still returned on the next pass.
    if (!fill() && buf_.find("\r\n", searched > 0 ? searched - 1 : 0) == std::string::npos) return false;
  }
}

// Buffered bytes are returned without waiting; only an empty buffer waits and reads. Anything
// beyond maxBytes stays in buf_ for the next call.
std::string TlinkTcp::recvPacket(int timeoutMs, size_t maxBytes) {
  std::shared_lock io = link_ioLock(closing_, fdMutex_);
  if (!io.owns_lock() || fd_ < 0 || listening_) {
    setError(kTcpErrNoSocket);
    return {};
  }
  if (buf_.empty()) {
    if (peerClosed_) {
      setError(kTcpErrClosed);
      return {};
    }
    short rev = 0;
    if (waitFor(POLLIN, timeoutMs, rev) != Wait::ready) return {};
    // When fill fails after adding bytes, those bytes are still returned now, and the failure
    // shows on a later call.
    if (!fill() && buf_.empty()) return {};
  }
  std::string out = buf_.substr(0, maxBytes);
  buf_.erase(0, out.size());
  setError(0);
  return out;
}
