// The simulator's server thread: a client on the other end of a pty pair or a
// UDP socket while the test changes the network through the server's lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "nuv/sim/nuv_sim.h"
#include "support/e2e.h"

using namespace nuvsim;

namespace {

// Collects bytes from fd into whole frames (start byte, length byte, stop
// byte at the place it names) until pred holds for one of them or the
// deadline passes.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  bool waitFor(const std::function<bool(const Bytes&)>& pred, int ms = 2000) {
    auto end = Clock::now() + Ms(ms);
    while (Clock::now() < end) {
      while (!frames_.empty()) {
        Bytes f = frames_.front();
        frames_.erase(frames_.begin());
        if (pred(f)) return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      uint8_t buf[512];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      buf_.insert(buf_.end(), buf, buf + n);
      cut();
    }
    return false;
  }

 private:
  void cut() {
    for (;;) {
      while (!buf_.empty() && buf_[0] != 0xFA) buf_.erase(buf_.begin());
      if (buf_.size() < 2 || buf_.size() < buf_[1] + 1u) return;
      size_t len = buf_[1] + 1u;
      if (buf_[len - 1] == 0xF5) frames_.emplace_back(buf_.begin(), buf_.begin() + len);
      buf_.erase(buf_.begin(), buf_.begin() + (buf_[len - 1] == 0xF5 ? len : 1));
    }
  }
  int fd_;
  Bytes buf_;
  std::vector<Bytes> frames_;
};

bool isStatus(const Bytes& f) { return f.size() == 7 && f[3] == 0x80; }

}  // namespace

TEST(SimServerThread, PtyClientSeesStatusKeysAndChangedInputs) {
  PtyPort port;
  NetworkConfig c;
  c.statusPeriod = Ms(10);
  Network net(c);
  net.addDevice(3, Kind::Input);
  Server server(net, port);
  server.start();
  int fd = e2e_openRawTerminal(port.slavePath());
  ASSERT_GE(fd, 0);
  FrameReader reader(fd);

  EXPECT_TRUE(reader.waitFor(isStatus));   // cyclic, as D0
  server.with([](Network& n) { n.pressKeys(5, 3); });
  EXPECT_TRUE(reader.waitFor([](const Bytes& f) { return f == keyFrame(0x53, 0x00); }));
  for (uint8_t inputs : {0x1, 0x6}) {
    server.with([&](Network& n) { n.device(3)->inputs = inputs; });
    Bytes r = makeFrame(0x83, 0x00, 0x30, {});
    ASSERT_EQ(::write(fd, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    Bytes want = makeFrame(0x04, 0x30, static_cast<uint8_t>(0x80 | inputs << 4), {});
    EXPECT_TRUE(reader.waitFor([&](const Bytes& f) { return f == want; })) << int(inputs);
  }
  server.stop();
  ::close(fd);
}

TEST(SimServerThread, UdpClientWaitsForTxOkBetweenRequests) {
  UdpPort port;
  NetworkConfig c;
  c.statusPeriod = Ms(5);
  c.busyTime = Ms(40);
  Network net(c);
  net.addDevice(1, Kind::Output);
  Server server(net, port);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port.setPeer(ntohs(a.sin_port));
  a.sin_port = htons(static_cast<uint16_t>(port.port()));
  server.start();
  FrameReader reader(fd);

  // As a link in phase mode: before each request wait for a status that says
  // TxOk. After a request the interface reports TxBusy until its busy time ends.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(reader.waitFor([](const Bytes& f) { return isStatus(f) && (f[2] & 0x08); })) << round;
    Bytes r = makeFrame(0x86, 0x00, 0x10, {static_cast<uint8_t>(1 << round)});
    ASSERT_EQ(::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(r.size()));
    Bytes echo = makeFrame(0x06, 0x10, 0x00, {static_cast<uint8_t>(1 << round)});
    EXPECT_TRUE(reader.waitFor([&](const Bytes& f) { return f == echo; })) << round;
    EXPECT_TRUE(reader.waitFor([](const Bytes& f) { return isStatus(f) && !(f[2] & 0x08); })) << round;
  }
  EXPECT_EQ(server.with([](Network& n) { return n.device(1)->outputs; }), 0x7);
  EXPECT_EQ(server.with([](Network& n) { return n.counters()[0]; }), 0);   // no request while busy
  server.stop();
  ::close(fd);
}
