// The WEQ links against the device simulator: WEQ232 over a pseudo-terminal,
// WEQUDP over loopback with a shared socket and with separate sockets, and
// the transmit thread driving both through COM and SEND.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/datetime.h"
#include "common/globals.h"
#include "dim/dim_store.h"
#include "links/link_fixture.h"
#include "links/core/link_table.h"
#include "links/io/serial.h"
#include "links/io/udp.h"
#include "weq/sim/weq_sim.h"
#include "weq/weq_line.h"

namespace {

using weqsim::Bytes;

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

std::string outMsgOf(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.tx().proc.outMsg;
}

std::vector<int> elems(TdimH& d, int from, int n) {
  std::lock_guard<std::mutex> g(d.dataMutex);
  auto& v = static_cast<TdimU16&>(d).data;
  return std::vector<int>(v.begin() + from, v.begin() + from + n);
}

std::vector<int> range(int from, int n) {
  std::vector<int> r;
  for (int i = 0; i < n; ++i) r.push_back(from + i);
  return r;
}

// The hex text of a buffer where nothing arrived.
std::string zeroHex() {
  std::string z;
  for (int i = 0; i < 26; ++i) z += i ? "-00" : "00";
  return "[" + z + "]";
}

// The D0 payload of device 1.
Bytes seqPayload() {
  Bytes p{'D', '0'};
  for (int i = 0; i < 18; ++i) p.push_back(static_cast<uint8_t>(100 + i));
  return p;
}

// Devices 1 and 2 with data bytes 100.. and 50.. .
void fillDevices(weqsim::Sim& sim) {
  std::lock_guard<std::mutex> g(sim.mtx);
  for (int i = 0; i < 256; ++i) {
    sim.device(1).data[i] = static_cast<uint8_t>(100 + i);
    sim.device(2).data[i] = static_cast<uint8_t>(50 + i);
  }
}

class WeqLinkBase : public ::testing::Test {
 protected:
  void SetUp() override {
    globals_reset();
    w = dim_make("W", TdimType::U16, 48);
    ASSERT_TRUE(dim_add(w));
    w40 = dim_make("W40", TdimType::U16, 40);
    ASSERT_TRUE(dim_add(w40));
    fillDevices(sim);
  }
  void TearDown() override { dim_releaseAll(); }
  void setSides(const TopArrOfAnsiString& tx, const TopArrOfAnsiString& rx, std::shared_ptr<TdimLink> txo,
                std::shared_ptr<TdimLink> rxo) {
    std::lock_guard<std::mutex> g(w->linkMutex);
    w->tx().setParams(tx);
    w->rx().setParams(rx);
    w->tx().link = std::move(txo);
    w->rx().link = std::move(rxo);
    w->tx().conn = w->rx().conn = TconnState::on;
  }
  int requests() {
    std::lock_guard<std::mutex> g(sim.mtx);
    return static_cast<int>(sim.requests.size());
  }
  Bytes lastRequest() {
    std::lock_guard<std::mutex> g(sim.mtx);
    return sim.requests.empty() ? Bytes{} : sim.requests.back();
  }
  weqsim::Sim sim;
  TdimPtr w, w40;
  std::string reply, hex;
};

// ------------------------------------------------------------ serial

class WeqSerial : public WeqLinkBase {
 protected:
  void SetUp() override {
    WeqLinkBase::SetUp();
    port = std::make_shared<TlinkSerial>();
    ASSERT_TRUE(port->open(pty.slavePath(), 115200));
    setSides({"WEQ232", pty.slavePath(), "115200"}, {}, port, nullptr);
  }
  void TearDown() override {
    port->close();
    WeqLinkBase::TearDown();
  }
  bool tx(const std::string& line) { return weq_serialTx(*w, line, reply, hex); }
  weqsim::PtyServer pty{sim};
  std::shared_ptr<TlinkSerial> port;
};

TEST_F(WeqSerial, ExchangesWithStores) {
  // The frame on the line is exactly the request of the command.
  ASSERT_TRUE(tx("1 D0"));
  EXPECT_EQ(lastRequest(), (Bytes{0xFA, 0x06, 0x8B, 0x01, 0x44, 0x30, 0xF5}));
  EXPECT_EQ(reply, "100 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115 116 117");
  // The raw reply in elements 0..25 of the WEQ DIM, and its hex text.
  const Bytes expect = weqsim::Sim::reply(1, seqPayload());
  std::vector<int> raw(expect.begin(), expect.end());
  raw.push_back(25);
  EXPECT_EQ(elems(*w, 0, 26), raw);
  EXPECT_EQ(hex.substr(0, 10), "[FA-18-" + hex.substr(7, 3));
  EXPECT_EQ(hex.substr(hex.size() - 7), "-F5-19]");

  ASSERT_TRUE(tx("DST=W.30 1 D0"));
  EXPECT_EQ(elems(*w, 30, 18), range(100, 18));
  // A destination too short for the 18 values: "ERR", nothing stored.
  ASSERT_TRUE(tx("dst=w40.30 2 d0"));
  EXPECT_EQ(reply, "ERR");
  EXPECT_EQ(elems(*w40, 30, 10), std::vector<int>(10, 0));

  // A write, then a read of what was written.
  ASSERT_TRUE(tx("2 WR 16 7 8 9"));
  ASSERT_TRUE(tx("2 DR 16"));
  EXPECT_EQ(reply.substr(0, 9), "7 8 9 69 ");
  // D1: bytes 10 and 11 of the reply are data 22 and 23.
  {
    std::lock_guard<std::mutex> g(sim.mtx);
    sim.device(1).data[22] = 1;
    sim.device(1).data[23] = 2;
  }
  ASSERT_TRUE(tx("DST=W.0 1 D1"));
  EXPECT_EQ(str_split(reply, ' ').at(4), "258");
  EXPECT_EQ(elems(*w, 4, 1), std::vector<int>{258});
  // Text commands through the device's registers.
  ASSERT_TRUE(tx("1 PU 6 4610"));
  ASSERT_TRUE(tx("1 GU 6"));
  EXPECT_EQ(reply, "04610");
  // A write is echoed with its own command letters, which decode to nothing.
  ASSERT_TRUE(tx("1 PI 7 -12345"));
  EXPECT_EQ(reply, "");
  ASSERT_TRUE(tx("1 GI 7"));
  EXPECT_EQ(reply, "-12345");
  ASSERT_TRUE(tx("1 WS 3 AB_CD_EF"));
  ASSERT_TRUE(tx("1 RS 3"));
  EXPECT_EQ(reply, "'AB CD EF'");
  ASSERT_TRUE(tx("1 PB $33 3 1"));
  ASSERT_TRUE(tx("1 GB $33 3"));
  EXPECT_EQ(reply, "1");
  ASSERT_TRUE(tx("1 GB $33"));
  EXPECT_EQ(reply, "008");
  EXPECT_EQ(outMsgOf(*w), "");
}

TEST_F(WeqSerial, RefusedLinesSendNothing) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1 PU 1000 1", "address 1000 outside 0..999"},
      {"1 DR 256", "address 256 outside 0..255"},
      {"2 WR 0 300", "value 300 outside 0..255"},
      {"256 D0", "node 256 outside 0..255"},
      {"1 DO 1 FOOBAR 1", "WEQ command not sent"},
      // PG is taken out of the line as a purge word: the text loses two letters.
      {"1 WS 3 ABPGCDEF", "WS text must have 8 characters"},
  };
  for (const auto& [line, why] : cases) {
    EXPECT_FALSE(tx(line)) << line;
    EXPECT_EQ(reply, "") << line;
    EXPECT_NE(outMsgOf(*w).find(why), std::string::npos) << line << ": " << outMsgOf(*w);
  }
  EXPECT_EQ(requests(), 0);
  // The purge word itself does not reach the device.
  ASSERT_TRUE(tx("1 D0 PURGE"));
  EXPECT_EQ(lastRequest(), (Bytes{0xFA, 0x06, 0x8B, 0x01, 0x44, 0x30, 0xF5}));
}

// A reply that comes after the wait is not taken as the next command's.
TEST_F(WeqSerial, LateReplyIsPurged) {
  {
    std::lock_guard<std::mutex> g(sim.mtx);
    sim.faults.delayMs = 350;
  }
  EXPECT_FALSE(tx("1 D0"));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(hex, zeroHex());
  EXPECT_EQ(elems(*w, 25, 1), std::vector<int>{0});
  {
    std::lock_guard<std::mutex> g(sim.mtx);
    sim.faults.delayMs = 0;
  }
  // The late D0 reply is waiting in the input by now.
  ASSERT_TRUE(waitFor([&] { return port->waitingData() >= 25; }, 2000));
  ASSERT_TRUE(tx("2 DR 0"));
  EXPECT_EQ(reply.substr(0, 7), "50 51 5");
}

// Node 0 reaches every device and nobody answers: no wait, no failure, and
// the port carries no time-out error that would ask for a reconnection.
TEST_F(WeqSerial, BroadcastTiming) {
  EXPECT_TRUE(tx("0 WR 0 5 6"));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(port->lastError(), 0);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(sim.mtx);
    return sim.device(1).data[1] == 6 && sim.device(2).data[1] == 6;
  }));
  // A silent node: the whole 200 ms wait, then False with an empty buffer.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tx("9 D0"));
  const int64_t waited = msSince(t0);
  EXPECT_GE(waited, 190);
  EXPECT_LT(waited, 1000);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(hex, zeroHex());
}

// ------------------------------------------------------------ UDP

// How the two sides hold their sockets.
enum class Sockets { Shared, Separate };

class WeqUdp : public WeqLinkBase, public ::testing::WithParamInterface<Sockets> {
 protected:
  void SetUp() override {
    WeqLinkBase::SetUp();
    txSock = std::make_shared<TlinkUdp>();
    ASSERT_TRUE(txSock->openTransmit("0.0.0.0"));
    if (GetParam() == Sockets::Shared) {
      rxSock = txSock;
      server = std::make_unique<weqsim::UdpServer>(sim);
      setSides({"WEQUDP", "127.0.0.1", std::to_string(server->port())}, {"_SHARE_"}, txSock, rxSock);
    } else {
      rxSock = std::make_shared<TlinkUdp>();
      ASSERT_TRUE(rxSock->openReceive("127.0.0.1", "0"));
      // The devices answer to the receive side's port, not to the sender.
      server = std::make_unique<weqsim::UdpServer>(sim, rxSock->boundPort());
      setSides({"WEQUDP", "127.0.0.1", std::to_string(server->port())},
               {"WEQUDP", "127.0.0.1", std::to_string(rxSock->boundPort())}, txSock, rxSock);
    }
  }
  void TearDown() override {
    server.reset();
    txSock->close();
    rxSock->close();
    WeqLinkBase::TearDown();
  }
  bool tx(const std::string& line) { return weq_udpTx(*w, line, reply, hex); }
  std::shared_ptr<TlinkUdp> txSock, rxSock;
  std::unique_ptr<weqsim::UdpServer> server;
};

TEST_P(WeqUdp, ExchangesWithStores) {
  EXPECT_TRUE(tx("DST=W.30 1 D0"));
  EXPECT_EQ(lastRequest(), (Bytes{0xFA, 0x06, 0x8B, 0x01, 0x44, 0x30, 0xF5}));
  EXPECT_EQ(reply.substr(0, 8), "100 101 ");
  EXPECT_EQ(elems(*w, 30, 18), range(100, 18));
  EXPECT_EQ(elems(*w, 25, 1), std::vector<int>{25});
  EXPECT_EQ(hex.substr(hex.size() - 7), "-F5-19]");
  EXPECT_TRUE(tx("DST=W40.30 2 D0"));
  EXPECT_EQ(reply, "ERR");
  EXPECT_EQ(elems(*w40, 30, 10), std::vector<int>(10, 0));
  {
    std::lock_guard<std::mutex> g(sim.mtx);
    sim.device(1).data[22] = 1;
    sim.device(1).data[23] = 2;
  }
  EXPECT_TRUE(tx("1 D1"));
  EXPECT_EQ(str_split(reply, ' ').at(4), "258");
  EXPECT_TRUE(tx("1 WU 12 65535"));
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(tx("1 RU 12"));
  EXPECT_EQ(reply, "65535");
  // A refused line: True, empty reply, nothing sent.
  const int before = requests();
  EXPECT_TRUE(tx("1 PU 6 100000"));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(requests(), before);
  EXPECT_NE(outMsgOf(*w).find("value 100000 outside 0..99999"), std::string::npos);
}

TEST_P(WeqUdp, SilenceBadFramesAndLongDatagrams) {
  // No answer: the 2 s wait spans more than one capped socket wait.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(tx("9 D0"));
  int64_t waited = msSince(t0);
  EXPECT_GE(waited, 1950);
  EXPECT_LT(waited, 3000);
  EXPECT_EQ(reply, "ERR");
  EXPECT_EQ(hex, zeroHex());

  {
    std::lock_guard<std::mutex> g(sim.mtx);
    sim.faults.badChecksum = true;
  }
  EXPECT_TRUE(tx("1 D0"));
  EXPECT_EQ(reply, "ERR");
  EXPECT_EQ(elems(*w, 25, 1), std::vector<int>{25});  // the raw reply is kept all the same
  {
    std::lock_guard<std::mutex> g(sim.mtx);
    sim.faults.badChecksum = false;
    sim.faults.extraBytes = 5;
  }
  // 30 bytes: refused whole, not cut to a frame that would pass.
  EXPECT_TRUE(tx("DST=W.30 1 D0"));
  EXPECT_EQ(reply, "ERR");
  EXPECT_EQ(elems(*w, 30, 1), std::vector<int>{0});
  EXPECT_EQ(elems(*w, 25, 1), std::vector<int>{0});
  EXPECT_NE(outMsgOf(*w).find("WEQUDP reply of 30 bytes refused"), std::string::npos) << outMsgOf(*w);
}

TEST_P(WeqUdp, StaleReplyIsDroppedAndBroadcastWaitsForNone) {
  // A stray reply waits on the receive socket before the request.
  server->sendTo(rxSock->boundPort(), weqsim::Sim::reply(1, seqPayload()));
  ASSERT_TRUE(waitFor([&] { return rxSock->canRead(0); }, 2000));
  EXPECT_TRUE(tx("2 DR 0"));
  EXPECT_EQ(reply.substr(0, 6), "50 51 ");

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(tx("0 WR 0 9"));
  EXPECT_LT(msSince(t0), 1000);  // not the reply wait of 2 s
  EXPECT_EQ(reply, "");  // no "ERR": nothing asks for a reconnection
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(sim.mtx);
    return sim.device(1).data[0] == 9 && sim.device(2).data[0] == 9;
  }));
}

// Without its own host and port (a transmit side that shares the receive
// side's socket) the link cannot address the device: "ERR" and a note.
TEST_P(WeqUdp, TransmitSideNeedsDestination) {
  setSides({"_SHARE_"}, {"WEQUDP", "127.0.0.1", std::to_string(rxSock->boundPort())}, rxSock, rxSock);
  EXPECT_TRUE(tx("1 D0"));
  EXPECT_EQ(reply, "ERR");
  EXPECT_EQ(requests(), 0);
  EXPECT_NE(outMsgOf(*w).find("WEQUDP needs host and port"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sockets, WeqUdp, ::testing::Values(Sockets::Shared, Sockets::Separate),
                         [](const auto& info) { return info.param == Sockets::Shared ? "Shared" : "Separate"; });

// ------------------------------------------------ through the transmit thread

class WeqThread : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    fillDevices(sim);
  }
  // Waits for the DIM's raw reply count to become n after a SEND.
  bool sendAndWait(const std::string& line, const std::function<bool()>& done) {
    if (exec("send fl=e " + line) != "0") return false;
    return waitFor(done, 4000);
  }
  weqsim::Sim sim;
};

TEST_F(WeqThread, SerialAndUdpThroughComAndSend) {
  weqsim::PtyServer pty(sim);
  weqsim::UdpServer udp(sim);
  newDim("WS", "u16", 48);
  newDim("WU", "u16", 48);
  exec("com fl=e dim=WS ms=1 conn on reconn tx WEQUSB " + pty.slavePath() + " 115200");
  exec("com fl=e dim=WU ms=1 conn on reconn tx WEQUDP 127.0.0.1 " + std::to_string(udp.port()) + " rx _SHARE_");
  ASSERT_TRUE(waitFor([&] { return runs("WS", true) && runs("WU", true); }));
  {
    std::lock_guard<std::mutex> g(dim("WS")->linkMutex);
    EXPECT_EQ(dim("WS")->tx().paramList().at(0), "WEQ232");  // the alias is stored under its kind
  }
  for (const char* name : {"WS", "WU"}) {
    const std::string n = name;
    ASSERT_TRUE(sendAndWait(n + " DST=" + n + ".30 1 D0", [&] { return get(n + ".47") == 117; })) << n;
    EXPECT_EQ(get(n + ".31"), 101);
    EXPECT_EQ(get(n + ".25"), 25);
    // A broadcast: acted on, no reconnection, the thread keeps running.
    ASSERT_TRUE(sendAndWait(n + " 0 WR 0 " + std::to_string(n == "WS" ? 3 : 4), [&] {
      std::lock_guard<std::mutex> g(sim.mtx);
      return sim.device(2).data[0] == (n == "WS" ? 3 : 4);
    }));
    ASSERT_TRUE(sendAndWait(n + " DST=" + n + ".30 2 DR 0", [&] { return get(n + ".30") == (n == "WS" ? 3 : 4); }))
        << n;
    EXPECT_EQ(dim(n)->tx().proc.command.load(), rs_run) << n;
    EXPECT_TRUE(runs(n, true)) << n;
  }
}

// A silent node over UDP answers "ERR"; with the reconnect option the link
// is reopened and the next command is answered again.
void silentNodeRecovers(weqsim::Sim& sim, bool shared) {
  weqsim::UdpServer udp(sim, 0);
  const int rxPort = freeUdpPort();
  weqsim::UdpServer udpFixed(sim, rxPort);
  const std::string to = std::to_string(shared ? udp.port() : udpFixed.port());
  interp_run("dimnew fl=e name=WU type=u16 size=48");
  interp_run("com fl=e dim=WU ms=1 conn on reconn tx WEQUDP 127.0.0.1 " + to +
              (shared ? std::string(" rx _SHARE_") : " rx WEQUDP 127.0.0.1 " + std::to_string(rxPort)));
  TdimPtr d = dim_find("WU");
  ASSERT_TRUE(waitFor([&] { return d->tx().proc.status.load() == rs_run; }));
  std::shared_ptr<TdimLink> before = link_object(*d, true);
  ASSERT_EQ(interp_run("send fl=e WU 9 D0"), "0");
  ASSERT_TRUE(waitFor([&] { return link_object(*d, true) != before && d->tx().proc.status.load() == rs_run; }, 6000))
      << "tx command " << d->tx().proc.command.load() << " status " << d->tx().proc.status.load();
  ASSERT_EQ(interp_run("send fl=e WU DST=WU.30 1 D0"), "0");
  EXPECT_TRUE(waitFor([&] { return interp_run("read fl=e WU.47") == "117"; }, 4000));
}

TEST_F(WeqThread, SilentUdpNodeReconnectsAndRecovers) { silentNodeRecovers(sim, false); }

// With a receive side that shares the transmit socket, the reconnection of
// both sides first takes the receive thread off the socket, then reopens
// both sides together.
TEST_F(WeqThread, SilentUdpNodeReconnectsAndRecoversShared) { silentNodeRecovers(sim, true); }

}  // namespace
