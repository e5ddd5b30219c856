// The event-driven connection classes over the poll loop, with real
// loopback peers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "links/tcp/tcp_events.h"
#include "links/tcp/tcp_fixture.h"
#include "links/io/udp.h"
#include "support/wait.h"

namespace {

// Runs the component's loop until pred holds (at most ms).
bool pump(TevComponent& c, const std::function<bool()>& pred, int ms = 5000) {
  // Each round of waitFor runs one pass of the component's loop before checking pred, so pred sees
  // whatever that pass read, accepted or closed. The result is waitFor's own: true once pred held,
  // false if ms ran out first.
  return waitFor(
      [&] {
        c.callAction();
        return pred();
      },
      ms);
}

// Copies the received bytes one per char, so zero bytes and bytes above 127 survive for EXPECT_EQ
// and for printing.
std::string str(const TopArrOfByte& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(TcpEvents, ServerCollectsWhatEveryClientSends) {
  TLTCPserver s;
  // Port "0" lets the system choose a free port, and localPort reads back the one actually bound,
  // which the clients then use.
  ASSERT_TRUE(s.component->listen("0", "127.0.0.1"));
  const int port = s.component->localPort();
  EXPECT_EQ(s.component->timeoutMs, 100);
  EXPECT_TRUE(s.component->reuseAddress);
  TcpPeer a, b;
  ASSERT_TRUE(a.connectTo(port));
  ASSERT_TRUE(a.sendAll("hello "));
  // Waiting for the first client's bytes before the second connects fixes the order, so received
  // must read "hello world" and not "worldhello ".
  ASSERT_TRUE(pump(*s.component, [&] { return s.received == "hello "; })) << s.received;
  ASSERT_TRUE(b.connectTo(port));
  ASSERT_TRUE(b.sendAll("world"));
  ASSERT_TRUE(pump(*s.component, [&] { return s.received == "hello world"; })) << s.received;
  // A large message arrives whole, over as many rounds as it takes.
  const std::string big(300000, 'z');
  ASSERT_TRUE(a.sendAll(big));
  // 11 is the length of "hello world", so all 300000 bytes must be appended after it.
  EXPECT_TRUE(pump(*s.component, [&] { return s.received.size() == 11 + big.size(); }));
  // Clients that leave are released.
  a.closeNow();
  b.closeNow();
  // Only the listening socket should remain once both accepted sockets have seen their peers
  // close.
  EXPECT_TRUE(pump(*s.component, [&] { return s.component->socketCount() == 1; }));
  EXPECT_EQ(s.status, "");
}

TEST(TcpEvents, ClientKeepsTheLastMessageAndNoticesALostConnection) {
  TcpPeer server;
  const int port = freeTcpPort();
  ASSERT_TRUE(server.listenOn(port));
  TLTCPclient c;
  ASSERT_TRUE(c.component->connect("127.0.0.1", std::to_string(port)));
  // The peer is accepted before the loop runs, and connected() only turns true after a later pass
  // of the client's loop.
  TcpPeer peer = server.acceptWithin(2000);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(pump(*c.component, [&] { return c.component->connected(); }));
  // sendMessage returns the number of bytes written, 4 for "ping".
  EXPECT_EQ(c.component->sendMessage("ping"), 4);
  EXPECT_EQ(peer.recvUpTo(4, 2000), "ping");
  ASSERT_TRUE(peer.sendAll("first"));
  ASSERT_TRUE(pump(*c.component, [&] { return c.received == "first"; }));
  ASSERT_TRUE(peer.sendAll("second"));
  // received holds only the latest read, so after "second" it is "second" and not "firstsecond".
  // Waiting for "first" keeps the two sends from arriving in one read.
  ASSERT_TRUE(pump(*c.component, [&] { return c.received == "second"; }));
  EXPECT_FALSE(c.errorFlag);
  peer.closeNow();
  ASSERT_TRUE(pump(*c.component, [&] { return c.errorFlag; }));
  EXPECT_EQ(c.status, "...connection lost. ");
  // Losing the connection sets the error flag and status but leaves the last message in received.
  EXPECT_EQ(c.received, "second");
  EXPECT_FALSE(c.component->connected());
}

TEST(TcpEvents, ConnectionFailuresReachTheErrorHandler) {
  struct Case {
    const char* host;
    std::string port;
  };
  // The cases are a free port where nobody listens, port "0", and an empty host. Each must end in
  // the error handler within 3000 ms.
  const Case cases[] = {{"127.0.0.1", std::to_string(freeTcpPort())}, {"127.0.0.1", "0"}, {"", "80"}};
  for (const auto& k : cases) {
    TLTCPclient c;
    // The result of connect is not checked, so each case is judged only by what reaches the error
    // handler.
    c.component->connect(k.host, k.port);
    EXPECT_TRUE(pump(*c.component, [&] { return c.errorFlag; }, 3000)) << k.host << ":" << k.port;
    EXPECT_NE(c.status.find("connect error"), std::string::npos) << c.status;
  }
  // A handler that throws does not stop the loop.
  TLTCPserver s;
  s.component->onError = [](const std::string&, TevSocket*) { throw std::runtime_error("handler"); };
  // Port "x" makes listen fail and return false even though the handler throws, so the exception
  // does not leave listen.
  EXPECT_FALSE(s.component->listen("x"));
}

TEST(TcpEvents, ModbusClassesReadOneSegmentAtATime) {
  TLMBTCPserver s;
  ASSERT_TRUE(s.component->listen("0", "127.0.0.1"));
  TLMBTCPclient c;
  ASSERT_TRUE(c.component->connect("127.0.0.1", std::to_string(s.component->localPort())));
  ASSERT_TRUE(pump(*c.component, [&] { return c.component->connected(); }));
  // The length 12 is given explicitly because the literal holds zero bytes, which would otherwise
  // end the string early.
  const std::string request("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 12);
  c.component->sendMessage(request);
  ASSERT_TRUE(pump(*s.component, [&] { return s.received.size() == 12; }));
  EXPECT_EQ(str(s.received), request);
  // 3000 bytes come in reads of at most 1460.
  ASSERT_TRUE(pump(*s.component, [&] { return s.component->socketCount() == 2; }));
  TevSocket* client = nullptr;
  // The loop walks the server's sockets and keeps the last one that is not listening. It stops
  // when iterator gives null or iterNext returns false.
  for (s.component->iterReset(); s.component->iterator(); ) {
    if (!s.component->iterator()->listening) client = s.component->iterator();
    if (!s.component->iterNext()) break;
  }
  ASSERT_NE(client, nullptr);
  s.component->sendMessage(std::string(3000, 'r'), client);
  size_t rounds = 0, last = 0;
  // A change in received size between passes counts as one read, and no read may add more than
  // 1460 bytes.
  ASSERT_TRUE(pump(*c.component, [&] {
    if (c.received.size() != last) {
      EXPECT_LE(c.received.size() - last, 1460u);
      last = c.received.size();
      ++rounds;
    }
    return c.received.size() == 3000;
  }));
  // Two reads of 1460 bytes give only 2920 of the 3000, so at least three are needed.
  EXPECT_GE(rounds, 3u);
  // Closing the server side must reach the client as a lost connection.
  s.component->disconnect();
  EXPECT_TRUE(pump(*c.component, [&] { return c.errorFlag; }));
  EXPECT_EQ(c.status, "...connection lost. ");
}

TEST(TcpEvents, UdpPartnerTakesDatagramsWhole) {
  TLUDPpartner rx;
  ASSERT_TRUE(rx.component->listen("0", "127.0.0.1"));
  TLUDPpartner tx;
  ASSERT_TRUE(tx.component->connect("127.0.0.1", std::to_string(rx.component->localPort())));
  // Longer than the 512-byte pieces it is read in, with every byte value.
  std::string d;
  // The datagram holds 1500 bytes that cycle through the values 0 to 255.
  for (int i = 0; i < 1500; ++i) d += static_cast<char>(i % 256);
  EXPECT_EQ(tx.component->sendMessage(d), 1500);
  EXPECT_EQ(tx.component->sendMessage("end"), 3);
  // 1503 is 1500 + 3. Matching d + "end" shows the large datagram arrived whole and in order,
  // ahead of the short one.
  ASSERT_TRUE(pump(*rx.component, [&] { return rx.received.size() == 1503; }));
  EXPECT_EQ(str(rx.received), d + "end");
}

TEST(TcpEvents, UdpPartnerCreatorListensOrSends) {
  TdimPtr d = dim_make("P", TdimType::I32, 1);
  std::shared_ptr<TdimLink> rxSlot, txSlot;
  // With false and port "0" the creator makes a listening partner. The port it was given is read
  // back from the component.
  ASSERT_TRUE(com_connectDim_newLnetUdpPartner(*d, false, {"UDP", "ANY", "0", "127.0.0.1"}, rxSlot));
  auto* rx = dynamic_cast<TLUDPpartner*>(rxSlot.get());
  ASSERT_NE(rx, nullptr);
  const std::string port = std::to_string(rx->component->localPort());
  // With true the creator makes a sending partner aimed at the listener's port.
  ASSERT_TRUE(com_connectDim_newLnetUdpPartner(*d, true, {"UDP", "127.0.0.1", port}, txSlot));
  dynamic_cast<TLUDPpartner*>(txSlot.get())->component->sendMessage("abc");
  EXPECT_TRUE(pump(*rx->component, [&] { return str(rx->received) == "abc"; }));
  // A destination without a port, a list too short: no object, a note.
  std::shared_ptr<TdimLink> bad;
  // Port "0" is refused for a destination, and a two-word list is refused for a listener. Neither
  // call stores an object in bad.
  EXPECT_FALSE(com_connectDim_newLnetUdpPartner(*d, true, {"UDP", "127.0.0.1", "0"}, bad));
  EXPECT_FALSE(com_connectDim_newLnetUdpPartner(*d, false, {"UDP", "ANY"}, bad));
  EXPECT_EQ(bad, nullptr);
  // The note from the transmit call is checked on tx, and the note from the receive call on rx,
  // both read under the DIM's link mutex.
  std::lock_guard<std::mutex> g(d->linkMutex);
  EXPECT_NE(d->tx().proc.outMsg.find("] UDP error\n"), std::string::npos);
  EXPECT_NE(d->rx().proc.outMsg.find("] UDP error\n"), std::string::npos);
}
