// COM: its words, the two parameter lists, the fixed order of its actions,
// hidden key entry, and the opening and closing rules of every kind.
#include "links/link_fixture.h"

#include <pty.h>

#include "console/terminal.h"
#include "links/io/serial.h"

namespace {

class Com : public LinkTest {
 protected:
  // Runs a COM line with output on and returns what it printed.
  static std::string shown(const std::string& line) {
    flag_set(qsf_echo);
    OutCapture cap;
    EXPECT_EQ(exec(line), "0");
    std::string t = cap.take();
    flag_clear(qsf_echo);
    return t;
  }
  static TopArrOfAnsiString params(const std::string& name, bool tx) { return *link_params(*dim_find(name), tx); }
};

TEST_F(Com, ParameterListsFollowTheLastRxOrTxWord) {
  newDim("P1");
  struct Case {
    const char* words;
    TopArrOfAnsiString rx, tx;
  };
  const Case cases[] = {
      {"rx UDP ANY 33330", {"UDP", "ANY", "33330"}, {}},
      {"tx _SHARE_ rx FILE  file=A.txt", {"FILE", "file=A.txt"}, {"_SHARE_"}},
      {"rx UDP ANY 1 tx UDP host 2 rx ENC=B64", {"UDP", "ANY", "1", "rx", "ENC=B64"}, {"UDP", "host", "2"}},
      {"rx rx FILE", {"rx", "FILE"}, {}},
      {"TX Udp Host.Name 9 ZIP=Y", {}, {"Udp", "Host.Name", "9", "ZIP=Y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    TdimPtr d = dim("P1");
    {
      std::lock_guard<std::mutex> g(d->linkMutex);
      d->rx().setParams({});
      d->tx().setParams({});
    }
    exec(std::string("com fl=e dim=p1 ") + c.words);
    EXPECT_EQ(params("P1", false), c.rx);
    EXPECT_EQ(params("P1", true), c.tx);
    if (!c.rx.empty()) {
      EXPECT_EQ(conn("P1", false), "OFF");
    }
  }
}

TEST_F(Com, ActionsRunInTheirFixedOrderWhateverTheWordOrder) {
  newDim("P1");
  const std::string out =
      shown("com txon rxreconn rxms=5 clroutmsg dim=P1 txconn xyz tx FILE FILE=" + path("m") + " key=hidden1");
  const char* order[] = {"...setting DIM P1 comm. parameters",
                         "...clearing DIM P1 RX outgoing messages",
                         "...clearing DIM P1 TX outgoing messages",
                         "...TX: FILE FILE=" /* key word left out */,
                         "...DIM P1 connected",
                         "...setting RX process auto reconnect",
                         "...setting RX process sleep time",
                         "...starting TX process for DIM P1"};
  size_t at = 0;
  for (const char* line : order) {
    size_t f = out.find(line, at);
    ASSERT_NE(f, std::string::npos) << line << "\n" << out;
    at = f;
  }
  EXPECT_EQ(out.find("hidden1"), std::string::npos);
  EXPECT_EQ(out.find("XYZ"), std::string::npos);
  EXPECT_EQ(dim("P1")->rx().proc.sleepMs.load(), 5);
  EXPECT_EQ(dim("P1")->rx().proc.reconnect.load(), 1);
  EXPECT_EQ(dim("P1")->tx().proc.reconnect.load(), 0);
  ASSERT_TRUE(waitFor([&] { return runs("P1", true); }));
  // A running thread is left alone, without a message; stopping says so once.
  EXPECT_EQ(shown("com dim=P1 txon").find("starting"), std::string::npos);
  EXPECT_NE(shown("com dim=P1 off").find("...stopping TX process for DIM P1"), std::string::npos);
  EXPECT_EQ(dim("P1")->tx().proc.status.load(), 0);
  EXPECT_EQ(shown("com dim=P1 off").find("stopping"), std::string::npos);
}

TEST_F(Com, AllOffStopsEveryRunningThreadDimByDim) {
  newDim("A");
  newDim("B");
  newDim("C");
  exec("com fl=e dim=A ms=0 on");
  exec("com fl=e dim=C ms=0 txon");
  ASSERT_TRUE(waitFor([&] { return runs("A", true) && runs("A", false) && runs("C", true); }));
  const std::string out = shown("com dim=_ALL_ off");
  const char* order[] = {"...setting DIM A comm. parameters", "...stopping TX process for DIM A",
                         "...stopping RX process for DIM A", "...setting DIM B comm. parameters",
                         "...setting DIM C comm. parameters", "...stopping TX process for DIM C"};
  size_t at = 0;
  for (const char* line : order) {
    size_t f = out.find(line, at);
    ASSERT_NE(f, std::string::npos) << line << "\n" << out;
    at = f;
  }
  EXPECT_EQ(out.find("process for DIM B"), std::string::npos);
  EXPECT_EQ(out.find("RX process for DIM C"), std::string::npos);
  for (const char* n : {"A", "B", "C"}) {
    EXPECT_EQ(dim(n)->tx().proc.status.load(), 0);
    EXPECT_EQ(dim(n)->rx().proc.status.load(), 0);
  }
}

TEST_F(Com, SleepTimesDimSelectionAndRefusals) {
  newDim("A");
  newDim("B");
  newDim("C");
  struct Case {
    const char* line;
    const char* message;  // expected in the output ("" for none)
    int a, b, c;          // transmit sleep times afterwards
  };
  const Case cases[] = {
      {"com ms=2000 dim=A", "", 10, 10, 10},
      {"com ms=abc dim=A", "Wrong process sleep time. Must be between 0 and 1000 milliseconds.", 10, 10, 10},
      {"com txms=0 dim=B", "...setting TX process sleep time", 10, 0, 10},
      {"com dim=_ALL_ dim=B ms=7", "", 7, 7, 10},
      {"com dim=_ALL_ dim=NOSUCH ms=8", "", 8, 8, 8},
      {"com dim=nosuch on", "...error DIM: NOSUCH no exists", 8, 8, 8},
      {"com dim=A ms=1 ms=9", "", 9, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = shown(c.line);
    if (*c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(dim("A")->tx().proc.sleepMs.load(), c.a);
    EXPECT_EQ(dim("B")->tx().proc.sleepMs.load(), c.b);
    EXPECT_EQ(dim("C")->tx().proc.sleepMs.load(), c.c);
  }
  // Parameters of a side that is "ON" stay as they were.
  exec("com fl=e dim=A rxconn rx FILE FILE=" + path("x"));
  ASSERT_EQ(conn("A", false), "ON");
  EXPECT_NE(shown("com dim=A rx UDP ANY 33330").find("...error setting RX parameters"), std::string::npos);
  EXPECT_EQ(params("A", false)[0], "FILE");
  // HELP stops the action; FL=? returns the help.
  EXPECT_EQ(shown("com dim=B help txon").find("starting"), std::string::npos);
  EXPECT_EQ(dim("B")->tx().proc.status.load(), 0);
  std::string r = exec("com dim=B fl=? txon");
  EXPECT_NE(r.find("Help: DIMCOM"), std::string::npos);
  EXPECT_NE(r.find("full command language"), std::string::npos);
}

TEST_F(Com, AskedKeysAreReadHiddenAndNeverShown) {
  newDim("P1");
  newDim("P2");
  TScriptTerminal term(true);
  TterminalScope scope(term);
  term.type("s3cret\r");
  const std::string out = shown("com dim=_ALL_ rx FILE FILE=a.txt KEY=_ASK_ ENC=CRYP");
  EXPECT_NE(out.find("...insert P1 RX KEY: "), std::string::npos) << out;
  // The typed key stays for the following DIMs of _ALL_.
  EXPECT_EQ(out.find("...insert P2"), std::string::npos);
  EXPECT_NE(out.find("...RX: FILE FILE=a.txt ENC=CRYP"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  TopArrOfAnsiString want = {"FILE", "FILE=a.txt", "KEY=s3cret", "ENC=CRYP"};
  EXPECT_EQ(params("P1", false), want);
  EXPECT_EQ(params("P2", false), want);

  // Off the console thread the entry is refused and the list is not set.
  std::string r;
  std::thread t([&] { r = shown("com dim=P1 tx FILE FILE=b.txt zuva=_ask_"); });
  t.join();
  EXPECT_NE(r.find("refused"), std::string::npos) << r;
  EXPECT_NE(r.find("...error setting TX parameters"), std::string::npos);
  EXPECT_TRUE(params("P1", true).empty());
}

// A kind with a serial port, registered as a later module registers its
// kinds, to reach the serial set-up of the opening code.
TlinkDone testSerialTx(TdimH&, TlinkTxState&) { return TlinkDone::done; }
TlinkDone testSerialRx(TdimH&, TlinkRxState&) { return TlinkDone::done; }

void registerTestSerial() {
  // A kind whose functions are not built: its sides report that.
  TlinkKind none;
  none.kind = "TNONE";
  none.sides = ls_both;
  link_registerKind(none);

  TlinkKind row;
  row.kind = "TESTSER";
  row.sides = ls_both;
  row.wordsNeeded = 3;
  row.open = link_openSerial;
  row.tx = testSerialTx;
  row.rx = testSerialRx;
  link_registerKind(row);
}

struct Pty {
  int master = -1, slave = -1;
  std::string name;
  Pty() {
    char n[256];
    if (openpty(&master, &slave, n, nullptr, nullptr) == 0) name = n;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

TEST_F(Com, OpeningRulesOfTheKinds) {
  registerTestSerial();
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  const std::string port = std::to_string(freeUdpPort());
  struct Case {
    const char* type;
    std::string words;  // COM words of the parameter lists
    const char* rxSel;
    const char* txSel;
    bool ok;
    const char* rxConn;
    const char* txConn;
    const char* note;  // expected in one of the outMsg texts
  };
  const Case cases[] = {
      {"i32", "rx FILE", "RX", "", true, "ON", "", ""},
      {"i32", "tx FILE file=x", "RX", "TX", false, "", "ON", ""},
      {"i32", "rx UDP ANY " + port + " notanaddress", "RX", "", true, "ON", "", ""},
      {"i32", "tx UDP 127.0.0.1", "", "TX", false, "", "OFF", ""},
      {"i32", "rx NUVUSB /dev/null 115200", "RX", "", false, "OFF", "", ""},
      // A device that is not there: the side goes "ON" with the reason noted,
      // and its thread reconnects it once the device is there.
      {"nuv", "rx NUVUSB /nonexistent/tty 115200", "RX", "", true, "ON", "", "] cannot open /nonexistent/tty: "},
      {"i32", "rx TNONE a b", "RX", "", false, "OFF", "", "TNONE RX link not available"},
      {"i32", "rx WEQ232 " + pty.name + " 9600", "RX", "", false, "OFF", "", ""},
      {"i32", "rx SMTP tx IMAP", "RX", "TX", false, "OFF", "OFF", ""},
      {"i32", "rx SMS 1", "RX", "", false, "OFF", "", " connection error !!!"},
      {"i32", "rx AT232 " + pty.name + " 9600 8-N", "RX", "", false, "OFF", "", "] bad line format 8-N\n"},
      {"i32", "rx TESTSER " + pty.name + " 9600", "RX", "", true, "ON", "", ""},
      {"i32", "rx TESTSER /nonexistent/tty 9600", "RX", "", true, "ON", "", "cannot open /nonexistent/tty"},
      {"i32", "rx TESTSER " + pty.name + " fast", "RX", "", false, "OFF", "", "] bad baud rate fast\n"},
      {"i32", "rx TESTSER " + pty.name + " 9600 tx _SHARE_", "RX", "", true, "ON", "ON", ""},
      {"i32", "rx TESTSER " + pty.name + " 9600 tx _SHARE_", "", "TX", false, "OFF", "OFF", ""},
      {"i32", "rx _SHARE_ tx UDP 127.0.0.1 " + port, "", "TX", true, "ON", "ON", ""},
      {"i32", "rx FILE", "XX", "", false, "OFF", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const std::string name = "K" + std::to_string(n++);
    newDim(name, c.type);
    exec("com fl=e dim=" + name + " " + c.words);
    // A side already "ON" is not reopened and counts as failed.
    if (n == 2) {
      ASSERT_TRUE(com_connectDim(name, "", "TX"));
    }
    EXPECT_EQ(com_connectDim(name, c.rxSel, c.txSel), c.ok);
    EXPECT_EQ(conn(name, false), c.rxConn);
    EXPECT_EQ(conn(name, true), c.txConn);
    if (*c.note) {
      EXPECT_NE((outMsg(name, false) + outMsg(name, true)).find(c.note), std::string::npos);
    }
    TdimPtr d = dim(name);
    std::lock_guard<std::mutex> g(d->linkMutex);
    if (std::string(c.rxConn) == "ON" && std::string(c.txConn) == "ON") {
      EXPECT_EQ(d->rx().link, d->tx().link);
    }
    if (!d->rx().paramList().empty()) {
      EXPECT_NE(str_upper(d->rx().paramList()[0]), "NUVUSB");
    }
  }
  // Closing: an "OFF" side counts as closed; the owner takes the sharing side with it.
  EXPECT_TRUE(com_disconnectDim("K0", "", "TX"));
  EXPECT_TRUE(com_disconnectDim("K14", "RX", ""));
  EXPECT_EQ(conn("K14", true), "OFF");
  EXPECT_EQ(link_object(*dim("K14"), true), nullptr);
  EXPECT_FALSE(com_connectDim("NOSUCH", "RX", ""));
  EXPECT_FALSE(com_disconnectDim("k0", "RX", ""));  // names are compared exactly
}

TEST_F(Com, ClosingWaitsForTheThreadsOfBothSides) {
  const std::string port = std::to_string(freeUdpPort());
  newDim("S");
  exec("com fl=e dim=S ms=1 conn rx UDP ANY " + port + " tx _SHARE_");
  ASSERT_EQ(conn("S", true), "ON");
  exec("com fl=e dim=S txon");
  ASSERT_TRUE(waitFor([&] { return runs("S", true); }));
  // The receive side owns the socket that the running transmit side shares.
  EXPECT_FALSE(com_disconnectDim("S", "RX", ""));
  EXPECT_EQ(conn("S", false), "ON");
  exec("com fl=e dim=S rxon");
  ASSERT_TRUE(waitFor([&] { return runs("S", false); }));
  exec("com fl=e dim=S txoff");
  // Its own thread runs: still refused.
  EXPECT_FALSE(com_disconnectDim("S", "RX", ""));
  exec("com fl=e dim=S rxoff");
  EXPECT_TRUE(com_disconnectDim("S", "RX", ""));
  EXPECT_EQ(conn("S", true), "OFF");
  // Port in use: a second DIM cannot bind it while the first holds it. The
  // side goes "ON" with the system's reason kept in its messages, also
  // through the reset of its thread started by the same COM, and its thread
  // opens the socket once the port is free.
  newDim("T");
  newDim("U");
  exec("com fl=e dim=T rxconn rx UDP ANY " + port);
  ASSERT_EQ(conn("T", false), "ON");
  flag_set(qsf_echo);
  OutCapture cap;
  exec("com dim=U ms=1 rxconn rxreconn rxon rx UDP ANY " + port);
  flag_clear(qsf_echo);
  EXPECT_NE(cap.take().find("...DIM U connected"), std::string::npos);
  EXPECT_EQ(conn("U", false), "ON");
  EXPECT_EQ(link_object(*dim("U"), false), nullptr);
  const std::string reason = "] UDP error: ";
  // Its thread has passed its reset (it retries the opening from there).
  ASSERT_TRUE(waitFor([&] {
    const int32_t s = dim("U")->rx().proc.status.load();
    return s == rs_run || s == rs_reconnect;
  })) << outMsg("U", false);
  EXPECT_NE(outMsg("U", false).find(reason), std::string::npos) << outMsg("U", false);
  EXPECT_NE(outMsg("U", false).find("in use"), std::string::npos) << outMsg("U", false);
  // Retried while the port stays busy, told once.
  const int32_t c = dim("U")->rx().proc.cycles.load();
  ASSERT_TRUE(waitFor([&] { return dim("U")->rx().proc.cycles.load() > c + 3; }));
  const std::string msg = outMsg("U", false);
  EXPECT_EQ(msg.find(reason), msg.rfind(reason)) << msg;
  exec("com fl=e dim=T rxdisc");
  ASSERT_TRUE(waitFor([&] { return link_object(*dim("U"), false) != nullptr && runs("U", false); }));
}

}  // namespace
