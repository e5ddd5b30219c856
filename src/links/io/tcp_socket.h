// The stream socket of the TCP and Modbus TCP links: IPv4 TCP over POSIX
// sockets, used as a blocking socket with bounded waits.
//
// Every wait runs in slices of at most 100 ms and ends early when close() is
// under way or the abort test (set by the owner) says so, so a thread that
// is asked to stop is never held by a dead peer. Bytes read from the stream
// are kept in the object's own buffer: a line or packet that has not come
// whole yet stays there for the next call.
//
// Thread use: the owning side's thread makes the calls; close() may come
// from another thread and shuts new calls out while it waits for the ones
// in progress.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "dim/dim_store.h"

// Own error codes besides the errno values the system calls report.
constexpr int kTcpErrNoSocket = 9201;   // "socket not open"
constexpr int kTcpErrBadPort = 9202;    // "invalid port"
constexpr int kTcpErrNoHost = 9203;     // "host not found"
constexpr int kTcpErrTimeout = 9204;    // "time-out"
constexpr int kTcpErrClosed = 9205;     // "connection closed by peer"
constexpr int kTcpErrAborted = 9206;    // "wait stopped"
constexpr int kTcpErrTooLong = 9207;    // "line longer than the buffer"

// The waits of the TCP and Modbus TCP clients: one connect attempt, and one
// whole send to a peer that reads slowly.
constexpr int kTcpConnectMs = 3000;
constexpr int kTcpSendMs = 15000;

// State a caller of the TCP and Modbus links keeps between calls; the
// connection kinds keep it in the side's socket, so a reopened connection
// starts afresh. The transmit links use the state word only.
class TlinkTcp;
struct sockaddr_in;
struct TlinkTcpCallerState {
  int32_t state = 10;
  std::string tail;
  std::shared_ptr<TlinkTcp> client;
  int64_t lastTimeMs = 0;
};

class TlinkTcp : public TdimLink {
 public:
  TlinkTcp() = default;
  ~TlinkTcp() override;
  TlinkTcp(const TlinkTcp&) = delete;
  TlinkTcp& operator=(const TlinkTcp&) = delete;

  // A test the waits look at in every slice; true stops the wait (the call
  // fails with kTcpErrAborted). Set by the owning thread only.
  void setAbort(std::function<bool()> abort) { abort_ = std::move(abort); }

  // Connects to host (a name or a numeric IPv4 address) and port within
  // timeoutMs. An open connection is closed first. False with lastError set.
  bool connect(const std::string& host, const std::string& port, int timeoutMs);
  // Binds to address ("0.0.0.0" = any) and port ("0" = an ephemeral one),
  // with address reuse, and listens.
  bool listen(const std::string& address, const std::string& port);
  // The bound local port (0 when not bound).
  int localPort() const;
  bool isListening() const { return listening_; }

  // Listening socket: true when a connection waits. Connected socket: true
  // when bytes (or the peer's close) wait. Buffered bytes count at once.
  bool canRead(int timeoutMs);
  // True when the connection takes bytes within timeoutMs.
  bool canWrite(int timeoutMs);
  // Takes a waiting connection; null (lastError set) when none waits.
  std::shared_ptr<TlinkTcp> accept();

  // False when the peer has closed the connection or it failed (checked
  // without waiting). Bytes waiting on a transmit-only connection are
  // dropped.
  bool stillConnected();
  // Puts bytes back in front of what is buffered (a reader that took more
  // than one message).
  void unread(const std::string& data) { buf_.insert(0, data); }

  // Sends all of data within timeoutMs. False with lastError set.
  bool sendString(const std::string& data, int timeoutMs);
  // One line ended by CR LF, within timeoutMs: true with the line without
  // its CR LF. Otherwise false; what came of the line stays buffered. When
  // more than maxLen bytes wait without a CR LF, they are dropped (their
  // number in dropped, lastError kTcpErrTooLong).
  bool recvLine(std::string& line, int timeoutMs, size_t maxLen, size_t& dropped);
  // What arrives first within timeoutMs (buffered bytes first), at most
  // maxBytes; empty on time-out (kTcpErrTimeout), a closed peer or an error.
  std::string recvPacket(int timeoutMs, size_t maxBytes);

  // The peer of a connected socket.
  std::string peerIp() const { return peerIp_; }
  int peerPort() const { return peerPort_; }

  // 0 = no error; else an errno value or one of the kTcpErr codes.
  int lastError() const { return lastError_.load(std::memory_order_acquire); }
  std::string lastErrorDesc() const;
  void resetLastError() { lastError_.store(0, std::memory_order_release); }

  // Closes the socket; buffered bytes are dropped. Safe from any thread.
  // An accepted connection held in rx closes when the last holder lets go.
  void close() override;
  bool isOpen() const;

  // The caller-held state of the links that use this socket.
  TlinkTcpCallerState held;

 private:
  enum class Wait { ready, timedOut, stopped, failed };
  Wait waitFor(short events, int timeoutMs, short& revents);
  // Reads what waits into buf_ (no wait); false on a closed peer or an error.
  bool fill();
  void setError(int code) { lastError_.store(code, std::memory_order_release); }
  void adopt(int fd, const std::string& ip, int port);
  // Resolves host and port, closes what is open and makes a new socket.
  bool freshSocket(const std::string& host, const std::string& port, bool allowZero, sockaddr_in& addr, int& fd);

  std::function<bool()> abort_;
  std::atomic<bool> closing_{false};
  mutable std::shared_mutex fdMutex_;
  int fd_ = -1;
  std::atomic<bool> listening_{false};
  bool peerClosed_ = false;
  std::string buf_;
  std::string peerIp_;
  int peerPort_ = 0;
  std::atomic<int> lastError_{0};
};

// Resolves host (a numeric IPv4 address or a name, IPv4 only) and port (1 to
// 65535; with allowZero also 0) into addr. False with the error code in err.
bool tcp_resolve(const std::string& host, const std::string& port, bool allowZero, sockaddr_in& addr, int& err);
