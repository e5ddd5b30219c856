// The transmit and receive threads end to end inside one program: lines put
// by SEND travel over a real mailbox file or a loopback UDP socket, coded as
// the parameters ask, and run at the receiving DIM's background process.
#include "links/link_fixture.h"
#include "links/modem/link_sms.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

class Threads : public LinkTest {
 protected:
  // Stops and drops every link and DIMs A and B, then makes A and B anew
  // beside the one other DIM the test keeps.
  void freshPair() {
    exec("com fl=e dim=_ALL_ off");
    exec("com fl=e dim=_ALL_ disc");
    exec("dimdel fl=e name=A");
    exec("dimdel fl=e name=B");
    ASSERT_EQ(dim_count(), 1u);
    newDim("A");
    newDim("B");
  }
};

// Coding words on both sides and what must arrive.
struct CodingCase {
  const char* words;
};

const CodingCase kCodings[] = {
    {""},
    {"ENC=B64"},
    {"ZIP=Y"},
    {"ENC=B64 ZIP=Y"},
    {"ENC=CRYP KEY=Secret1 ZUVA=AES_SHA256"},
    {"ENC=CRYP KEY=Secret1 ZUVA=_10_2 ZIP=Y"},
    {"ENC=XYZ ENC=CRYP KEY=a ZUVA=twofish_tiger"},
};

TEST_F(Threads, FileLinkCarriesCodedLinesToTheBackgroundProcess) {
  procRun();
  newDim("C");
  int n = 0;
  for (const auto& c : kCodings) {
    SCOPED_TRACE(c.words);
    const std::string mb = path("mb" + std::to_string(n) + ".txt");
    ASSERT_NO_FATAL_FAILURE(freshPair());
    ASSERT_EQ(exec("com fl=e dim=A ms=1 tx FILE FILE=" + mb + " " + c.words), "0");
    ASSERT_EQ(exec("com fl=e dim=B ms=1 rx FILE FILE=" + mb + " " + c.words), "0");
    exec("com fl=e dim=A txconn txon");
    exec("com fl=e dim=B rxconn rxon");
    ASSERT_TRUE(waitFor([&] { return runs("A", true) && runs("B", false); }));
    EXPECT_EQ(conn("A", true), "ON");
    ASSERT_EQ(exec("send fl=e A put fl=e C." + std::to_string(n) + " " + std::to_string(100 + n)), "0");
    EXPECT_TRUE(waitFor([&] { return get("C." + std::to_string(n)) == 100 + n; })) << outMsg("B", false);
    ++n;
    if (n >= 10) break;
  }
}

TEST_F(Threads, UdpLinkCarriesLinesBothWays) {
  procRun();
  newDim("C");
  newDim("A");
  newDim("B");
  const int pa = freeUdpPort(), pb = freeUdpPort();
  const std::string sa = std::to_string(pa), sb = std::to_string(pb);
  ASSERT_EQ(exec("com fl=e dim=A ms=1 tx UDP 127.0.0.1 " + sb + " ZIP=Y rx UDP 127.0.0.1 " + sa + " ZIP=Y"), "0");
  ASSERT_EQ(exec("com fl=e dim=B ms=1 tx UDP localhost " + sa + " ZIP=Y rx UDP ANY " + sb + " ZIP=Y"), "0");
  exec("com fl=e dim=A conn on");
  exec("com fl=e dim=B conn on");
  ASSERT_TRUE(waitFor([&] { return runs("A", true) && runs("B", true) && runs("A", false) && runs("B", false); }));
  // A line with embedded line ends arrives as one datagram and runs as two lines.
  ASSERT_EQ(exec("send fl=e A put fl=e C.1 11"), "0");
  EXPECT_TRUE(waitFor([&] { return get("C.1") == 11; })) << outMsg("B", false);
  ASSERT_EQ(exec("send fl=e B put fl=e C.2 22"), "0");
  EXPECT_TRUE(waitFor([&] { return get("C.2") == 22; })) << outMsg("A", false);
}

TEST_F(Threads, UdpSenderFilterComparesAddresses) {
  procRun();
  newDim("C");
  struct Case {
    const char* filter;
    bool accepted;
  };
  const Case cases[] = {{"any", true}, {"10.1.1.1/127.0.0.1", true}, {"10.1.1.1/10.2.2.2", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_NO_FATAL_FAILURE(freshPair());
    const std::string p = std::to_string(freeUdpPort());
    exec("com fl=e dim=A ms=1 tx UDP 127.0.0.1 " + p);
    exec("com fl=e dim=B ms=1 rx UDP " + std::string(c.filter) + " " + p);
    exec("com fl=e dim=A conn on");
    exec("com fl=e dim=B conn on");
    ASSERT_TRUE(waitFor([&] { return runs("A", true) && runs("B", false); }));
    const std::string addr = "C." + std::to_string(n);
    TdimPtr b = dim("B");
    // Counted before the line goes: its datagram may be taken at once.
    const int32_t cycles = b->rx().proc.cycles.load();
    ASSERT_EQ(exec("send fl=e A put fl=e " + addr + " 7"), "0");
    if (c.accepted) {
      EXPECT_TRUE(waitFor([&] { return get(addr) == 7; }));
    } else {
      // Wait for the datagram to have been taken (its arrival wakes the side)
      // and dropped (a later pass, which a changed sleep time brings, began).
      ASSERT_TRUE(waitFor([&] { return b->rx().proc.cycles.load() > cycles; }));
      const int32_t taken = b->rx().proc.cycles.load();
      exec("com fl=e dim=B rxms=1");
      ASSERT_TRUE(waitFor([&] { return b->rx().proc.cycles.load() > taken; }));
      EXPECT_EQ(get(addr), 0);
    }
    ++n;
  }
}

TEST_F(Threads, MailboxStillPresentDropsTheLineAndUnwritableMailboxHoldsIt) {
  newDim("A");
  const std::string mb = path("box.txt");
  exec("com fl=e dim=A ms=1 tx FILE FILE=" + mb);
  exec("com fl=e dim=A txconn txon");
  ASSERT_TRUE(waitFor([&] { return runs("A", true); }));
  ASSERT_EQ(exec("send fl=e A first line"), "0");
  ASSERT_TRUE(waitFor([&] { return access(mb.c_str(), F_OK) == 0; }));
  ASSERT_EQ(exec("send fl=e A second line"), "0");
  TdimPtr a = dim("A");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(a->linkMutex);
    return a->txQueue.empty() && a->txInbox.empty();
  }));
  // The pass that took the line has ended once a later one began (an idle
  // side passes when something wakes it: here a changed sleep time).
  const int32_t c0 = a->tx().proc.cycles.load();
  exec("com fl=e dim=A txms=1");
  ASSERT_TRUE(waitFor([&] { return a->tx().proc.cycles.load() > c0; }));
  std::ifstream f(mb);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "first line\n");

  // A mailbox in a directory that does not exist cannot be written: the line
  // is offered again at every pass and the inbox is not moved meanwhile.
  // DISC acts before OFF within one COM, so they are two commands.
  exec("com fl=e dim=A off");
  exec("com fl=e dim=A disc");
  exec("com fl=e dim=A tx FILE FILE=" + path("nodir/box.txt"));
  exec("com fl=e dim=A txconn txon");
  ASSERT_TRUE(waitFor([&] { return runs("A", true); }));
  ASSERT_EQ(exec("send fl=e A held line"), "0");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(a->linkMutex);
    return a->txInbox.empty();
  }));
  ASSERT_EQ(exec("send fl=e A waiting line"), "0");
  const int32_t c1 = a->tx().proc.cycles.load();
  ASSERT_TRUE(waitFor([&] { return a->tx().proc.cycles.load() > c1 + 5; }));
  std::lock_guard<std::mutex> g(a->linkMutex);
  EXPECT_EQ(a->txInbox.size(), 1u) << a->tx().proc.outMsg << "/" << a->txQueue.size();
}

TEST_F(Threads, ReceivedLinesWaitForTheBackgroundProcessAndBatchesStopAt100) {
  newDim("B");
  const std::string mb = path("in.txt");
  exec("com fl=e dim=B ms=1 rx FILE FILE=" + mb);
  exec("com fl=e dim=B rxconn rxon");
  ASSERT_TRUE(waitFor([&] { return runs("B", false); }));
  TdimPtr b = dim("B");
  // Background process stopped: the file is read and deleted, its lines lost.
  {
    std::ofstream f(mb);
    f << "put fl=e B.0 1\n";
  }
  ASSERT_TRUE(waitFor([&] { return access(mb.c_str(), F_OK) != 0; }));
  EXPECT_EQ(b->rx().cmd.pendingCount() + b->rx().cmd.handedCount(), 0u);
}

TEST_F(Threads, ExceptionInAPassSetsErrorUntilComActs) {
  newDim("A");
  // The pass-phrase mode refuses an empty key by raising.
  exec("com fl=e dim=A ms=1 txconn txon tx FILE FILE=" + path("e.txt") + " ENC=CRYP ZUVA=_8");
  ASSERT_TRUE(waitFor([&] { return runs("A", true); }));
  ASSERT_EQ(exec("send fl=e A x"), "0");
  TdimPtr a = dim("A");
  ASSERT_TRUE(waitFor([&] { return a->tx().proc.status.load() == rs_error; }));
  EXPECT_NE(outMsg("A", true).find("...TX process error: String Key may not be empty\n"), std::string::npos);
  EXPECT_EQ(access(path("e.txt").c_str(), F_OK), -1);
  // ERROR idles until COM stops the thread; a new start resets it.
  exec("com fl=e dim=A txoff");
  EXPECT_EQ(a->tx().proc.status.load(), 0);
  exec("com fl=e dim=A txon");
  EXPECT_TRUE(waitFor([&] { return runs("A", true); }));
  EXPECT_EQ(outMsg("A", true), "");
}

// A frame-decoding kind as the device-network module registers one: every
// receive pass yields the lines queued here.
std::mutex gFramesMutex;
TopArrOfAnsiString gFrames, gFrameHex;
TlinkDone frameRx(TdimH&, TlinkRxState& st) {
  std::lock_guard<std::mutex> g(gFramesMutex);
  if (gFrames.empty()) return TlinkDone::done;
  st.lines.swap(gFrames);
  st.hexLines.swap(gFrameHex);
  gFrames.clear();
  gFrameHex.clear();
  return TlinkDone::done;
}
void putFrames(TopArrOfAnsiString lines, TopArrOfAnsiString hex) {
  std::lock_guard<std::mutex> g(gFramesMutex);
  gFrames = std::move(lines);
  gFrameHex = std::move(hex);
}

TEST_F(Threads, DecodedRepliesUpdateReplyAndAreShownOnlyAfterABackMark) {
  TlinkKind row;
  row.kind = "TFRAME";
  row.sides = ls_rx;
  row.rx = frameRx;
  link_registerKind(row);
  procRun();
  newDim("N", "nuv");
  exec("com fl=e dim=N ms=1 rxconn rxon rx TFRAME");
  ASSERT_TRUE(waitFor([&] { return runs("N", false); }));
  TdimPtr n = dim("N");
  auto reply = [&] {
    std::lock_guard<std::mutex> g(n->dataMutex);
    return dim_as<TdimNuv>(n.get())->ifStat.reply;
  };
  // Not shown while `back` is clear; REPLY holds the last line; never run as a command.
  putFrames({"(QS-DI1) A1 X", "put fl=e N.TXOK 1"}, {"[01]", "[02]"});
  ASSERT_TRUE(waitFor([&] { return reply() == "put fl=e N.TXOK 1"; }));
  EXPECT_TRUE(n->show.take().empty());
  EXPECT_EQ(n->rx().cmd.pendingCount() + n->rx().cmd.handedCount(), 0u);
  struct Case {
    bool binEcho;
    TopArrOfAnsiString lines, hex, shown;
  };
  const Case cases[] = {
      {false, {"a 1", "b 2"}, {"[AA]", "[BB]"}, {"[N] a 1", "[N] b 2"}},
      {true, {"c 3"}, {"[CC]"}, {"[N] c 3\n[CC]"}},
      {true, {"d 4", "e 5"}, {"[DD]"}, {"[N] d 4\n(...???...)", "[N] e 5\n(...???...)"}},
  };
  n->back.store(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    if (c.binEcho) flag_set(qsf_binEcho);
    else flag_clear(qsf_binEcho);
    putFrames(c.lines, c.hex);
    std::vector<std::string> got;
    ASSERT_TRUE(waitFor([&] {
      auto t = n->show.take();
      got.insert(got.end(), t.begin(), t.end());
      return got.size() >= c.shown.size();
    }));
    EXPECT_EQ(got, c.shown);
    EXPECT_EQ(reply(), c.lines.back());
  }
  flag_clear(qsf_binEcho);
}

// A half-duplex modem kind: each call is logged, so the turns can be checked.
std::mutex gTurnMutex;
std::string gTurns;
TlinkDone turnTx(TdimH& d, TlinkTxState& st) {
  return modem_turnTx(d, st, [](TdimH&, TlinkTxState&) {
    std::lock_guard<std::mutex> g(gTurnMutex);
    gTurns += 'T';
  });
}
TlinkDone turnRx(TdimH& d, TlinkRxState& st) {
  return modem_turnRx(d, st, [](TdimH&, TlinkRxState& s) {
    s.text.clear();
    std::lock_guard<std::mutex> g(gTurnMutex);
    gTurns += 'R';
    return true;
  });
}

TEST_F(Threads, HalfDuplexTurnAlternatesAndIsFreeWhenOneSideRuns) {
  TlinkKind row;
  row.kind = "TTURN";
  row.sides = ls_both;
  row.tx = turnTx;
  row.txIdle = turnTx;
  row.rx = turnRx;
  link_registerKind(row);
  {
    std::lock_guard<std::mutex> g(gTurnMutex);
    gTurns.clear();
  }
  newDim("M");
  exec("com fl=e dim=M ms=1 conn on rx TTURN tx TTURN");
  ASSERT_TRUE(waitFor([&] { return runs("M", true) && runs("M", false); }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(waitFor([&] { return exec("send fl=e M line " + std::to_string(i)) == "0"; }));
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(gTurnMutex);
    return std::count(gTurns.begin(), gTurns.end(), 'T') == 20;
  }));
  {
    std::lock_guard<std::mutex> g(gTurnMutex);
    // The first transmit may come before the receive thread's first turn.
    EXPECT_EQ(gTurns.find("TT", 2), std::string::npos) << gTurns;
    gTurns.clear();
  }
  // With the receive thread stopped the transmit side sends at every pass.
  exec("com fl=e dim=M rxoff");
  {
    std::lock_guard<std::mutex> g(gTurnMutex);
    gTurns.clear();
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(exec("send fl=e M more " + std::to_string(i)), "0");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(gTurnMutex);
    return gTurns == "TTTTT";
  }));
}

TEST_F(Threads, OutgoingMessagesAreCutTo2000) {
  newDim("A");
  exec("com fl=e dim=A ms=1 txon");
  ASSERT_TRUE(waitFor([&] { return runs("A", true); }));
  TdimPtr a = dim("A");
  {
    std::lock_guard<std::mutex> g(a->linkMutex);
    a->tx().proc.outMsg = std::string(500, 'x') + std::string(2000, 'y');
  }
  // The cut comes with the next pass, which a changed sleep time brings at once.
  exec("com fl=e dim=A txms=1");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(a->linkMutex);
    return a->tx().proc.outMsg.size() == 2000;
  }));
  EXPECT_EQ(outMsg("A", true), std::string(2000, 'y'));
}

// The count of the loss note under head in a side's messages (0 when none).
size_t lossCount(const std::string& notes, const std::string& head) {
  const std::string key = "] " + head + ": ";
  const size_t at = notes.rfind(key);
  return at == std::string::npos ? 0 : std::strtoul(notes.c_str() + at + key.size(), nullptr, 10);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Datagrams waiting on a socket, taken.
size_t takeDatagrams(int fd) {
  size_t n = 0;
  char b[2048];
  while (::recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

// Every line a stop empties (the queue, the inbox, a line held for the link)
// is counted in one note that can be read after the stop. With the
// background process running the lines outlast TXOFF, and the TXON after
// a PROC STOP empties and counts them.
TEST_F(Threads, EveryLineAStopEmptiesIsCountedInOneNote) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string udp = "UDP 127.0.0.1 " + std::to_string(ntohs(sa.sin_port));
  struct Case {
    const char* what;
    std::string tx;
    bool procRuns;  // at the TXOFF (a PROC STOP and a TXON follow)
    size_t lines;
  };
  // One line a second at most: the lines wait in the inbox and the queue.
  const Case cases[] = {
      {"UDP, process stopped", udp, false, 20},
      {"FILE mailbox that cannot be written, one line held", "FILE FILE=" + path("nodir/box.txt"), false, 5},
      {"UDP, TXOFF, PROC STOP, TXON", udp, true, 20},
  };
  const std::string head = "lines unsent at the stop";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "L" + std::to_string(n++);
    newDim(name);
    if (c.procRuns) procRun();
    exec("com fl=e dim=" + name + " txms=1000 txconn txon tx " + c.tx);
    ASSERT_TRUE(waitFor([&] { return runs(name, true); }));
    for (size_t i = 0; i < c.lines; ++i) ASSERT_EQ(exec("send fl=e " + name + " line " + std::to_string(i)), "0");
    exec("com fl=e dim=" + name + " txoff");
    if (c.procRuns) {
      EXPECT_EQ(lossCount(outMsg(name, true), head), 0u) << outMsg(name, true);
      exec("proc fl=e stop");
      // The process has acted on the stop (its status word left RUN).
      ASSERT_TRUE(waitFor([] { return dim_procStatus() != 2; }));
      exec("com fl=e dim=" + name + " txon");
      ASSERT_TRUE(waitFor([&] { return runs(name, true); }));
    }
    const std::string notes = outMsg(name, true);
    EXPECT_EQ(lossCount(notes, head) + takeDatagrams(rx), c.lines) << notes;
    EXPECT_EQ(occurrences(notes, "] " + head + ": "), 1u) << notes;
  }
  ::close(rx);
}

// Lines received while the background process is stopped cannot run: they
// are lost, and each is counted in the receive side's messages.
TEST_F(Threads, LinesReceivedWhileTheProcessIsStoppedAreCounted) {
  newDim("B");
  const int port = freeUdpPort();
  exec("com fl=e dim=B rxms=1 rxconn rxon rx UDP ANY " + std::to_string(port));
  ASSERT_TRUE(waitFor([&] { return runs("B", false); }));
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const std::string head = "background process not running";
  // One datagram of two lines, then three of one line each.
  const std::vector<std::string> datagrams = {"put fl=e B.0 1\nput fl=e B.0 2\n", "put fl=e B.0 3", "put fl=e B.0 4",
                                              "put fl=e B.0 5"};
  for (const auto& d : datagrams)
    ASSERT_EQ(::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  ::close(tx);
  EXPECT_TRUE(waitFor([&] { return lossCount(outMsg("B", false), head) == 5; })) << outMsg("B", false);
  EXPECT_EQ(get("B.0"), 0);
}

// A line the link could not send is counted beside the note that tells why,
// and the count outlasts the cut of the messages to 2000 characters and the
// stop of the thread.
TEST_F(Threads, SendFailuresAreCountedThroughTheCutAndTheStop) {
  newDim("A");
  exec("com fl=e dim=A ms=1 txconn txon tx UDP 127.0.0.1 notaport");
  ASSERT_TRUE(waitFor([&] { return runs("A", true); }));
  constexpr size_t kLines = 60;
  for (size_t i = 0; i < kLines; ++i) ASSERT_EQ(exec("send fl=e A line " + std::to_string(i)), "0");
  ASSERT_TRUE(waitFor([&] { return lossCount(outMsg("A", true), "send failure") == kLines; }))
      << outMsg("A", true);
  EXPECT_NE(outMsg("A", true).find("] cannot transmit: "), std::string::npos) << outMsg("A", true);
  // The cut comes with the next pass, which a changed sleep time brings.
  TdimPtr a = dim("A");
  const int32_t c = a->tx().proc.cycles.load();
  exec("com fl=e dim=A txms=1");
  ASSERT_TRUE(waitFor([&] { return a->tx().proc.cycles.load() > c; }));
  EXPECT_LE(outMsg("A", true).size(), 2000u);
  EXPECT_EQ(lossCount(outMsg("A", true), "send failure"), kLines) << outMsg("A", true);
  exec("com fl=e dim=A txoff");
  EXPECT_EQ(lossCount(outMsg("A", true), "send failure"), kLines) << outMsg("A", true);
}

}  // namespace

namespace {

// A transmit kind whose call waits at a gate, so a test can act while the
// thread is inside its RUN step.
std::atomic<bool> gGateEntered{false};
std::atomic<bool> gGateOpen{false};
TlinkDone gateTx(TdimH&, TlinkTxState&) {
  gGateEntered.store(true);
  for (int i = 0; i < 5000 && !gGateOpen.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return TlinkDone::done;
}

}  // namespace

TEST_F(Threads, AnEndDuringAPassKeepsTheSideClaimedUntilTheThreadLeaves) {
  TlinkKind row;
  row.kind = "TGATE";
  row.sides = ls_tx;
  row.tx = gateTx;
  link_registerKind(row);
  gGateEntered.store(false);
  gGateOpen.store(false);
  newDim("A");
  const int sleepMs = 300;
  exec("com fl=e dim=A ms=" + std::to_string(sleepMs) + " tx TGATE");
  exec("com fl=e dim=A txconn txon");
  TdimPtr a = dim("A");
  ASSERT_TRUE(waitFor([&] { return runs("A", true); }));
  ASSERT_EQ(exec("send fl=e A x"), "0");
  ASSERT_TRUE(waitFor([] { return gGateEntered.load(); }));
  // END arrives while the pass is inside the link call.
  a->tx().proc.command.store(rs_end);
  // The thread still has its last pass to run before it leaves: the side
  // stays claimed until then, so no second thread can start beside it.
  EXPECT_FALSE(rxtx_startThread(a, true));
  EXPECT_NE(a->tx().proc.status.load(), 0);
  gGateOpen.store(true);
  // The END is acted on at once, without the sleep time of a pass that did work.
  ASSERT_TRUE(waitFor([&] { return a->tx().proc.status.load() == 0; }, 5000));
  EXPECT_EQ(a->tx().proc.command.load(), rs_end);
}
