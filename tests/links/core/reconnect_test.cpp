// Reconnections: a serial side whose device vanished reopens "the same
// device" (a symlink re-pointed at a fresh pty), alone and with a "_SHARE_"
// partner; a shared reconnection whose partner is in ERROR ends; both sides
// reconnected at once over a port the receive side shares; an own port that
// takes no data; a NUV line pulled in the middle of a frame.
#include "links/link_fixture.h"

#include <fcntl.h>
#include <termios.h>
#include <pty.h>
#include <atomic>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "links/io/serial.h"

namespace {

using Pty = LinkPty;

// A failed port asks for a reconnection when the side may reconnect.
bool portFailed(TdimH& d, bool tx) { return d.side(tx).proc.reconnect.load() > 0 && link_serialFailed(d, tx); }

void send(TdimH& d, TlinkTxState& st) {
  if (st.line == "boom") throw std::runtime_error("link failure");
  auto port = std::dynamic_pointer_cast<TlinkSerial>(link_object(d, true));
  if (port) port->sendString(st.line + "\n", 200);
}

// The owner of the port judges it; a "_SHARE_" side sends through it.
TlinkDone serialTx(TdimH& d, TlinkTxState& st) {
  if (link_ownsObject(d, true) && portFailed(d, true)) return TlinkDone::failed;
  send(d, st);
  return TlinkDone::done;
}

// The receive side reads nothing; it is judged by its port's state.
TlinkDone serialRx(TdimH& d, TlinkRxState&) {
  return link_ownsObject(d, false) && portFailed(d, false) ? TlinkDone::failed : TlinkDone::done;
}

// A transmit kind whose failed port asks for the reconnection of both
// sides, whoever owns the port.
TlinkDone serialBothTx(TdimH& d, TlinkTxState& st) {
  if (portFailed(d, true)) return TlinkDone::failedBoth;
  send(d, st);
  return TlinkDone::done;
}

// Makes the receive link of TSERB fail with an exception.
std::atomic<bool> gRxBoom{false};
TlinkDone boomRx(TdimH&, TlinkRxState&) {
  if (gRxBoom.load()) throw std::runtime_error("rx link failure");
  return TlinkDone::done;
}

void registerKinds() {
  TlinkKind row;
  row.kind = "TSER";
  row.sides = ls_both;
  row.wordsNeeded = 3;
  row.open = link_openSerial;
  row.tx = serialTx;
  row.rx = serialRx;
  link_registerKind(row);
  row.kind = "TSERB";
  row.tx = serialBothTx;
  row.rx = boomRx;
  link_registerKind(row);
}

class Reconnect : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    registerKinds();
    link_ = path("tty");
  }
  void point(const Pty& p) {
    unlink(link_.c_str());
    ASSERT_EQ(symlink(p.name.c_str(), link_.c_str()), 0);
  }
  std::string link_;
};

TEST_F(Reconnect, TransmitSideReopensTheSameDeviceName) {
  Pty a, b;
  ASSERT_FALSE(a.name.empty());
  point(a);
  newDim("D");
  exec("com fl=e dim=D ms=1 txreconn txconn txon tx TSER " + link_ + " 9600");
  ASSERT_EQ(conn("D", true), "ON");
  ASSERT_TRUE(waitFor([&] { return runs("D", true); }));
  ASSERT_EQ(exec("send fl=e D one"), "0");
  EXPECT_EQ(a.readFor(2000), "one\n");

  // The device goes away; the name now points at another one.
  a.hangUp();
  point(b);
  TdimPtr d = dim("D");
  // Lines keep going in while the port is down; the next line finds the
  // failed port and asks for the reconnection, which reopens the name.
  ASSERT_TRUE(waitFor([&] {
    exec("send fl=e D probe");
    return d->tx().proc.status.load() == rs_reconnect;
  }));
  ASSERT_TRUE(waitFor([&] { return runs("D", true); }));
  ASSERT_TRUE(waitFor([&] {
    exec("send fl=e D two");
    return b.readFor(50).find("two\n") != std::string::npos;
  }));
}

TEST_F(Reconnect, SharedPortIsReopenedForBothSides) {
  Pty a, b;
  point(a);
  newDim("D");
  exec("com fl=e dim=D ms=1 reconn conn on rx TSER " + link_ + " 9600 tx _SHARE_");
  ASSERT_EQ(conn("D", true), "ON");
  ASSERT_TRUE(waitFor([&] { return runs("D", true) && runs("D", false); }));
  auto before = link_object(*dim("D"), true);
  ASSERT_EQ(before, link_object(*dim("D"), false));
  ASSERT_EQ(exec("send fl=e D one"), "0");
  EXPECT_EQ(a.readFor(2000), "one\n");

  a.hangUp();
  point(b);
  // The receive side owns the port: it notices, asks the transmit thread to
  // stand still, and reopens both sides once it has.
  TdimPtr d = dim("D");
  ASSERT_TRUE(waitFor([&] {
    return runs("D", true) && runs("D", false) && link_object(*d, true) != before &&
           link_object(*d, true) == link_object(*d, false) && link_object(*d, true) != nullptr;
  }, 8000));
  ASSERT_TRUE(waitFor([&] {
    exec("send fl=e D two");
    return b.readFor(50).find("two\n") != std::string::npos;
  }));
}

TEST_F(Reconnect, SharedReconnectionWithAPartnerInErrorEnds) {
  Pty a;
  point(a);
  newDim("D");
  exec("com fl=e dim=D ms=1 reconn conn on rx TSER " + link_ + " 9600 tx _SHARE_");
  ASSERT_TRUE(waitFor([&] { return runs("D", true) && runs("D", false); }));
  // The transmit thread fails with an exception and idles in ERROR.
  ASSERT_EQ(exec("send fl=e D boom"), "0");
  TdimPtr d = dim("D");
  ASSERT_TRUE(waitFor([&] { return d->tx().proc.status.load() == rs_error; }));
  EXPECT_NE(outMsg("D", true).find("...TX process error: link failure\n"), std::string::npos);
  a.hangUp();
  ASSERT_TRUE(waitFor([&] { return d->rx().proc.status.load() == rs_error; }, 8000));
  EXPECT_NE(outMsg("D", false).find("reconnection stopped: TX process in error"), std::string::npos);
  // COM OFF still ends both threads.
  exec("com fl=e dim=D off");
  EXPECT_EQ(d->tx().proc.status.load(), 0);
  EXPECT_EQ(d->rx().proc.status.load(), 0);
  EXPECT_TRUE(com_disconnectDim("D", "RX", "TX"));
}

// Reconnecting both sides while the receive side shares the transmit port:
// with the receive thread running it is taken off the port first, without
// one both sides are simply reopened; either way both end on the new port.
TEST_F(Reconnect, BothSidesReopenOverASharedPort) {
  for (const char* start : {"on", "txon"}) {
    SCOPED_TRACE(start);
    Pty a, b;
    point(a);
    const std::string n = std::string("D") + start;
    newDim(n);
    exec("com fl=e dim=" + n + " ms=1 reconn conn " + start + " tx TSERB " + link_ + " 9600 rx _SHARE_");
    const std::string N = str_upper(n);
    TdimPtr d = dim(N);
    ASSERT_EQ(conn(N, false), "ON");
    const bool rxRuns = std::string(start) == "on";
    ASSERT_TRUE(waitFor([&] { return runs(N, true) && runs(N, false) == rxRuns; }));
    auto before = link_object(*d, true);
    ASSERT_EQ(before, link_object(*d, false));
    ASSERT_EQ(exec("send fl=e " + n + " one"), "0");
    EXPECT_EQ(a.readFor(2000), "one\n");

    a.hangUp();
    point(b);
    ASSERT_TRUE(waitFor([&] {
      exec("send fl=e " + n + " probe");
      return runs(N, true) && link_object(*d, true) != before && link_object(*d, true) != nullptr;
    }, 8000)) << "tx command " << d->tx().proc.command.load() << " status " << d->tx().proc.status.load();
    EXPECT_EQ(link_object(*d, true), link_object(*d, false));
    EXPECT_EQ(conn(N, false), "ON");
    ASSERT_TRUE(waitFor([&] { return runs(N, false) == rxRuns; }));
    ASSERT_TRUE(waitFor([&] {
      exec("send fl=e " + n + " two");
      return b.readFor(50).find("two\n") != std::string::npos;
    }));
    exec("com fl=e dim=" + n + " off");
  }
}

// A receive thread in ERROR never leaves the port: the reconnection of both
// sides ends in ERROR with a note instead of waiting for ever.
TEST_F(Reconnect, BothSidesReconnectionWithAPartnerInErrorEnds) {
  Pty a;
  point(a);
  newDim("D");
  exec("com fl=e dim=D ms=1 reconn conn on tx TSERB " + link_ + " 9600 rx _SHARE_");
  TdimPtr d = dim("D");
  ASSERT_TRUE(waitFor([&] { return runs("D", true) && runs("D", false); }));
  gRxBoom = true;
  ASSERT_TRUE(waitFor([&] { return d->rx().proc.status.load() == rs_error; }));
  gRxBoom = false;
  a.hangUp();
  ASSERT_TRUE(waitFor([&] {
    exec("send fl=e D probe");
    return d->tx().proc.status.load() == rs_error;
  }, 8000)) << "tx command " << d->tx().proc.command.load() << " status " << d->tx().proc.status.load();
  EXPECT_NE(outMsg("D", true).find("reconnection stopped: RX process in error"), std::string::npos);
  exec("com fl=e dim=D off");
  EXPECT_EQ(d->tx().proc.status.load(), 0);
  EXPECT_EQ(d->rx().proc.status.load(), 0);
  EXPECT_TRUE(com_disconnectDim("D", "RX", "TX"));
}

// The sum of the loss counts ("] head: N line(s) dropped ") in a side's messages.
size_t linesCounted(const std::string& notes) {
  const std::string tail = " line(s) dropped ";
  size_t sum = 0;
  for (size_t at = notes.find(tail); at != std::string::npos; at = notes.find(tail, at + 1)) {
    size_t b = at;
    while (b > 0 && notes[b - 1] >= '0' && notes[b - 1] <= '9') --b;
    if (b < at && b >= 2 && notes.compare(b - 2, 2, ": ") == 0) sum += std::stoul(notes.substr(b, at - b));
  }
  return sum;
}

void writeBytes(int fd, std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> b(bytes);
  ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// An own device port that takes no data (its output suspended), with the
// transmit side's reconnect option on: a line that finds the port unable
// to take data is noted and counted; the next finds the port in error and
// goes with the reconnection that follows, counted there. Every line sent
// is counted, whichever way it went.
TEST_F(Reconnect, OwnPortThatTakesNoDataCountsEveryLine) {
  struct Case {
    const char* kind;
    const char* type;
    const char* line;
  };
  const Case cases[] = {{"NUV232", "nuv", "PUT_INFO A1"}, {"WEQ232", "u16", "1 D0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Pty far;
    ASSERT_FALSE(far.name.empty());
    const std::string name = std::string("F") + c.type;
    const std::string dimName = str_upper(name);
    newDim(name, c.type, 48);
    exec("com fl=e dim=" + name + " txms=10 txconn txon txreconn tx " + c.kind + " " + far.name + " 9600");
    ASSERT_TRUE(waitFor([&] { return runs(dimName, true); }));
    // The line's output is suspended: it takes no more data, as a device
    // that reads nothing once its buffer is full.
    const int line = ::open(far.name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    ASSERT_EQ(::tcflow(line, TCOOFF), 0);
    ::close(line);
    TdimPtr d = dim(dimName);
    for (size_t i = 1; i <= 6; ++i) {
      ASSERT_TRUE(waitFor([&] { return runs(dimName, true) && d->tx().proc.command.load() == rs_run; }, 10000));
      exec("send fl=e " + name + " " + c.line);
      ASSERT_TRUE(waitFor([&] { return linesCounted(outMsg(dimName, true)) == i; }, 10000))
          << i << " sent\n" << outMsg(dimName, true);
    }
    const std::string notes = outMsg(dimName, true);
    EXPECT_NE(notes.find("] reconnection: "), std::string::npos) << notes;
    EXPECT_NE(notes.find("] send failure: "), std::string::npos) << notes;
    exec("com fl=e dim=" + name + " off");
  }
}

// A NUV line pulled in the middle of a frame and plugged in again at the
// same path: the reopened line starts with an empty frame cutter, so the
// first frame after it is read as the device sent it.
TEST_F(Reconnect, ReopenedNuvLineStartsWithAnEmptyFrameCutter) {
  Pty a, b;
  point(a);
  newDim("P", "nuv");
  exec("com fl=e dim=P rxms=1 rxreconn rxconn rxon rx NUV232 " + link_ + " 9600");
  ASSERT_TRUE(waitFor([&] { return runs("P", false); }));
  TdimPtr d = dim("P");
  auto* nuv = dim_as<TdimNuv>(d.get());
  auto reply = [&] {
    std::lock_guard<std::mutex> g(d->dataMutex);
    return nuv->ifStat.reply;
  };
  // A whole status frame and, behind it, four bytes of a key frame.
  writeBytes(a.master, {0xFA, 0x06, 0x8B, 0x80, 0x74, 0x00, 0xF5, 0xFA, 0x06, 0x55, 0xDD});
  ASSERT_TRUE(waitFor([&] { return reply().rfind("GETNUVDATA", 0) == 0; })) << reply();
  auto before = link_object(*d, false);
  a.hangUp();
  point(b);
  ASSERT_TRUE(waitFor([&] {
    auto now = link_object(*d, false);
    return runs("P", false) && now != before && now != nullptr;
  }, 8000)) << outMsg("P", false);
  // Every line the receive side makes of it is shown.
  d->back.store(true);
  d->show.take();
  writeBytes(b.master, {0xFA, 0x06, 0x55, 0xDD, 0xAA, 0x00, 0xF5});
  ASSERT_TRUE(waitFor([&] { return reply().rfind("GETNUVDATA", 0) != 0; })) << reply();
  EXPECT_EQ(reply(), "A5 KEYPRESS Key31");
  std::vector<std::string> shown;
  waitFor([&] {
    for (auto& l : d->show.take()) shown.push_back(l);
    return !shown.empty();
  });
  EXPECT_EQ(shown, std::vector<std::string>{"[P] A5 KEYPRESS Key31"});
}

std::atomic<int64_t> gClockOffset{0};
int64_t shiftedClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         gClockOffset.load();
}

TEST_F(Reconnect, QuietUdpReceiverReopensOnceAndStartsAFreshSilence) {
  clk_setMonoClock(shiftedClock);
  newDim("Q");
  newDim("R");
  exec("com fl=e dim=Q ms=1 rxreconn rxconn rxon rx UDP ANY " + std::to_string(freeUdpPort()));
  exec("com fl=e dim=R ms=1 rxconn rxon rx UDP ANY " + std::to_string(freeUdpPort()));
  ASSERT_TRUE(waitFor([&] { return runs("Q", false) && runs("R", false); }));
  TdimPtr q = dim("Q"), r = dim("R");
  auto q0 = link_object(*q, false), r0 = link_object(*r, false);
  // 20 s of silence pass at once; a changed sleep time wakes the sides to
  // look (an idle side otherwise sleeps until its silence would end).
  gClockOffset += 20000;
  exec("com fl=e dim=Q ms=1");
  exec("com fl=e dim=R ms=1");
  ASSERT_TRUE(waitFor([&] { return link_object(*q, false) != q0 && runs("Q", false); }, 5000));
  auto q1 = link_object(*q, false);
  ASSERT_NE(q1, nullptr);
  // The fresh socket starts a fresh silence: no reopening at every pass.
  for (int i = 0; i < 3; ++i) {
    const int32_t c = q->rx().proc.cycles.load();
    exec("com fl=e dim=Q ms=1");
    ASSERT_TRUE(waitFor([&] { return q->rx().proc.cycles.load() > c; }, 6000));
  }
  EXPECT_EQ(link_object(*q, false), q1);
  // Without the reconnect option the side just goes on waiting.
  EXPECT_EQ(link_object(*r, false), r0);
  EXPECT_TRUE(runs("R", false));
  clk_setMonoClock(nullptr);
}

}  // namespace
