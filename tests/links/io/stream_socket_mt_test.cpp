// The stream socket's own parts on loopback: a close from another thread and
// the wake token end a blocked call at once, IPv6 and dual-stack listeners,
// and a burst of clients against one listener.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/wake.h"
#include "links/io/stream_socket.h"

namespace {

// A listener on loopback and one connection to it, both ends open.
struct Pair {
  TstreamSocket listener;
  TstreamSocket client;
  std::shared_ptr<TstreamSocket> server;
  bool open(const std::string& listenAt = "127.0.0.1", const std::string& connectTo = "127.0.0.1") {
    if (!listener.listen(listenAt, "0")) return false;
    if (!client.connect(connectTo, std::to_string(listener.localPort()))) return false;
    server = listener.accept(5000);
    return server != nullptr;
  }
};

// Runs call in this thread while another thread does act after 200 ms;
// returns how long call took.
template <typename Call, typename Act>
int64_t timed(Call call, Act act) {
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    act();
  });
  const int64_t start = wake_nowMs();
  call();
  const int64_t took = wake_nowMs() - start;
  t.join();
  return took;
}

// A long wait cut short: far below the call's own 20 s.
constexpr int64_t kLongWaitMs = 20000;
constexpr int64_t kCutShortMs = 5000;

TEST(StreamSocket, CloseFromAnotherThreadEndsABlockedCallAtOnce) {
  Pair p;
  ASSERT_TRUE(p.open()) << p.client.lastErrorDesc();
  // A line read on a silent connection.
  std::string line;
  bool got = true;
  int64_t took = timed([&] { got = p.client.readLine(line, TlineEnd::crlf, kLongWaitMs); }, [&] { p.client.close(); });
  EXPECT_FALSE(got);
  EXPECT_LT(took, kCutShortMs);
  EXPECT_EQ(p.client.lastError(), kIoErrNoSocket);
  EXPECT_FALSE(p.client.isOpen());
  // The peer sees the connection end.
  EXPECT_FALSE(p.server->readLine(line, TlineEnd::crlf, 5000));
  EXPECT_EQ(p.server->lastError(), kIoErrClosed);
  // An accept that waits for a connection that never comes.
  std::shared_ptr<TstreamSocket> none;
  took = timed([&] { none = p.listener.accept(static_cast<int>(kLongWaitMs)); }, [&] { p.listener.close(); });
  EXPECT_EQ(none, nullptr);
  EXPECT_LT(took, kCutShortMs);
  // Closed, the socket refuses calls at once and can be opened again.
  EXPECT_FALSE(p.listener.canRead(0));
  EXPECT_TRUE(p.listener.listen("127.0.0.1", "0"));
}

TEST(StreamSocket, AWokenTokenEndsAReadOrAnAccept) {
  Pair p;
  ASSERT_TRUE(p.open());
  TwakeToken token;
  std::string line;
  bool got = true;
  int64_t took = timed([&] { got = p.client.readLine(line, TlineEnd::crlf, kLongWaitMs, kStreamMaxLine, &token); },
                       [&] { token.wake(); });
  EXPECT_FALSE(got);
  EXPECT_LT(took, kCutShortMs);
  EXPECT_EQ(p.client.lastError(), kIoErrStopped);
  // The connection stays usable: what the peer sends next is read whole.
  ASSERT_TRUE(p.server->sendAll("after\r\n"));
  ASSERT_TRUE(p.client.readLine(line, TlineEnd::crlf, 5000, kStreamMaxLine, &token)) << p.client.lastErrorDesc();
  EXPECT_EQ(line, "after");
  std::shared_ptr<TstreamSocket> none;
  took = timed([&] { none = p.listener.accept(static_cast<int>(kLongWaitMs), &token); }, [&] { token.wake(); });
  EXPECT_EQ(none, nullptr);
  EXPECT_LT(took, kCutShortMs);
  EXPECT_EQ(p.listener.lastError(), kIoErrStopped);
}

TEST(StreamSocket, LinesExactCountsAndPacketsFromTheBuffer) {
  Pair p;
  ASSERT_TRUE(p.open());
  // Two lines and the start of a third in one send.
  ASSERT_TRUE(p.server->sendAll("one\r\ntwo\r\nthr"));
  std::string line;
  ASSERT_TRUE(p.client.readLine(line, TlineEnd::crlf, 5000));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(p.client.readLine(line, TlineEnd::crlf, 5000));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(p.client.readLine(line, TlineEnd::crlf, 100));
  EXPECT_EQ(p.client.lastError(), kIoErrTimeout);
  // A bare LF does not end a CR LF line; the unfinished line stayed buffered.
  ASSERT_TRUE(p.server->sendAll("ee\nfour\r\n"));
  ASSERT_TRUE(p.client.readLine(line, TlineEnd::crlf, 5000));
  EXPECT_EQ(line, "three\nfour");
  // A line longer than the bound is dropped and counted.
  ASSERT_TRUE(p.server->sendAll(std::string(100, 'x') + "\r\nok\r\n"));
  EXPECT_FALSE(p.client.readLine(line, TlineEnd::crlf, 5000, 50));
  EXPECT_EQ(p.client.lastError(), kIoErrTooLong);
  EXPECT_EQ(p.client.lastDropped(), 100u);
  ASSERT_TRUE(p.client.readLine(line, TlineEnd::crlf, 5000, 50));
  EXPECT_EQ(line, "ok");
  // Exact counts and packets, with bytes put back in front.
  ASSERT_TRUE(p.server->sendAll("abcdef"));
  std::string out;
  ASSERT_TRUE(p.client.readExact(4, out, 5000));
  EXPECT_EQ(out, "abcd");
  p.client.unread("XY");
  EXPECT_EQ(p.client.readSome(5000, 3), "XYe");
  EXPECT_EQ(p.client.readSome(5000, 10), "f");
  // The peer's close ends a read once the buffer is empty.
  p.server->close();
  EXPECT_EQ(p.client.readSome(5000, 10), "");
  EXPECT_EQ(p.client.lastError(), kIoErrClosed);
  EXPECT_FALSE(p.client.stillConnected());
}

TEST(StreamSocket, Ipv6AndDualStackListeners) {
  {
    Pair p;
    if (!p.listener.listen("::1", "0")) GTEST_SKIP() << "no IPv6 loopback: " << p.listener.lastErrorDesc();
    p.listener.close();
    ASSERT_TRUE(p.open("::1", "::1")) << p.client.lastErrorDesc();
    EXPECT_EQ(p.server->peerIp(), "::1");
    ASSERT_TRUE(p.client.sendAll("v6\r\n"));
    std::string line;
    ASSERT_TRUE(p.server->readLine(line, TlineEnd::crlf, 5000));
    EXPECT_EQ(line, "v6");
  }
  // A listener on "::" takes IPv4 clients too, and names them in dotted form.
  Pair p;
  ASSERT_TRUE(p.open("::", "127.0.0.1")) << p.listener.lastErrorDesc() << p.client.lastErrorDesc();
  EXPECT_EQ(p.server->peerIp(), "127.0.0.1");
  // A name resolves to whatever family the system gives first.
  TstreamSocket byName;
  EXPECT_TRUE(byName.connect("localhost", std::to_string(p.listener.localPort())) ||
              byName.lastError() == ECONNREFUSED);
}

TEST(StreamSocket, BadAddressesAndPorts) {
  struct Case {
    const char* host;
    const char* port;
    int error;
  };
  for (const Case c : {Case{"127.0.0.1", "0", kIoErrBadPort}, Case{"127.0.0.1", "65536", kIoErrBadPort},
                       Case{"127.0.0.1", "8x", kIoErrBadPort}, Case{"", "80", kIoErrNoHost},
                       Case{"host.invalid", "80", kIoErrNoHost}}) {
    TstreamSocket s;
    EXPECT_FALSE(s.connect(c.host, c.port)) << c.host << ":" << c.port;
    EXPECT_EQ(s.lastError(), c.error) << c.host << ":" << c.port << " " << s.lastErrorDesc();
  }
  TstreamSocket l;
  EXPECT_FALSE(l.listen("not-an-address", "0"));
  EXPECT_EQ(l.lastError(), kIoErrBadAddress);
  EXPECT_FALSE(l.sendAll("x"));
  EXPECT_EQ(l.lastError(), kIoErrNoSocket);
}

// Sixty clients connect and send before the listener takes any: the
// system's usual backlog holds them all, and every frame arrives.
TEST(StreamSocket, ABurstOfSixtyClientsIsTakenWhole) {
  TstreamSocket listener;
  ASSERT_TRUE(listener.listen("127.0.0.1", "0"));
  const std::string port = std::to_string(listener.localPort());
  constexpr int kClients = 60;
  std::vector<std::unique_ptr<TstreamSocket>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TstreamSocket>());
    ASSERT_TRUE(clients.back()->connect("127.0.0.1", port)) << i << " " << clients.back()->lastErrorDesc();
    ASSERT_TRUE(clients.back()->sendAll("frame " + std::to_string(i) + "\r\n"));
  }
  std::set<std::string> frames;
  for (int i = 0; i < kClients; ++i) {
    std::shared_ptr<TstreamSocket> c = listener.accept(5000);
    ASSERT_NE(c, nullptr) << "accepted " << i << ": " << listener.lastErrorDesc();
    std::string line;
    ASSERT_TRUE(c->readLine(line, TlineEnd::crlf, 5000)) << c->lastErrorDesc();
    frames.insert(line);
  }
  EXPECT_EQ(frames.size(), static_cast<size_t>(kClients));
}

}  // namespace
