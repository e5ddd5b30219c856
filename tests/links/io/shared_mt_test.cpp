// One port or socket used by a sending and a receiving thread at once, as the
// two sides of a "_SHARE_" connection use it: each thread judges its own
// calls, and the other thread's time-outs and errors never show in them.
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
#include "links/io/udp.h"

namespace {

// Sends bounded in count and in time.
constexpr int kSends = 50000;
constexpr int64_t kMaxMs = 20000;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What a sending thread saw of its own calls.
struct SendTally {
  int sent = 0;
  int judgedFailed = 0;  // a whole send after which the thread read an error
  std::string firstReason;
  void judge(bool whole, int error, const std::string& reason) {
    ++sent;
    if (whole && error == 0) return;
    if (judgedFailed++ == 0) firstReason = reason;
  }
};

}  // namespace

// The socket sends to a peer; the receiving thread drains what comes to the
// shared socket (a datagram now and then) with zero-length waits that time
// out between them, as a drained receive pass ends.
TEST(SharedMt, UdpSendsAreJudgedByTheirOwnOutcome) {
  TlinkUdp sock, peer;
  ASSERT_TRUE(sock.openReceive("127.0.0.1", "0"));
  ASSERT_TRUE(peer.openReceive("127.0.0.1", "0"));
  ASSERT_TRUE(sock.connect("127.0.0.1", std::to_string(peer.boundPort())));
  ASSERT_TRUE(peer.connect("127.0.0.1", std::to_string(sock.boundPort())));
  std::atomic<bool> stop{false};
  std::atomic<int> received{0}, idleTimeouts{0}, receiverSawError{0};
  std::thread receiver([&] {
    std::string d;
    while (!stop.load()) {
      while (sock.recvDatagram(d, 0)) {
        ++received;
        if (sock.lastError() != 0) ++receiverSawError;
      }
      if (sock.lastError() == kIoErrTimeout) ++idleTimeouts;
      if (!sock.canRead(0) && sock.lastError() != 0) ++receiverSawError;
    }
  });
  // The peer takes what comes and answers now and then.
  std::thread answerer([&] {
    std::string d;
    for (int n = 0; !stop.load();)
      if (peer.recvDatagram(d, 20) && ++n % 64 == 0) peer.sendString(d);
  });
  SendTally tally;
  const std::string payload = "put fl=e C.1 1";
  const int64_t end = nowMs() + kMaxMs;
  for (int i = 0; i < kSends && nowMs() < end; ++i) {
    const int n = sock.sendString(payload);
    tally.judge(n == static_cast<int>(payload.size()), sock.lastError(), sock.lastErrorDesc());
  }
  stop = true;
  receiver.join();
  answerer.join();
  EXPECT_GT(idleTimeouts.load(), 0) << "the receiving thread never waited in vain";
  EXPECT_GT(received.load(), 0);
  EXPECT_EQ(tally.judgedFailed, 0) << "of " << tally.sent << " sends; first reason: \"" << tally.firstReason << "\"";
  EXPECT_EQ(receiverSawError.load(), 0);
}

// A serial line whose device takes every byte: one thread writes lines, the
// other reads with zero-length waits that find nothing.
TEST(SharedMt, SerialWritesAreJudgedByTheirOwnOutcome) {
  int master = -1, slave = -1;
  char name[256] = {0};
  termios raw{};
  cfmakeraw(&raw);
  ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
  TlinkSerial port;
  ASSERT_TRUE(port.open(name, 115200)) << port.lastErrorDesc();
  std::atomic<bool> stop{false};
  std::atomic<size_t> drained{0};
  std::thread device([&] {
    char buf[4096];
    while (!stop.load()) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) drained += static_cast<size_t>(r);
    }
  });
  std::atomic<int> idleTimeouts{0};
  std::thread receiver([&] {
    while (!stop.load()) {
      if (port.recvBufferEx(64, 0).empty() && port.lastError() == kIoErrTimeout) ++idleTimeouts;
      port.canRead(0);
    }
  });
  SendTally tally;
  const std::string line = "PUT_INFO A1\r\n";
  const int64_t end = nowMs() + kMaxMs;
  for (int i = 0; i < kSends / 5 && nowMs() < end; ++i) {
    const int n = port.sendString(line);
    tally.judge(n == static_cast<int>(line.size()), port.lastError(), port.lastErrorDesc());
  }
  stop = true;
  receiver.join();
  device.join();
  EXPECT_GT(idleTimeouts.load(), 0) << "the receiving thread never waited in vain";
  EXPECT_GT(drained.load(), 0u);
  EXPECT_EQ(tally.judgedFailed, 0) << "of " << tally.sent << " writes; first reason: \"" << tally.firstReason << "\"";
  // Port state is shared: a close in one thread is seen by the other's calls.
  std::thread closer([&] { port.close(); });
  closer.join();
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(port.lastError(), kIoErrNotOpen);
  EXPECT_EQ(port.sendString(line), 0);
  EXPECT_EQ(port.lastError(), kIoErrNotOpen);
  ::close(slave);
  ::close(master);
}

// Each thread reads the reason of its own failed call, whatever the other
// thread's calls record meanwhile.
TEST(SharedMt, EachThreadReadsTheReasonOfItsOwnCall) {
  TlinkUdp sock;
  ASSERT_TRUE(sock.openReceive("127.0.0.1", "0"));
  std::thread other([&] {
    std::string d;
    EXPECT_FALSE(sock.recvDatagram(d, 0));
    EXPECT_EQ(sock.lastError(), kIoErrTimeout);
  });
  other.join();
  // No destination was set: this thread's send fails with its own reason.
  EXPECT_EQ(sock.lastError(), 0);
  EXPECT_EQ(sock.sendString("x"), -1);
  EXPECT_EQ(sock.lastError(), kIoErrNoDest);
  std::thread third([&] {
    EXPECT_EQ(sock.lastError(), 0);
    EXPECT_EQ(sock.lastErrorDesc(), "");
  });
  third.join();
  EXPECT_EQ(sock.lastErrorDesc(), "no destination set");
}
