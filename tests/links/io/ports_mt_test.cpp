// The serial port and UDP socket used from several threads at once, as the
// two sides of a shared connection and a closing command use them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "links/io/serial.h"
#include "common/wake.h"
#include "links/io/udp.h"

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(PortsMt, UdpSocketClosedWhileAnotherThreadWaitsOnIt) {
  // Each row: what the other thread is doing when close() comes.
  enum Op { waitRead, receive, send };
  for (Op op : {waitRead, receive, send}) {
    SCOPED_TRACE(op);
    auto sock = std::make_shared<TlinkUdp>();
    ASSERT_TRUE(sock->openReceive("127.0.0.1", "0"));
    ASSERT_TRUE(sock->connect("127.0.0.1", std::to_string(sock->boundPort())));
    std::atomic<bool> started{false}, done{false};
    std::atomic<int> calls{0};
    std::thread user([&] {
      started = true;
      // Keeps using its copy until the socket reports it is gone.
      for (;;) {
        ++calls;
        std::string d;
        bool alive = true;
        if (op == waitRead) alive = sock->canRead(1000) || sock->lastError() != kIoErrNoSocket;
        if (op == receive) alive = sock->recvDatagram(d, 1000) || sock->lastError() != kIoErrNoSocket;
        if (op == send) alive = sock->sendString("loop") >= 0 || sock->lastError() != kIoErrNoSocket;
        if (!alive) break;
      }
      done = true;
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t t0 = nowMs();
    sock->close();
    EXPECT_LT(nowMs() - t0, 1500);  // waits at most for the call in progress
    int64_t end = nowMs() + 2000;
    while (!done && nowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done);
    user.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_FALSE(sock->isOpen());
  }
}

TEST(PortsMt, SerialPortClosedWhileAnotherThreadReads) {
  int master = -1, slave = -1;
  char name[256] = {0};
  termios raw{};
  cfmakeraw(&raw);
  ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
  auto port = std::make_shared<TlinkSerial>();
  ASSERT_TRUE(port->open(name, 115200));
  std::atomic<bool> done{false};
  std::atomic<size_t> bytes{0};
  std::thread reader([&] {
    for (;;) {
      std::string s = port->recvBufferEx(64, 1000);
      bytes += s.size();
      if (s.empty() && port->lastError() == kIoErrNotOpen) break;
    }
    done = true;
  });
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      if (port->sendString("ping\n", 100) <= 0 && port->lastError() == kIoErrNotOpen) break;
    }
  });
  // The device answers whatever it gets.
  std::string echoed;
  int64_t end = nowMs() + 2000;
  while (echoed.size() < 500 && nowMs() < end) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t r = ::read(master, buf, sizeof buf);
    if (r > 0) {
      echoed.append(buf, static_cast<size_t>(r));
      ASSERT_EQ(::write(master, buf, static_cast<size_t>(r)), r);
    }
  }
  writer.join();
  EXPECT_EQ(echoed.size(), 500u);
  int64_t deadline = nowMs() + 2000;
  while (bytes < 500 && nowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(bytes.load(), 500u);
  int64_t t0 = nowMs();
  port->close();
  EXPECT_LT(nowMs() - t0, 1500);
  deadline = nowMs() + 2000;
  while (!done && nowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
  reader.join();
  ::close(slave);
  ::close(master);
}

TEST(PortsMt, OwnersTokenEndsAWaitOnlyForAStop) {
  // A reply wait given no token of its own watches the owner's: new work
  // (a wake-up without a stop) lets it go on and is kept for the owner's
  // next wait; a stop ends it at once.
  TlinkUdp sock;
  ASSERT_TRUE(sock.openReceive("127.0.0.1", "0"));
  TwakeToken token;
  std::atomic<bool> stop{false};
  sock.setStop([&] { return stop.load(); }, &token);

  std::atomic<bool> done{false};
  std::string got;
  bool arrived = true;
  int64_t tookMs = 0;
  int error = 0;
  std::thread waiter([&] {
    const int64_t t0 = nowMs();
    arrived = sock.recvDatagram(got, 20000);
    tookMs = nowMs() - t0;
    error = sock.lastError();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token.wake();  // new work: the wait goes on
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  stop = true;
  token.wake();
  waiter.join();
  EXPECT_FALSE(arrived);
  EXPECT_EQ(error, kIoErrStopped);
  EXPECT_LT(tookMs, 10000);
  // The wake-up for new work was given back to the token.
  EXPECT_EQ(wake_waitFor(-1, 0, &token, 0), TwakeResult::woken);
}
