// The datagram socket of the links: IPv4 UDP over POSIX sockets.
//
// Every wait is bounded: timed calls cap their time-out at kUdpMaxWaitMs.
// Datagrams carry bytes exactly (NUL and any byte value); one datagram is
// received whole into a buffer of the largest IPv4 datagram, so nothing is
// cut or overflows.
//
// Thread use: one thread may send while another receives on the same socket
// (the two sides of a "_SHARE_" connection). The descriptor, its lock, the
// error state and the close are the descriptor base's (descriptor.h): a close
// ends the calls in progress at once. The destination is stored and used
// with sendto, so a shared socket still receives from every sender.
//
// The socket asks the system for its count of datagrams dropped for want of
// buffer room (SO_RXQ_OVFL with each datagram received, SO_MEMINFO when
// asked); takeDropped() gives what was dropped since it was last asked.
//
// Errors: kIoErrNoSocket, kIoErrBadAddress, kIoErrBadPort, kIoErrNoHost,
// kIoErrTimeout, kIoErrNoDest, kIoErrTooLarge or an errno value.
#pragma once
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <string>

#include "links/io/descriptor.h"

constexpr int kUdpMaxWaitMs = 1000;
// The largest payload of one IPv4 UDP datagram.
constexpr size_t kUdpMaxDatagram = 65507;

class TlinkUdp : public TioDescriptor {
 public:
  TlinkUdp();
  ~TlinkUdp() override;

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

  // True when a datagram can be read within timeoutMs (0 = no wait, capped);
  // a woken token ends the wait (false, kIoErrStopped).
  bool canRead(int timeoutMs, TwakeToken* wake = nullptr);
  // The size of the next waiting datagram (0 when none or an empty one; use
  // canRead to tell them apart), without taking it. An empty datagram stays
  // readable until it is taken: recvDatagram takes it.
  int waitingData();
  // Takes one datagram whole within timeoutMs (capped) and records its
  // sender. False on time-out (kIoErrTimeout, out empty) or error.
  bool recvDatagram(std::string& out, int timeoutMs, TwakeToken* wake = nullptr);
  // Takes one datagram within timeoutMs, at most n bytes of it; a longer
  // datagram is cut to n and lastError := kIoErrTooLarge. Records the sender.
  std::string recvBufferEx(size_t n, int timeoutMs);

  // The sender of the last datagram taken: dotted address and port.
  std::string remoteSinIp() const;
  int remoteSinPort() const;

  // Datagrams the system dropped on this socket (its receive buffer was
  // full) since the last call.
  uint32_t takeDropped();

 private:
  bool createLocked();
  int recvInto(char* buf, size_t cap, int timeoutMs, size_t& full, TwakeToken* wake);

  mutable std::mutex addrMutex_;  // destination, sender and drop count
  bool haveDest_ = false;
  sockaddr_in dest_{};
  std::string destHost_;
  std::string destPort_;
  bool destNumeric_ = false;     // a name is looked up again after 10 s
  int64_t destResolvedMs_ = 0;
  std::string senderIp_;
  int senderPort_ = 0;
  uint32_t dropSeen_ = 0;        // the system's count at the last takeDropped
  uint32_t dropNow_ = 0;         // the system's count with the last datagram
};
