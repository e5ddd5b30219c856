/*
 * Implements the mail client connection: a non-blocking TCP socket, optionally wrapped in OpenSSL
 * through a custom BIO, with a read buffer that readLine and readExact drain. connect tries each
 * resolved address within one shared deadline and, for implicit TLS, then runs handshake; startTls
 * runs the same handshake later on the open connection. Every wait goes through waitFd, which
 * polls in slices and asks the stop predicate between them. The failing paths go through fail,
 * which records the reason and closes everything, so a false result leaves the object closed.
 */
#include "links/io/mail_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "links/io/link_wait.h"

namespace {

// The TLS layer reaches the socket through this small BIO: send with
// MSG_NOSIGNAL, so a peer that went away is a failed write and never a
// SIGPIPE, and the non-blocking retry flags the poll loop needs.
int bioWrite(BIO* b, const char* data, int len) {
  // The retry flags are cleared first so a flag left from an earlier call cannot make a hard error
  // look retryable.
  BIO_clear_retry_flags(b);
  // handshake stores the descriptor in the BIO's data pointer, cast through intptr_t.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  const ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    // EINTR counts as retryable too: SSL then reports SSL_ERROR_WANT_WRITE and the caller polls
    // before trying again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // A return of 0 (the peer closed) goes back without retry flags, so SSL sees the end of the
  // stream.
  const ssize_t n = ::recv(fd, out, static_cast<size_t>(len), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

// Only flush is acknowledged, and there is nothing to flush because writes go straight to send;
// every other control command answers 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // Marking the BIO initialised at creation lets SSL use it without a further setup step.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  // Built once per process under call_once; if BIO_meth_new fails, the method stays null and
  // handshake fails with "TLS not available".
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zavor mail socket");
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
  // The newest error is peeked and its reason appended, then the whole queue is cleared so an old
  // error is not reported by a later call.
  const unsigned long e = ERR_peek_last_error();
  std::string r = what;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason) r += std::string(": ") + reason;
  }
  ERR_clear_error();
  return r;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TmailSocket::TmailSocket(TmailStop stop) : stop_(std::move(stop)) {}

TmailSocket::~TmailSocket() { close(); }

bool TmailSocket::fail(const std::string& reason) {
  // close leaves error_ alone, so the reason stored here is what lastError reports afterwards.
  error_ = reason;
  close();
  return false;
}

void TmailSocket::close() {
  if (ssl_) {
    // One try at the close notice; a peer that does not take it at once is
    // not waited for.
    if (fd_ >= 0) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    // Clears errors the shutdown may have queued, so a later tlsReason on this thread does not
    // pick them up.
    ERR_clear_error();
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Dropping buf_ keeps unread bytes of one connection from reaching the next.
  buf_.clear();
}

bool TmailSocket::waitFd(short events, int64_t deadlineMs) {
  for (;;) {
    if (stop_ && stop_()) return fail("stopped");
    const int64_t left = deadlineMs - link_realMs();
    if (left <= 0) return fail("time-out");
    pollfd p{fd_, events, 0};
    // With 250 ms left, the loop polls 100, 100 and 50 ms, asking the stop predicate before each,
    // then fails with "time-out".
    const int r = ::poll(&p, 1, static_cast<int>(left < kMailSliceMs ? left : kMailSliceMs));
    if (r > 0) return true;  // ready, or an error the next call reports
    if (r < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
  }
}

bool TmailSocket::connect(const std::string& host, uint16_t port, bool tls) {
  // Each connect starts from nothing; host_ is kept for the certificate checks in handshake.
  close();
  error_.clear();
  host_ = host;
  if (host.empty()) return fail("no server given");
  if (port == 0) return fail("no port given");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0 || !list) return fail(std::string("host not found: ") + gai_strerror(gai));
  // One deadline covers all addresses, so a slow first address leaves less time for the later
  // ones.
  const int64_t deadline = link_realMs() + kMailConnectMs;
  std::string lastReason = "connection refused";
  bool connected = false;
  for (addrinfo* a = list; a && !connected; a = a->ai_next) {
    // A non-blocking socket makes connect return EINPROGRESS, and the wait then runs in waitFd
    // under the deadline.
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) {
      lastReason = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int r = ::connect(fd_, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (!waitFd(POLLOUT, deadline)) {
        // waitFd has already called fail, closing fd_ and setting error_, which is kept as the
        // final reason.
        lastReason = error_;
        break;  // time-out or stop: no time is left for the other addresses
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      // SO_ERROR holds the outcome of the pending connect; it is copied into errno so the shared
      // branch below can format it.
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      r = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (r == 0) {
      connected = true;
    } else {
      lastReason = std::string("connect: ") + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ::freeaddrinfo(list);
  // The reason reported is that of the last address tried.
  if (!connected) return fail(lastReason);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return !tls || handshake();
}

bool TmailSocket::startTls() {
  if (fd_ < 0) return fail("not connected");
  if (ssl_) return fail("TLS already on");
  if (!buf_.empty()) return fail("unexpected data before the TLS handshake");
  return handshake();
}

bool TmailSocket::handshake() {
  // Clears errors already on this thread's queue, so tlsReason reports only this handshake's
  // errors.
  ERR_clear_error();
  BIO_METHOD* method = socketMethod();
  if (!method) return fail("TLS not available");
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return fail(tlsReason("TLS not available"));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER and no callback, a bad chain or name makes the handshake itself fail.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return fail(tlsReason("trusted certificates not loaded"));
  // Partial writes let SSL_write_ex return after part of the data, which writeAll counts through
  // done; the moving-buffer mode lets a retry pass the remaining data from another address.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return fail(tlsReason("TLS not available"));
  // An IP literal is matched against the certificate's IP address entries and is not sent as SNI,
  // which carries only names.
  if (isIpLiteral(host_)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) != 1)
      return fail(tlsReason("server address not usable for the certificate check"));
  } else {
    // Wildcards are accepted only as a whole leftmost label, so a name like "w*.example.com" does
    // not match.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_, host_.c_str()) != 1) return fail(tlsReason("server name not usable for the certificate check"));
    if (SSL_set_tlsext_host_name(ssl_, host_.c_str()) != 1) return fail(tlsReason("server name not usable for SNI"));
  }
  BIO* bio = BIO_new(method);
  if (!bio) return fail(tlsReason("TLS not available"));
  // One BIO serves both directions; SSL_set_bio gives it to ssl_, and SSL_free releases it.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl_, bio, bio);

  // The handshake gets its own full kMailConnectMs, apart from the connect deadline.
  const int64_t deadline = link_realMs() + kMailConnectMs;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) break;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitFd(POLLIN, deadline)) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFd(POLLOUT, deadline)) return false;
    } else {
      // A verification failure is reported with the certificate's own reason instead of the
      // generic handshake text.
      const long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) return fail(std::string("certificate not accepted: ") + X509_verify_cert_error_string(v));
      return fail(tlsReason("TLS handshake failed"));
    }
  }
  // The handshake checks both already; asked again so that nothing that let
  // it pass without a verified certificate goes unseen.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  const bool havePeer = peer != nullptr;
  X509_free(peer);
  if (!havePeer) return fail("server sent no certificate");
  const long v = SSL_get_verify_result(ssl_);
  if (v != X509_V_OK) return fail(std::string("certificate not accepted: ") + X509_verify_cert_error_string(v));
  return true;
}

TmailSocket::Io TmailSocket::readSome() {
  // 16384 bytes is the largest plaintext one TLS record carries.
  char tmp[16384];
  if (ssl_) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return Io::ok;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) return Io::wantRead;
    if (e == SSL_ERROR_WANT_WRITE) return Io::wantWrite;
    // A close notice, or a SYSCALL error with an empty error queue (TCP closed without a notice),
    // both count as the connection closed.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      fail("connection closed");
      return Io::closed;
    }
    fail(tlsReason("TLS read failed"));
    return Io::failed;
  }
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n > 0) {
    buf_.append(tmp, static_cast<size_t>(n));
    return Io::ok;
  }
  if (n == 0) {
    fail("connection closed");
    return Io::closed;
  }
  // EINTR comes back as wantRead, so the caller polls and reads again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::wantRead;
  fail(std::string("receive: ") + std::strerror(errno));
  return Io::failed;
}

TmailSocket::Io TmailSocket::writeSome(const char* p, size_t n, size_t& done) {
  done = 0;
  if (ssl_) {
    ERR_clear_error();
    const int r = SSL_write_ex(ssl_, p, n, &done);
    // With partial writes enabled, success may cover only part of n; done says how much went.
    if (r == 1) return Io::ok;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_WRITE) return Io::wantWrite;
    if (e == SSL_ERROR_WANT_READ) return Io::wantRead;
    fail(tlsReason("TLS write failed"));
    return Io::failed;
  }
  const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
  if (r >= 0) {
    done = static_cast<size_t>(r);
    return Io::ok;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::wantWrite;
  fail(std::string("send: ") + std::strerror(errno));
  return Io::failed;
}

bool TmailSocket::writeAll(const std::string& data, int timeoutMs) {
  if (fd_ < 0) return fail("not connected");
  size_t at = 0;
  // The deadline is renewed after each chunk that moves, so the limit applies to a stall and not
  // to the whole transfer: 30 s of steady sending with a 5 s limit succeeds.
  int64_t deadline = link_realMs() + timeoutMs;
  while (at < data.size()) {
    size_t done = 0;
    const Io io = writeSome(data.data() + at, data.size() - at, done);
    if (io == Io::ok) {
      at += done;
      deadline = link_realMs() + timeoutMs;
    } else if (io == Io::wantWrite) {
      if (!waitFd(POLLOUT, deadline)) return false;
    } else if (io == Io::wantRead) {
      if (!waitFd(POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool TmailSocket::readLine(std::string& line, int timeoutMs, size_t maxLen) {
  line.clear();
  if (fd_ < 0) return fail("not connected");
  const int64_t deadline = link_realMs() + timeoutMs;
  // searched lets each pass look for LF only in the bytes added since the last one.
  size_t searched = 0;
  for (;;) {
    const size_t lf = buf_.find('\n', searched);
    // The LF must lie within the first maxLen bytes: with maxLen 10, "abcdefghi\n" (LF at 9) is
    // accepted, and one more character is too long.
    if (lf != std::string::npos && lf < maxLen) {
      size_t end = lf;
      if (end > 0 && buf_[end - 1] == '\r') --end;
      // Bytes after the LF stay in buf_ for the next read.
      line.assign(buf_, 0, end);
      buf_.erase(0, lf + 1);
      return true;
    }
    if (buf_.size() >= maxLen) return fail("line too long");
    searched = buf_.size();
    const Io io = readSome();
    if (io == Io::wantRead) {
      if (!waitFd(POLLIN, deadline)) return false;
    } else if (io == Io::wantWrite) {
      if (!waitFd(POLLOUT, deadline)) return false;
    } else if (io != Io::ok) {
      return false;
    } else if (link_realMs() >= deadline) {
      return fail("time-out");
    }
  }
}

bool TmailSocket::readExact(size_t n, std::string& out, int timeoutMs) {
  if (fd_ < 0) return fail("not connected");
  int64_t deadline = link_realMs() + timeoutMs;
  size_t got = 0;
  for (;;) {
    // Buffered bytes are used first: for n 10 with 4 in buf_, 4 are taken and 6 read; bytes beyond
    // n stay in buf_. On failure, out keeps what was appended.
    const size_t take = std::min(n - got, buf_.size());
    out.append(buf_, 0, take);
    buf_.erase(0, take);
    got += take;
    if (got == n) return true;
    const Io io = readSome();
    if (io == Io::ok) {
      deadline = link_realMs() + timeoutMs;
    } else if (io == Io::wantRead) {
      if (!waitFd(POLLIN, deadline)) return false;
    } else if (io == Io::wantWrite) {
      if (!waitFd(POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
}
