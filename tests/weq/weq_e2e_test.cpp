// End to end: the real program with WEQ DIMs on a pseudo-terminal (WEQUSB)
// and on loopback UDP (WEQUDP with separate receive socket), against the
// device simulator running in this test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "support/e2e.h"
#include "weq/sim/weq_sim.h"

using namespace std::chrono_literals;

namespace {

// Runs a line and waits for the prompt after it.
void run(ZavorProcess& z, const std::string& line) {
  const size_t m = z.mark();
  z.sendLine(line);
  z.expectSince(m, " > ", 3s);
}

// The text READ prints for an address, polled until it is want.
bool waitRead(ZavorProcess& z, const std::string& address, const std::string& want) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    const size_t m = z.mark();
    z.sendLine("read " + address);
    if (z.expectSince(m, "\r\n" + want + "\r\n", 300ms)) return true;
  }
  return false;
}

TEST(WeqEndToEnd, SerialAndUdpDevices) {
  weqsim::Sim sim;
  {
    std::lock_guard<std::mutex> g(sim.mtx);
    for (int i = 0; i < 256; ++i) sim.device(1).data[i] = static_cast<uint8_t>(100 + i);
    sim.device(1).data[22] = 1;
    sim.device(1).data[23] = 2;
  }
  weqsim::PtyServer pty(sim);
  const int rxPort = e2e_freeUdpPort();
  weqsim::UdpServer udp(sim, rxPort);

  TempDir dir;
  ZavorProcess z(dir);
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  run(z, "dimnew name=WS type=U16 size=48");
  run(z, "dimnew name=WU type=U16 size=48");
  run(z, "com dim=WS ms=1 conn on reconn tx WEQUSB " + pty.slavePath() + " 115200");
  run(z, "com dim=WU ms=1 conn on reconn tx WEQUDP 127.0.0.1 " + std::to_string(udp.port()) +
             " rx WEQUDP 127.0.0.1 " + std::to_string(rxPort));

  for (const std::string n : {"WS", "WU"}) {
    // The reply is shown with the DIM's name and lands at the destination.
    size_t m = z.mark();
    z.sendLine("send back " + n + " DST=" + n + ".30 1 D0");
    EXPECT_TRUE(z.expectSince(m, "[" + n + "] " + (n == "WS" ? "100" : "7") + " 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115 116 117", 5s))
        << e2e_tail(z);
    EXPECT_TRUE(waitRead(z, n + ".47", "117")) << e2e_tail(z);
    EXPECT_TRUE(waitRead(z, n + ".25", "25")) << e2e_tail(z);
    // D1: the fifth value is the 16-bit 258.
    m = z.mark();
    z.sendLine("send back " + n + " 1 D1");
    EXPECT_TRUE(z.expectSince(m, "[" + n + "] 118 119 120 121 258 ", 5s)) << e2e_tail(z);
    // A broadcast reaches the device and leaves the link working.
    run(z, "send " + n + " 0 WR 0 7");
    m = z.mark();
    z.sendLine("send back " + n + " DST=" + n + ".0 1 DR 0");
    EXPECT_TRUE(z.expectSince(m, "[" + n + "] 7 101 102", 5s)) << e2e_tail(z);
    // A line refused for its field widths is noted, not sent cut.
    run(z, "send " + n + " 1 PU 1000 5");
  }
  {
    std::lock_guard<std::mutex> g(sim.mtx);
    for (const auto& r : sim.requests) {
      const std::string t(r.begin() + 4, r.end() - 1);
      EXPECT_EQ(t.find("C PU"), std::string::npos) << "a refused line reached the line";
    }
  }
  const size_t m = z.mark();
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << e2e_tail(z);
  z.sendLine("y");
  EXPECT_TRUE(z.expectSince(m, "ZAVOR session end.", 15s)) << e2e_tail(z);
  EXPECT_TRUE(z.waitExit(15s)) << e2e_tail(z);
}

}  // namespace
