// The NUV links on real lines: the option words of a transmit line, the frame
// cutting of the receive links, and the four link functions over a
// pseudo-terminal pair and loopback UDP against the device-network simulator
// library (which shares no code with the encoder and decoder).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/datetime.h"
#include "common/text.h"
#include "common/wake.h"
#include "dim/dim_store.h"
#include "links/core/link_table.h"
#include "links/io/serial.h"
#include "links/io/udp.h"
#include "nuv/nuv_encode.h"
#include "nuv/nuv_links.h"
#include "nuv/sim/nuv_sim.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nuvsim::Bytes;

std::string outMsg(TdimH& d, bool tx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return (tx ? d.tx().proc : d.rx().proc).outMsg;
}

TdimNuvStat stat(TdimNuv& d) {
  std::lock_guard<std::mutex> g(d.dataMutex);
  return d.ifStat;
}

// A NUV DIM in the DIM list, taken out again at the end.
struct NuvDim {
  explicit NuvDim(const std::string& name) {
    dim_remove(name);
    ptr = dim_make(name, TdimType::Nuv, 0);
    dim_add(ptr);
    nuv = dim_as<TdimNuv>(ptr.get());
  }
  ~NuvDim() { dim_remove(ptr->name); }
  void setSides(TopArrOfAnsiString tx, TopArrOfAnsiString rx, std::shared_ptr<TdimLink> txObj,
                std::shared_ptr<TdimLink> rxObj) {
    std::lock_guard<std::mutex> g(ptr->linkMutex);
    ptr->tx().setParams(std::move(tx));
    ptr->rx().setParams(std::move(rx));
    ptr->tx().link = std::move(txObj);
    ptr->rx().link = std::move(rxObj);
  }
  TdimPtr ptr;
  TdimNuv* nuv = nullptr;
};

// ------------------------------------------------------------ option words

TEST(NuvLineOptions, WordsTakenOutAndApplied) {
  struct Case {
    const char* line;
    bool serial;
    const char* rest;
    int crc, phase;
    bool purge;
  } const cases[] = {
      {"put_info a1 crc=1 ph", true, "PUT_INFO A1", 1, 1, false},
      {"PUT_INFO A1", true, "PUT_INFO A1", -1, -1, false},
      // Only the first member of a pair counts; the other stays in the line.
      {"PUT_INFO A1 CRC=1 CRC=0", true, "PUT_INFO A1 CRC=1", 0, -1, false},
      {"PUT_INFO A1 NOPH NOPHASE", true, "PUT_INFO A1 NOPH", -1, 0, false},
      {"PUT_INFO A1 NOPH", true, "PUT_INFO A1", -1, 0, false},
      {"PUT_INFO A1 PG PURGE", true, "PUT_INFO A1 PG", -1, -1, true},
      // Every occurrence of the found word goes.
      {"PH PUT_INFO PH A1 PH", true, "PUT_INFO A1", -1, 1, false},
      // NOPHASE and PHASE in one line: PHASE is taken last and wins.
      {"NOPHASE PUT_IO A1 PHASE", true, "PUT_IO A1", -1, 1, false},
      {"PH PUT_IO A1 NOPH", true, "PUT_IO A1", -1, 1, false},
      // Whole words only: data that contains an option word is kept.
      {"RAW GRAPH PHASER NOPHX CRC=10 PURGED", true, "RAW GRAPH PHASER NOPHX CRC=10 PURGED", -1, -1, false},
      // The UDP link has no purge, but the words do not reach the encoder.
      {"NOPHASE PURGE PUT_INFO A1", false, "PUT_INFO A1", -1, 0, false},
      {"PG PUT_INFO A1", false, "PUT_INFO A1", -1, -1, false},
      {"  PUT_INFO   A1  NOPHASE ", false, "PUT_INFO A1", -1, 0, false},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    TnuvLineOptions o = nuv_takeLineOptions(line, c.serial);
    EXPECT_EQ(line, c.rest) << c.line;
    EXPECT_EQ(o.crc, c.crc) << c.line;
    EXPECT_EQ(o.phase, c.phase) << c.line;
    EXPECT_EQ(o.purge, c.purge) << c.line;
  }
}

// ------------------------------------------------------------ cutting

// Frames made by the simulator: a status frame and a device reply.
Bytes status(uint8_t s = 0xBB) { return nuvsim::statusFrame(s, 0x00); }
// The simulated input device's answer to PUT_IO.
Bytes reply() {
  nuvsim::Network net;
  net.addDevice(nuvsim::nodeNumber("A1"), nuvsim::Kind::Input, 0).inputs = 5;
  TopArrOfByte request;
  nuv_encodePacket(request, "", "PUT_IO A1");
  std::vector<Bytes> out = net.request(Bytes(request.begin(), request.end()));
  return out.empty() ? Bytes{} : out.front();
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(NuvCut, ReadsCutIntoLinesWithTheirBytes) {
  NuvDim d("NLCUT");
  const Bytes st = status(), rp = reply();
  const Bytes two = join({st, rp});
  const Bytes garbage(51, 0x33);
  // A long run of noise with stop and start bytes in it, then a frame.
  Bytes longNoise;
  for (int i = 0; i < 300; ++i) longNoise.push_back(i % 7 == 0 ? 0xF5 : i % 11 == 0 ? 0xFA : 0x21);
  struct Case {
    const char* what;
    std::vector<Bytes> reads;
    size_t lines;        // lines after the last read
    size_t tail;         // bytes kept after the last read
    bool overflowNote;   // "end of packet" note in the receive outMsg
  } const cases[] = {
      {"two frames in one read", {two}, 2, 0, false},
      {"frame split over two reads", {Bytes(rp.begin(), rp.begin() + 5), Bytes(rp.begin() + 5, rp.end())}, 1, 0,
       false},
      {"frame and the start of the next", {join({rp, Bytes(st.begin(), st.begin() + 3)})}, 1, 3, false},
      {"stray stop byte before a frame", {join({Bytes{0xF5}, st})}, 2, 0, false},
      {"noise before and after", {join({Bytes{0x11, 0x22}, st, Bytes{0x44}})}, 2, 1, false},
      {"51 bytes of garbage", {garbage}, 0, 0, true},
      {"long noise with stray stop and start bytes, then a frame", {join({longNoise, st})}, 2, 0, false},
      {"nothing read", {Bytes{}}, 0, 0, false},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(d.ptr->linkMutex);
      d.ptr->rx().proc.outMsg.clear();
    }
    TopArrOfByte tail;
    TopArrOfAnsiString lines, hex;
    bool last = false;
    for (const Bytes& r : c.reads) {
      lines.clear();
      hex.clear();
      last = nuv_cutAndDecode(*d.ptr, true, tail, r.data(), r.size(), lines, hex);
    }
    EXPECT_EQ(lines.size(), c.lines) << c.what;
    EXPECT_EQ(hex.size(), lines.size()) << c.what;
    EXPECT_EQ(last, c.lines > 0) << c.what;
    EXPECT_EQ(tail.size(), c.tail) << c.what;
    EXPECT_EQ(outMsg(*d.ptr, false).find("Error: end of packet not found. ") != std::string::npos, c.overflowNote)
        << c.what;
  }
  // The lines and hex texts of a good read, in arrival order.
  TopArrOfByte tail;
  TopArrOfAnsiString lines, hex;
  ASSERT_TRUE(nuv_cutAndDecode(*d.ptr, true, tail, two.data(), two.size(), lines, hex));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("GETNUVDATA", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("A1 GET_IO"), std::string::npos) << lines[1];
  EXPECT_EQ(hex[0], "[" + nuvsim::hexText(st) + "]");
  EXPECT_EQ(hex[1], "[" + nuvsim::hexText(rp) + "]");
  // Noise in front of a frame is its own error line; the frame still counts.
  const Bytes noisy = join({Bytes{0x11, 0x22}, st});
  lines.clear();
  hex.clear();
  ASSERT_TRUE(nuv_cutAndDecode(*d.ptr, true, tail, noisy.data(), noisy.size(), lines, hex));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("ERR: ", 0), 0u) << lines[0];
  EXPECT_EQ(hex[0], "[11-22]");
  EXPECT_EQ(lines[1].rfind("GETNUVDATA", 0), 0u);
  // The UDP wording of the overflow note.
  lines.clear();
  TopArrOfByte t2;
  nuv_cutAndDecode(*d.ptr, false, t2, garbage.data(), garbage.size(), lines, hex);
  EXPECT_NE(outMsg(*d.ptr, false).find("Error: end of acket not found.\n"), std::string::npos);
}

// ------------------------------------------------------------ serial link

class NuvSerialLink : public ::testing::Test {
 protected:
  void SetUp() override {
    net.addDevice(nuvsim::nodeNumber("A1"), nuvsim::Kind::Output, 0);
    net.addDevice(nuvsim::nodeNumber("A2"), nuvsim::Kind::Input, 1);
    net.config().statusPeriod = nuvsim::Ms(20);
    server.start();
    port = std::make_shared<TlinkSerial>();
    ASSERT_TRUE(port->open(pty.slavePath(), 115200));
    d.setSides({"NUV232", pty.slavePath(), "115200"}, {"_SHARE_"}, port, port);
  }
  void TearDown() override {
    stopReceiver();
    server.stop();
    port->close();
  }
  // The receive side runs on its own thread, as the DIM's receive thread
  // does, so phase mode sees the status frames; like that thread it wakes
  // the transmit side when it stored lines.
  void startReceiver() {
    receiving = true;
    receiver = std::thread([this] {
      while (receiving) {
        TopArrOfAnsiString lines, hex;
        nuv_serialRx(*d.ptr, tail, lines, hex);
        if (!lines.empty()) d.ptr->tx().wake();
        std::lock_guard<std::mutex> g(seenMutex);
        for (auto& l : lines) seen.push_back(l);
        if (lines.empty()) std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stopReceiver() {
    receiving = false;
    if (receiver.joinable()) receiver.join();
  }
  // Waits until a line containing text has come (or 3 s pass); takes it.
  std::string receiveUntil(const std::string& text) {
    std::string found;
    waitFor([&] {
      std::lock_guard<std::mutex> g(seenMutex);
      for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].find(text) != std::string::npos) {
          found = seen[i];
          seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return true;
        }
      return false;
    }, 3000);
    return found;
  }
  int answered() {
    return server.with([](nuvsim::Network& n) { return n.answered; });
  }

  nuvsim::Network net;
  nuvsim::PtyPort pty;
  nuvsim::Server server{net, pty};
  std::shared_ptr<TlinkSerial> port;
  NuvDim d{"NLSER"};
  TopArrOfByte tail;
  std::atomic<bool> receiving{false};
  std::thread receiver;
  std::mutex seenMutex;
  TopArrOfAnsiString seen;
};

TEST_F(NuvSerialLink, RequestAnsweredAndOptionsSticky) {
  startReceiver();
  EXPECT_TRUE(nuv_serialTx(*d.ptr, "put_info a1"));
  EXPECT_NE(receiveUntil("A1 GET_INFO D0"), "");
  // The status frames set txOk again after the link cleared it.
  EXPECT_TRUE(waitFor([&] { return stat(*d.nuv).txOk == 1; }, 3000));

  // CRC=1 and PH stick: the device at level 1 answers, and a later line
  // without options goes out at level 1 in phase mode.
  EXPECT_TRUE(nuv_serialTx(*d.ptr, "PUT_INFO A2 CRC=1 PH"));
  EXPECT_EQ(stat(*d.nuv).crc, 1);
  EXPECT_EQ(stat(*d.nuv).phase, 1);
  EXPECT_NE(receiveUntil("A2 GET_INFO D0"), "");
  EXPECT_TRUE(nuv_serialTx(*d.ptr, "PUT_IO A2"));
  EXPECT_NE(receiveUntil("A2 GET_IO IN"), "");
  EXPECT_EQ(stat(*d.nuv).crc, 1);
  EXPECT_EQ(outMsg(*d.ptr, true), "");
}

TEST_F(NuvSerialLink, PhaseModeWithoutReceiverTimesOutAndSendsNothing) {
  // Nobody reads the status frames, so txOk stays cleared.
  const int before = answered();
  const int64_t t0 = clk_monoMs();
  EXPECT_FALSE(nuv_serialTx(*d.ptr, "PUT_INFO A1 PHASE"));
  const int64_t took = clk_monoMs() - t0;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 3000);
  EXPECT_NE(outMsg(*d.ptr, true).find("]  Transmit timeout: Bus busy "), std::string::npos) << outMsg(*d.ptr, true);
  // Once the simulator has read its line in passes that began after the
  // call, a line sent would have been answered.
  ASSERT_TRUE(waitPasses([&] { return static_cast<int64_t>(server.passes()); }, 3));
  EXPECT_EQ(answered(), before);
  // NOPH switches phase mode off: its own line and the next go out at once,
  // without the bus wait.
  EXPECT_TRUE(nuv_serialTx(*d.ptr, "PUT_INFO A1 NOPH"));
  const std::string notes = outMsg(*d.ptr, true);
  EXPECT_EQ(notes.find("Transmit timeout"), notes.rfind("Transmit timeout")) << notes;
  EXPECT_EQ(stat(*d.nuv).phase, 0);
  EXPECT_TRUE(waitFor([&] { return answered() == before + 1; }, 3000));
  EXPECT_TRUE(nuv_serialTx(*d.ptr, "PUT_INFO A1"));
  EXPECT_TRUE(waitFor([&] { return answered() == before + 2; }, 3000));
  // PH switches it on again.
  EXPECT_FALSE(nuv_serialTx(*d.ptr, "PUT_INFO A1 PH"));
  EXPECT_EQ(stat(*d.nuv).phase, 1);
}

TEST_F(NuvSerialLink, RefusedLineAndClosedPort) {
  // A block write with a bad entry is not sent; the entry is named.
  EXPECT_FALSE(nuv_serialTx(*d.ptr, "WRITE_NODE A1 FOO"));
  EXPECT_NE(outMsg(*d.ptr, true).find("FOO"), std::string::npos) << outMsg(*d.ptr, true);
  // A line the encoder does not know is dropped without a word.
  {
    std::lock_guard<std::mutex> g(d.ptr->linkMutex);
    d.ptr->tx().proc.outMsg.clear();
  }
  EXPECT_FALSE(nuv_serialTx(*d.ptr, "NOSUCHWORD A1"));
  EXPECT_EQ(outMsg(*d.ptr, true), "");
  // A closed port: the message, no write.
  port->close();
  EXPECT_FALSE(nuv_serialTx(*d.ptr, "PUT_INFO A1"));
  EXPECT_NE(outMsg(*d.ptr, true).find("]  Cannot transmit: "), std::string::npos) << outMsg(*d.ptr, true);
  // The receive side notes the port's error once while it lasts.
  TopArrOfAnsiString lines, hex;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(nuv_serialRx(*d.ptr, tail, lines, hex));
    EXPECT_TRUE(lines.empty());
  }
  const std::string rxMsg = outMsg(*d.ptr, false);
  EXPECT_NE(rxMsg.find("] " + port->lastErrorDesc() + " "), std::string::npos) << rxMsg;
  EXPECT_EQ(rxMsg.find('[', 1), std::string::npos) << rxMsg;
}

TEST_F(NuvSerialLink, PurgeDropsWaitingInput) {
  // Status frames pile up unread; a purge throws them away before the send,
  // so the next read starts with fresh frames.
  ASSERT_TRUE(waitFor([&] { return port->waitingData() >= 7 * 10; }));
  EXPECT_TRUE(nuv_serialTx(*d.ptr, "PUT_INFO A1 PURGE"));
  EXPECT_LT(port->waitingData(), 7 * 5);
  startReceiver();
  EXPECT_NE(receiveUntil("A1 GET_INFO D0"), "");
}

// ------------------------------------------------------------ UDP link

class NuvUdpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    net.addDevice(nuvsim::nodeNumber("A1"), nuvsim::Kind::Input, 0);
    net.config().statusPeriod = nuvsim::Ms(0);
    rxSock = std::make_shared<TlinkUdp>();
    ASSERT_TRUE(rxSock->openReceive("127.0.0.1", "0"));
    txSock = std::make_shared<TlinkUdp>();
    ASSERT_TRUE(txSock->openTransmit("0.0.0.0"));
    sim = std::make_unique<nuvsim::UdpPort>(0, rxSock->boundPort());
    server = std::make_unique<nuvsim::Server>(net, *sim);
    server->start();
    setFilter("127.0.0.1");
  }
  void TearDown() override { server->stop(); }
  void setFilter(const std::string& filter) {
    d.setSides({"NUVUDP", "127.0.0.1", std::to_string(sim->port())},
               {"NUVUDP", filter, std::to_string(rxSock->boundPort())}, txSock, rxSock);
  }
  // As the receive thread does: waits up to 1 s for the socket, then reads.
  bool receive(TopArrOfAnsiString& lines) {
    TopArrOfAnsiString hex;
    lines.clear();
    wake_waitFor(rxSock->fd(), POLLIN, nullptr, 1000);
    return nuv_udpRx(*d.ptr, tail, lines, hex, lastRx);
  }

  nuvsim::Network net;
  std::shared_ptr<TlinkUdp> rxSock, txSock;
  std::unique_ptr<nuvsim::UdpPort> sim;
  std::unique_ptr<nuvsim::Server> server;
  NuvDim d{"NLUDP"};
  TopArrOfByte tail;
  int64_t lastRx = clk_monoMs();
};

TEST_F(NuvUdpLink, RequestAnsweredAndSenderFilter) {
  struct Case {
    const char* filter;
    bool taken;
  } const cases[] = {
      {"127.0.0.1", true}, {"10.0.0.9/127.0.0.1", true}, {"any", true},
      {"10.0.0.9", false}, {"//", false},
  };
  for (const Case& c : cases) {
    setFilter(c.filter);
    std::string line = "PUT_INFO A1";
    EXPECT_TRUE(nuv_udpTx(*d.ptr, line));
    EXPECT_EQ(line.rfind("ERR_", 0), std::string::npos) << line;
    TopArrOfAnsiString lines;
    const bool got = receive(lines);
    EXPECT_EQ(got, c.taken) << c.filter;
    if (c.taken) {
      ASSERT_EQ(lines.size(), 1u) << c.filter;
      EXPECT_NE(lines[0].find("A1 GET_INFO D0"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.filter;
    }
  }
}

TEST_F(NuvUdpLink, SilenceReportsTimeoutUntilADatagramComes) {
  TopArrOfAnsiString lines;
  lastRx = clk_monoMs() - 16000;
  const int64_t stale = lastRx;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(receive(lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERR_timeout");
    EXPECT_EQ(lastRx, stale);
  }
  std::string line = "PUT_INFO A1";
  nuv_udpTx(*d.ptr, line);
  EXPECT_TRUE(receive(lines));
  EXPECT_GT(lastRx, stale);
  // Shortly after a datagram, silence is no error.
  EXPECT_FALSE(receive(lines));
  EXPECT_TRUE(lines.empty());
}

TEST_F(NuvUdpLink, FailuresNamedAndPhaseTimeoutUnnamed) {
  // A destination that does not resolve: the name replaces the line.
  d.setSides({"NUVUDP", "no.such.host.invalid", "9"}, {"NUVUDP", "ANY", "0"}, txSock, rxSock);
  std::string line = "PUT_INFO A1";
  EXPECT_TRUE(nuv_udpTx(*d.ptr, line));
  EXPECT_EQ(line, "ERR_transmit");
  EXPECT_NE(outMsg(*d.ptr, true).find("cannot transmit: "), std::string::npos);
  // No socket: a parameter error.
  d.setSides({"NUVUDP", "127.0.0.1", "9"}, {"NUVUDP", "ANY", "0"}, nullptr, rxSock);
  line = "PUT_INFO A1";
  EXPECT_TRUE(nuv_udpTx(*d.ptr, line));
  EXPECT_EQ(line, "ERR_parameters");
  // Phase mode without status frames: the note, but no failure name, so
  // the thread does not reconnect for a busy bus.
  setFilter("ANY");
  line = "PUT_INFO A1 PH";
  EXPECT_TRUE(nuv_udpTx(*d.ptr, line));
  EXPECT_EQ(line.rfind("ERR_", 0), std::string::npos) << line;
  EXPECT_NE(outMsg(*d.ptr, true).find("Transmit timeout. Bus busy."), std::string::npos);
  // A refused line: unchanged, True, nothing sent.
  line = "NOSUCHWORD";
  EXPECT_TRUE(nuv_udpTx(*d.ptr, line));
  EXPECT_EQ(line, "NOSUCHWORD");
}

// ------------------------------------------------------------ held frames

// The receive rows of NUV232 (raw bytes on a pseudo-terminal) and NUVUDP
// (datagrams on loopback), called as the receive thread calls them, on a
// clock the test moves: a frame inside a longer frame waits for it whatever
// follows it and however the reads split the bytes, and a frame held back
// for a longer frame that never completes is cut once the line has been
// quiet for the side's read gap, not later.
std::atomic<int64_t> gHeldNow{1000000};
int64_t heldNow() { return gHeldNow.load(); }

class NuvHeldFrames : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    nuv_registerLinks();
    clk_setMonoClock(&heldNow);
    if (serial()) {
      port = std::make_shared<TlinkSerial>();
      ASSERT_TRUE(port->open(pty.slavePath(), 115200));
      d.setSides({"NUV232", pty.slavePath(), "115200"}, {"_SHARE_"}, port, port);
      row = link_findKind("NUV232");
    } else {
      rxSock = std::make_shared<TlinkUdp>();
      ASSERT_TRUE(rxSock->openReceive("127.0.0.1", "0"));
      udp = std::make_unique<nuvsim::UdpPort>(0, rxSock->boundPort());
      d.setSides({"NUVUDP", "127.0.0.1", "9"}, {"NUVUDP", "127.0.0.1", std::to_string(rxSock->boundPort())}, nullptr,
                 rxSock);
      row = link_findKind("NUVUDP");
    }
    ASSERT_NE(row, nullptr);
    st.lastRxMs = heldNow();
  }
  void TearDown() override {
    clk_setMonoClock(nullptr);
    if (port) port->close();
  }
  bool serial() const { return GetParam(); }
  int fd() const { return serial() ? port->fd() : rxSock->fd(); }
  // One receive pass; its lines are kept.
  void pass() {
    st.nextPassMs = -1;
    st.lines.clear();
    st.hexLines.clear();
    EXPECT_EQ(row->rx(*d.ptr, st), TlinkDone::done);
    seen.insert(seen.end(), st.lines.begin(), st.lines.end());
  }
  // Writes bytes (one datagram on UDP) and runs the pass that reads them.
  void feed(const Bytes& bytes) {
    ASSERT_TRUE(serial() ? pty.write(bytes) : udp->write(bytes));
    ASSERT_EQ(wake_waitFor(fd(), POLLIN, nullptr, 2000), TwakeResult::ready);
    // The whole write is waiting before the pass reads it.
    if (serial()) {
      ASSERT_TRUE(waitFor([&] { return port->waitingData() >= static_cast<int>(bytes.size()); }, 2000));
    }
    pass();
  }
  uint8_t storedKey(int node) {
    std::lock_guard<std::mutex> g(d.nuv->dataMutex);
    return d.nuv->events.rx.node[node].k1;
  }

  nuvsim::PtyPort pty;
  std::shared_ptr<TlinkSerial> port;
  std::shared_ptr<TlinkUdp> rxSock;
  std::unique_ptr<nuvsim::UdpPort> udp;
  NuvDim d{"NLHELD"};
  const TlinkKind* row = nullptr;
  TlinkRxState st;
  TopArrOfAnsiString seen;
};

TEST_P(NuvHeldFrames, ReplyHoldingKeyFramesIsOneReply) {
  const Bytes reply = {0xFA, 0x18, 0x26, 0x0C, 0x09, 0x70, 0x00, 0x71, 0xFA, 0x06, 0x55, 0xDD, 0xAA,
                       0x00, 0xF5, 0xFA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xF5};
  const Bytes twoKeys = nuvsim::makeFrame(0x0C, 0x70, 0x00,
                                          {7, 1, 0xF, 0xA, 0, 6, 5, 5, 0xD, 0xD, 0xA, 0xA, 0, 0, 0xF, 5, 0xF, 0xA, 0,
                                           6, 5, 5, 0xD, 0xD, 0xA, 0xA, 0, 0, 0xF, 5, 0, 1, 0, 2});
  ASSERT_EQ(twoKeys.size(), reply.size());
  const auto part = [](const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
  };
  struct Case {
    const char* what;
    std::vector<Bytes> reads;
  };
  std::vector<Case> cases = {
      {"one read", {reply}},
      {"split right after the inner stop byte", {part(reply, 0, 15), part(reply, 15, 25)}},
      {"two inner frames back to back", {twoKeys}},
      {"the same, split after the first", {part(twoKeys, 0, 15), part(twoKeys, 15, 25)}},
      {"the same, split after the second", {part(twoKeys, 0, 22), part(twoKeys, 22, 25)}},
  };
  // On the serial line the reads may end anywhere.
  if (serial())
    for (size_t at = 1; at < reply.size(); ++at) cases.push_back({"split", {part(reply, 0, at), part(reply, at, 25)}});
  for (const Case& c : cases) {
    seen.clear();
    for (const Bytes& r : c.reads) ASSERT_NO_FATAL_FAILURE(feed(r));
    pass();
    ASSERT_EQ(seen.size(), 1u) << c.what << ": " << (seen.empty() ? "" : seen[0]);
    EXPECT_EQ(seen[0].rfind("(...) A7 GET_DATA D0 ID1 ", 0), 0u) << c.what << ": " << seen[0];
    EXPECT_TRUE(st.tail.empty()) << c.what;
    EXPECT_EQ(storedKey(5), 0) << c.what;
  }
}

TEST_P(NuvHeldFrames, LoneKeyFrameTakenAndHeldOneNoLongerThanTheReadGap) {
  const Bytes key = nuvsim::keyFrame(0x55, 0x00);
  ASSERT_EQ(key, (Bytes{0xFA, 0x06, 0x55, 0xDD, 0xAA, 0x00, 0xF5}));
  // On its own the key frame is taken at once.
  ASSERT_NO_FATAL_FAILURE(feed(key));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("A5 KEYPRESS"), std::string::npos) << seen[0];
  EXPECT_EQ(storedKey(5), 1);
  {
    std::lock_guard<std::mutex> g(d.nuv->dataMutex);
    d.nuv->events.rx.node[5].k1 = 0;
  }
  // Behind noise whose start and length bytes could begin a longer frame
  // around it, it waits; the side is to look again when the read gap ends.
  seen.clear();
  const int64_t gap = nuv_readGapMs(*d.ptr);
  EXPECT_EQ(gap, 50);
  ASSERT_NO_FATAL_FAILURE(feed(join({Bytes{0xFA, 0x30, 0x56}, key})));
  EXPECT_TRUE(seen.empty()) << seen[0];
  const int64_t readAt = heldNow();
  EXPECT_EQ(st.nextPassMs, readAt + gap);
  gHeldNow += gap - 1;
  pass();
  EXPECT_TRUE(seen.empty()) << seen[0];
  EXPECT_EQ(st.nextPassMs, readAt + gap);
  EXPECT_EQ(storedKey(5), 0);
  // The line quiet for the read gap: the noise and the key frame are cut.
  gHeldNow += 1;
  pass();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("ERR: ", 0), 0u) << seen[0];
  EXPECT_NE(seen[1].find("A5 KEYPRESS"), std::string::npos) << seen[1];
  EXPECT_EQ(storedKey(5), 1);
  EXPECT_TRUE(st.tail.empty());
  // The side's sleep time is its read gap when it is longer.
  d.ptr->rx().proc.sleepMs.store(300);
  EXPECT_EQ(nuv_readGapMs(*d.ptr), 300);
}

INSTANTIATE_TEST_SUITE_P(Lines, NuvHeldFrames, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Serial" : "Udp"; });

}  // namespace
