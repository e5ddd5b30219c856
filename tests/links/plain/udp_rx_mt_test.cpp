// A UDP receive side against a sender much faster than its passes: every
// waiting datagram is taken in a pass, and what is lost anyway (the side's
// pending bound, the system's full buffer) is counted in the side's messages.
#include <algorithm>
#include "links/link_fixture.h"

#include <atomic>
#include <regex>
#include <thread>

#include "links/core/link_table.h"
#include "links/io/udp.h"

namespace {

class UdpRx : public LinkTest {};

// The sum of the counts of every "...: N line(s) dropped" note, or of the
// "...: N datagram(s) dropped" notes.
size_t droppedIn(const std::string& msg, const std::string& unit = "line") {
  const std::regex count(": ([0-9]+) " + unit + "\\(s\\) dropped");
  size_t n = 0;
  for (auto it = std::sregex_iterator(msg.begin(), msg.end(), count); it != std::sregex_iterator(); ++it)
    n += std::stoul((*it)[1].str());
  return n;
}

// A sender at one datagram a millisecond against RXMS=10: each line runs or
// is counted.
TEST_F(UdpRx, AFastSenderLosesNothingUncounted) {
  procRun();
  // Five DIMs of 1000 elements: one element for each line.
  constexpr int kPerDim = 1000, kLines = 5 * kPerDim;
  for (int k = 0; k < 5; ++k) newDim("C" + std::to_string(k), "i32", kPerDim);
  auto element = [](int i) { return "C" + std::to_string(i / kPerDim) + "." + std::to_string(i % kPerDim); };
  newDim("B");
  const std::string port = std::to_string(freeUdpPort());
  ASSERT_EQ(exec("com fl=e dim=B rxms=10 rx UDP ANY " + port), "0");
  exec("com fl=e dim=B conn on");
  ASSERT_TRUE(waitFor([&] { return runs("B", false); }));
  TlinkUdp tx;
  ASSERT_TRUE(tx.openTransmit("127.0.0.1"));
  ASSERT_TRUE(tx.connect("127.0.0.1", port));
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "put fl=e " + element(i) + " 1";
    ASSERT_EQ(tx.sendString(line), static_cast<int>(line.size()));
    clk_sleepMs(1);
  }
  auto ran = [&] {
    int n = 0;
    for (int i = 0; i < kLines; ++i) n += get(element(i)) == 1;
    return n;
  };
  size_t counted = 0;
  int done = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        done = ran();
        // One line a datagram: a datagram the system dropped is one line.
        const std::string msg = outMsg("B", false);
        counted = droppedIn(msg) + droppedIn(msg, "datagram");
        return done + counted == static_cast<size_t>(kLines);
      },
      30000))
      << done << " ran, " << counted << " counted: " << outMsg("B", false);
}

// One pass takes what waits, within the side's bound of pending lines; the
// system's drops are counted.
TEST_F(UdpRx, OnePassTakesEveryWaitingDatagramWithinTheBound) {
  TdimPtr d = dim_make("R", TdimType::Str, 1);
  auto rx = std::make_shared<TlinkUdp>();
  ASSERT_TRUE(rx->openReceive("127.0.0.1", "0"));
  {
    std::lock_guard<std::mutex> g(d->linkMutex);
    d->rx().setParams({"UDP", "ANY", std::to_string(rx->boundPort())});
    d->rx().link = rx;
  }
  TlinkUdp tx;
  ASSERT_TRUE(tx.openTransmit("127.0.0.1"));
  ASSERT_TRUE(tx.connect("127.0.0.1", std::to_string(rx->boundPort())));
  // 150 datagrams, one of two lines: a pass takes 100 lines, the next the rest.
  ASSERT_GT(tx.sendString("a0\nb0"), 0);
  for (int i = 1; i < 150; ++i) ASSERT_GT(tx.sendString("a" + std::to_string(i)), 0);
  int64_t last = clk_monoMs();
  std::string text;
  ASSERT_TRUE(link_udpRx(*d, text, last));
  TopArrOfAnsiString lines = rxtx_splitLines(text);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines[0], "a0");
  EXPECT_EQ(lines[1], "b0");
  EXPECT_EQ(lines[99], "a98");
  ASSERT_TRUE(link_udpRx(*d, text, last));
  lines = rxtx_splitLines(text);
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines.back(), "a149");
  // Large datagrams of 20 lines each that overflow the socket's buffer
  // while nobody reads. The system counts the datagrams it drops; their
  // lines are never seen, so the note counts datagrams.
  constexpr int kLinesEach = 20;
  std::string big;
  for (int l = 0; l < kLinesEach; ++l) big += (l ? "\n" : "") + std::string(2900, 'x');
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) ASSERT_GT(tx.sendString(big), 0);
  // The system tells its count with the next datagram it queues.
  size_t taken = 0;
  while (link_udpRx(*d, text, last) && !text.empty()) taken += rxtx_splitLines(text).size() / kLinesEach;
  ASSERT_GT(tx.sendString("tail"), 0);
  ASSERT_TRUE(link_udpRx(*d, text, last));
  EXPECT_EQ(text, "tail");
  ASSERT_LT(taken, static_cast<size_t>(kSent));
  std::lock_guard<std::mutex> g(d->linkMutex);
  const std::string& msg = d->rx().proc.outMsg;
  EXPECT_NE(msg.find("] UDP receive buffer full: " + std::to_string(kSent - taken) + " datagram(s) dropped "),
            std::string::npos)
      << msg;
  EXPECT_EQ(droppedIn(msg, "datagram"), kSent - taken) << msg;
  EXPECT_EQ(droppedIn(msg), 0u) << msg;
}

// A transmit side on UDP whose receive side shares its socket, with the
// reconnect option: the peer answers lines, so the receive side drains the
// socket between the sends. Every line reaches the peer and no send is
// noted as failed (a false failure would also reconnect, which a new socket
// shows by its port).
TEST_F(UdpRx, ASharedSocketSendsEveryLineWithoutAFalseFailure) {
  constexpr int kLines = 2000;
  newDim("B");
  TlinkUdp peer;
  ASSERT_TRUE(peer.openReceive("127.0.0.1", "0"));
  const std::string port = std::to_string(peer.boundPort());
  ASSERT_EQ(exec("com fl=e dim=B ms=0 reconn tx UDP 127.0.0.1 " + port + " rx _SHARE_ ANY"), "0");
  exec("com fl=e dim=B conn on");
  ASSERT_TRUE(waitFor([&] { return runs("B", false) && runs("B", true); }));
  std::atomic<bool> stop{false};
  std::atomic<int> got{0}, senderPorts{0};
  std::thread answerer([&] {
    std::string line;
    int lastPort = 0;
    while (!stop.load()) {
      if (!peer.recvDatagram(line, 50)) continue;
      ++got;
      if (peer.remoteSinPort() != lastPort) {
        lastPort = peer.remoteSinPort();
        ++senderPorts;
        peer.connect("127.0.0.1", std::to_string(lastPort));
      }
      // Every fourth line goes back to the sending socket, which the
      // receive side reads (and, with the background process at rest, lets go).
      if (got % 4 == 0) peer.sendString(line);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, answerer};
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "line " + std::to_string(i);
    // The inbox takes 100 lines at a time: a full one is tried again.
    ASSERT_TRUE(waitFor([&] { return exec("send fl=e B " + line) == "0"; })) << i;
  }
  EXPECT_TRUE(waitFor([&] { return got.load() == kLines; }, 30000)) << got.load() << " " << peer.takeDropped();
  const std::string txMsg = outMsg("B", true);
  EXPECT_EQ(txMsg.find("error sending"), std::string::npos) << txMsg;
  EXPECT_EQ(txMsg.find("cannot send"), std::string::npos) << txMsg;
  EXPECT_EQ(senderPorts.load(), 1) << "the transmit side reconnected";
  // The receive side's one note counts the lines the stopped background
  // process could not take.
  const std::string rxMsg = outMsg("B", false);
  EXPECT_TRUE(rxMsg.empty() || (rxMsg.find("] background process not running: ") != std::string::npos &&
                                std::count(rxMsg.begin(), rxMsg.end(), '[') == 1))
      << rxMsg;
}

}  // namespace
