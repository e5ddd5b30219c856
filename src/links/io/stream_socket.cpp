/*
 * Implements the TCP stream socket on a non-blocking descriptor: connect, listen and accept,
 * client-side TLS through OpenSSL, and buffered reads and writes. Calls that use an open
 * descriptor hold the descriptor base's openLock shared, and calls that replace the descriptor
 * hold exclusiveLock, so a close from another thread ends a wait in waitFd. Incoming bytes go
 * through the private readSome into buf_, and readLine, readExact and the public readSome take
 * from there; outgoing bytes go through writeSome. With TLS on, both paths use the SSL object,
 * which reaches the descriptor through a small custom BIO. A failed call records its reason
 * through fail() and, when failCloses is set, closes the connection after its lock is released.
 */
#include "links/io/stream_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/text.h"
#include "common/wake.h"
#include "links/io/io_address.h"

namespace {

// Bytes taken from the stream in one read before the caller looks at them: a
// peer that sends without pause cannot grow the buffer without bound.
constexpr size_t kReadChunk = 65536;

// The TLS layer reaches the socket through this small BIO: send with
// MSG_NOSIGNAL, so a peer that went away is a failed write and never a
// SIGPIPE, and the non-blocking retry flags the wait loop needs.
int bioWrite(BIO* b, const char* data, int len) {
  // Clearing the flags first means a flag left over from an earlier call cannot make a real
  // failure look like a retry.
  BIO_clear_retry_flags(b);
  // The descriptor is stored as an integer in the BIO's data pointer by handshake(), so the BIO
  // keeps no state of its own.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  const ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    // The retry flag is what makes SSL_get_error report SSL_ERROR_WANT_WRITE, so the caller waits
    // for POLLOUT instead of failing.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // A 0 return (the peer's close) is passed on unchanged; only negative returns can set a retry
  // flag.
  const ssize_t n = ::recv(fd, out, static_cast<size_t>(len), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

// Only a flush request is answered with success; every other control request gets 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  // The method table is built once per process on first use; if BIO_meth_new fails it stays null,
  // and every later handshake fails with "TLS not available".
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zavor stream socket");
    if (!method) return;
    BIO_meth_set_write(method, bioWrite);
    BIO_meth_set_read(method, bioRead);
    BIO_meth_set_ctrl(method, bioCtrl);
    BIO_meth_set_create(method, bioCreate);
  });
  return method;
}

// The reason of the newest TLS error on this thread's queue.
std::string tlsReason(const char* what) {
  // Only the newest error's reason is reported, and the whole queue is cleared so a stale entry
  // cannot be blamed for a later failure.
  const unsigned long e = ERR_peek_last_error();
  std::string r = what;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason) r += std::string(": ") + reason;
  }
  ERR_clear_error();
  return r;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A negative time-out counts as 0: deadlineOf(-5) equals wake_nowMs(), so the wait becomes a
// single check.
int64_t deadlineOf(int timeoutMs) { return wake_nowMs() + (timeoutMs < 0 ? 0 : timeoutMs); }

}  // namespace

TstreamSocket::TstreamSocket() : TioDescriptor(kIoErrNoSocket) {}

TstreamSocket::~TstreamSocket() { close(); }

void TstreamSocket::close() { TioDescriptor::close(); }

// Frees the TLS objects and resets the per-connection state, so a later connect or listen on the
// same object starts with no TLS, no buffered bytes and no peer-closed mark.
void TstreamSocket::beforeClose() {
  if (ssl_) {
    // One try at the close notice; a peer that does not take it at once is
    // not waited for.
    if (fd_ >= 0) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  listening_ = false;
  peerClosed_ = false;
  buf_.clear();
}

bool TstreamSocket::fail(int code, const std::string& detail) {
  setError(code, detail);
  return false;
}

// Does not close the descriptor it replaces; every caller closes it first under the exclusive
// lock. listening_ is left untouched, and listen sets it afterwards.
void TstreamSocket::adopt(int fd, const std::string& ip, int port) {
  fd_ = fd;
  peerIp_ = ip;
  peerPort_ = port;
  peerClosed_ = false;
  buf_.clear();
}

bool TstreamSocket::waitIo(Io io, int64_t deadlineMs, TwakeToken* wake) {
  // wantWrite waits for POLLOUT and any other value for POLLIN; only a ready result gives true, so
  // a time-out, a stop or a close gives false.
  return waitFd(io == Io::wantWrite ? POLLOUT : POLLIN, deadlineMs, wake) == TioWait::ready;
}

// ------------------------------------------------------------ connect, listen

bool TstreamSocket::connect(const std::string& host, const std::string& port) {
  std::vector<TioAddress> list;
  int err = 0;
  std::string detail;
  const bool resolved = io_resolve(host, port, TioResolve{}, list, err, detail);
  {
    auto lk = exclusiveLock();
    closeLocked();
    host_ = str_trim(host);
  }
  if (!resolved) return fail(err, detail);
  // One deadline covers all addresses: with connectMs 3000, if the first address is refused after
  // 1000 ms, the second gets the remaining 2000 ms.
  const int64_t deadline = wake_nowMs() + timeouts.connectMs;
  // ECONNREFUSED is what gets reported when resolution yields no address at all.
  int lastErr = ECONNREFUSED;
  for (const TioAddress& a : list) {
    const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    {
      // Each attempt uses a fresh descriptor; the previous one has already been closed under the
      // lock.
      auto lk = exclusiveLock();
      closeLocked();
      adopt(fd, a.ip(), a.port());
    }
    // The wait holds the I/O lock shared, as every call does, so a close
    // from another thread ends it at once.
    bool made = false, stopped = false;
    {
      auto lk = openLock();
      if (!lk.owns_lock()) return false;
      // On the non-blocking socket, EINPROGRESS is the normal answer, and the outcome is read from
      // SO_ERROR once the socket is writable.
      int r = ::connect(fd_, a.raw(), a.len);
      if (r != 0 && errno == EINPROGRESS) {
        if (waitFd(POLLOUT, deadline, nullptr) == TioWait::ready) {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
          r = soErr == 0 ? 0 : -1;
          // errno takes the socket error, so an immediate failure and a deferred one are both
          // handled by the code below.
          errno = soErr;
        } else {
          // Time-out, stop or close: no time is left for the other addresses.
          stopped = true;
          lastErr = lastError();
        }
      }
      if (!stopped) {
        made = r == 0;
        if (!made) lastErr = errno;
      }
      if (made) {
        noDelay(fd_);
        setOk();
      }
    }
    if (made) return true;
    {
      auto lk = exclusiveLock();
      // A failed attempt closes its descriptor before the next address is tried.
      closeLocked();
    }
    if (stopped) break;
  }
  return fail(lastErr);
}

bool TstreamSocket::connectStart(const std::string& host, const std::string& port) {
  std::vector<TioAddress> list;
  int err = 0;
  std::string detail;
  // The look-up runs before the lock is taken, so a close() or fd() from
  // another thread never waits for the resolver.
  const bool resolved = io_resolve(host, port, TioResolve{}, list, err, detail);
  auto lk = exclusiveLock();
  closeLocked();
  if (!resolved) return fail(err, detail);
  // Only the first resolved address is used; there is no fallback to other addresses.
  const TioAddress& a = list.front();
  const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  host_ = str_trim(host);
  adopt(fd, a.ip(), a.port());
  // Anything other than immediate success or EINPROGRESS closes the new descriptor at once and
  // clears fd_.
  if (::connect(fd_, a.raw(), a.len) != 0 && errno != EINPROGRESS) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    return fail(e);
  }
  noDelay(fd_);
  // The error state is cleared even though the connection may still be pending; only connectDone
  // tells the outcome.
  setOk();
  return true;
}

bool TstreamSocket::connectDone() {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  // SO_ERROR holds the result of the non-blocking connect, and 0 means it succeeded.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return fail(soErr);
  return true;
}

bool TstreamSocket::listen(const std::string& address, const std::string& port) {
  std::string a = str_trim(address);
  if (a.empty()) a = "0.0.0.0";
  std::vector<TioAddress> list;
  int err = 0;
  std::string detail;
  TioResolve how;
  // Numeric addresses only, so a listen never waits for a name lookup; port "0" is allowed so the
  // system can pick a port.
  how.numericOnly = true;
  how.allowZeroPort = true;
  how.passive = true;
  const bool resolved = io_resolve(a, port, how, list, err, detail);
  auto lk = exclusiveLock();
  closeLocked();
  if (!resolved) return fail(err, detail);
  const TioAddress& at = list.front();
  const int fd = ::socket(at.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Clearing IPV6_V6ONLY lets a "::" listener also take IPv4 connections, which arrive as mapped
  // addresses.
  if (at.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, at.raw(), at.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  adopt(fd, "", 0);
  listening_ = true;
  setOk();
  return true;
}

std::shared_ptr<TstreamSocket> TstreamSocket::accept(int timeoutMs, TwakeToken* wake) {
  auto lk = openLock();
  if (!lk.owns_lock()) return nullptr;
  if (!listening_) {
    fail(kIoErrNoSocket);
    return nullptr;
  }
  const int64_t deadline = deadlineOf(timeoutMs);
  for (;;) {
    TioAddress a;
    a.len = sizeof a.sa;
    // accept4 makes the new descriptor non-blocking and close-on-exec in one call, like the
    // sockets made by connect.
    const int fd = ::accept4(fd_, a.raw(), &a.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      noDelay(fd);
      auto c = std::make_shared<TstreamSocket>();
      // An accepted connection inherits the listener's time-outs.
      c->timeouts = timeouts;
      c->adopt(fd, a.ip(), a.port());
      setOk();
      return c;
    }
    // A signal, or a connection aborted before it was taken, simply leads to another try.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      fail(errno);
      return nullptr;
    }
    // With timeoutMs of 0 or less only one look is made, and no waiting connection gives
    // kIoErrTimeout at once.
    if (timeoutMs <= 0) {
      fail(kIoErrTimeout);
      return nullptr;
    }
    // After a ready wait the loop accepts again; if the connection has vanished by then, it waits
    // again until the deadline.
    if (waitFd(POLLIN, deadline, wake) != TioWait::ready) return nullptr;
  }
}

// ------------------------------------------------------------ TLS

bool TstreamSocket::startTls() {
  bool ok;
  {
    auto lk = openLock();
    if (!lk.owns_lock()) ok = false;
    else if (listening_) ok = fail(kIoErrNoSocket);
    else if (ssl_) ok = fail(kIoErrTls, "TLS already on");
    else if (!buf_.empty()) ok = fail(kIoErrEarlyData);
    else ok = handshake();
  }
  // close() runs only after the lock's scope has ended, the same pattern as in sendAll, readLine,
  // readExact and readSome.
  if (!ok && failCloses) close();
  return ok;
}

bool TstreamSocket::handshake() {
  ERR_clear_error();
  BIO_METHOD* method = socketMethod();
  if (!method) return fail(kIoErrTls, "TLS not available");
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return fail(kIoErrTls, tlsReason("TLS not available"));
  // TLS 1.2 is the lowest version accepted, and SSL_VERIFY_PEER makes the handshake fail when the
  // chain does not verify against the default trust paths.
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1)
    return fail(kIoErrTls, tlsReason("trusted certificates not loaded"));
  // Partial writes let SSL_write_ex report progress in done, as send does, and the moving-buffer
  // mode lets a retried write pass the pointer sendAll has moved on.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return fail(kIoErrTls, tlsReason("TLS not available"));
  // An IP literal is matched against the certificate's IP entries and is not sent as SNI; a name
  // is matched without partial wildcards and is also sent as SNI.
  if (io_isIpLiteral(host_)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) != 1)
      return fail(kIoErrTls, tlsReason("server address not usable for the certificate check"));
  } else {
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_, host_.c_str()) != 1)
      return fail(kIoErrTls, tlsReason("server name not usable for the certificate check"));
    if (SSL_set_tlsext_host_name(ssl_, host_.c_str()) != 1)
      return fail(kIoErrTls, tlsReason("server name not usable for SNI"));
  }
  BIO* bio = BIO_new(method);
  if (!bio) return fail(kIoErrTls, tlsReason("TLS not available"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // The same BIO serves both directions, and ssl_ owns it from here on, so it is freed together
  // with ssl_ in beforeClose.
  SSL_set_bio(ssl_, bio, bio);

  // The handshake has its own connectMs deadline, separate from the connect's, and each WANT
  // result waits for the direction the TLS layer asks for.
  const int64_t deadline = wake_nowMs() + timeouts.connectMs;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) break;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitIo(Io::wantRead, deadline, nullptr)) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitIo(Io::wantWrite, deadline, nullptr)) return false;
    } else {
      // After a failed handshake, the verify result is checked first so the message names a
      // rejected certificate rather than a generic failure.
      const long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK)
        return fail(kIoErrTls, std::string("certificate not accepted: ") + X509_verify_cert_error_string(v));
      return fail(kIoErrTls, tlsReason("TLS handshake failed"));
    }
  }
  // The handshake checks both already; asked again so that nothing that let
  // it pass without a verified certificate goes unseen.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  const bool havePeer = peer != nullptr;
  X509_free(peer);
  if (!havePeer) return fail(kIoErrTls, "server sent no certificate");
  const long v = SSL_get_verify_result(ssl_);
  if (v != X509_V_OK)
    return fail(kIoErrTls, std::string("certificate not accepted: ") + X509_verify_cert_error_string(v));
  return true;
}

// ------------------------------------------------------------ bytes

TstreamSocket::Io TstreamSocket::readSome() {
  // Reads in 16 KiB pieces until 64 KiB have been taken in this call: if a peer sends 100 KB at
  // once, the call stops after four pieces (65536 bytes) with Io::ok and leaves the rest for the
  // next call.
  char tmp[16384];
  size_t got = 0;
  while (got < kReadChunk) {
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      // A WANT result is passed on only when nothing was taken; once bytes are in, the caller gets
      // ok and uses them first.
      if (e == SSL_ERROR_WANT_READ) return got ? Io::ok : Io::wantRead;
      if (e == SSL_ERROR_WANT_WRITE) return got ? Io::ok : Io::wantWrite;
      // A close notice, or EOF with an empty error queue, counts as the peer's close; if bytes
      // were already taken they are returned now, and the set peerClosed_ reports the close on the
      // next call.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        ERR_clear_error();
        peerClosed_ = true;
        if (got) return Io::ok;
        fail(kIoErrClosed);
        return Io::closed;
      }
      fail(kIoErrTls, tlsReason("TLS read failed"));
      return Io::failed;
    }
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      peerClosed_ = true;
      if (got) return Io::ok;
      fail(kIoErrClosed);
      return Io::closed;
    }
    // A read interrupted by a signal is simply retried.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return got ? Io::ok : Io::wantRead;
    fail(errno);
    return Io::failed;
  }
  return Io::ok;
}

TstreamSocket::Io TstreamSocket::writeSome(const char* p, size_t n, size_t& done) {
  done = 0;
  if (ssl_) {
    ERR_clear_error();
    // done holds the bytes taken, and Io::ok may come with fewer than n bytes sent.
    const int r = SSL_write_ex(ssl_, p, n, &done);
    if (r == 1) return Io::ok;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_WRITE) return Io::wantWrite;
    if (e == SSL_ERROR_WANT_READ) return Io::wantRead;
    fail(kIoErrTls, tlsReason("TLS write failed"));
    return Io::failed;
  }
  const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
  if (r >= 0) {
    done = static_cast<size_t>(r);
    return Io::ok;
  }
  // EINTR is mapped to wantWrite, so the caller waits for POLLOUT before trying again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::wantWrite;
  fail(errno);
  return Io::failed;
}

bool TstreamSocket::canRead(int timeoutMs, TwakeToken* wake) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  // Bytes already in buf_, or decrypted and held inside the SSL object, are invisible to a poll on
  // the descriptor, so they count before any wait.
  if (!buf_.empty() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
  return waitFd(POLLIN, deadlineOf(timeoutMs), wake) == TioWait::ready;
}

bool TstreamSocket::canWrite(int timeoutMs) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  short rev = 0;
  if (waitFd(POLLOUT, deadlineOf(timeoutMs), nullptr, &rev) != TioWait::ready) return false;
  // poll reports an error or hang-up as a ready POLLOUT; that case fails with the socket's pending
  // error, or with kIoErrClosed when there is none.
  if (rev & (POLLERR | POLLHUP)) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len);
    return fail(soErr != 0 ? soErr : kIoErrClosed);
  }
  return true;
}

bool TstreamSocket::pull() {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  if (listening_) return fail(kIoErrNoSocket);
  // After the peer has closed, no further read is attempted.
  if (peerClosed_) return fail(kIoErrClosed);
  const Io io = readSome();
  // A read that found nothing ready (wantRead or wantWrite) still counts as success.
  return io != Io::closed && io != Io::failed;
}

bool TstreamSocket::stillConnected() {
  auto lk = ioLock();
  if (!lk.owns_lock() || fd_ < 0 || listening_ || peerClosed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A poll with no wait and no event means the connection is taken as still up.
  if (::poll(&p, 1, 0) <= 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  const Io io = readSome();
  buf_.clear();
  // peerClosed_ is checked again, because a read that took bytes and then saw the close returns
  // Io::ok.
  return io != Io::closed && io != Io::failed && !peerClosed_;
}

bool TstreamSocket::sendAll(const std::string& data, int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = timeouts.sendMs;
  bool ok = true;
  {
    auto lk = openLock();
    if (!lk.owns_lock()) ok = false;
    else if (listening_) ok = fail(kIoErrNoSocket);
    size_t at = 0;
    int64_t deadline = deadlineOf(timeoutMs);
    while (ok && at < data.size()) {
      size_t done = 0;
      const Io io = writeSome(data.data() + at, data.size() - at, done);
      if (io == Io::ok) {
        at += done;
        // The deadline restarts after every successful write: with sendMs 15000, a long transfer
        // that keeps moving never times out, while a stall of 15 s does.
        deadline = deadlineOf(timeoutMs);
      } else if (io == Io::wantWrite || io == Io::wantRead) {
        // Waits in the direction the TLS layer asked for, which can be a read even during a write.
        ok = waitIo(io, deadline, nullptr);
      } else {
        ok = false;
      }
    }
    if (ok) setOk();
  }
  if (!ok && failCloses) close();
  return ok;
}

bool TstreamSocket::readLine(std::string& line, TlineEnd end, int timeoutMs, size_t maxLen, TwakeToken* wake) {
  line.clear();
  dropped_ = 0;
  if (timeoutMs < 0) timeoutMs = timeouts.readMs;
  const char* term = end == TlineEnd::crlf ? "\r\n" : "\n";
  const size_t termLen = end == TlineEnd::crlf ? 2 : 1;
  bool ok = false;
  {
    auto lk = openLock();
    bool go = lk.owns_lock();
    if (go && listening_) go = fail(kIoErrNoSocket);
    const int64_t deadline = deadlineOf(timeoutMs);
    size_t searched = 0;
    while (go) {
      // The search resumes just before the bytes already searched, so a line end split across
      // reads is still found: after 10 searched bytes with CR LF, it resumes at offset 9.
      const size_t at = buf_.find(term, searched >= termLen ? searched - termLen + 1 : 0);
      // Only a line whose end begins below maxLen is returned: with maxLen 5, "abcd\r\n" is
      // accepted and "abcde\r\n" is dropped.
      if (at != std::string::npos && at < maxLen) {
        size_t cut = at;
        // In LF mode a single CR before the LF is taken off as well.
        if (end == TlineEnd::lf && cut > 0 && buf_[cut - 1] == '\r') --cut;
        line.assign(buf_, 0, cut);
        buf_.erase(0, at + termLen);
        setOk();
        ok = true;
        break;
      }
      if (at != std::string::npos || buf_.size() >= maxLen) {
        // The line's characters are counted; its end goes with them.
        dropped_ = at != std::string::npos ? at : buf_.size();
        // A too-long line with its end in the buffer is dropped through its end; without an end,
        // everything buffered is dropped.
        buf_.erase(0, at != std::string::npos ? at + termLen : buf_.size());
        fail(kIoErrTooLong);
        break;
      }
      searched = buf_.size();
      if (peerClosed_) {
        fail(kIoErrClosed);
        break;
      }
      const Io io = readSome();
      if (io == Io::wantRead || io == Io::wantWrite) go = waitIo(io, deadline, wake);
      else if (io != Io::ok) go = false;
      else if (wake_nowMs() >= deadline && buf_.find(term, searched >= termLen ? searched - termLen + 1 : 0) == std::string::npos)
        go = fail(kIoErrTimeout);
    }
  }
  if (!ok && failCloses) close();
  return ok;
}

bool TstreamSocket::readExact(size_t n, std::string& out, int timeoutMs, TwakeToken* wake) {
  if (timeoutMs < 0) timeoutMs = timeouts.readMs;
  bool ok = false;
  {
    auto lk = openLock();
    bool go = lk.owns_lock();
    if (go && listening_) go = fail(kIoErrNoSocket);
    int64_t deadline = deadlineOf(timeoutMs);
    size_t got = 0;
    while (go) {
      const size_t take = std::min(n - got, buf_.size());
      // Bytes are appended to out as they are taken, so after a failure out keeps a partial result
      // and those bytes are gone from buf_.
      out.append(buf_, 0, take);
      buf_.erase(0, take);
      got += take;
      if (got == n) {
        ok = true;
        break;
      }
      if (peerClosed_) {
        fail(kIoErrClosed);
        break;
      }
      const Io io = readSome();
      // Every chunk that arrives restarts the deadline, so the time-out counts from the last byte
      // moved.
      if (io == Io::ok) deadline = deadlineOf(timeoutMs);
      else if (io == Io::wantRead || io == Io::wantWrite) go = waitIo(io, deadline, wake);
      else go = false;
    }
  }
  if (!ok && failCloses) close();
  return ok;
}

std::string TstreamSocket::readSome(int timeoutMs, size_t maxBytes, TwakeToken* wake) {
  bool ok = false;
  std::string out;
  {
    auto lk = openLock();
    bool go = lk.owns_lock();
    if (go && listening_) go = fail(kIoErrNoSocket);
    const int64_t deadline = deadlineOf(timeoutMs);
    // The loop reads only while buf_ is empty; if bytes are already buffered they are returned
    // without touching the descriptor.
    while (go && buf_.empty()) {
      if (peerClosed_) {
        go = fail(kIoErrClosed);
        break;
      }
      const Io io = readSome();
      if (io == Io::wantRead || io == Io::wantWrite) go = waitIo(io, deadline, wake);
      else if (io != Io::ok) go = false;
    }
    if (go) {
      // Anything beyond maxBytes stays buffered for the next call.
      out = buf_.substr(0, maxBytes);
      buf_.erase(0, out.size());
      setOk();
      ok = true;
    }
  }
  if (!ok && failCloses) close();
  return out;
}
