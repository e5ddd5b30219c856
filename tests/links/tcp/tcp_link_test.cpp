// The TCP links on real loopback sockets: called directly on DIMs whose
// sides COM opened, and end to end between two DIMs through their threads.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "links/link_fixture.h"
#include "common/wake.h"
#include "links/tcp/tcp_fixture.h"
#include "links/tcp/tcp_frame.h"
#include "links/tcp/tcp_links.h"

namespace {

std::atomic<int64_t> gShift{0};
int64_t shiftedClock() { return wake_nowMs() + gShift.load(); }

class TcpLink : public LinkTest {
 protected:
  void TearDown() override {
    gShift.store(0);
    LinkTest::TearDown();
  }
  // Opens the receive side of a new DIM on a free port with these words after the port.
  int openRx(const std::string& name, const std::string& senders, const std::string& more = "") {
    newDim(name);
    const int port = freeTcpPort();
    exec("com fl=e dim=" + name + " rxconn rx TCP " + senders + " " + std::to_string(port) + " " + more);
    EXPECT_EQ(conn(name, false), "ON");
    return port;
  }
  std::shared_ptr<TstreamSocket> listener(const std::string& name) { return tcp_sideSocket(*dim(name), false); }
  // Connects peer to the side of DIM name and calls its receive link from
  // state 10 until it has accepted the connection.
  bool connectAndAccept(TcpPeer& peer, int port, const std::string& name) {
    auto l = listener(name);
    auto& h = l->held;
    h.state = 10;
    std::string text;
    return peer.connectTo(port) && waitFor([&] {
      link_tcpRx(*dim(name), text, h.tail, h.state, h.client, h.lastTimeMs);
      return h.state == 2;
    });
  }
  // Calls the receive link until it gave text (or an error word), at most ms.
  std::string receive(const std::string& name, int ms = 5000, bool* taken = nullptr) {
    auto l = listener(name);
    auto& h = l->held;
    std::string text;
    waitFor(
        [&] {
          if (h.state == 2 && !h.client) h.state = 10;
          const bool r = link_tcpRx(*dim(name), text, h.tail, h.state, h.client, h.lastTimeMs);
          if (taken) *taken = r;
          return !text.empty();
        },
        ms);
    return text;
  }
};

}  // namespace

TEST_F(TcpLink, TransmitConnectsOnceAndSendsEachLineAsAFrame) {
  TcpPeer server;
  const int port = freeTcpPort();
  ASSERT_TRUE(server.listenOn(port));
  newDim("A");
  exec("com fl=e dim=A txconn tx TCP 127.0.0.1 " + std::to_string(port));
  ASSERT_EQ(conn("A", true), "ON");
  int32_t state = 1;
  std::string text = "abc";
  EXPECT_TRUE(link_tcpTx(*dim("A"), text, state));
  EXPECT_EQ(text, "");
  EXPECT_EQ(state, 2);
  TcpPeer peer = server.acceptWithin(2000);
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(peer.recvUpTo(22, 2000), "<QSSTART>YWJj<QSEND>\r\n");
  text = "put fl=e X.0 1";
  EXPECT_TRUE(link_tcpTx(*dim("A"), text, state));
  EXPECT_EQ(peer.recvUpTo(38, 2000), tcp_buildFrame("put fl=e X.0 1"));
  EXPECT_EQ(outMsg("A", true), "");
}

TEST_F(TcpLink, TransmitFailuresGiveTheirWords) {
  const int port = freeTcpPort();
  newDim("A");
  exec("com fl=e dim=A txconn tx TCP 127.0.0.1 " + std::to_string(port));
  // Nobody listens.
  int32_t state = 1;
  std::string text = "abc";
  EXPECT_TRUE(link_tcpTx(*dim("A"), text, state));
  EXPECT_EQ(text, "ERR_connect");
  EXPECT_EQ(state, 1);
  EXPECT_NE(outMsg("A", true).find("] ...connect error: "), std::string::npos) << outMsg("A", true);

  // The peer closes the connection: the next line is sent over a new one.
  TcpPeer server;
  ASSERT_TRUE(server.listenOn(port));
  text = "one";
  EXPECT_TRUE(link_tcpTx(*dim("A"), text, state));
  ASSERT_EQ(text, "");
  {
    TcpPeer first = server.acceptWithin(2000);
    EXPECT_EQ(first.recvUpTo(tcp_buildFrame("one").size(), 2000), tcp_buildFrame("one"));
  }
  text = "two";
  EXPECT_TRUE(link_tcpTx(*dim("A"), text, state));
  EXPECT_EQ(text, "");
  TcpPeer second = server.acceptWithin(2000);
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(second.recvUpTo(tcp_buildFrame("two").size(), 2000), tcp_buildFrame("two"));

  // The peer goes away for good: six tries, then the line is given up.
  second.closeNow();
  server.closeNow();
  text = "three";
  const int64_t t0 = wake_nowMs();
  EXPECT_TRUE(link_tcpTx(*dim("A"), text, state));
  EXPECT_EQ(text, "ERR_reconnect");
  EXPECT_GE(wake_nowMs() - t0, 4500);
  EXPECT_NE(outMsg("A", true).find("] ...reconnect error: "), std::string::npos);

  // No socket in the slot at all (side closed).
  exec("com fl=e dim=A txdisc");
  text = "four";
  EXPECT_TRUE(link_tcpTx(*dim("A"), text, state));
  EXPECT_EQ(text, "ERR_connect");
}

TEST_F(TcpLink, ReceiveAssemblesFramesFromEveryRead) {
  const int port = openRx("B", "127.0.0.1");
  TcpPeer c;
  ASSERT_TRUE(c.connectWithin(port, 2000));
  // Two frames in one write, then one split over two writes.
  ASSERT_TRUE(c.sendAll(tcp_buildFrame("abc") + tcp_buildFrame("put fl=e B.0 1")));
  EXPECT_EQ(receive("B"), "abc\n\r");
  EXPECT_EQ(receive("B"), "put fl=e B.0 1\n\r");
  const std::string f = tcp_buildFrame("split line");
  ASSERT_TRUE(c.sendAll(f.substr(0, 13)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.sendAll(f.substr(13)));
  EXPECT_EQ(receive("B"), "split line\n\r");
  // Two frames on one line (one CR LF) come in one call.
  ASSERT_TRUE(c.sendAll("<QSSTART>YWJj<QSEND><QSSTART>eHl6<QSEND>\r\n"));
  EXPECT_EQ(receive("B"), "abc\n\rxyz\n\r");
  EXPECT_EQ(outMsg("B", false), "");
}

TEST_F(TcpLink, SenderFilter) {
  struct Case {
    const char* senders;
    const char* from;
    bool taken;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2/127.0.0.1", "127.0.0.1", true},
      {"any", "127.0.0.2", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.0.2.1/192.0.2.2", "127.0.0.3", false},
      {"/127.0.0.1/", "127.0.0.2", false},  // empty entries match nobody
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "F" + std::to_string(n++);
    const int port = openRx(name, c.senders);
    TcpPeer p;
    ASSERT_TRUE(p.connectTo(port, c.from)) << c.from;
    ASSERT_TRUE(p.sendAll(tcp_buildFrame("abc")));
    auto l = listener(name);
    auto& h = l->held;
    std::string text;
    bool taken = false;
    // Until the line has been read (taken, or counted as refused).
    waitFor([&] {
      taken = link_tcpRx(*dim(name), text, h.tail, h.state, h.client, h.lastTimeMs);
      return taken || outMsg(name, false).find("not allowed") != std::string::npos;
    });
    EXPECT_EQ(taken, c.taken) << c.senders << " " << c.from;
    EXPECT_EQ(text, c.taken ? "abc\n\r" : "") << c.senders << " " << c.from;
    if (!c.taken) {
      EXPECT_NE(outMsg(name, false).find(std::string("sender ") + c.from + " not allowed: 1 line(s) dropped"),
                std::string::npos)
          << outMsg(name, false);
    }
  }
}

TEST_F(TcpLink, OverlongInputIsDroppedWithANote) {
  const int port = openRx("B", "ANY", "BUFSIZE=1");
  TcpPeer c;
  ASSERT_TRUE(c.connectWithin(port, 2000));
  // A frame longer than the 1024 characters the side holds.
  ASSERT_TRUE(c.sendAll(tcp_buildFrame(std::string(900, 'x'))));
  // Bytes without a line end beyond the limit.
  ASSERT_TRUE(c.sendAll(std::string(3000, 'y') + "\r\n"));
  ASSERT_TRUE(c.sendAll(tcp_buildFrame("after")));
  EXPECT_EQ(receive("B"), "after\n\r");
  const std::string msg = outMsg("B", false);
  EXPECT_NE(msg.find("] ...receive buffer overflow: 1216 characters dropped "), std::string::npos) << msg;
  EXPECT_NE(msg.find("characters dropped", msg.find("1216 characters") + 10), std::string::npos) << msg;
}

TEST_F(TcpLink, SilenceAndLostPeersGiveErrorWordsAndReleaseTheConnection) {
  clk_setMonoClock(shiftedClock);
  const int port = openRx("B", "ANY");
  auto l = listener("B");
  auto& h = l->held;
  std::string text;
  // Nobody connects for 15 s.
  EXPECT_FALSE(link_tcpRx(*dim("B"), text, h.tail, h.state, h.client, h.lastTimeMs));
  EXPECT_EQ(text, "");
  EXPECT_EQ(h.state, 1);
  gShift += 16000;
  EXPECT_FALSE(link_tcpRx(*dim("B"), text, h.tail, h.state, h.client, h.lastTimeMs));
  EXPECT_EQ(text, "ERR_connect");

  // A client that says nothing for 15 s.
  TcpPeer c;
  ASSERT_TRUE(connectAndAccept(c, port, "B"));
  gShift += 16000;
  EXPECT_FALSE(link_tcpRx(*dim("B"), text, h.tail, h.state, h.client, h.lastTimeMs));
  EXPECT_EQ(text, "ERR_receive");
  EXPECT_EQ(h.client, nullptr);
  EXPECT_TRUE(c.closedWithin(2000));
  EXPECT_NE(outMsg("B", false).find("] ...receive error: time-out"), std::string::npos) << outMsg("B", false);

  // A client that goes away.
  TcpPeer d;
  ASSERT_TRUE(connectAndAccept(d, port, "B"));
  d.closeNow();
  EXPECT_EQ(receive("B"), "ERR_receive");
  EXPECT_NE(outMsg("B", false).find("connection closed"), std::string::npos);
}

// A TCP link takes IPv6 as the mail links do: a transmit side sends to "::1",
// a receive side listening on "::1" takes the frame from an IPv6 sender.
TEST_F(TcpLink, LinksOverIpv6) {
  {
    TstreamSocket probe;
    if (!probe.listen("::1", "0")) GTEST_SKIP() << "no IPv6 loopback: " << probe.lastErrorDesc();
  }
  newDim("B");
  const int port = freeTcpPort();
  exec("com fl=e dim=B rxconn rx TCP ::1 " + std::to_string(port) + " ::1");
  ASSERT_EQ(conn("B", false), "ON") << outMsg("B", false);
  newDim("A");
  exec("com fl=e dim=A txconn tx TCP ::1 " + std::to_string(port));
  ASSERT_EQ(conn("A", true), "ON");
  int32_t state = 1;
  std::string text = "over six";
  EXPECT_TRUE(link_tcpTx(*dim("A"), text, state));
  EXPECT_EQ(text, "") << outMsg("A", true);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(receive("B"), "over six\n\r");
  EXPECT_EQ(listener("B")->held.client->peerIp(), "::1");
}

// Sixty clients connect, send a frame and leave before the receive side
// takes any: the listener's backlog holds them all and every frame arrives.
TEST_F(TcpLink, ABurstOfSixtyClientsLosesNoFrame) {
  const int port = openRx("B", "ANY");
  constexpr int kClients = 60;
  std::vector<TcpPeer> peers(kClients);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(peers[i].connectTo(port)) << i;
    ASSERT_TRUE(peers[i].sendAll(tcp_buildFrame("frame " + std::to_string(i))));
  }
  for (auto& p : peers) p.closeNow();
  std::set<std::string> frames;
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string text = receive("B", 1000);
        if (!text.empty() && !str_startsWithCi(text, "ERR_")) frames.insert(text);
        return frames.size() == kClients;
      },
      30000))
      << frames.size() << " frames: " << outMsg("B", false);
}
