// The datagram socket of the links: IPv4 UDP over POSIX sockets.
//
// Every wait is bounded: timed calls cap their time-out at kUdpMaxWaitMs.
// Datagrams carry bytes exactly (NUL and any byte value); one datagram is
// received whole into a buffer of the largest IPv4 datagram, so nothing is
// cut or overflows.
//
// Thread use: one thread may send while another receives on the same socket
// (the two sides of a "_SHARE_" connection). The error state is shared; a
// caller judges a call by its return value first and reads
// lastError/lastErrorDesc for the text. The destination is stored and used
// with sendto, so a shared socket still receives from every sender.
// close() shuts new calls out and waits for calls in progress, whose waits
// look for it every 100 ms.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <shared_mutex>
#include <string>

#include "dim/dim_store.h"

constexpr int kUdpMaxWaitMs = 1000;
// The largest payload of one IPv4 UDP datagram.
constexpr size_t kUdpMaxDatagram = 65507;

// Own error codes besides the errno values the system calls report.
constexpr int kUdpErrNoSocket = 9101;    // "socket not created"
constexpr int kUdpErrBadAddress = 9102;  // "invalid address"
constexpr int kUdpErrBadPort = 9103;     // "invalid port"
constexpr int kUdpErrNoHost = 9104;      // "host not found"
constexpr int kUdpErrTimeout = 9105;     // "time-out"
constexpr int kUdpErrNoDest = 9106;      // "no destination set"
constexpr int kUdpErrTooLarge = 9107;    // "datagram larger than the buffer"

// True when text is a numeric dotted IPv4 address ("10.0.0.1").
bool udp_isIpv4(const std::string& text);

class TlinkUdp : public TdimLink {
 public:
  TlinkUdp();
  ~TlinkUdp() override;
  TlinkUdp(const TlinkUdp&) = delete;
  TlinkUdp& operator=(const TlinkUdp&) = delete;

  // Makes the socket (idempotent). False with lastError set.
  bool createSocket();
  // Binds to a local numeric IPv4 address ("0.0.0.0" = any) and a port
  // ("0" or 0 = an ephemeral port). Creates the socket when needed.
  bool bind(const std::string& address, const std::string& port);
  bool bind(const std::string& address, int port);
  // The bound local port (0 when not bound).
  int boundPort() const;
  // Joins a multicast group on the default interface for that group.
  bool addMulticast(const std::string& group);
  // The time-to-live of multicast datagrams sent from this socket.
  bool setMulticastTtl(int ttl);

  // The set-ups of the connection kinds: a local address that begins "234."
  // is a multicast group.
  // Receive side: bind to localAddress and port, join the group when it is one.
  bool openReceive(const std::string& localAddress, const std::string& port);
  // Transmit side: bind to localAddress and port 0, multicast time-to-live 1
  // when it is a group. A socket cannot send from a group address, so for a
  // group the socket binds to "0.0.0.0".
  bool openTransmit(const std::string& localAddress);

  // Sets the destination: host is a name or a numeric address (names are
  // resolved, IPv4 only), port a number 1..65535. False with lastError set;
  // the destination then stays unset.
  bool connect(const std::string& host, const std::string& port);
  // Sends the bytes as one datagram to the destination; returns the bytes
  // sent, or -1 with lastError set (no destination, too large, a send error).
  int sendBuffer(const void* data, size_t n);
  int sendString(const std::string& s);
  // Sends to an explicit destination without changing the stored one.
  int sendTo(const std::string& data, const std::string& host, const std::string& port);

  // True when a datagram can be read within timeoutMs (0 = no wait, capped).
  bool canRead(int timeoutMs);
  // The size of the next waiting datagram (0 when none or an empty one; use
  // canRead to tell them apart), without taking it. An empty datagram stays
  // readable until it is taken: recvDatagram takes it.
  int waitingData();
  // Takes one datagram whole within timeoutMs (capped) and records its
  // sender. False on time-out (kUdpErrTimeout, out empty) or error.
  bool recvDatagram(std::string& out, int timeoutMs);
  // Takes one datagram within timeoutMs, at most n bytes of it; a longer
  // datagram is cut to n and lastError := kUdpErrTooLarge. Records the sender.
  std::string recvBufferEx(size_t n, int timeoutMs);

  // The sender of the last datagram taken: dotted address and port.
  std::string remoteSinIp() const;
  int remoteSinPort() const;

  // 0 = no error; else an errno value or one of the kUdpErr codes. Set by
  // every call (0 on success).
  int lastError() const { return lastError_.load(std::memory_order_acquire); }
  std::string lastErrorDesc() const;

  void close() override;
  // The descriptor (-1 when not open), for a wait on input beside other events.
  int fd() const;
  bool isOpen() const;

 private:
  void setError(int code);
  void setOk() { lastError_.store(0, std::memory_order_release); }
  bool createLocked();
  int recvInto(char* buf, size_t cap, int timeoutMs, size_t& full);

  // The lock of an I/O call; not owned (the call fails) while close() runs.
  std::shared_lock<std::shared_mutex> ioLock() const;
  // The I/O lock when the descriptor is open; else not owned, with the
  // not-open error recorded.
  std::shared_lock<std::shared_mutex> openLock();
  std::atomic<bool> closing_{false};
  mutable std::shared_mutex fdMutex_;  // shared by I/O calls, exclusive for create/close
  int fd_ = -1;
  std::atomic<int> lastError_{0};
  mutable std::mutex addrMutex_;  // destination and sender
  bool haveDest_ = false;
  sockaddr_in dest_{};
  std::string destHost_;
  std::string destPort_;
  bool destNumeric_ = false;     // a name is looked up again after 10 s
  int64_t destResolvedMs_ = 0;
  std::string senderIp_;
  int senderPort_ = 0;
};
