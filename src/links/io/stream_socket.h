// The stream socket of the links: TCP over IPv6 or IPv4, plain or over TLS,
// used by the TCP and Modbus TCP links and by the mail clients (SMTP, IMAP,
// POP3) alike.
//
// Usage:
//   auto s = std::make_shared<TstreamSocket>();
//   s->timeouts = {connectMs, readMs, sendMs};      // set where the socket is made
//   if (!s->connect(host, port)) fail(s->lastErrorDesc());
//   s->startTls();                                   // TLS on the open connection
//   s->readLine(line, TlineEnd::lf);                 // buffered, terminator chosen
//   s->readExact(n, out);                            // exactly n bytes
//   s->sendAll(data);
//   listener.listen(address, port); auto c = listener.accept(1000);
//
// A connect tries every address of the name (IPv6 and IPv4, in the system's
// order) within timeouts.connectMs all together. Bytes read are kept in the
// socket's own buffer: a line or packet that has not come whole stays there
// for the next call.
//
// TLS is always verified: the server's certificate chain against the trusted
// certificates of the system (OpenSSL's default paths, which honour the
// SSL_CERT_FILE and SSL_CERT_DIR environment variables) and the certificate's
// names against the host name given to connect (or its IP address). The host
// name is also sent as SNI. There is no way to accept a certificate that fails
// these checks. The handshake takes at most timeouts.connectMs.
//
// Waits: see descriptor.h (the wake token, the stop test, a close from
// another thread). readExact and sendAll count their time-out from the last
// byte moved, so a long transfer is not cut while it flows; a line read and
// readSome have one deadline.
//
// Failures: every call returns false (or nothing) and leaves the reason in
// lastError/lastErrorDesc; the reason never holds data that went over the
// connection. With failCloses set, a failed call also closes the connection
// (for dialogues that cannot go on after a lost reply).
//
// Thread use: the owning side's thread makes the calls; close() may come
// from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "links/io/descriptor.h"

struct ssl_st;
struct ssl_ctx_st;

// Longest line readLine accepts by default, line end included.
constexpr size_t kStreamMaxLine = 64 * 1024;

// The time-outs of one connection, in ms.
struct TstreamTimeouts {
  int connectMs = 5000;  // connect (all addresses) and each TLS handshake
  int readMs = 5000;     // a read given no time-out of its own
  int sendMs = 5000;     // a send given no time-out of its own
};

// The time-outs of the TCP and Modbus TCP links' sockets: one connect
// attempt, and one send to a peer that reads slowly (their reads give their
// own time-outs).
constexpr TstreamTimeouts kTcpLinkTimeouts{3000, 1000, 15000};

// How a line ends: exactly CR LF, or LF (a CR before it is taken off too).
enum class TlineEnd { crlf, lf };

// State a caller of the TCP and Modbus links keeps between calls; the
// connection kinds keep it in the side's socket, so a reopened connection
// starts afresh. The transmit links use the state word only.
class TstreamSocket;
struct TstreamCallerState {
  int32_t state = 10;
  std::string tail;
  std::shared_ptr<TstreamSocket> client;
  int64_t lastTimeMs = 0;
};

class TstreamSocket : public TioDescriptor {
 public:
  TstreamSocket();
  ~TstreamSocket() override;

  TstreamTimeouts timeouts;
  bool failCloses = false;

  // Connects to host (a name or a numeric IPv6 or IPv4 address) and port.
  // An open connection is closed first. False with lastError set.
  bool connect(const std::string& host, const std::string& port);
  // Binds to address (empty or "0.0.0.0": any IPv4 address; "::": any
  // address, IPv4 ones included) and port ("0" = an ephemeral one), with
  // address reuse, and listens with the system's usual backlog.
  bool listen(const std::string& address, const std::string& port);
  bool isListening() const { return listening_.load(); }
  // Takes a connection that comes within timeoutMs (0: only one waiting
  // now); null with lastError set (kIoErrTimeout when none came).
  std::shared_ptr<TstreamSocket> accept(int timeoutMs = 0, TwakeToken* wake = nullptr);

  // The two halves of a connect for an event loop: start connects to the
  // first address of host without waiting (false with lastError when that
  // fails at once); once the descriptor is writable, connectDone tells
  // whether the connection was made (false with lastError).
  bool connectStart(const std::string& host, const std::string& port);
  bool connectDone();

  // Turns the open plain connection into a TLS one, checked as above.
  // Refused when bytes that came before the handshake are still unread:
  // they would pass as protected data.
  bool startTls();
  bool isTls() const { return ssl_ != nullptr; }

  // Listening socket: true when a connection waits. Connected socket: true
  // when bytes (or the peer's close) wait. Buffered bytes count at once.
  bool canRead(int timeoutMs, TwakeToken* wake = nullptr);
  // True when the connection takes bytes within timeoutMs.
  bool canWrite(int timeoutMs);
  // False when the peer has closed the connection or it failed (checked
  // without waiting). Bytes waiting on a transmit-only connection are
  // dropped.
  bool stillConnected();

  // Sends all of data (timeoutMs < 0: timeouts.sendMs).
  bool sendAll(const std::string& data, int timeoutMs = -1);
  // One line, without its end (timeoutMs < 0: timeouts.readMs). What came of
  // an unfinished line stays buffered. When no line end comes within maxLen
  // bytes, the line is dropped (the number of its characters, without its
  // end, in lastDropped(); error kIoErrTooLong).
  bool readLine(std::string& line, TlineEnd end = TlineEnd::crlf, int timeoutMs = -1, size_t maxLen = kStreamMaxLine,
                TwakeToken* wake = nullptr);
  size_t lastDropped() const { return dropped_; }
  // Exactly n bytes, appended to out.
  bool readExact(size_t n, std::string& out, int timeoutMs = -1, TwakeToken* wake = nullptr);
  // What arrives first within timeoutMs (buffered bytes first), at most
  // maxBytes; empty on time-out (kIoErrTimeout), a closed peer or an error.
  std::string readSome(int timeoutMs, size_t maxBytes, TwakeToken* wake = nullptr);
  // Takes what waits now into the buffer, without waiting; false when the
  // peer has closed or the connection failed.
  bool pull();
  size_t buffered() const { return buf_.size(); }
  // Puts bytes back in front of what is buffered (a reader that took more
  // than one message).
  void unread(const std::string& data) { buf_.insert(0, data); }

  // The peer of a connected socket (an IPv4 peer in dotted form).
  const std::string& peerIp() const { return peerIp_; }
  int peerPort() const { return peerPort_; }

  // Ends the connection (a TLS close notice is sent when it can go at once);
  // buffered bytes are dropped.
  void close() override;

  // The caller-held state of the TCP and Modbus links that use this socket.
  TstreamCallerState held;

 private:
  enum class Io { ok, wantRead, wantWrite, closed, failed };
  void beforeClose() override;
  bool fail(int code, const std::string& detail = {});
  bool waitIo(Io io, int64_t deadlineMs, TwakeToken* wake);
  bool handshake();
  Io readSome();  // appends what is ready to buf_
  Io writeSome(const char* p, size_t n, size_t& done);
  void adopt(int fd, const std::string& ip, int port);

  std::atomic<bool> listening_{false};
  bool peerClosed_ = false;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string host_;
  std::string buf_;
  size_t dropped_ = 0;
  std::string peerIp_;
  int peerPort_ = 0;
};
