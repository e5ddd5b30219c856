// The UDP socket class on loopback with ephemeral ports.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "links/io/io_address.h"
#include "links/io/udp.h"

namespace {

// The steady clock keeps the timings free of any wall-clock change.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A receiver on 127.0.0.1 and a sender aimed at it.
struct Pair {
  TlinkUdp rx, tx;
  int port = 0;
  // Setup failures are recorded with EXPECT, and each test then asserts on the results it needs.
  Pair() {
    EXPECT_TRUE(rx.openReceive("127.0.0.1", "0")) << rx.lastErrorDesc();
    port = rx.boundPort();
    EXPECT_GT(port, 0);
    EXPECT_TRUE(tx.openTransmit("0.0.0.0")) << tx.lastErrorDesc();
    EXPECT_TRUE(tx.connect("127.0.0.1", std::to_string(port))) << tx.lastErrorDesc();
  }
};

// Each of the 256 byte values appears once, so the test shows that no byte is changed or read as
// an end.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

}  // namespace

TEST(Udp, DatagramsArriveWholeAndExact) {
  Pair p;
  // rx reports the sender's port, so tx must have a real bound port to compare against.
  ASSERT_GT(p.tx.boundPort(), 0);
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"text", "DIMNEW X STR 10"},
      {"every byte", allBytes()},
      {"NUL bytes", std::string("\0\0a\0b\0", 6)},
      {"line ends", "one\ntwo\r\nthree\r"},
      {"one byte", "x"},
      {"largest datagram", std::string(kUdpMaxDatagram, '\xA5')},
      {"64 kB minus a bit", std::string(60000, '\0') + "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(p.tx.sendString(c.payload), static_cast<int>(c.payload.size())) << p.tx.lastErrorDesc();
    // Each case is read before the next one is sent, so exactly one datagram is pending and
    // waitingData must equal its size.
    ASSERT_TRUE(p.rx.canRead(1000));
    EXPECT_EQ(p.rx.waitingData(), static_cast<int>(c.payload.size()));
    std::string got;
    ASSERT_TRUE(p.rx.recvDatagram(got, 1000)) << p.rx.lastErrorDesc();
    EXPECT_EQ(got.size(), c.payload.size());
    EXPECT_TRUE(got == c.payload);
    // recvDatagram records who sent the datagram: the loopback address and tx's own port.
    EXPECT_EQ(p.rx.remoteSinIp(), "127.0.0.1");
    EXPECT_EQ(p.rx.remoteSinPort(), p.tx.boundPort());
    EXPECT_EQ(p.rx.lastError(), 0);
  }
  // Two datagrams stay two.
  p.tx.sendString("first");
  p.tx.sendString("second");
  std::string a, b;
  ASSERT_TRUE(p.rx.recvDatagram(a, 1000));
  ASSERT_TRUE(p.rx.recvDatagram(b, 1000));
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "second");
  // An empty datagram is readable and has size 0.
  EXPECT_EQ(p.tx.sendString(""), 0);
  ASSERT_TRUE(p.rx.canRead(1000));
  EXPECT_EQ(p.rx.waitingData(), 0);
  std::string e = "stale";
  EXPECT_TRUE(p.rx.recvDatagram(e, 100));
  EXPECT_EQ(e, "");
}

TEST(Udp, OversizeIsRefusedAndShortBuffersCut) {
  Pair p;
  // The cases are the first size past the limit, 65536 and 100000. Each send fails with -1 and
  // EMSGSIZE and gives a reason.
  for (size_t n : {kUdpMaxDatagram + 1, size_t(65536), size_t(100000)}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(p.tx.sendString(std::string(n, 'x')), -1);
    EXPECT_EQ(p.tx.lastError(), EMSGSIZE);
    EXPECT_FALSE(p.tx.lastErrorDesc().empty());
  }
  // Nothing reached rx, so a refused send put no part of its payload on the wire.
  EXPECT_FALSE(p.rx.canRead(100));
  // Reading with a small buffer takes the front of one datagram only and says so.
  p.tx.sendString("0123456789");
  p.tx.sendString("next");
  // A 4-byte buffer returns "0123" and reports kIoErrTooLarge. The rest, "456789", is dropped: the
  // next read yields "next", and lastError returns to 0.
  EXPECT_EQ(p.rx.recvBufferEx(4, 1000), "0123");
  EXPECT_EQ(p.rx.lastError(), kIoErrTooLarge);
  EXPECT_EQ(p.rx.recvBufferEx(25, 1000), "next");
  EXPECT_EQ(p.rx.lastError(), 0);
}

TEST(Udp, TimedReceiveKeepsItsBound) {
  TlinkUdp rx;
  ASSERT_TRUE(rx.openReceive("127.0.0.1", "0"));
  struct Case {
    int askMs;
    int64_t minMs, maxMs;
  } cases[] = {{0, 0, 1000}, {250, 230, 1000}, {10000, 900, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.askMs);
    // The out string starts as "x" to show that a timed-out receive clears it.
    std::string out = "x";
    int64_t t0 = nowMs();
    EXPECT_FALSE(rx.recvDatagram(out, c.askMs));
    int64_t took = nowMs() - t0;
    EXPECT_EQ(out, "");
    EXPECT_EQ(rx.lastError(), kIoErrTimeout);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    t0 = nowMs();
    EXPECT_FALSE(rx.canRead(c.askMs));
    EXPECT_LE(nowMs() - t0, c.maxMs);
  }
  // A datagram that comes during the wait ends it at once.
  TlinkUdp tx;
  ASSERT_TRUE(tx.openTransmit("127.0.0.1"));
  // The destination is given by name, so the connect also checks name resolution.
  ASSERT_TRUE(tx.connect("localhost", std::to_string(rx.boundPort())));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tx.sendString("late");
  });
  std::string got;
  // The datagram is sent after about 50 ms and must end the 1000 ms wait early.
  int64_t t0 = nowMs();
  EXPECT_TRUE(rx.recvDatagram(got, 1000));
  late.join();
  EXPECT_EQ(got, "late");
  EXPECT_LT(nowMs() - t0, 1000);
}

TEST(Udp, BindAndDestinationErrors) {
  TlinkUdp a;
  ASSERT_TRUE(a.bind("127.0.0.1", 0));
  int port = a.boundPort();
  struct Case {
    const char* address;
    std::string port;
    int error;
  } cases[] = {
      {"127.0.0.1", std::to_string(port), EADDRINUSE},
      {"300.1.2.3", "0", kIoErrBadAddress},
      {"not-an-ip", "0", kIoErrBadAddress},
      {"127.0.0.1", "abc", kIoErrBadPort},
      {"127.0.0.1", "70000", kIoErrBadPort},
      {"127.0.0.1", "-1", kIoErrBadPort},
      {"192.0.2.77", "0", EADDRNOTAVAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + c.port);
    TlinkUdp b;
    EXPECT_FALSE(b.bind(c.address, c.port));
    EXPECT_EQ(b.lastError(), c.error);
    EXPECT_FALSE(b.lastErrorDesc().empty());
  }

  struct Dest {
    const char* host;
    const char* port;
    bool ok;
    int error;
  } dests[] = {
      {"127.0.0.1", "4000", true, 0},
      {"localhost", "4000", true, 0},
      {"127.0.0.1", "", false, kIoErrBadPort},
      {"127.0.0.1", "0", false, kIoErrBadPort},
      {"127.0.0.1", "65536", false, kIoErrBadPort},
      {"", "4000", false, kIoErrNoHost},
  };
  for (const Dest& d : dests) {
    SCOPED_TRACE(std::string(d.host) + ":" + d.port);
    TlinkUdp s;
    ASSERT_TRUE(s.openTransmit("0.0.0.0"));
    EXPECT_EQ(s.connect(d.host, d.port), d.ok);
    EXPECT_EQ(s.lastError(), d.error);
    if (!d.ok) {
      EXPECT_EQ(s.sendString("x"), -1);
      EXPECT_EQ(s.lastError(), kIoErrNoDest);
    }
  }
  // A socket that was never made reports so instead of failing quietly.
  TlinkUdp none;
  EXPECT_FALSE(none.isOpen());
  EXPECT_FALSE(none.canRead(100));
  EXPECT_EQ(none.lastError(), kIoErrNoSocket);
  EXPECT_FALSE(none.connect("127.0.0.1", "4000"));
  EXPECT_EQ(none.lastError(), kIoErrNoSocket);
  a.close();
  EXPECT_FALSE(a.isOpen());
  // close also resets the recorded port to 0.
  EXPECT_EQ(a.boundPort(), 0);
}

TEST(Udp, SharedSocketSendsAndReceivesFromEverySender) {
  // One socket, as a "_SHARE_" pair uses it: its destination does not limit
  // whom it hears, and one thread sends while another receives.
  TlinkUdp shared, peer;
  ASSERT_TRUE(shared.openReceive("127.0.0.1", "0"));
  ASSERT_TRUE(peer.openReceive("127.0.0.1", "0"));
  ASSERT_TRUE(shared.connect("127.0.0.1", std::to_string(peer.boundPort())));
  ASSERT_TRUE(peer.connect("127.0.0.1", std::to_string(shared.boundPort())));
  TlinkUdp stranger;
  ASSERT_TRUE(stranger.openTransmit("127.0.0.1"));
  ASSERT_TRUE(stranger.connect("127.0.0.1", std::to_string(shared.boundPort())));

  constexpr int kCount = 200;
  // The sender sends 200 datagrams. The echo thread tries 200 receives of up to 1 s each and
  // echoes every one with a "back " prefix. The main thread counts those echoes and watches for
  // the stranger's "hello".
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) shared.sendString("out " + std::to_string(i));
  });
  std::thread peerEcho([&] {
    std::string d;
    for (int i = 0; i < kCount; ++i)
      if (peer.recvDatagram(d, 1000)) peer.sendString("back " + d);
  });
  int backs = 0;
  stranger.sendString("hello");
  bool strangerSeen = false;
  std::string d;
  int64_t end = nowMs() + 5000;
  // The loop ends once all 200 echoes and the hello are in, or after 5 s. A 200 ms receive that
  // times out just goes round again.
  while ((backs < kCount || !strangerSeen) && nowMs() < end) {
    if (!shared.recvDatagram(d, 200)) continue;
    if (d == "hello") strangerSeen = true;
    else if (d.rfind("back out ", 0) == 0) ++backs;
  }
  sender.join();
  peerEcho.join();
  EXPECT_TRUE(strangerSeen);
  EXPECT_EQ(backs, kCount);
}

TEST(Udp, NumericAddressCheck) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"127.0.0.1", true}, {"234.1.2.3", true}, {"0.0.0.0", true}, {"ANY", false},
               {"1.2.3", false},    {"256.1.1.1", false}, {"", false},       {"1.2.3.4 ", false}};
  for (const Case& c : cases) EXPECT_EQ(io_isIpv4(c.text), c.ok) << c.text;
}
