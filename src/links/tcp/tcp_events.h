// Event-driven sockets: a small poll-based loop of our own over the link
// I/O's stream and datagram sockets, and the five connection classes built
// on it.
//
// A component (TevTcp, TevUdp) owns its sockets. callAction() waits once,
// at most timeoutMs, for events on all of them and runs the handlers it has
// for what happened: a connection accepted (onAccept), an outgoing
// connection made (onConnect), bytes waiting (onReceive; the handler reads
// them with get/getMessage), the peer gone (onDisconnect, after which the
// socket is released) and failures (onError with a message). An exception
// that escapes a handler is swallowed, so the loop goes on. A component is
// used by one thread; nothing in it is shared.
//
// The connection classes keep what arrives until their owner takes it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "dim/dim_store.h"

class TstreamSocket;
class TlinkUdp;

// One socket of a component: a stream socket (TCP) or a datagram socket
// (UDP) of the link I/O.
struct TevSocket {
  std::shared_ptr<TstreamSocket> stream;
  std::shared_ptr<TlinkUdp> dgram;
  bool listening = false;
  bool connecting = false;
  bool gone = false;         // released at the end of the round
  std::string peerIp;
  int peerPort = 0;
  std::string datagram;      // UDP: the datagram the receive handler is reading
  size_t taken = 0;          // ... and how much of it it has taken
  int fd() const;
};

class TevComponent {
 public:
  TevComponent() = default;
  virtual ~TevComponent();
  TevComponent(const TevComponent&) = delete;
  TevComponent& operator=(const TevComponent&) = delete;

  int timeoutMs = 100;
  // Address reuse of the listening sockets (the stream sockets always listen
  // with it; the datagram sockets bind without it).
  bool reuseAddress = false;
  std::function<void(const std::string& message, TevSocket* s)> onError;
  std::function<void(TevSocket* s)> onReceive;
  std::function<void(TevSocket* s)> onAccept;
  std::function<void(TevSocket* s)> onConnect;
  std::function<void(TevSocket* s)> onDisconnect;

  // One round of the loop (see above). False when the component has no socket.
  bool callAction();
  // Closes every socket.
  void disconnect();
  size_t socketCount() const { return socks_.size(); }

  // The socket iterator: reset to the first socket, step to the next one.
  void iterReset() { iter_ = 0; }
  bool iterNext();
  TevSocket* iterator() const { return iter_ < socks_.size() ? socks_[iter_].get() : nullptr; }

  // The bound local port of the first socket (0 when none).
  int localPort() const;

 protected:
  void error(const std::string& message, TevSocket* s);
  void fire(const std::function<void(TevSocket*)>& f, TevSocket* s);
  virtual void readable(TevSocket* s) = 0;
  TevSocket* add(std::shared_ptr<TstreamSocket> s);
  TevSocket* add(std::shared_ptr<TlinkUdp> s);
  TevSocket* first(bool wantListening) const;
  void release(TevSocket* s);

  std::vector<std::unique_ptr<TevSocket>> socks_;
  size_t iter_ = 0;
};

class TevTcp : public TevComponent {
 public:
  // Starts a connection to host and port; onConnect or onError follows.
  bool connect(const std::string& host, const std::string& port);
  // Listens on address ("0.0.0.0" = any) and port ("0" = an ephemeral one).
  bool listen(const std::string& port, const std::string& address = "0.0.0.0");
  // Reads what waits on s (the first connected socket when null), at most
  // max bytes, into msg; the number of bytes, 0 when nothing waits.
  int getMessage(std::string& msg, TevSocket* s = nullptr, size_t max = 65536);
  // Sends msg on s (every connected socket when null); bytes sent, -1 on error.
  int sendMessage(const std::string& msg, TevSocket* s = nullptr);
  bool connected() const;

 protected:
  void readable(TevSocket* s) override;
};

class TevUdp : public TevComponent {
 public:
  // Binds to address and port and receives datagrams there.
  bool listen(const std::string& port, const std::string& address = "0.0.0.0");
  // Binds an ephemeral port and sends to host and port from then on.
  bool connect(const std::string& host, const std::string& port);
  // Hands out the datagram being received, at most max bytes a call; 0 once
  // it has been taken whole. A datagram is received whole, never cut.
  int get(std::string& out, size_t max);
  int sendMessage(const std::string& msg);

 protected:
  void readable(TevSocket* s) override;

 private:
  TevSocket* current_ = nullptr;
};

// ---- the connection classes

// Collects everything its clients send.
class TLTCPserver : public TdimLink {
 public:
  TLTCPserver();
  ~TLTCPserver() override;
  std::unique_ptr<TevTcp> component;
  std::string status;
  std::string received;
};

// Keeps the last message its server sent; a lost connection sets the error flag.
class TLTCPclient : public TdimLink {
 public:
  TLTCPclient();
  ~TLTCPclient() override;
  std::unique_ptr<TevTcp> component;
  std::string status;
  std::string received;
  bool errorFlag = false;
};

// Collects the bytes of the datagrams it receives.
class TLUDPpartner : public TdimLink {
 public:
  TLUDPpartner();
  ~TLUDPpartner() override;
  std::unique_ptr<TevUdp> component;
  TopArrOfByte received;
};

// Collects request bytes, at most one TCP segment (1460 bytes) a read.
class TLMBTCPserver : public TdimLink {
 public:
  TLMBTCPserver();
  ~TLMBTCPserver() override;
  std::unique_ptr<TevTcp> component;
  std::string status;
  TopArrOfByte received;
};

// Collects reply bytes, at most one TCP segment a read; a lost connection
// sets the error flag.
class TLMBTCPclient : public TdimLink {
 public:
  TLMBTCPclient();
  ~TLMBTCPclient() override;
  std::unique_ptr<TevTcp> component;
  std::string status;
  bool errorFlag = false;
  TopArrOfByte received;
};

// Creates a UDP partner into slot: the receive side listens on word 2
// (local address word 3), the transmit side sends to words 1 and 2. No
// connection kind uses it. False (slot empty, "UDP error" noted) on failure.
bool com_connectDim_newLnetUdpPartner(TdimH& dim, bool tx, const TopArrOfAnsiString& p, std::shared_ptr<TdimLink>& slot);
