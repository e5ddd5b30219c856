// LOG: its words, bad input, the switch-off handshake, the conditions under
// which records are collected, the bound on waiting records, and the log
// file as the background process writes it.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/files.h"
#include "links/core/log_fixture.h"
#include "process/process_internal.h"

namespace {

class Log : public LogFixture {
 protected:
  // Runs a line with the global echo on and returns what it printed.
  static std::string printed(const std::string& line) {
    OutCapture cap;
    flag_set(qsf_echo);
    exec(line);
    flag_clear(qsf_echo);
    return cap.text();
  }
  static size_t pendingRecords(TrxtxLog& log) { return log.save.pendingCount() + log.save.handedCount(); }
  // Takes every waiting record, handed or pending, in order.
  static std::vector<std::string> takeAll(TrxtxLog& log) {
    std::vector<std::string> all = log.save.take();
    log.save.flush();
    for (auto& r : log.save.take()) all.push_back(std::move(r));
    return all;
  }
  static std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static int modeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(Log, WordsSetTheirFields) {
  TdimPtr d = dim("P");
  EXPECT_EQ(exec("log fl=e dim=p TxLoG=on txfile=Tx.Log txdata=write,,Set txsavetime=5 txmaxsize=7 txregexp=ON "
                 "rxbindata=3>86,86,$A>ff,, rxdata=GET rxfile=rx.log rxsavetime=0 unknown=word"),
            "0");
  {
    std::lock_guard<std::mutex> g(d->linkMutex);
    EXPECT_EQ(d->tx().log.fileName, "Tx.Log");
    EXPECT_EQ(d->tx().log.patterns, (TopArrOfAnsiString{"write", "Set"}));
    EXPECT_EQ(d->rx().log.patterns, (TopArrOfAnsiString{"GET"}));
    EXPECT_EQ(d->rx().log.hexPatterns, (TopArrOfAnsiString{"86", "86", "ff"}));
    EXPECT_EQ(d->rx().log.hexPos, (std::vector<int32_t>{3, -1, 10}));
    EXPECT_EQ(d->rx().log.fileName, "rx.log");
  }
  EXPECT_TRUE(d->tx().log.enabled.load());
  EXPECT_FALSE(d->rx().log.enabled.load());
  EXPECT_TRUE(d->tx().log.useRegex.load());
  EXPECT_FALSE(d->rx().log.useRegex.load());
  EXPECT_EQ(d->tx().log.periodSec.load(), 5);
  EXPECT_EQ(d->rx().log.periodSec.load(), 0);
  EXPECT_EQ(d->tx().log.maxKB.load(), 7);
  EXPECT_EQ(d->rx().log.maxKB.load(), 100);

  // Values that are not accepted leave the fields as they were.
  struct Bad {
    const char* words;
    const char* message;  // printed, "" for none
  };
  const std::vector<Bad> bad = {
      {"rxmaxsize=0", ""},
      {"rxmaxsize=-4", ""},
      {"rxmaxsize=x", "Wrong RX log file max size.\n"},
      {"txmaxsize=99999999999", "Wrong TX log file max size.\n"},
      {"txsavetime=-3", ""},
      {"txsavetime=x", "Wrong TX interval save time.\n"},
      {"rxsavetime=1.5", "Wrong RX interval save time.\n"},
      {"txlog=maybe txregexp=yes", ""},
      {"rxbindata=x>41", "Wrong RX binary data item: x>41.\n"},
      {"txbindata=1>2>3", "Wrong TX binary data item: 1>2>3.\n"},
      {"rxbindata=1>", "Wrong RX binary data item: 1>.\n"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(printed(std::string("log dim=P ") + b.words), b.message) << b.words;
    EXPECT_EQ(d->rx().log.maxKB.load(), 100) << b.words;
    EXPECT_EQ(d->tx().log.maxKB.load(), 7) << b.words;
    EXPECT_EQ(d->tx().log.periodSec.load(), 5) << b.words;
    EXPECT_TRUE(d->tx().log.enabled.load()) << b.words;
    EXPECT_TRUE(d->tx().log.useRegex.load()) << b.words;
  }
  // A bad BINDATA item is left out; the others are stored.
  exec("log fl=e dim=P rxbindata=x>41,2>42");
  std::lock_guard<std::mutex> g(d->linkMutex);
  EXPECT_EQ(d->rx().log.hexPatterns, (TopArrOfAnsiString{"42"}));
  EXPECT_EQ(d->rx().log.hexPos, (std::vector<int32_t>{2}));
}

TEST_F(Log, MissingDimHelpAndQuestionMark) {
  EXPECT_EQ(printed("log dim=nope txlog=on"), "...error reading DIM: NOPE no exists.\n");
  EXPECT_EQ(exec("log fl=e dim=nope"), "0");
  const std::string help = exec("log fl=? dim=P txlog=on");
  EXPECT_EQ(help.rfind("\nHelp: DIMLOG", 0), 0u) << help;
  EXPECT_FALSE(dim("P")->tx().log.enabled.load());
  printed("log dim=P HELP txlog=on");
  EXPECT_FALSE(dim("P")->tx().log.enabled.load());
}

TEST_F(Log, ListingChangesNothingAndDoesNotWait) {
  rxtxlog_setSettleMs(1000);
  TdimPtr d = dim("P");
  d->rx().log.lastSave.store(dt_encode(2026, 1, 2, 3, 4, 5, 6));
  auto t0 = clk_monoMs();
  exec("log fl=e dim=P txfile=t.log txdata=WRITE,set txbindata=2>AB,CD txsavetime=9");
  EXPECT_GE(clk_monoMs() - t0, 900);  // a change settles for a second
  const double txSaved = d->tx().log.lastSave.load();
  t0 = clk_monoMs();
  const std::string out = printed("log fl=L dim=P");
  EXPECT_LT(clk_monoMs() - t0, 1000);  // no settling
  EXPECT_EQ(d->tx().log.lastSave.load(), txSaved);
  const std::string expected =
      "DIM P RX log parameters\n"
      " RX command: OFF\n"
      " RX status: OFF\n"
      " RX file: \n"
      " RX file size: 100 KB.\n"
      " RX save time: 60 sec.\n"
      " RX last save time: 2026.01.02.03.04.05.006\n"
      " RX regExp: OFF\n"
      " RX data: \n"
      " RX binary data: \n"
      "DIM P TX log parameters\n"
      " TX command: OFF\n"
      " TX status: OFF\n"
      " TX file: t.log\n"
      " TX file size: 100 KB.\n"
      " TX save time: 9 sec.\n"
      " TX last save time: " +
      dt_stamp(txSaved) +
      "\n"
      " TX regExp: OFF\n"
      " TX data: WRITE set \n"
      " TX binary data: 2>AB -1>CD \n";
  EXPECT_EQ(out, expected);
}

TEST_F(Log, SettingsChangeKeepsALogOnThatWasAskedForBeforeItsThreadRan) {
  TdimPtr d = dim("P");
  exec("log fl=e dim=P txlog=on rxlog=on");
  ASSERT_FALSE(d->tx().log.enabledAck.load());  // no thread has acknowledged
  exec("log fl=e dim=P txfile=t.log rxfile=r.log");
  EXPECT_TRUE(d->tx().log.enabled.load());
  EXPECT_TRUE(d->rx().log.enabled.load());
  exec("log fl=e dim=P txlog=off txdata=x");
  EXPECT_FALSE(d->tx().log.enabled.load());
  EXPECT_TRUE(d->rx().log.enabled.load());
}

TEST_F(Log, HandshakeWithARunningThread) {
  TdimPtr d = dim("P");
  exec("com fl=e dim=P ms=1 txconn txon tx FILE FILE=" + path("box"));
  ASSERT_TRUE(waitFor([&] { return runs("P", true); }));
  exec("log fl=e dim=P txlog=on txfile=" + path("t.log"));
  ASSERT_TRUE(waitFor([&] { return d->tx().log.enabledAck.load(); }));
  // While LOG changes the settings the thread sees the log off; afterwards it
  // is on again. Holding the DIM's link lock keeps LOG inside its change, so
  // the off state is looked at while it lasts, however busy the machine is.
  rxtxlog_setSettleMs(0);
  std::unique_lock<std::mutex> hold(d->linkMutex);
  std::thread logLine([&] { exec("log fl=e dim=P txdata=A,B"); });
  EXPECT_TRUE(waitFor([&] { return !d->tx().log.enabled.load(); }));
  hold.unlock();
  logLine.join();
  {
    std::lock_guard<std::mutex> g(d->linkMutex);
    EXPECT_EQ(d->tx().log.patterns, (TopArrOfAnsiString{"A", "B"}));
  }
  EXPECT_TRUE(d->tx().log.enabled.load());
  EXPECT_TRUE(waitFor([&] { return d->tx().log.enabledAck.load(); }));
  exec("log fl=e dim=P txlog=off");
  EXPECT_TRUE(waitFor([&] { return !d->tx().log.enabledAck.load(); }));
}

TEST_F(Log, RecordsOnlyWhileEveryConditionHolds) {
  TdimPtr d = dim("P");
  struct Cond {
    const char* name;
    const char* words;
    bool procRuns;
    size_t records;
  };
  const std::vector<Cond> cases = {
      {"all conditions", "txlog=on txfile=t.log txdata=write txsavetime=60", true, 1},
      {"background process stopped", "txlog=on txfile=t.log txdata=write txsavetime=60", false, 0},
      {"log off", "txlog=off txfile=t.log txdata=write txsavetime=60", true, 0},
      {"save time 0", "txlog=on txfile=t.log txdata=write txsavetime=0", true, 0},
      {"no file", "txlog=on txfile= txdata=write txsavetime=60", true, 0},
      {"no pattern", "txlog=on txfile=t.log txdata= txbindata= txsavetime=60", true, 0},
      {"only byte patterns make it run, but never match", "txlog=on txfile=t.log txdata= txbindata=57",
       true, 0},
  };
  for (const auto& c : cases) {
    if (c.procRuns && !proc_running()) procRun();
    if (!c.procRuns && proc_threadAlive()) {
      exec("proc fl=e end");
      ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); }));
    }
    exec(std::string("log fl=e dim=P txbindata= ") + c.words);
    d->tx().log.save.clear();
    rxtxlog_txFilter(*d, "WRITE A1 O1");
    rxtxlog_txFilter(*d, "");  // an empty line is never logged
    EXPECT_EQ(pendingRecords(d->tx().log), c.records) << c.name;
  }
  // The receive side follows the same conditions.
  procRun();
  exec("log fl=e dim=P rxlog=on rxfile=r.log rxdata=get rxsavetime=0");
  rxtxlog_rxFilter(*d, "A1 GET 00", "[FA-00]");
  EXPECT_EQ(pendingRecords(d->rx().log), 0u);
  exec("log fl=e dim=P rxsavetime=1");
  rxtxlog_rxFilter(*d, "A1 GET 00", "[FA-00]");
  EXPECT_EQ(pendingRecords(d->rx().log), 1u);
}

TEST_F(Log, WaitingRecordsAreBoundedAndTheDropsCounted) {
  procRun();
  TdimPtr d = dim("P");
  // A cap far above what waits, so that only the bound on waiting records acts.
  exec("log fl=e dim=P txlog=on txfile=t.log txdata=x txsavetime=60 txmaxsize=20000");
  const std::string line = "x" + std::string(256 * 1024, 'y');
  for (int i = 0; i < 20; ++i) rxtxlog_txFilter(*d, line);
  size_t bytes = 0, n = 0;
  d->tx().log.save.withPending([&](std::vector<std::string>& p) {
    n = p.size();
    for (const auto& r : p) bytes += r.size();
  });
  EXPECT_LE(bytes, kLogPendingMaxBytes);
  // The first record was handed over at once; 16 more pass 4 MiB by their
  // headers.
  EXPECT_EQ(d->tx().log.save.handedCount(), 1u);
  EXPECT_EQ(n, 15u);
  const std::string msg = outMsg("P", true);
  EXPECT_EQ(count(msg, "TX log records over 4 MiB waiting: 4 line(s) dropped"), 1u) << msg;
  // Once the records are taken there is room again.
  EXPECT_EQ(takeAll(d->tx().log).size(), 16u);
  rxtxlog_txFilter(*d, line);
  EXPECT_EQ(pendingRecords(d->tx().log), 1u);
}

TEST_F(Log, PasswordsAreMaskedInRecords) {
  procRun();
  TdimPtr d = dim("P");
  exec("log fl=e dim=P txlog=on txfile=t.log txdata=confmode txsavetime=60 rxlog=on rxfile=r.log rxdata=pwd "
       "rxsavetime=60");
  rxtxlog_txFilter(*d, "_BACK_ ENTERCONFMODE A1 1234567");
  rxtxlog_rxFilter(*d, "(QS-DO1) A1 GET_ADMPWD 00 012345670123456", "[FA-01-02-03-04-05-06-07-08-F5]");
  const auto txAll = takeAll(d->tx().log), rxAll = takeAll(d->rx().log);
  ASSERT_EQ(txAll.size(), 1u);
  ASSERT_EQ(rxAll.size(), 1u);
  const std::string &tx = txAll[0], &rx = rxAll[0];
  EXPECT_NE(tx.find("\n_BACK_ ENTERCONFMODE A1 ***\n"), std::string::npos) << tx;
  EXPECT_EQ(tx.find("1234567"), std::string::npos);
  EXPECT_NE(rx.find("\n(QS-DO1) A1 GET_ADMPWD 00 ***\n[FA-01-02-03-04-05-06-**-**-F5]\n"), std::string::npos) << rx;
}

TEST_F(Log, LogFileKeepsItsNewestPartOwnerOnly) {
  const std::string f = path("cap.log");
  {
    std::ofstream o(f);
    o << std::string(1500, 'o') << "\n";
  }
  ::chmod(f.c_str(), 0644);
  std::string err;
  proc_mainThread_saveLogFile(err, "\n<X>\nnew", f, 1);
  EXPECT_EQ(err, "");
  const std::string all = std::string(1500, 'o') + "\n" + "\n<X>\nnew";
  EXPECT_EQ(readFile(f), all.substr(all.size() - 1024) + "\n");
  EXPECT_EQ(modeOf(f), 0600);
  proc_mainThread_saveLogFile(err, "z", path("nodir/x.log"), 1);
  EXPECT_EQ(err.rfind("\"" + path("nodir/x.log") + "\" error: ", 0), 0u) << err;
}

TEST_F(Log, TransmitLogWrittenByTheBackgroundProcess) {
  procRun();
  TdimPtr d = dim("P");
  const std::string f = path("tx.log");
  // The mailbox's directory is missing: the link holds the line and offers
  // it again at every pass, yet it is logged once.
  exec("com fl=e dim=P ms=1 txconn txon tx FILE FILE=" + path("nodir/box"));
  ASSERT_TRUE(waitFor([&] { return runs("P", true); }));
  exec("log fl=e dim=P txlog=on txdata=held,WRITE txsavetime=1 txfile=" + f);
  ASSERT_EQ(exec("send fl=e P _BACK_ held line"), "0");
  ASSERT_TRUE(waitFor([&] { return file_exists(f); }, 10000));
  const int64_t cycles = d->tx().proc.cycles.load();
  ASSERT_TRUE(waitFor([&] { return d->tx().proc.cycles.load() > cycles + 20; }));
  const std::string text = readFile(f);
  EXPECT_EQ(count(text, "\n<HELD>\n["), 1u) << text;
  EXPECT_NE(text.find("] \n_BACK_ held line\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(modeOf(f), 0600);
}

TEST_F(Log, UnwritableLogFileKeepsItsRecords) {
  procRun();
  TdimPtr d = dim("P");
  exec("log fl=e dim=P txlog=on txdata=x txsavetime=1 txfile=" + path("nodir/tx.log"));
  exec("com fl=e dim=P ms=1 txconn txon tx FILE FILE=" + path("box"));
  ASSERT_TRUE(waitFor([&] { return runs("P", true); }));
  ASSERT_EQ(exec("send fl=e P x1"), "0");
  ASSERT_TRUE(waitFor([&] { return file_exists(path("box")); }));
  // Several save attempts later the record still waits; the thread, the
  // process and the console go on.
  clk_sleepMs(1500);
  // A save attempt holds the record for a moment before it goes back.
  EXPECT_TRUE(waitFor([&] { return pendingRecords(d->tx().log) == 1u; }));
  EXPECT_TRUE(runs("P", true));
  EXPECT_TRUE(proc_running());
  exec("log fl=e dim=P txfile=" + path("tx.log"));
  EXPECT_TRUE(waitFor([&] { return file_exists(path("tx.log")); }, 5000));
  EXPECT_NE(readFile(path("tx.log")).find("\nx1\n"), std::string::npos);
}

std::atomic<int64_t> gProcPasses{0};
void countProcPass() { ++gProcPasses; }

TEST_F(Log, LogThatCannotWriteIsNotedOnceAndWritesWhenItCan) {
  // Passes of the background process, each of which tries the save again.
  proc_setPassProbe(countProcPass);
  struct ProbeOff {
    ~ProbeOff() { proc_setPassProbe(nullptr); }
  } probeOff;
  procRun();
  TdimPtr d = dim("P");
  const std::string folder = path("logs"), f = folder + "/tx.log";
  exec("com fl=e dim=P ms=1 txconn txon tx UDP 127.0.0.1 " + std::to_string(freeUdpPort()));
  ASSERT_TRUE(waitFor([&] { return runs("P", true); }));
  exec("log fl=e dim=P txlog=on txdata=rec txsavetime=1 txfile=" + f);
  const std::string note = "TX log file \"" + f + "\" cannot be written: ";
  auto failing = [&] {
    std::lock_guard<std::mutex> g(d->linkMutex);
    return d->tx().log.saveFailing;
  };
  // How the folder goes away, and how it comes back.
  struct Case {
    const char* name;
    std::string breakIt, mendIt;
  };
  const std::vector<Case> cases = {
      {"folder removed", "rm -rf '" + folder + "'", "mkdir '" + folder + "'"},
      {"parent is a file", "rm -rf '" + folder + "' && touch '" + folder + "'",
       "rm -f '" + folder + "' && mkdir '" + folder + "'"},
      {"folder removed again", "rm -rf '" + folder + "'", "mkdir '" + folder + "'"},
  };
  int line = 0;
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    ASSERT_EQ(system(cases[c].breakIt.c_str()), 0);
    const int first = line;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(exec("send fl=e P rec" + std::to_string(line++)), "0");
    // One note for this failure, with the three records it keeps and when
    // it is tried again, however many passes come meanwhile; INFO DIM shows
    // it. The outages before it are told as over.
    ASSERT_TRUE(waitFor([&] { return outMsg("P", true).find(note) != std::string::npos && failing(); }))
        << outMsg("P", true);
    EXPECT_TRUE(waitFor([&] {
      return outMsg("P", true).find(note + "3 record(s) kept (tried again every 1 s) ") != std::string::npos;
    })) << outMsg("P", true);
    EXPECT_TRUE(waitPasses([] { return gProcPasses.load(); }, 20));
    EXPECT_EQ(count(outMsg("P", true), note), 1u) << outMsg("P", true);
    EXPECT_EQ(count(outMsg("P", true), "\" could not be written: "), c) << outMsg("P", true);
    EXPECT_TRUE(waitFor([&] { return pendingRecords(d->tx().log) == 3u; }));
    EXPECT_NE(printed("info dim=P").find(note), std::string::npos);
    // Once the folder is back the kept records are written, each once, and
    // the messages say so.
    ASSERT_EQ(system(cases[c].mendIt.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return !failing() && file_exists(f); }, 10000)) << outMsg("P", true);
    const std::string text = readFile(f);
    for (int i = first; i < line; ++i)
      EXPECT_EQ(count(text, "\nrec" + std::to_string(i) + "\n"), 1u) << text;
    EXPECT_EQ(pendingRecords(d->tx().log), 0u);
    const std::string msg = outMsg("P", true);
    EXPECT_EQ(count(msg, note), 0u) << msg;
    EXPECT_EQ(count(msg, "\" could not be written: 3 record(s) kept "), c + 1) << msg;
    EXPECT_EQ(count(msg, "TX log file \"" + f + "\" written again: 3 record(s) saved "), c + 1) << msg;
  }
  EXPECT_TRUE(runs("P", true));
  EXPECT_TRUE(proc_running());
}

TEST_F(Log, BadRegularExpressionsOnARunningThread) {
  procRun();
  TdimPtr d = dim("P");
  exec("com fl=e dim=P ms=1 txconn txon tx FILE FILE=" + path("nodir/box"));
  ASSERT_TRUE(waitFor([&] { return runs("P", true); }));
  // A pattern that backtracks without end is stopped by the match limit.
  exec("log fl=e dim=P txlog=on txregexp=on txdata=(a|aa)+$,^a txsavetime=60 txfile=" + path("t.log"));
  ASSERT_EQ(exec("send fl=e P " + std::string(20000, 'a') + "!"), "0");
  ASSERT_TRUE(waitFor([&] { return outMsg("P", true).find("match limit") != std::string::npos; }));
  EXPECT_TRUE(runs("P", true));
  EXPECT_TRUE(waitFor([&] { return pendingRecords(d->tx().log) == 1; }));
  // An invalid one sends the thread to ERROR with the pattern named.
  newDim("Q");
  TdimPtr q = dim("Q");
  exec("log fl=e dim=Q txlog=on txregexp=on txdata=ok,(oops txsavetime=60 txfile=" + path("q.log"));
  exec("com fl=e dim=Q ms=1 txconn txon tx FILE FILE=" + path("nodir/box"));
  ASSERT_TRUE(waitFor([&] { return runs("Q", true); }));
  ASSERT_EQ(exec("send fl=e Q oops line"), "0");
  ASSERT_TRUE(waitFor([&] { return q->tx().proc.status.load() == rs_error; }));
  EXPECT_NE(outMsg("Q", true).find("Invalid regular expression \"(oops\""), std::string::npos) << outMsg("Q", true);
  EXPECT_EQ(exec("read fl=e P.0"), "0");  // the console goes on
  EXPECT_TRUE(runs("P", true));
}

}  // namespace

namespace {

// Sends one datagram to a loopback port.
void sendDatagram(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

TEST_F(Log, ReceiveLogOfANuvUdpLink) {
  procRun();
  ASSERT_EQ(exec("dimnew fl=e name=N type=NUV"), "0");
  TdimPtr n = dim("N");
  const int port = freeUdpPort();
  const std::string f = path("rx.log");
  exec("log fl=e dim=N rxlog=on rxdata=wrong rxbindata=0>11,1>11 rxsavetime=1 rxfile=" + f);
  exec("com fl=e dim=N ms=1 rxconn rxon rx NUVUDP 127.0.0.1 " + std::to_string(port));
  ASSERT_TRUE(waitFor([&] { return runs("N", false); }));
  // Bytes before a frame are reported as a line of their own with their
  // hex text; the interface's status frame behind them matches nothing
  // (its line holds "NOerrors", so the pattern is not "err").
  const std::string noiseAndStatus("\x11\x22\xFA\x06\xBB\x80\x44\x00\xF5", 9);
  for (int i = 0; i < 50 && !file_exists(f); ++i) {
    sendDatagram(port, noiseAndStatus);
    waitFor([&] { return file_exists(f); }, 100);
  }
  ASSERT_TRUE(waitFor([&] { return file_exists(f); }, 5000)) << outMsg("N", false);
  const std::string text = readFile(f);
  EXPECT_NE(text.find("\n<WRONG><[0]11>\n["), std::string::npos) << text;
  EXPECT_NE(text.find("\n[11-22]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("GETNUVDATA"), std::string::npos) << text;
  EXPECT_EQ(text.find("<[1]11>"), std::string::npos) << text;
}

}  // namespace
