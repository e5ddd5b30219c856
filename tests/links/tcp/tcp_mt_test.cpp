// Lines and Modbus requests between DIMs through their transmit, receive
// and background-process threads (also run under ThreadSanitizer).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "links/link_fixture.h"
#include "common/wake.h"
#include "links/tcp/tcp_fixture.h"

namespace {
using TcpThreads = LinkTest;
}  // namespace

TEST_F(TcpThreads, LinesTravelBetweenTwoDimsAndRunThere) {
  procRun();
  const int port = freeTcpPort();
  newDim("A");
  newDim("B");
  exec("com fl=e dim=B ms=1 rxreconn rxconn rxon rx TCP 127.0.0.1 " + std::to_string(port) + " ENC=B64");
  exec("com fl=e dim=A ms=1 txreconn txconn txon tx TCP 127.0.0.1 " + std::to_string(port) + " ENC=B64");
  ASSERT_TRUE(waitFor([&] { return runs("A", true) && runs("B", false); }));
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(exec("send fl=e A put fl=e B." + std::to_string(i) + " " + std::to_string(i * 11)), "0");
  EXPECT_TRUE(waitFor([&] { return get("B.5") == 55; })) << outMsg("A", true) << outMsg("B", false);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(get("B." + std::to_string(i)), i * 11);
  // Stopping both sides ends at once, also while the receiver waits on its peer.
  const int64_t t0 = wake_nowMs();
  exec("com fl=e dim=A off");
  exec("com fl=e dim=B off");
  EXPECT_FALSE(runs("A", true));
  EXPECT_FALSE(runs("B", false));
  EXPECT_LT(wake_nowMs() - t0, 4000);
}

TEST_F(TcpThreads, ModbusClientAndServerMoveADimBetweenThemselves) {
  procRun();
  const int port = freeTcpPort();
  newDim("SRV", "i32", 20);
  newDim("CLI", "i32", 20);
  newDim("OUT", "i32", 20);
  exec("dimop fl=e dst=SRV.10 i=5 srcstart= 11 22 33 44 55 =srcend op=COPY SRC");
  exec("dimop fl=e dst=CLI.0 i=3 srcstart= 7 -8 9 =srcend op=COPY SRC");
  exec("com fl=e dim=SRV ms=1 rxconn rxon rx MBTCP 127.0.0.1 " + std::to_string(port) + " HR_ADR=SRV.10:10");
  exec("com fl=e dim=CLI ms=1 txreconn txconn txon tx MBTCP 127.0.0.1 " + std::to_string(port));
  ASSERT_TRUE(waitFor([&] { return runs("SRV", false) && runs("CLI", true); }));
  // Read registers 1..4 (SRV.11..14) into OUT, write CLI.0..2 into registers 6..8.
  ASSERT_EQ(exec("send fl=e CLI FUN=RHR ADR=1 CNT=4 D=OUT.0"), "0");
  ASSERT_EQ(exec("send fl=e CLI FUN=WRS ADR=6 S=CLI.0:3"), "0");
  EXPECT_TRUE(waitFor([&] {
    return get("OUT.0") == 22 && get("OUT.3") == 55 && get("SRV.16") == 7 && get("SRV.18") == 9;
  })) << outMsg("CLI", true) << outMsg("SRV", false);
  // Registers travel as unsigned 16-bit values: -8 arrives as 65528.
  EXPECT_EQ(get("SRV.17"), 65528);
  EXPECT_EQ(get("OUT.4"), 0);
  const int64_t t0 = wake_nowMs();
  exec("com fl=e dim=CLI off");
  exec("com fl=e dim=SRV off");
  EXPECT_LT(wake_nowMs() - t0, 4000);
}

// The Modbus server keeps one connection at a time. A client that trickles
// the bytes of a request it never completes holds it no longer than a silent
// one does: the silence counts from its last request answered, so a client
// that asks behind it is served.
TEST_F(TcpThreads, ModbusClientTricklingBytesCannotHoldTheServer) {
  const int port = freeTcpPort();
  ASSERT_NO_FATAL_FAILURE(modbusServer("D1", 10, port, "D1.0:10"));
  exec("dimop fl=e dst=D1.0 i=2 srcstart= 7 8 =srcend op=COPY SRC");
  // A read of registers 0 and 1 under transaction t, and its reply.
  auto read = [](char t) { return std::string("\x00", 1) + t + std::string("\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 10); };
  auto reply = [](char t) { return std::string("\x00", 1) + t + std::string("\x00\x00\x00\x07\x01\x03\x04\x00\x07\x00\x08", 11); };
  TcpPeer trickler;
  ASSERT_TRUE(trickler.connectTo(port));
  // Its request answered: the trickler holds the server's connection.
  ASSERT_TRUE(trickler.sendAll(read(1)));
  ASSERT_EQ(trickler.recvUpTo(13, 5000), reply(1));
  // One byte of a request every 2 s, never the whole of it, until the end.
  struct Trickle {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t;
    ~Trickle() {
      {
        std::lock_guard<std::mutex> g(m);
        done = true;
      }
      cv.notify_all();
      if (t.joinable()) t.join();
    }
  } trickle;
  const std::string part = read(2).substr(0, 9);
  trickle.t = std::thread([&] {
    std::unique_lock<std::mutex> g(trickle.m);
    for (size_t i = 0; !trickle.done; i = (i + 1) % part.size()) {
      if (!trickler.sendAll(part.substr(i, 1))) break;
      trickle.cv.wait_for(g, std::chrono::seconds(2), [&] { return trickle.done; });
    }
  });
  TcpPeer asker;
  ASSERT_TRUE(asker.connectTo(port));
  ASSERT_TRUE(asker.sendAll(read(3)));
  EXPECT_EQ(asker.recvUpTo(13, 20000), reply(3)) << outMsg("D1", false);
}
