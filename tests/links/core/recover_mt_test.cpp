// Link threads that recover: a reconnection waits its retry time while its
// device or port is missing and is up once it is there; a "_SHARE_" side
// whose link fails gets the shared object reopened; COM and DIMDEL on other
// threads never leave a thread on a deleted DIM; a stop told to a thread at
// its start is never lost; the stop test holds in every state.
#include "links/link_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <atomic>
#include <thread>

#include "links/io/serial.h"
#include "links/io/udp.h"
#include "links/links.h"

namespace {

using Pty = LinkPty;

TlinkDone serialTx(TdimH& d, TlinkTxState& st) {
  auto port = std::dynamic_pointer_cast<TlinkSerial>(link_object(d, true));
  if (!port || link_serialFailed(d, true)) return TlinkDone::failed;
  port->sendString(st.line + "\n", 200);
  return TlinkDone::done;
}

TlinkDone quietRx(TdimH&, TlinkRxState&) { return TlinkDone::done; }

// TREC: a serial kind that retries after its sleep time; TRECP: one whose
// reopening pauses a minute between tries.
void registerKinds() {
  TlinkKind row;
  row.kind = "TREC";
  row.sides = ls_both;
  row.wordsNeeded = 3;
  row.open = link_openSerial;
  row.tx = serialTx;
  row.rx = quietRx;
  link_registerKind(row);
  row.kind = "TRECP";
  row.reconnectPauseMs = 60000;
  link_registerKind(row);
}

// A short busy wait that sweeps the timing of two threads against each other.
void spinFor(int n) {
  std::atomic<int> spin{0};
  while (spin.load(std::memory_order_relaxed) < n) spin.fetch_add(1, std::memory_order_relaxed);
}

// CPU time the whole test program used so far, in ms.
int64_t cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// A UDP socket on loopback that holds a port or receives on it.
struct UdpPeer {
  int port = 0;
  int fd = e2e_boundUdpSocket(port);
  ~UdpPeer() { release(); }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void sendTo(int to, const std::string& text) const { e2e_sendUdp(fd, to, text); }
  std::string receive(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    char b[2048];
    const ssize_t n = recv(fd, b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
  }
};

class Recover : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    registerKinds();
  }
  static int32_t passes(const std::string& name, bool tx) { return dim(name)->side(tx).proc.cycles.load(); }
  // Passes the side makes and CPU time the program spends over ms.
  static std::pair<int64_t, int64_t> costOver(const std::string& name, bool tx, int ms) {
    const int32_t p0 = passes(name, tx);
    const int64_t c0 = cpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return {passes(name, tx) - p0, cpuMs() - c0};
  }
};

// A side whose device or port is missing waits its retry time between
// reopenings (it used to spin, woken by its own reopening), and is up within
// a retry once the device or port is there.
TEST_F(Recover, AReconnectionWaitsItsRetryTimeAndIsUpOnceItsPortIsThere) {
  procRun();
  // A serial device that is not there, owned by the receive side and shared
  // by the transmit side; retried every 10 ms (the sleep time).
  const std::string dev = path("tty");
  newDim("S");
  exec("com fl=e dim=S ms=10 reconn conn on rx TREC " + dev + " 9600 tx _SHARE_");
  ASSERT_TRUE(waitFor([&] { return dim("S")->rx().proc.status.load() == rs_reconnect; }));
  // A UDP receive side whose port another socket holds.
  UdpPeer holder;
  newDim("U");
  exec("com fl=e dim=U rxms=10 rxreconn rxconn rxon rx UDP ANY " + std::to_string(holder.port));
  ASSERT_TRUE(waitFor([&] { return dim("U")->rx().proc.status.load() == rs_reconnect; }));

  // Both wait: about 100 tries a second each, and next to no CPU time (the
  // spin made tens of thousands of passes a second on two cores).
  const auto [serialPasses, cpu] = costOver("S", false, 1500);
  EXPECT_LT(serialPasses, 400);
  EXPECT_LT(passes("U", false), 600);
  EXPECT_LT(cpu, 1000) << "CPU ms over 1.5 s";

  // The device and the port come: each side is up at its next try, and
  // lines flow.
  Pty pty;
  ASSERT_EQ(symlink(pty.name.c_str(), dev.c_str()), 0);
  holder.release();
  ASSERT_TRUE(waitFor([&] { return runs("S", true) && runs("S", false) && runs("U", false); }));
  ASSERT_EQ(exec("send fl=e S hello"), "0");
  EXPECT_EQ(pty.readFor(3000), "hello\n");
  newDim("X");
  UdpPeer sender;
  ASSERT_TRUE(waitFor([&] {
    sender.sendTo(std::stoi(link_params(*dim("U"), false)->at(2)), "put X.0 7");
    return get("X.0") == 7;
  }, 5000));
}

// A kind's own reconnection pause: a missing device is tried no faster, and a
// stop still ends the wait at once.
TEST_F(Recover, AReconnectionPauseIsKeptAndAStopEndsIt) {
  newDim("P");
  exec("com fl=e dim=P ms=1 reconn conn on rx TRECP " + path("none") + " 9600 tx _SHARE_");
  ASSERT_TRUE(waitFor([&] { return dim("P")->rx().proc.status.load() == rs_reconnect; }));
  EXPECT_LT(costOver("P", false, 1000).first, 3);
  std::string said;
  {
    OutCapture cap;
    flag_set(qsf_echo);
    exec("com dim=P off");
    flag_clear(qsf_echo);
    said = cap.text();
  }
  EXPECT_EQ(said.find("does not stop"), std::string::npos) << said;
  EXPECT_EQ(dim("P")->rx().proc.status.load(), 0);
  EXPECT_EQ(dim("P")->tx().proc.status.load(), 0);
}

// A NUV serial port that cannot be opened is tried once a second.
TEST_F(Recover, AMissingNuvSerialPortIsTriedOnceASecond) {
  ASSERT_EQ(exec("dimnew fl=e name=N type=nuv"), "0");
  exec("com fl=e dim=N ms=1 reconn conn on rx NUV232 " + path("ttyX") + " 9600 tx _SHARE_");
  ASSERT_TRUE(waitFor([&] { return dim("N")->rx().proc.status.load() == rs_reconnect; }));
  const auto [n, cpu] = costOver("N", false, 2500);
  EXPECT_LE(n, 5);
  EXPECT_LT(cpu, 1000);
}

// A "_SHARE_" transmit side whose send fails (a datagram too long) has the
// receive side reopen the shared socket, and both run again.
TEST_F(Recover, ASharingTransmitSideComesBack) {
  UdpPeer peer;
  newDim("R");
  exec("com fl=e dim=R ms=1 reconn conn on rx UDP ANY " + std::to_string(freeUdpPort()) + " tx _SHARE_ 127.0.0.1 " +
       std::to_string(peer.port));
  TdimPtr r = dim("R");
  ASSERT_TRUE(waitFor([&] { return runs("R", true) && runs("R", false); }));
  auto before = link_object(*r, false);
  ASSERT_EQ(exec("send fl=e R " + std::string(70000, 'x')), "0");
  ASSERT_TRUE(waitFor([&] {
    return runs("R", true) && runs("R", false) && link_object(*r, false) != before &&
           link_object(*r, true) == link_object(*r, false);
  }, 8000)) << "tx " << r->tx().proc.status.load() << " rx " << r->rx().proc.status.load();
  ASSERT_EQ(exec("send fl=e R hello"), "0");
  EXPECT_EQ(peer.receive(5000), "hello");
}

std::atomic<int64_t> gClockOffset{0};
int64_t shiftedClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         gClockOffset.load();
}

// A "_SHARE_" receive side whose socket was silent too long has the transmit
// side reopen it, and takes what comes afterwards.
TEST_F(Recover, ASharingReceiveSideComesBackAndTakesLaterDatagrams) {
  procRun();
  clk_setMonoClock(shiftedClock);
  UdpPeer peer;
  newDim("R");
  newDim("X");
  exec("com fl=e dim=R ms=1 reconn conn on tx UDP 127.0.0.1 " + std::to_string(peer.port) + " rx _SHARE_ ANY");
  TdimPtr r = dim("R");
  ASSERT_TRUE(waitFor([&] { return runs("R", true) && runs("R", false); }));
  auto before = link_object(*r, true);
  gClockOffset += 20000;
  exec("com fl=e dim=R ms=1");  // wakes the idle sides to look at their silence
  ASSERT_TRUE(waitFor([&] {
    return runs("R", true) && runs("R", false) && link_object(*r, true) != before &&
           link_object(*r, true) == link_object(*r, false);
  }, 8000)) << "tx " << r->tx().proc.status.load() << " rx " << r->rx().proc.status.load();
  auto sock = std::dynamic_pointer_cast<TlinkUdp>(link_object(*r, false));
  ASSERT_NE(sock, nullptr);
  ASSERT_TRUE(waitFor([&] {
    peer.sendTo(sock->boundPort(), "put X.0 9");
    return get("X.0") == 9;
  }, 5000));
  // A fresh silence started: the side stays on its socket.
  ASSERT_TRUE(waitSidePasses("R", false, 5));
  EXPECT_EQ(link_object(*r, false), sock);
  clk_setMonoClock(nullptr);
}

// COM on the background process against DIMDEL at the console, with the
// timing swept: either COM came first (the DIM stays, connected and running)
// or DIMDEL did (no thread ever starts on the deleted record).
TEST_F(Recover, ComAgainstDimdelNeverLeavesAThreadOnADeletedDim) {
  const std::string box = path("box");
  for (int round = 0; round < 300; ++round) {
    newDim("K");
    exec("com fl=e dim=K tx FILE FILE=" + box + " rx FILE FILE=" + box);
    TdimPtr k = dim("K");
    std::atomic<bool> go{false};
    std::thread com([&] {
      while (!go.load()) {
      }
      interp_run("com fl=e dim=K conn on");
    });
    go.store(true);
    spinFor((round % 30) * 200);
    interp_run("dimdel fl=e name=K");
    com.join();
    if (dim_find("K") == k) {
      exec("com fl=e dim=K off");
      exec("com fl=e dim=K disc");
      ASSERT_EQ(exec("dimdel fl=e name=K"), "0");
      ASSERT_EQ(dim_find("K"), nullptr);
    }
    // Whoever came first, nothing runs on the record now.
    ASSERT_EQ(k->tx().proc.status.load(), 0) << round;
    ASSERT_EQ(k->rx().proc.status.load(), 0) << round;
    ASSERT_TRUE(links_waitThreadsEnded(5000)) << round;
  }
}

// A deleted record opens nothing and starts no thread, and a new DIM of the
// same name is not reached through the old record.
TEST_F(Recover, ADeletedRecordOpensNothingAndStartsNothing) {
  newDim("K");
  exec("com fl=e dim=K tx FILE FILE=" + path("box"));
  TdimPtr old = dim("K");
  ASSERT_EQ(exec("dimdel fl=e name=K"), "0");
  newDim("K");
  exec("com fl=e dim=K tx FILE FILE=" + path("box"));
  EXPECT_FALSE(com_connectDim(*old, "", "TX"));
  EXPECT_FALSE(rxtx_startThread(old, true));
  EXPECT_EQ(old->tx().proc.status.load(), 0);
  EXPECT_EQ(conn("K", true), "OFF");
  EXPECT_EQ(links_liveThreads(), 0);
}

// A stop told right after a thread claimed its side, with the timing swept:
// the thread always ends.
TEST_F(Recover, AStopAtAThreadsStartIsNeverLost) {
  newDim("A");
  exec("com fl=e dim=A ms=1000 txconn tx FILE FILE=" + path("box"));
  TdimPtr a = dim("A");
  for (int round = 0; round < 300; ++round) {
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go.load()) {
      }
      while (a->tx().proc.status.load() == 0) {
      }
      spinFor((round % 20) * 20);
      rxtx_tellStop(*a, true);
    });
    go.store(true);
    ASSERT_TRUE(rxtx_startThread(a, true));
    stopper.join();
    ASSERT_TRUE(waitFor([&] { return a->tx().proc.status.load() == 0; }, 5000)) << round;
  }
}

TEST(RecoverStopTest, AStopIsAskedInEveryStateOfARunningThread) {
  struct Case {
    int32_t status, command;
    bool asked;
  };
  const Case cases[] = {
      {rs_end, rs_end, false},           {rs_reset, rs_reset, false},  {rs_reset, rs_end, true},
      {rs_run, rs_run, false},           {rs_run, rs_end, true},       {rs_run, rs_reconnect, true},
      {rs_reconnect, rs_reconnect, false}, {rs_reconnect, rs_end, true}, {rs_reconnectBoth, rs_end, true},
      {rs_error, rs_error, false},       {rs_error, rs_end, true},
  };
  for (const auto& c : cases) {
    TrxtxProc p;
    p.status.store(c.status);
    p.command.store(c.command);
    EXPECT_EQ(link_stopAsked(p), c.asked) << c.status << " " << c.command;
  }
}

}  // namespace
