// A UDP receive side against a sender much faster than its passes: every
// waiting datagram is taken in a pass, and what is lost anyway (the side's
// pending bound, the system's full buffer) is counted in the side's messages.
#include "links/link_fixture.h"

#include <regex>

#include "links/core/link_table.h"
#include "links/io/udp.h"

namespace {

class UdpRx : public LinkTest {};

// The sum of the counts of every "...: N line(s) dropped" note.
size_t droppedIn(const std::string& msg) {
  static const std::regex count(": ([0-9]+) line\\(s\\) dropped");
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
        counted = droppedIn(outMsg("B", false));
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
  // Large datagrams that overflow the socket's buffer while nobody reads.
  const std::string big(60000, 'x');
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) ASSERT_GT(tx.sendString(big), 0);
  // The system tells its count with the next datagram it queues.
  size_t taken = 0;
  while (link_udpRx(*d, text, last) && !text.empty()) taken += rxtx_splitLines(text).size();
  ASSERT_GT(tx.sendString("tail"), 0);
  ASSERT_TRUE(link_udpRx(*d, text, last));
  EXPECT_EQ(text, "tail");
  ASSERT_LT(taken, static_cast<size_t>(kSent));
  std::lock_guard<std::mutex> g(d->linkMutex);
  EXPECT_NE(d->rx().proc.outMsg.find("UDP receive buffer full: "), std::string::npos) << d->rx().proc.outMsg;
  EXPECT_EQ(droppedIn(d->rx().proc.outMsg), kSent - taken) << d->rx().proc.outMsg;
}

}  // namespace
