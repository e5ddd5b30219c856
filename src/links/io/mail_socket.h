// The TCP socket of the mail clients (SMTP, IMAP, POP3), plain or over TLS.
//
// Usage:
//   TmailSocket s([&] { return stopRequested(); });   // the predicate is optional
//   if (!s.connect(host, port, /*tls=*/implicitTls)) fail(s.lastError());
//   std::string line;
//   if (!s.readLine(line)) fail(s.lastError());         // greeting, CR LF taken off
//   s.writeAll("STARTTLS\r\n"); s.readLine(line);       // the protocol's own upgrade
//   if (!s.startTls()) fail(s.lastError());             // handshake on the open connection
//   std::string literal;
//   s.readExact(n, literal);                            // exactly n bytes (IMAP literals)
//   s.close();                                          // also done by the destructor
//
// TLS is always verified: the server's certificate chain against the trusted
// certificates of the system (OpenSSL's default paths, which honour the
// SSL_CERT_FILE and SSL_CERT_DIR environment variables) and the certificate's
// names against the host name given to connect (or its IP address). The host
// name is also sent as SNI. There is no way to accept a certificate that fails
// these checks.
//
// Time limits: connect (all addresses of the name) and each TLS handshake
// take at most kMailConnectMs; each readLine, readExact and writeAll call
// takes at most its time-out (default kMailReplyMs; for readExact and
// writeAll the time-out counts from the last byte moved, so a long literal is
// not cut while it flows). Every wait is sliced into polls of at most
// kMailSliceMs, between which the stop predicate is asked; when it says true
// the call fails with "stopped". Name resolution itself is the system's and
// is not sliced.
//
// Failures: every call returns false and leaves a short reason in
// lastError() ("time-out", "connection closed", "line too long", a socket
// or TLS reason); the reason never holds data that went over the connection.
// After a failure the connection is unusable; close and connect again.
//
// Not for use by two threads at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr int kMailConnectMs = 5000;
constexpr int kMailReplyMs = 5000;
constexpr int kMailSliceMs = 100;
// Longest line readLine accepts by default, line end included.
constexpr size_t kMailMaxLine = 64 * 1024;

using TmailStop = std::function<bool()>;

struct ssl_st;
struct ssl_ctx_st;

class TmailSocket {
 public:
  explicit TmailSocket(TmailStop stop = {});
  ~TmailSocket();
  TmailSocket(const TmailSocket&) = delete;
  TmailSocket& operator=(const TmailSocket&) = delete;

  // Opens a TCP connection to host (name or numeric address) and port; with
  // tls the TLS handshake follows at once (implicit TLS). A socket that was
  // open is closed first.
  bool connect(const std::string& host, uint16_t port, bool tls);
  // Turns the open plain connection into a TLS one (after the protocol's
  // STARTTLS command was accepted). Refused when bytes that came before the
  // handshake are still unread: they would pass as protected data.
  bool startTls();
  bool isOpen() const { return fd_ >= 0; }
  bool isTls() const { return ssl_ != nullptr; }

  // Sends all of data.
  bool writeAll(const std::string& data, int timeoutMs = kMailReplyMs);
  // One line ended by LF; the LF and a CR before it are taken off. Fails
  // when no LF comes within maxLen bytes or timeoutMs.
  bool readLine(std::string& line, int timeoutMs = kMailReplyMs, size_t maxLen = kMailMaxLine);
  // Exactly n bytes, appended to out.
  bool readExact(size_t n, std::string& out, int timeoutMs = kMailReplyMs);

  // Ends the connection (a TLS close notice is sent when it can go at once).
  void close();
  const std::string& lastError() const { return error_; }

 private:
  enum class Io { ok, wantRead, wantWrite, closed, failed };
  bool fail(const std::string& reason);
  bool waitFd(short events, int64_t deadlineMs);
  bool handshake();
  Io readSome();                                   // appends what is ready to buf_
  Io writeSome(const char* p, size_t n, size_t& done);

  TmailStop stop_;
  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string host_;
  std::string buf_;      // bytes read and not yet handed out
  std::string error_;
};
