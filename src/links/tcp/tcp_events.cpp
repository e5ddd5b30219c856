/*
 * Runs the poll-based event loop and the five connection classes on top of it. callAction() builds
 * one pollfd per socket not yet gone and waits once. It then finishes pending connects, or calls
 * the subclass's readable(): TevTcp accepts or pulls stream bytes, and TevUdp takes one datagram
 * and offers it through get() only while onReceive runs. Sockets that fail or close are only
 * marked gone during a round, so the pointers gathered for poll stay valid, and they are erased at
 * its end. The connection classes wire the handlers to their own status, flag and received fields.
 */
#include "links/tcp/tcp_events.h"

#include <cerrno>
#include <poll.h>
#include <system_error>

#include "links/core/link_table.h"
#include "links/io/io_address.h"
#include "links/io/stream_socket.h"
#include "links/io/udp.h"

namespace {

// How many bytes the plain TCP server takes per read.
constexpr size_t kServerChunk = 256 * 1024;
// The Modbus classes read at most one TCP segment per onReceive.
constexpr size_t kSegment = 1460;
// The UDP partner drains each datagram in pieces of this size until get() returns 0.
constexpr size_t kUdpPiece = 512;

// Message text of a system errno value.
std::string errText(int e) { return std::system_category().message(e); }

// Appends the bytes of a text to a byte array.
void appendBytes(TopArrOfByte& to, const std::string& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

// The stream socket wins when both are set; -1 when neither is.
int TevSocket::fd() const {
  if (stream) return stream->descriptor();
  return dgram ? dgram->descriptor() : -1;
}

// ------------------------------------------------------------ the loop

TevComponent::~TevComponent() { disconnect(); }

// Each socket is closed and marked gone before the list is cleared, so iterator() returns null
// afterwards.
void TevComponent::disconnect() {
  for (auto& s : socks_) release(s.get());
  socks_.clear();
  iter_ = 0;
}

// Leaves iter_ unchanged at the last socket. Example: with 3 sockets and iter_ at 2, 2+1 >= 3
// gives false; with no sockets it is false at once.
bool TevComponent::iterNext() {
  if (iter_ + 1 >= socks_.size()) return false;
  ++iter_;
  return true;
}

// Only the front socket counts: the listener or UDP socket a component set up first.
int TevComponent::localPort() const {
  if (socks_.empty()) return 0;
  const TevSocket& s = *socks_.front();
  if (s.stream) return s.stream->localPort();
  return s.dgram ? s.dgram->boundPort() : 0;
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

// The peer address is recorded when the socket is added, so it stays readable after the stream
// closes; the pointer lives until the round that erases the socket.
TevSocket* TevComponent::add(std::shared_ptr<TstreamSocket> sock) {
  socks_.push_back(std::make_unique<TevSocket>());
  socks_.back()->peerIp = sock->peerIp();
  socks_.back()->peerPort = sock->peerPort();
  socks_.back()->stream = std::move(sock);
  return socks_.back().get();
}

TevSocket* TevComponent::add(std::shared_ptr<TlinkUdp> sock) {
  socks_.push_back(std::make_unique<TevSocket>());
  socks_.back()->dgram = std::move(sock);
  return socks_.back().get();
}

// Skips gone and still-connecting sockets; first(false) is the first established, non-listening
// socket.
TevSocket* TevComponent::first(bool wantListening) const {
  for (const auto& s : socks_)
    if (!s->gone && !s->connecting && s->listening == wantListening) return s.get();
  return nullptr;
}

// Closes but does not remove: erasing here would leave dangling pointers in callAction's list.
void TevComponent::release(TevSocket* s) {
  if (s->stream) s->stream->close();
  if (s->dgram) s->dgram->close();
  s->gone = true;
}

bool TevComponent::callAction() {
  if (socks_.empty()) return false;
  std::vector<pollfd> fds;
  std::vector<TevSocket*> which;
  bool buffered = false;
  for (auto& s : socks_) {
    if (s->gone) continue;
    // A pending connect is watched for writability, which signals that the connect has finished;
    // every other socket is watched for input.
    fds.push_back({s->fd(), static_cast<short>(s->connecting ? POLLOUT : POLLIN), 0});
    which.push_back(s.get());
    // Bytes already taken from the system wait in the socket: no sleep then.
    if (s->stream && s->stream->buffered() > 0) buffered = true;
  }
  int r;
  do {
    // Polls without waiting when any stream already holds buffered bytes, and retries when a
    // signal interrupts the wait.
    r = ::poll(fds.data(), fds.size(), buffered ? 0 : timeoutMs);
  } while (r < 0 && errno == EINTR);
  // A poll failure is reported without a socket, and no handler runs in this round.
  if (r < 0) {
    error("poll error: " + errText(errno), nullptr);
  } else {
    for (size_t i = 0; i < fds.size(); ++i) {
      TevSocket* s = which[i];
      const short ev = fds[i].revents;
      // Buffered bytes are handed on even without a poll event, so data pulled earlier is not left
      // waiting for new input.
      if (s->gone || (ev == 0 && !(s->stream && s->stream->buffered() > 0))) continue;
      if (s->connecting) {
        // A failed or incomplete connect is reported, using ECONNREFUSED when the socket holds no
        // error code, and the socket is released.
        if (!s->stream->connectDone() || (ev & (POLLERR | POLLNVAL))) {
          const int e = s->stream->lastError();
          error("connect error: " + errText(e != 0 ? e : ECONNREFUSED), s);
          release(s);
        } else {
          s->connecting = false;
          fire(onConnect, s);
        }
        continue;
      }
      // POLLERR and POLLHUP fall through to readable(), where the failed pull reports them; only
      // POLLNVAL ends the socket here.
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
  // Erasing shifts indices, so a kept iter_ may now name a different socket; only an index past
  // the end is reset.
  if (iter_ >= socks_.size()) iter_ = 0;
  return true;
}

// ------------------------------------------------------------ TCP

bool TevTcp::connect(const std::string& host, const std::string& port) {
  auto sock = std::make_shared<TstreamSocket>();
  if (!sock->connectStart(host, port)) {
    error("connect error: " + sock->lastErrorDesc(), nullptr);
    return false;
  }
  // The result arrives in a later callAction, as onConnect or onError.
  add(sock)->connecting = true;
  return true;
}

bool TevTcp::listen(const std::string& port, const std::string& address) {
  auto sock = std::make_shared<TstreamSocket>();
  // The stream socket always listens with address reuse.
  if (!sock->listen(address, port)) {
    error("listen error: " + sock->lastErrorDesc(), nullptr);
    return false;
  }
  add(sock)->listening = true;
  return true;
}

// True while at least one established, non-listening socket is not gone.
bool TevTcp::connected() const { return first(false) != nullptr; }

void TevTcp::readable(TevSocket* s) {
  if (s->listening) {
    std::shared_ptr<TstreamSocket> c = s->stream->accept();
    if (!c) {
      // A timed-out accept, with no connection waiting, is not reported.
      if (s->stream->lastError() != kIoErrTimeout) error("accept error: " + s->stream->lastErrorDesc(), s);
      return;
    }
    // The new socket was added after this round's poll list was built, so it is first polled in
    // the next round.
    fire(onAccept, add(c));
    return;
  }
  const bool open = s->stream->pull();
  if (s->stream->buffered() > 0) {
    // Bytes still buffered go to onReceive even when the peer has closed; onDisconnect comes in a
    // later round, once nothing is buffered.
    fire(onReceive, s);
  } else if (!open) {
    // An orderly close by the peer is not an error, but it still fires onDisconnect and releases
    // the socket.
    if (s->stream->lastError() != kIoErrClosed) error("receive error: " + s->stream->lastErrorDesc(), s);
    fire(onDisconnect, s);
    release(s);
  }
}

int TevTcp::getMessage(std::string& msg, TevSocket* s, size_t max) {
  msg.clear();
  if (!s) s = first(false);
  // Listening, connecting and gone sockets yield 0, as does a null s when no socket is
  // established.
  if (!s || s->gone || s->listening || s->connecting) return 0;
  s->stream->pull();
  // Reads without waiting, from whatever pull() has buffered.
  msg = s->stream->readSome(0, max);
  return static_cast<int>(msg.size());
}

// Returns the size of msg, not the total over all sockets. The first failure returns -1 at once,
// skipping the sockets after it; -1 is also returned when no socket matched.
int TevTcp::sendMessage(const std::string& msg, TevSocket* s) {
  int sent = -1;
  for (auto& c : socks_) {
    if (c->gone || c->listening || c->connecting || (s && c.get() != s)) continue;
    if (!c->stream->sendAll(msg, 0)) {
      error("send error: " + c->stream->lastErrorDesc(), c.get());
      return -1;
    }
    sent = static_cast<int>(msg.size());
  }
  return sent;
}

// ------------------------------------------------------------ UDP

bool TevUdp::listen(const std::string& port, const std::string& address) {
  auto sock = std::make_shared<TlinkUdp>();
  if (!sock->bind(address, port)) {
    error("listen error: " + sock->lastErrorDesc(), nullptr);
    return false;
  }
  add(sock);
  return true;
}

bool TevUdp::connect(const std::string& host, const std::string& port) {
  int p = 0;
  if (!io_parsePort(port, false, p) || host.empty()) {
    error("connect error: invalid host or port", nullptr);
    return false;
  }
  // Without a bound socket, an ephemeral port is bound first; the destination is then set on the
  // front socket.
  if (socks_.empty() && !listen("0")) return false;
  if (!socks_.front()->dgram->connect(host, port)) {
    error("connect error: " + socks_.front()->dgram->lastErrorDesc(), nullptr);
    return false;
  }
  return true;
}

int TevUdp::sendMessage(const std::string& msg) {
  if (socks_.empty()) {
    error("send error: no destination", nullptr);
    return -1;
  }
  TlinkUdp& u = *socks_.front()->dgram;
  // Sends on the front socket only.
  const int n = u.sendString(msg);
  if (n < 0) error("send error: " + u.lastErrorDesc(), socks_.front().get());
  return n;
}

void TevUdp::readable(TevSocket* s) {
  std::string d;
  if (!s->dgram->recvDatagram(d, 0)) {
    if (s->dgram->lastError() != kIoErrTimeout) error("receive error: " + s->dgram->lastErrorDesc(), s);
    return;
  }
  // The datagram exists only while onReceive runs; any part the handler does not take is dropped
  // afterwards.
  s->datagram = std::move(d);
  s->taken = 0;
  s->peerIp = s->dgram->remoteSinIp();
  s->peerPort = s->dgram->remoteSinPort();
  current_ = s;
  fire(onReceive, s);
  current_ = nullptr;
  s->datagram.clear();
  s->taken = 0;
}

int TevUdp::get(std::string& out, size_t max) {
  out.clear();
  if (!current_) return 0;
  // Example: for a 1200-byte datagram and max 512, calls return 512, 512, 176, then 0.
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
  // Status keeps only the latest error message.
  c.onError = [&status](const std::string& m, TevSocket*) { status = m; };
  c.onReceive = [&c, &received, chunk](TevSocket* s) {
    std::string msg;
    c.getMessage(msg, s, chunk);
    received.insert(received.end(), msg.begin(), msg.end());
    c.iterReset();
  };
  // Empty handlers that do nothing when a client connects or leaves.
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
    // A lost connection overwrites any earlier error text.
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
    // Each non-empty read replaces the earlier one, with up to 65536 bytes per read.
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
  // Word 3 is used as the local address only when it is IPv4 text; otherwise the socket binds to
  // any address.
  if (ok && !tx) ok = partner->component->listen(p[2], p.size() >= 4 && io_isIpv4(p[3]) ? p[3] : "0.0.0.0");
  if (!ok) {
    link_addNote(dim, tx, "UDP error\n");
    return false;
  }
  slot = partner;
  return true;
}
