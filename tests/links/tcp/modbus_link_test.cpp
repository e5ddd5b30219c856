// The Modbus TCP links against real peers on loopback: our client against a
// pymodbus server, our holding-register server against mbpoll, and a small
// scripted peer for the replies a good server never gives.
#include <thread>

#include "links/link_fixture.h"
#include "common/wake.h"
#include "links/tcp/modbus_frame.h"
#include "links/tcp/tcp_fixture.h"
#include "links/tcp/tcp_links.h"

namespace {

class ModbusLink : public LinkTest {
 protected:
  // A DIM M whose transmit side is a Modbus client of 127.0.0.1:port.
  void client(int port, bool thread = true) {
    newDim("M", "i32", 20);
    exec("com fl=e dim=M ms=1 txconn " + std::string(thread ? "txon " : "") + "tx MBTCP 127.0.0.1 " +
         std::to_string(port));
    if (thread) {
      ASSERT_TRUE(waitFor([&] { return runs("M", true); }));
    }
  }
  // Sends a line through the client and waits until the background process
  // has taken what the link queued.
  void send(const std::string& line) {
    ASSERT_EQ(exec("send fl=e M " + line), "0");
    TdimPtr m = dim("M");
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> g(m->linkMutex);
      return m->txQueue.empty() && m->txInbox.empty();
    }));
  }
  std::vector<int> values(const std::string& name, int from, int n) {
    std::vector<int> v;
    for (int i = from; i < from + n; ++i) v.push_back(get(name + "." + std::to_string(i)));
    return v;
  }
  bool valuesBecome(const std::string& name, int from, const std::vector<int>& want) {
    return waitFor([&] { return values(name, from, static_cast<int>(want.size())) == want; }, 5000);
  }
  static std::string mbpoll(int port, const std::string& args) {
    return runCapture("mbpoll -m tcp -o 2 -1 -p " + std::to_string(port) + " " + args + " 2>&1");
  }
};

// Waits until something accepts connections on the port.
bool listening(int port) {
  TcpPeer p;
  return p.connectWithin(port, 10000);
}

}  // namespace

TEST_F(ModbusLink, ClientReadsAndWritesAPymodbusServer) {
  const int port = freeTcpPort();
  ChildProcess server({"/usr/bin/python3", linkTestDir() + "/modbus/mb_server.py", std::to_string(port)});
  ASSERT_TRUE(listening(port));
  procRun();
  client(port);
  exec("put fl=e M.19 4");
  exec("put fl=e M.18 -7");
  exec("put fl=e M.16 170");
  exec("put fl=e M.17 2");

  struct Case {
    const char* line;        // sent through the client
    const char* readBack;    // then sent to read the result into M.0...
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"", "FUN=RHR ADR=4 CNT=10 UI=1 D=M.0", {40, 50, 60, 70, 80, 90, 100, 110, 120, 130}},
      {"", "F4 A0 C3 DEST=M.0", {1000, 1001, 1002}},
      {"", "FUN=RI ADR=0 CNT=10 D=M.0", {0xAA, 0x02}},  // discrete inputs 0..9, a byte per 8
      {"", "F3 ADR=M.19 C2 D=M.0", {40, 50}},           // the address read from a DIM
      {"FUN=WRS ADR=20 7 8 9", "F3 A20 C3 D=M.0", {7, 8, 9}},
      // Coils are written as the bytes of their bitmap, coil ADR in the low bit.
      {"FUN=WRITE_COILS A0 C10 13 3", "FUN=READ_COIL A0 C10 D=M.0", {0x0D, 0x03}},
      {"FUN=WCS ADR=40 CNT=10 85 3", "F1 A40 C10 D=M.0", {0x55, 0x03}},
      {"FUN=WCS A50 C16 S=M.16:2", "F1 A50 C16 D=M.0", {170, 2}},  // the bytes read from a DIM
      {"FUN=WC A30 ON", "F1 A30 C1 D=M.0", {1}},
      {"FUN=WC A30 OFF", "F1 A30 C1 D=M.0", {0}},
      {"FUN=WR A40 S=M.19", "F3 A40 C1 D=M.0", {4}},   // the value read from a DIM
      {"FUN=WRS A41 S=M.18:2", "F3 A41 C2 D=M.0", {65529, 4}},
  };
  for (const auto& c : cases) {
    exec("dimop fl=e dst=M.0 src=-1 i=10 op=COPY SRC");
    if (*c.line) send(c.line);
    send(c.readBack);
    EXPECT_TRUE(valuesBecome("M", 0, c.want)) << c.line << " / " << c.readBack << "\n" << outMsg("M", true);
  }
  EXPECT_EQ(outMsg("M", true), "");

  // Refusals of the server and of the request builder are noted; nothing is stored.
  exec("dimop fl=e dst=M.0 src=-1 i=10 op=COPY SRC");
  send("F3 A200 C1 D=M.0");
  send("F9 A0 C1 D=M.0");
  send("FUN=WCS A0 C2 1 0 1");
  send("FUN=WCS A0 C10 85");
  send("FUN=WCS A0 C8 256");
  send("FUN=WCS A0 C8 S=M.18");
  EXPECT_TRUE(waitFor([&] { return outMsg("M", true).find("value -7 is not a byte") != std::string::npos; }));
  const std::string msg = outMsg("M", true);
  EXPECT_NE(msg.find("] ...request error: CNT 2 is below the 3 values given"), std::string::npos) << msg;
  EXPECT_NE(msg.find("] ...request error: function code 15 takes 2 byte(s) of coil bitmap for CNT=10, not 1"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("] ...request error: value 256 is not a byte"), std::string::npos) << msg;
  EXPECT_NE(msg.find("] ...request error: value -7 is not a byte"), std::string::npos) << msg;
  EXPECT_NE(msg.find("] function code error ["), std::string::npos) << msg;
  EXPECT_NE(msg.find("] ...request error: function code 9 not known"), std::string::npos) << msg;
  EXPECT_EQ(get("M.0"), -1);
}

TEST_F(ModbusLink, ClientChecksEveryReply) {
  TcpPeer sim;
  const int port = freeTcpPort();
  ASSERT_TRUE(sim.listenOn(port));
  procRun();
  client(port, false);
  TdimPtr m = dim("M");
  // How the scripted server answers a read of 2 registers.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& request)> answer;
    std::string word;   // the line after the call
    std::string note;   // in outMsg
    bool stored;
  };
  auto head = [](const std::string& req, int tidDelta, uint8_t len) {
    std::string h = req.substr(0, 8);
    h[1] = static_cast<char>(static_cast<uint8_t>(h[1]) + tidDelta);
    h[5] = static_cast<char>(len);
    return h;
  };
  const std::string data("\x04\x00\x05\x00\x06", 5);
  const std::vector<Case> cases = {
      {"good", [&](const std::string& r) { return head(r, 0, 7) + data; }, "", "", true},
      {"other transaction", [&](const std::string& r) { return head(r, 1, 7) + data; }, "",
       "] transaction identifier error [", false},
      {"silent", [&](const std::string&) { return std::string(); }, "ERR_timeout", "] ...reply timeout", false},
      {"short", [&](const std::string& r) { return r.substr(0, 5); }, "", "] reply data minimum length error [", false},
  };
  TcpPeer conn;
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(m->linkMutex);
      m->tx().proc.outMsg.clear();
    }
    exec("dimop fl=e dst=M.0 src=-1 i=2 op=COPY SRC");
    std::string line = "F3 A0 C2 D=M.0", answer;
    int32_t& state = tcp_sideSocket(*m, true)->held.state;
    std::thread peer([&] {
      if (!conn.valid()) conn = sim.acceptWithin(3000);
      const std::string req = conn.recvUpTo(12, 3000);
      answer = c.answer(req);
      if (!answer.empty()) conn.sendAll(answer);
    });
    EXPECT_TRUE(link_mbTcpTx(*m, line, state)) << c.what;
    peer.join();
    EXPECT_EQ(line, c.word) << c.what;
    const std::string msg = outMsg("M", true);
    if (c.note.empty()) EXPECT_EQ(msg, "") << c.what;
    else EXPECT_NE(msg.find(c.note), std::string::npos) << c.what << ": " << msg;
    // The link queues the values' DIMOP line; the background process runs it.
    if (c.stored) EXPECT_TRUE(valuesBecome("M", 0, {5, 6})) << c.what;
    else EXPECT_FALSE(waitFor([&] { return get("M.0") != -1; }, 300)) << c.what;
  }

  // A reply that comes in two pieces is read whole; a closed connection is
  // opened again for the next line.
  std::string line = "F3 A0 C2 D=M.0";
  int32_t& state = tcp_sideSocket(*m, true)->held.state;
  std::thread peer([&] {
    const std::string req = conn.recvUpTo(12, 3000);
    const std::string a = head(req, 0, 7) + data;
    conn.sendAll(a.substr(0, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn.sendAll(a.substr(4));
    conn.closeNow();
    conn = sim.acceptWithin(3000);
    const std::string req2 = conn.recvUpTo(12, 3000);
    conn.sendAll(head(req2, 0, 7) + data);
  });
  exec("dimop fl=e dst=M.0 src=-1 i=2 op=COPY SRC");
  EXPECT_TRUE(link_mbTcpTx(*m, line, state));
  EXPECT_TRUE(valuesBecome("M", 0, {5, 6})) << outMsg("M", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  exec("dimop fl=e dst=M.0 src=-1 i=2 op=COPY SRC");
  line = "F3 A0 C2 D=M.0";
  EXPECT_TRUE(link_mbTcpTx(*m, line, state));
  peer.join();
  EXPECT_EQ(line, "");
  EXPECT_TRUE(valuesBecome("M", 0, {5, 6})) << outMsg("M", true);
}

TEST_F(ModbusLink, ServerAnswersMbpoll) {
  const int port = freeTcpPort();
  ASSERT_NO_FATAL_FAILURE(modbusServer("D1", 120, port, "D1.100:10"));
  exec("dimop fl=e dst=D1.100 i=10 srcstart= 0 1 2 3 4 5 -6 7 8 9 =srcend op=COPY SRC");

  // Registers 6 to 9 are elements 106 to 109; -6 goes out as its 16 bits.
  std::string out = mbpoll(port, "-a 1 -t 4 -0 -r 5 -c 5 127.0.0.1");
  EXPECT_NE(out.find("[5]: \t5\n[6]: \t65530 (-6)\n[7]: \t7\n[8]: \t8\n[9]: \t9"), std::string::npos) << out;
  // Registers 8 to 11 leave the mapping; input registers are not served.
  out = mbpoll(port, "-a 1 -t 4 -0 -r 8 -c 4 127.0.0.1");
  EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
  out = mbpoll(port, "-a 1 -t 3 -0 -r 0 -c 1 127.0.0.1");
  EXPECT_NE(out.find("Illegal function"), std::string::npos) << out;
  // A write of two registers reaches the DIM through the background process.
  out = mbpoll(port, "-a 1 -t 4 -0 -r 2 127.0.0.1 1000 65535");
  EXPECT_NE(out.find("Written 2 references"), std::string::npos) << out;
  EXPECT_TRUE(valuesBecome("D1", 102, {1000, 65535})) << outMsg("D1", false);
  out = mbpoll(port, "-a 1 -t 4 -0 -r 2 -c 2 127.0.0.1");
  EXPECT_NE(out.find("[2]: \t1000\n[3]: \t65535"), std::string::npos) << out;
  // Random bytes get no reply and do not stop the server.
  {
    TcpPeer junk;
    ASSERT_TRUE(junk.connectTo(port));
    junk.sendAll(std::string("\x00\x01\x00\x00\x00\xff\x01\x03garbage\x13\x37", 17));
    EXPECT_EQ(junk.recvUpTo(1, 500), "");
  }
  out = mbpoll(port, "-a 1 -t 4 -0 -r 0 -c 2 127.0.0.1");
  EXPECT_NE(out.find("[0]: \t0\n[1]: \t1"), std::string::npos) << out;
}

// A request cut by a pause longer than the server's read gets no reply, and
// as the server sent nothing it notes no reply error; the next whole request
// is served.
TEST_F(ModbusLink, ServerNotesNothingForARequestItDoesNotAnswer) {
  const int port = freeTcpPort();
  ASSERT_NO_FATAL_FAILURE(modbusServer("D1", 10, port, "D1.0:10"));
  exec("dimop fl=e dst=D1.0 i=2 srcstart= 7 8 =srcend op=COPY SRC");
  const std::string read("\x00\x05\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 12);
  TcpPeer peer;
  ASSERT_TRUE(peer.connectTo(port));
  peer.sendAll(read.substr(0, 9));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.sendAll(read.substr(9));
  EXPECT_EQ(peer.recvUpTo(1, 700), "");
  peer.sendAll(read);
  EXPECT_EQ(peer.recvUpTo(13, 3000), std::string("\x00\x05\x00\x00\x00\x07\x01\x03\x04\x00\x07\x00\x08", 13));
  const std::string msg = outMsg("D1", false);
  EXPECT_EQ(msg.find("reply error"), std::string::npos) << msg;
}

TEST_F(ModbusLink, ServerRefusesSendersNotListedAndServesNothingUnmapped) {
  procRun();
  newDim("D1", "i32", 10);
  newDim("D2", "i32", 10);
  const int p1 = freeTcpPort(), p2 = freeTcpPort();
  exec("com fl=e dim=D1 ms=1 rxconn rxon rx MBTCP 127.0.0.2 " + std::to_string(p1) + " HR_ADR=D1.0:10");
  exec("com fl=e dim=D2 ms=1 rxconn rxon rx MBTCP ANY " + std::to_string(p2));
  ASSERT_TRUE(waitFor([&] { return runs("D1", false) && runs("D2", false); }));
  std::string out = mbpoll(p1, "-a 1 -t 4 -0 -r 0 -c 1 127.0.0.1");
  EXPECT_EQ(out.find("[0]:"), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] { return outMsg("D1", false).find("] ...sender 127.0.0.1 not allowed ") != std::string::npos; }));
  out = mbpoll(p2, "-a 1 -t 4 -0 -r 0 -c 1 127.0.0.1");
  EXPECT_EQ(out.find("[0]:"), std::string::npos) << out;
}

namespace {

// A read request of n holding registers from address a, transaction t.
std::string readRequest(uint16_t t, int a, int n) {
  const char b[] = {static_cast<char>(t >> 8), static_cast<char>(t & 0xff), 0, 0, 0, 6, 1, 3, 0,
                    static_cast<char>(a), 0, static_cast<char>(n)};
  return std::string(b, sizeof b);
}

// The reply to readRequest(t, a, n) over registers of these values.
std::string readReply(uint16_t t, const std::vector<int>& values) {
  std::string r = readRequest(t, 0, 0).substr(0, 8);
  r[5] = static_cast<char>(3 + 2 * values.size());
  r += static_cast<char>(2 * values.size());
  for (int v : values) {
    r += static_cast<char>((v >> 8) & 0xff);
    r += static_cast<char>(v & 0xff);
  }
  return r;
}

// A write of one register value v to address a (function 16), transaction t.
std::string writeRequest(uint16_t t, int a, int v) {
  const char b[] = {static_cast<char>(t >> 8), static_cast<char>(t & 0xff), 0, 0, 0, 9, 1, 16, 0,
                    static_cast<char>(a), 0, 1, 2, static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
  return std::string(b, sizeof b);
}

// The reply to writeRequest(t, a, v): its header, address and quantity.
std::string writeReply(uint16_t t, int a) {
  std::string r = writeRequest(t, a, 0).substr(0, 12);
  r[5] = 6;
  return r;
}

}  // namespace

// Requests that wait on the connection are served in one call, up to the
// bound of a pass; the rest wait for the next call. Each served write gives
// its own DIMOP line.
TEST_F(ModbusLink, ServerServesWaitingRequestsInOneCallUpToItsBound) {
  procRun();
  newDim("D1", "i32", 10);
  const int port = freeTcpPort();
  exec("com fl=e dim=D1 rxconn rx MBTCP ANY " + std::to_string(port) + " HR_ADR=D1.0:10");
  ASSERT_EQ(conn("D1", false), "ON");
  exec("dimop fl=e dst=D1.0 i=2 srcstart= 7 8 =srcend op=COPY SRC");
  TdimPtr d = dim("D1");
  TstreamCallerState& h = tcp_sideSocket(*d, false)->held;
  h.state = 10;
  TcpPeer peer;
  ASSERT_TRUE(peer.connectTo(port));
  std::string all, want;
  for (uint16_t t = 1; t <= 150; ++t) {
    all += t == 3 || t == 4 ? writeRequest(t, t, 100 + t) : readRequest(t, 0, 2);
    want += t == 3 || t == 4 ? writeReply(t, t) : readReply(t, {7, 8});
  }
  ASSERT_TRUE(peer.sendAll(all));
  // Everything sent is waiting before the first call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string text;
  size_t served = 0;
  ASSERT_TRUE(link_mbTcpRx(*d, text, h.tail, h.state, h.client, h.lastTimeMs, &served));
  EXPECT_EQ(served, 100u);
  EXPECT_EQ(text,
            "DIMOP FL=e DST=D1.3 I=1 SRCSTART= 103 =SRCEND OP=COPY SRC\n"
            "DIMOP FL=e DST=D1.4 I=1 SRCSTART= 104 =SRCEND OP=COPY SRC");
  const size_t firstPart = 98 * 13 + 2 * 12;
  EXPECT_EQ(peer.recvUpTo(firstPart + 1, 1000), want.substr(0, firstPart));
  ASSERT_TRUE(link_mbTcpRx(*d, text, h.tail, h.state, h.client, h.lastTimeMs, &served));
  EXPECT_EQ(served, 50u);
  EXPECT_EQ(text, "");
  EXPECT_EQ(peer.recvUpTo(want.size() - firstPart, 3000), want.substr(firstPart));
  EXPECT_EQ(h.state, 2);
  EXPECT_EQ(outMsg("D1", false), "");
}

// A client that sends each request as soon as it has the reply to the last
// one is served within the same pass, even when the side sleeps a second
// between passes.
TEST_F(ModbusLink, ServerGoesOnWithTheNextRequestWithinItsPass) {
  procRun();
  newDim("D1", "i32", 10);
  const int port = freeTcpPort();
  exec("com fl=e dim=D1 rxms=1000 rxconn rxon rx MBTCP ANY " + std::to_string(port) + " HR_ADR=D1.0:10");
  ASSERT_TRUE(waitFor([&] { return runs("D1", false); }));
  exec("dimop fl=e dst=D1.0 i=2 srcstart= 7 8 =srcend op=COPY SRC");
  TcpPeer peer;
  ASSERT_TRUE(peer.connectTo(port));
  // The first request starts the connection's passes; the count runs from its reply.
  ASSERT_TRUE(peer.sendAll(readRequest(1, 0, 2)));
  ASSERT_EQ(peer.recvUpTo(13, 5000), readReply(1, {7, 8}));
  TdimPtr d = dim("D1");
  const int32_t before = d->rx().proc.cycles.load();
  constexpr uint16_t kRequests = 30;
  for (uint16_t t = 2; t <= kRequests; ++t) {
    ASSERT_TRUE(peer.sendAll(readRequest(t, 0, 2)));
    ASSERT_EQ(peer.recvUpTo(13, 5000), readReply(t, {7, 8})) << t;
  }
  // One request a pass would need a pass for each and take half a minute.
  EXPECT_LT(d->rx().proc.cycles.load() - before, 10);
}
