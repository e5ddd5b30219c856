#include "links/tcp/tcp_events.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "links/core/link_table.h"
#include "links/io/tcp_socket.h"
#include "links/io/udp.h"

namespace {

constexpr size_t kServerChunk = 256 * 1024;
constexpr size_t kSegment = 1460;
constexpr size_t kUdpPiece = 512;

std::string errText(int e) { return std::system_category().message(e); }

int newSocket(int type) { return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

std::string ipOf(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return ip;
}

// Appends the bytes of a text to a byte array.
void appendBytes(TopArrOfByte& to, const std::string& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

// ------------------------------------------------------------ the loop

TevComponent::~TevComponent() { disconnect(); }

void TevComponent::disconnect() {
  for (auto& s : socks_)
    if (s->fd >= 0) ::close(s->fd);
  socks_.clear();
  iter_ = 0;
}

bool TevComponent::iterNext() {
  if (iter_ + 1 >= socks_.size()) return false;
  ++iter_;
  return true;
}

int TevComponent::localPort() const {
  if (socks_.empty()) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(socks_.front()->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void TevComponent::error(const std::string& message, TevSocket* s) {
  if (!onError) return;
  try {
    onError(message, s);
  } catch (...) {
  }
}

void TevComponent::fire(const std::function<void(TevSocket*)>& f, TevSocket* s) {
  if (!f) return;
  try {
    f(s);
  } catch (...) {
  }
}

TevSocket* TevComponent::add(int fd) {
  socks_.push_back(std::make_unique<TevSocket>());
  socks_.back()->fd = fd;
  return socks_.back().get();
}

TevSocket* TevComponent::first(bool wantListening) const {
  for (const auto& s : socks_)
    if (!s->gone && !s->connecting && s->listening == wantListening) return s.get();
  return nullptr;
}

void TevComponent::release(TevSocket* s) {
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
  s->gone = true;
}

bool TevComponent::callAction() {
  if (socks_.empty()) return false;
  std::vector<pollfd> fds;
  std::vector<TevSocket*> which;
  for (auto& s : socks_) {
    if (s->gone) continue;
    fds.push_back({s->fd, static_cast<short>(s->connecting ? POLLOUT : POLLIN), 0});
    which.push_back(s.get());
  }
  int r;
  do {
    r = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    error("poll error: " + errText(errno), nullptr);
  } else {
    for (size_t i = 0; i < fds.size(); ++i) {
      TevSocket* s = which[i];
      const short ev = fds[i].revents;
      if (ev == 0 || s->gone) continue;
      if (s->connecting) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0 || (ev & (POLLERR | POLLNVAL))) {
          error("connect error: " + errText(soErr != 0 ? soErr : ECONNREFUSED), s);
          release(s);
        } else {
          s->connecting = false;
          fire(onConnect, s);
        }
        continue;
      }
      if (ev & POLLNVAL) {
        error("socket error", s);
        release(s);
        continue;
      }
      readable(s);
    }
  }
  // Sockets released in this round go now; the iterator starts again.
  std::erase_if(socks_, [](const std::unique_ptr<TevSocket>& s) { return s->gone; });
  if (iter_ >= socks_.size()) iter_ = 0;
  return true;
}

// ------------------------------------------------------------ TCP

bool TevTcp::connect(const std::string& host, const std::string& port) {
  sockaddr_in a{};
  int err = 0;
  if (!tcp_resolve(host, port, false, a, err)) {
    error("connect error: " + std::string(err == kTcpErrBadPort ? "invalid port" : "host not found"), nullptr);
    return false;
  }
  const int fd = newSocket(SOCK_STREAM);
  if (fd < 0) {
    error("socket error: " + errText(errno), nullptr);
    return false;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    error("connect error: " + errText(errno), nullptr);
    ::close(fd);
    return false;
  }
  TevSocket* s = add(fd);
  s->connecting = true;
  s->peerIp = ipOf(a);
  s->peerPort = ntohs(a.sin_port);
  return true;
}

bool TevTcp::listen(const std::string& port, const std::string& address) {
  sockaddr_in a{};
  int err = 0;
  if (!tcp_resolve(address, port, true, a, err)) {
    error("listen error: invalid address or port", nullptr);
    return false;
  }
  const int fd = newSocket(SOCK_STREAM);
  if (fd < 0) {
    error("socket error: " + errText(errno), nullptr);
    return false;
  }
  int one = 1;
  if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    error("listen error: " + errText(errno), nullptr);
    ::close(fd);
    return false;
  }
  add(fd)->listening = true;
  return true;
}

bool TevTcp::connected() const { return first(false) != nullptr; }

void TevTcp::readable(TevSocket* s) {
  if (s->listening) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = ::accept4(s->fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) error("accept error: " + errText(errno), s);
      return;
    }
    TevSocket* c = add(fd);
    c->peerIp = ipOf(a);
    c->peerPort = ntohs(a.sin_port);
    fire(onAccept, c);
    return;
  }
  char probe;
  const ssize_t n = ::recv(s->fd, &probe, 1, MSG_PEEK);
  if (n == 0) {
    fire(onDisconnect, s);
    release(s);
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    error("receive error: " + errText(errno), s);
    fire(onDisconnect, s);
    release(s);
  } else if (n > 0) {
    fire(onReceive, s);
  }
}

int TevTcp::getMessage(std::string& msg, TevSocket* s, size_t max) {
  msg.clear();
  if (!s) s = first(false);
  if (!s || s->gone || s->listening || s->connecting) return 0;
  std::string buf(max < 65536 ? max : 65536, '\0');
  while (msg.size() < max) {
    const size_t want = std::min(buf.size(), max - msg.size());
    const ssize_t n = ::recv(s->fd, buf.data(), want, 0);
    if (n <= 0) break;
    msg.append(buf.data(), static_cast<size_t>(n));
  }
  return static_cast<int>(msg.size());
}

int TevTcp::sendMessage(const std::string& msg, TevSocket* s) {
  int sent = -1;
  for (auto& c : socks_) {
    if (c->gone || c->listening || c->connecting || (s && c.get() != s)) continue;
    const ssize_t n = ::send(c->fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0) {
      error("send error: " + errText(errno), c.get());
      return -1;
    }
    sent = static_cast<int>(n);
  }
  return sent;
}

// ------------------------------------------------------------ UDP

bool TevUdp::listen(const std::string& port, const std::string& address) {
  sockaddr_in a{};
  int err = 0;
  if (!tcp_resolve(address, port, true, a, err)) {
    error("listen error: invalid address or port", nullptr);
    return false;
  }
  const int fd = newSocket(SOCK_DGRAM);
  int one = 1;
  if (fd >= 0 && reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error("listen error: " + errText(errno), nullptr);
    if (fd >= 0) ::close(fd);
    return false;
  }
  add(fd);
  return true;
}

bool TevUdp::connect(const std::string& host, const std::string& port) {
  sockaddr_in a{};
  int err = 0;
  if (!tcp_resolve(host, port, false, a, err)) {
    error("connect error: invalid host or port", nullptr);
    return false;
  }
  if (socks_.empty() && !listen("0")) return false;
  haveDest_ = true;
  destHost_ = host;
  destPort_ = port;
  return true;
}

int TevUdp::sendMessage(const std::string& msg) {
  sockaddr_in a{};
  int err = 0;
  if (socks_.empty() || !haveDest_ || !tcp_resolve(destHost_, destPort_, false, a, err)) {
    error("send error: no destination", nullptr);
    return -1;
  }
  const ssize_t n =
      ::sendto(socks_.front()->fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (n < 0) error("send error: " + errText(errno), socks_.front().get());
  return static_cast<int>(n);
}

void TevUdp::readable(TevSocket* s) {
  std::string buf(kUdpMaxDatagram, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(s->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) error("receive error: " + errText(errno), s);
    return;
  }
  buf.resize(static_cast<size_t>(n));
  s->datagram = std::move(buf);
  s->taken = 0;
  s->peerIp = ipOf(from);
  s->peerPort = ntohs(from.sin_port);
  current_ = s;
  fire(onReceive, s);
  current_ = nullptr;
  s->datagram.clear();
  s->taken = 0;
}

int TevUdp::get(std::string& out, size_t max) {
  out.clear();
  if (!current_) return 0;
  const size_t n = std::min(max, current_->datagram.size() - current_->taken);
  out.assign(current_->datagram, current_->taken, n);
  current_->taken += n;
  return static_cast<int>(n);
}

// ------------------------------------------------------------ the classes

namespace {

// The handlers of the server classes: errors become the status text; what a
// client sends (at most chunk bytes a read) is appended, then the socket
// iterator starts again.
template <typename Received>
void hookServer(TevTcp& c, std::string& status, Received& received, size_t chunk) {
  c.timeoutMs = 100;
  c.reuseAddress = true;
  c.onError = [&status](const std::string& m, TevSocket*) { status = m; };
  c.onReceive = [&c, &received, chunk](TevSocket* s) {
    std::string msg;
    c.getMessage(msg, s, chunk);
    received.insert(received.end(), msg.begin(), msg.end());
    c.iterReset();
  };
  c.onAccept = [](TevSocket*) {};
  c.onDisconnect = [](TevSocket*) {};
}

// The error and disconnect handlers of the client classes.
void hookClient(TevTcp& c, std::string& status, bool& errorFlag) {
  c.timeoutMs = 100;
  c.reuseAddress = true;
  c.onError = [&status, &errorFlag](const std::string& m, TevSocket*) {
    status = m;
    errorFlag = true;
  };
  c.onDisconnect = [&status, &errorFlag](TevSocket*) {
    status = "...connection lost. ";
    errorFlag = true;
  };
}

}  // namespace

TLTCPserver::TLTCPserver() : component(std::make_unique<TevTcp>()) {
  hookServer(*component, status, received, kServerChunk);
}
TLTCPserver::~TLTCPserver() = default;

TLTCPclient::TLTCPclient() : component(std::make_unique<TevTcp>()) {
  hookClient(*component, status, errorFlag);
  component->onReceive = [this](TevSocket* s) {
    std::string msg;
    component->getMessage(msg, s);
    if (!msg.empty()) received = msg;
  };
}
TLTCPclient::~TLTCPclient() = default;

TLUDPpartner::TLUDPpartner() : component(std::make_unique<TevUdp>()) {
  component->timeoutMs = 100;
  component->onError = [](const std::string&, TevSocket*) {};
  component->onReceive = [this](TevSocket*) {
    std::string piece;
    while (component->get(piece, kUdpPiece) > 0) appendBytes(received, piece);
  };
}
TLUDPpartner::~TLUDPpartner() = default;

TLMBTCPserver::TLMBTCPserver() : component(std::make_unique<TevTcp>()) {
  hookServer(*component, status, received, kSegment);
}
TLMBTCPserver::~TLMBTCPserver() = default;

TLMBTCPclient::TLMBTCPclient() : component(std::make_unique<TevTcp>()) {
  hookClient(*component, status, errorFlag);
  component->onReceive = [this](TevSocket* s) {
    std::string msg;
    component->getMessage(msg, s, kSegment);
    appendBytes(received, msg);
  };
}
TLMBTCPclient::~TLMBTCPclient() = default;

bool com_connectDim_newLnetUdpPartner(TdimH& dim, bool tx, const TopArrOfAnsiString& p,
                                      std::shared_ptr<TdimLink>& slot) {
  slot.reset();
  auto partner = std::make_shared<TLUDPpartner>();
  bool ok = p.size() >= 3;
  if (ok && tx) ok = partner->component->connect(p[1], p[2]);
  if (ok && !tx) ok = partner->component->listen(p[2], p.size() >= 4 && udp_isIpv4(p[3]) ? p[3] : "0.0.0.0");
  if (!ok) {
    link_addNote(dim, tx, "UDP error\n");
    return false;
  }
  slot = partner;
  return true;
}
