// SMS links against the fake modem on a pseudo-terminal: the splitting of
// texts into SMS, the send and read exchanges with injected faults, the
// reassembly of multi-part messages and the four link functions.
#include <gtest/gtest.h>

#include <chrono>

#include "common/base64.h"
#include "links/modem/fake_modem.h"
#include "links/link_fixture.h"
#include "links/modem/link_sms.h"
#include "links/io/serial.h"

namespace {

// The text as the ATSMS link puts it into the modem DIM's line.
std::string wrapped(const std::string& text) { return "_TXT64_" + b64_encode(text); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ------------------------------------------------------------ splitting

struct SplitCase {
  const char* what;
  size_t length;
  std::string subj;
  int maxParts;
  size_t parts;         // 0: refused
  const char* message;  // when refused
};

TEST(SmsSplit, TextsBecomeHeadedSmsOfAtMost160Characters) {
  const std::string sub151(151, 'S'), sub152(152, 'S');
  const SplitCase cases[] = {
      {"152 - S fits one SMS", 152, "", 99, 1, ""},
      {"one more needs two parts", 153, "", 99, 2, ""},
      {"152 - S with subject AB", 150, "AB", 99, 1, ""},
      {"300 characters under AB", 300, "AB", 99, 2, ""},
      {"MAX=1 refuses any split", 153, "", 1, 0, "total number of SMS > than allowed."},
      {"100 parts beyond the default 99", 152 * 99 + 1, "", 99, 0, "total number of SMS > than allowed."},
      {"100 parts under MAX=150", 152 * 99 + 1, "", 150, 0, "total number of SMS > 99."},
      {"99 parts go", 152 * 99, "", 99, 99, ""},
      {"151-character subject leaves one character a part", 3, sub151, 99, 3, ""},
      {"152-character subject leaves no room", 1, sub152, 99, 0, "subject too long for an SMS."},
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    TopArrOfAnsiString out;
    std::string msg;
    const bool ok = sms_split(text, c.subj, c.maxParts, out, msg);
    ASSERT_EQ(ok, c.parts > 0) << c.what;
    if (!ok) {
      EXPECT_EQ(msg, c.message) << c.what;
      EXPECT_TRUE(out.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(out.size(), c.parts) << c.what;
    std::string joined;
    for (size_t j = 0; j < out.size(); ++j) {
      EXPECT_LE(out[j].size(), 160u) << c.what;
      if (c.parts == 1) {
        EXPECT_EQ(out[j], "." + c.subj + " " + text) << c.what;
        continue;
      }
      char nn[48];
      std::snprintf(nn, sizeof nn, "%.2zu%.2zu", j + 1, c.parts);
      EXPECT_EQ(out[j].substr(0, 3), out[0].substr(0, 3)) << c.what;
      EXPECT_EQ(out[j].substr(3, 4), nn) << c.what;
      EXPECT_EQ(out[j].substr(7, c.subj.size() + 1), c.subj + " ") << c.what;
      joined += out[j].substr(8 + c.subj.size());
    }
    if (c.parts > 1) {
      EXPECT_EQ(joined, text) << c.what;
    }
  }
  // The worked example: subject AB, 300 characters, two full SMS.
  TopArrOfAnsiString out;
  std::string msg;
  ASSERT_TRUE(sms_split(std::string(300, 'x'), "AB", 99, out, msg));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 160u);
  EXPECT_EQ(out[1].size(), 160u);
  EXPECT_EQ(out[0].substr(3), "0102AB " + std::string(150, 'x'));
  EXPECT_EQ(out[1].substr(3), "0202AB " + std::string(150, 'x'));
}

// ------------------------------------------------------------ exchanges

class SmsModem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(modem.ok());
    ASSERT_TRUE(port.open(modem.device(), 9600, "8-N-1"));
  }
  void TearDown() override { port.close(); }
  FakeModem modem{"+4900"};
  TlinkSerial port;
};

TEST_F(SmsModem, SendRunsTheSetUpPromptAndText) {
  EXPECT_TRUE(sms_atSend(&port, "  +49\t170  1 ", "hello world"));
  auto sent = modem.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].number, "+49 170 1");
  EXPECT_EQ(sent[0].text, "hello world");
  auto cmds = modem.commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "ATE0");
  EXPECT_EQ(cmds[1], "AT+CMGF=1");
  EXPECT_EQ(cmds[2], "AT+CSCS=\"IRA\"");
  EXPECT_EQ(cmds[3], "AT+CMGS=\"+49 170 1\"");
  EXPECT_FALSE(sms_atSend(&port, "1", ""));
  EXPECT_FALSE(sms_atSend(nullptr, "1", "x"));
}

struct FaultCase {
  const char* what;
  const char* prefix;
  FakeModem::Fault fault;
  int times;
  bool sent;
  int escapes;
};

TEST_F(SmsModem, SendRetriesOnceAfterAFaultAndGivesUpAfterTwo) {
  using F = FakeModem::Fault;
  const FaultCase cases[] = {
      {"ERROR on the format", "AT+CMGF", F::error, 1, true, 1},
      {"garbage before the answer", "AT+CSCS", F::garbage, 1, true, 0},
      {"silent on echo once", "ATE0", F::silence, 1, true, 1},
      {"no prompt once", "AT+CMGS", F::noPrompt, 1, true, 1},
      {"text refused once", "TEXT", F::textError, 1, true, 1},
      {"no prompt ever", "AT+CMGS", F::noPrompt, -1, false, 2},
      {"ERROR always", "ATE0", F::error, -1, false, 2},
  };
  for (const auto& c : cases) {
    FakeModem m("+1");
    TlinkSerial p;
    ASSERT_TRUE(p.open(m.device(), 9600, "8-N-1"));
    m.inject(c.prefix, c.fault, c.times);
    const int64_t t0 = nowMs();
    EXPECT_EQ(sms_atSend(&p, "+2", "text"), c.sent) << c.what;
    EXPECT_LT(nowMs() - t0, 12000) << c.what;
    EXPECT_TRUE(waitFor([&] { return m.count("ESC") == c.escapes; }, 1000)) << c.what << " " << m.count("ESC");
    EXPECT_EQ(m.sent().size(), c.sent ? 1u : 0u) << c.what;
    p.close();
  }
}

TEST_F(SmsModem, AStopRequestEndsAnExchangeWithASilentModemAtOnce) {
  modem.inject("AT", FakeModem::Fault::silence, -1);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
  });
  const int64_t t0 = nowMs();
  EXPECT_FALSE(sms_atSend(&port, "+2", "text", [&] { return stop.load(); }));
  TopArrOfAnsiString msgs;
  EXPECT_FALSE(sms_atReceive(&port, "+2", msgs, [&] { return stop.load(); }));
  EXPECT_LT(nowMs() - t0, 1000);
  t.join();
}

// ------------------------------------------------------------ reading

struct Entry {
  const char* sender;
  std::string text;
};

struct ReadCase {
  const char* what;
  std::vector<Entry> stored;
  std::string from;
  std::string subject;
  std::vector<std::string> messages;
  std::vector<int> left;  // storage indexes (from 1) still there afterwards
};

TEST_F(SmsModem, ReadFiltersJoinsAndDeletes) {
  const std::string blanks(150, ' ');
  const std::vector<ReadCase> cases = {
      {"empty listing", {}, "+1", "", {}, {}},
      {"single", {{"+1", ".S hello there"}}, "+1", "s", {"hello there"}, {}},
      {"parts out of order", {{"+1", "1230202S  world"}, {"+1", "1230102S hello"}}, "+1", "S", {"hello world"}, {}},
      {"first part listed first", {{"+1", "0070202 b"}, {"+1", "0070102 a"}}, "+1", "", {"ab"}, {}},
      {"part missing stays", {{"+1", "5550103 a"}, {"+1", "5550303 c"}}, "+1", "", {}, {1, 2}},
      {"singles first", {{"+1", "0010202Q y"}, {"+1", ".  z"}, {"+1", ".Q s1"}, {"+1", "0010102Q x"}}, "+1", "q",
       {"s1", "xy"}, {}},
      {"a single without subject is refused", {{"+1", ". lost"}}, "+1", "", {}, {}},
      {"unknown sender deleted", {{"+9", ".K x"}, {"+1", ".K y"}}, "+1", "K", {"y"}, {}},
      {"no FROM deletes all", {{"+1", ". x"}, {"+1", "0010102 x"}}, "", "", {}, {}},
      {"other subject stays", {{"+1", ".B for b"}, {"+1", ".A for a"}}, "+1", "A", {"for a"}, {1}},
      {"dot alone refused", {{"+1", ". "}, {"+1", ".x"}}, "+1", "", {}, {}},
      {"impossible part numbers", {{"+1", "0010002 a"}, {"+1", "0010302 b"}, {"+1", "0010101 c"}, {"+1", "00a0102 d"}},
       "+1", "", {}, {}},
      {"duplicate part deleted", {{"+1", "0040102 a"}, {"+1", "0040102 a"}, {"+1", "0040202 b"}}, "+1", "", {"ab"}, {}},
      {"duplicate of an incomplete message goes", {{"+1", "0040103 a"}, {"+1", "0040103 a"}}, "+1", "", {}, {2}},
      {"same number, two senders", {{"+1", "0090102 a"}, {"+2", "0090102 X"}, {"+2", "0090202 Y"}, {"+1", "0090202 b"}},
       "+1/+2", "", {"ab", "XY"}, {}},
      {"one sender's part does not complete another's", {{"+1", "0090102 a"}, {"+2", "0090202 Y"}}, "+1/+2", "", {},
       {1, 2}},
      {"chunk of blanks", {{"+1", "0110202 " + blanks}, {"+1", "0110102 a"}}, "+1", "", {"a" + blanks}, {}},
  };
  for (const auto& c : cases) {
    FakeModem m("+0");
    TlinkSerial p;
    ASSERT_TRUE(p.open(m.device(), 9600, "8-N-1"));
    for (const auto& e : c.stored) m.store(e.sender, e.text);
    TopArrOfAnsiString msgs{c.subject};
    EXPECT_TRUE(sms_atReceive(&p, c.from, msgs)) << c.what;
    EXPECT_EQ(msgs, c.messages) << c.what;
    std::vector<int> left;
    for (const auto& s : m.stored()) left.push_back(s.index);
    EXPECT_EQ(left, c.left) << c.what;
    p.close();
  }
}

TEST_F(SmsModem, AMissingPartArrivingLaterCompletesTheMessage) {
  modem.store("+1", "3210103 a");
  modem.store("+1", "3210303 c");
  TopArrOfAnsiString msgs;
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs));
  EXPECT_TRUE(msgs.empty());
  EXPECT_EQ(modem.stored().size(), 2u);
  modem.store("+1", "3210203 b");
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"abc"});
  EXPECT_TRUE(modem.stored().empty());
}

TEST_F(SmsModem, ReadSurvivesGarbageAndRetriesAFailedListing) {
  modem.store("+1", ".S one");
  modem.inject("AT+CMGL", FakeModem::Fault::garbage, 1);
  TopArrOfAnsiString msgs{"S"};
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"one"});
  modem.store("+1", ".S two");
  modem.inject("AT+CMGL", FakeModem::Fault::error, 1);
  msgs = {"S"};
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"two"});
  EXPECT_EQ(modem.count("ESC"), 1);
  modem.store("+1", ".S three");
  modem.inject("AT+CMGL", FakeModem::Fault::error, -1);
  EXPECT_FALSE(sms_atReceive(&port, "+1", msgs));
  EXPECT_EQ(modem.stored().size(), 1u);
}

// A listing reply that comes late is read by the next command as its reply,
// and every later exchange would be one reply behind: the read notices the
// listing in a set-up reply, starts afresh and tells so.
TEST_F(SmsModem, AListingReadOutOfStepIsToldAndTheReadStartsAfresh) {
  modem.store("+1", ".S one");
  modem.store("+1", "0070102 half");
  modem.inject("ATE0", FakeModem::Fault::lateListing, 1);
  TopArrOfAnsiString msgs{"S"};
  std::string untaken;
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"one"});
  EXPECT_EQ(untaken, "SMS listing read out of step with the modem's replies");
  EXPECT_EQ(modem.count("ESC"), 1);
  ASSERT_EQ(modem.stored().size(), 1u);
  // In step again: the next read has nothing to tell.
  modem.store("+1", ".S two");
  msgs = {"S"};
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"two"});
  EXPECT_EQ(untaken, "");
  EXPECT_EQ(modem.stored().size(), 1u);
}

// The rest of a reply that a stop cut short waits in the line; the next
// exchanges read their own replies, not it.
TEST_F(SmsModem, WhatWaitsInTheLineBeforeACommandIsNoReplyOfIt) {
  for (int i = 0; i < 6; ++i) modem.store("+1", "05" + std::to_string(i) + "0103S " + std::string(150, 'p'));
  std::atomic<int> calls{0};
  TopArrOfAnsiString msgs{"S"};
  // Stops as the listing's reply begins to come in.
  EXPECT_FALSE(sms_atReceive(&port, "+1", msgs, [&] { return modem.count("AT+CMGL") > 0 && ++calls > 40; }));
  EXPECT_TRUE(msgs.empty());
  ASSERT_TRUE(waitFor([&] { return port.waitingData() > 0; }, 1000));
  modem.store("+1", ".S whole");
  msgs = {"S"};
  std::string untaken;
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"whole"});
  EXPECT_EQ(untaken, "");
  EXPECT_EQ(modem.stored().size(), 6u);
}

TEST_F(SmsModem, DeletionIsRetriedUpToSixTimes) {
  modem.store("+9", ". x");
  modem.inject("AT+CMGD", FakeModem::Fault::error, 5);
  TopArrOfAnsiString msgs;
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs));
  EXPECT_EQ(modem.count("AT+CMGD="), 6);
  EXPECT_TRUE(modem.stored().empty());
  modem.store("+9", ". y");
  modem.inject("AT+CMGD", FakeModem::Fault::error, -1);
  std::string untaken;
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken));
  EXPECT_EQ(modem.count("AT+CMGD="), 12);
  // What stays stored against the read's will is told.
  EXPECT_EQ(untaken, "stored SMS 2 taken or refused but not deleted");
}

// What a read could not delete is remembered from one read to the next: a
// taken SMS is not taken again while the modem lists it, a refused one is
// refused again, each such listing is one repeat, and the deletion is tried
// again once the retry time has passed. A stop in the deletions leaves what
// was taken remembered and told.
TEST_F(SmsModem, WhatCouldNotBeDeletedIsRememberedUntilTheModemNoLongerListsIt) {
  modem.store("+1", ".S one");
  modem.store("+9", ".S stranger");
  modem.inject("AT+CMGD", FakeModem::Fault::error, -1);
  TsmsMemory memory;
  memory.retryMs = 3600 * 1000;
  TopArrOfAnsiString msgs{"S"};
  std::string untaken;
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken, &memory));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"one"});
  EXPECT_EQ(untaken, "stored SMS 1,2 taken or refused but not deleted");
  EXPECT_EQ(modem.count("AT+CMGD="), 12);
  ASSERT_EQ(memory.kept.size(), 2u);
  EXPECT_TRUE(memory.kept[0].taken);
  EXPECT_FALSE(memory.kept[1].taken);
  // Listed again within the retry time: nothing taken, nothing tried, two
  // repeats, nothing new to tell.
  for (int read = 0; read < 2; ++read) {
    msgs = {"S"};
    ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken, &memory));
    EXPECT_TRUE(msgs.empty());
    EXPECT_EQ(untaken, "");
    ASSERT_EQ(memory.repeats.size(), 2u);
    EXPECT_EQ(memory.repeats[0].index, "1");
    EXPECT_TRUE(memory.repeats[0].taken);
    EXPECT_EQ(memory.repeats[1].index, "2");
    EXPECT_FALSE(memory.repeats[1].taken);
  }
  EXPECT_EQ(modem.count("AT+CMGD="), 12);
  // Once the retry time has passed, one try each; the modem deletes again.
  modem.clearFaults();
  memory.retryMs = 0;
  msgs = {"S"};
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken, &memory));
  EXPECT_TRUE(msgs.empty());
  EXPECT_EQ(modem.count("AT+CMGD="), 14);
  EXPECT_TRUE(modem.stored().empty());
  EXPECT_TRUE(memory.kept.empty());
  // The same text stored anew is a new SMS.
  modem.store("+1", ".S one");
  msgs = {"S"};
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken, &memory));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"one"});
  EXPECT_TRUE(memory.repeats.empty());
  EXPECT_TRUE(memory.kept.empty());

  // A stop while the modem works on the deletion: the text is handed on,
  // the SMS told and remembered, and the next read deletes it without taking
  // it again.
  modem.store("+1", ".S two");
  modem.inject("AT+CMGD", FakeModem::Fault::silence, 1);
  msgs = {"S"};
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, [&] { return modem.count("AT+CMGD=") > 15; }, &untaken, &memory));
  EXPECT_EQ(msgs, TopArrOfAnsiString{"two"});
  EXPECT_EQ(untaken, "stored SMS 4 taken or refused but not deleted");
  EXPECT_EQ(modem.count("AT+CMGD="), 16);
  msgs = {"S"};
  ASSERT_TRUE(sms_atReceive(&port, "+1", msgs, {}, &untaken, &memory));
  EXPECT_TRUE(msgs.empty());
  EXPECT_EQ(untaken, "");
  EXPECT_TRUE(modem.stored().empty());
  EXPECT_TRUE(memory.kept.empty());
}

// ------------------------------------------------------------ link functions

// Two modem DIMs on two paired fake modems, SMS DIMs on each.
class SmsLinks : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(m1.ok() && m2.ok());
    m1.pairWith(&m2);
    m2.pairWith(&m1);
  }
  void TearDown() override {
    LinkTest::TearDown();
    m1.pairWith(nullptr);
    m2.pairWith(nullptr);
  }
  // The receive side owns the port unless txOwns.
  void modemDim(const std::string& name, const FakeModem& m, const std::string& extra = "", bool txOwns = false) {
    newDim(name);
    const std::string own = "AT232 " + m.device() + " 9600 8-N-1" + extra, share = "_SHARE_" + extra;
    exec("com fl=e dim=" + name + " ms=1 conn rx " + (txOwns ? share : own) + " tx " + (txOwns ? own : share));
    ASSERT_EQ(conn(name, true), "ON");
    ASSERT_EQ(conn(name, false), "ON");
  }
  void smsDim(const std::string& name, const std::string& modem, const std::string& tx, const std::string& rx) {
    newDim(name);
    if (!tx.empty()) exec("com fl=e dim=" + name + " ms=1 txconn tx ATSMS " + modem + " " + tx);
    if (!rx.empty()) exec("com fl=e dim=" + name + " ms=1 rxconn rx ATSMS " + modem + " " + rx);
  }
  static std::string at232Tx(const std::string& modem, const std::string& line) {
    std::string l = line;
    TdimPtr d = dim(modem);
    d->tx().proc.command.store(rs_run);
    const bool r = link_at232Tx(*d, l);
    return (r ? "1:" : "0:") + outMsgTail(modem);
  }
  static std::string outMsgTail(const std::string& name) {
    std::string o = outMsg(name, true);
    size_t at = o.rfind("] ");
    return at == std::string::npos ? std::string() : o.substr(at + 2);
  }
  static TopArrOfAnsiString at232Rx(const std::string& modem, bool& result) {
    std::string text;
    TdimPtr d = dim(modem);
    d->rx().proc.command.store(rs_run);
    result = link_at232Rx(*d, text);
    if (text.empty()) return {};
    // A decompressed text ends with its own line end.
    TopArrOfAnsiString lines = rxtx_splitLines(text.substr(0, text.size() - 2));
    while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
  }
  FakeModem m1{"+111"};
  FakeModem m2{"+222"};
};

TEST_F(SmsLinks, CodedTextsCrossTwoModemsAndComeOutWhole) {
  modemDim("M1", m1);
  modemDim("M2", m2);
  const std::string longText = "put fl=e X.0 1 " + std::string(400, 'q') + " HELP";
  struct Case {
    const char* what;
    std::string coding;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "", "put fl=e X.0 1"},
      {"Base64", " ENC=_B64", "a b  c"},
      {"compressed", " COMPRESS=Y", longText},
      {"cipher and compression", " COMPRESS=Y ENC=_CRYP KEY=k.1 ZUVA=AES_SHA256", longText},
      {"IDEA pass-phrase mode", " ENC=_CRYP KEY=idea.pass ZUVA=_10_2", longText},
      {"IDEA and compression", " ENC=_CRYP KEY=idea.pass ZUVA=_10_2 COMPRESS=Y", "x\x1ay"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string s = "S" + std::to_string(n), r = "R" + std::to_string(n);
    ++n;
    smsDim(s, "M1", "TO=+222 SUBJ=t" + std::to_string(n) + c.coding, "");
    smsDim(r, "M2", "", "FROM=+111 SUBJ=T" + std::to_string(n) + c.coding);
    EXPECT_EQ(at232Tx("M1", s + " ATSMS " + wrapped(c.text)), "1:") << c.what;
    bool ok = false;
    EXPECT_EQ(at232Rx("M2", ok), TopArrOfAnsiString{c.text}) << c.what;
    EXPECT_TRUE(ok) << c.what;
    EXPECT_TRUE(m2.stored().empty()) << c.what;
  }
}

TEST_F(SmsLinks, WithoutItsOwnCodingAnSmsDimTakesTheModemDims) {
  const std::string coding = " ENC=_CRYP KEY=modem.pass ZUVA=AES_SHA256";
  modemDim("M1", m1, coding);
  modemDim("M2", m2, coding);
  smsDim("SX", "M1", "TO=+222 SUBJ=f", "");
  smsDim("RX", "M2", "", "FROM=+111 SUBJ=f");
  ASSERT_EQ(at232Tx("M1", "SX ATSMS hello modem"), "1:");
  ASSERT_EQ(m1.sent().size(), 1u);
  EXPECT_EQ(m1.sent()[0].text.find("hello"), std::string::npos);
  bool ok = false;
  EXPECT_EQ(at232Rx("M2", ok), TopArrOfAnsiString{"hello modem"});
}

TEST_F(SmsLinks, TransmitRefusalsAreNotedOnTheModemDim) {
  modemDim("M1", m1);
  smsDim("S", "M1", "TO=+222", "");
  smsDim("S1", "M1", "TO=+222 MAX=1", "");
  smsDim("S0", "M1", "TO=+222 MAX=0", "");
  smsDim("SX", "M1", "TO=+222 MAX=x", "");
  smsDim("NT", "M1", "SUBJ=a", "");
  smsDim("LS", "M1", "TO=+222 SUBJ=" + std::string(152, 's'), "");
  const std::string t300(300, 'w');
  struct Case {
    const char* what;
    std::string line;
    std::string result;
    size_t sms;
  };
  const Case cases[] = {
      {"MAX=1", "S1 ATSMS " + t300, "0: S1: total number of SMS > than allowed.\n", 0},
      {"MAX=0 counts as 99", "S0 ATSMS " + t300, "1:", 2},
      {"MAX=x counts as 99", "SX ATSMS " + t300, "1:", 2},
      {"no TO=", "NT ATSMS x", "0: NT: \n", 0},
      {"subject too long", "LS ATSMS x", "0: LS: subject too long for an SMS.\n", 0},
      {"Ctrl-Z in the text", "S ATSMS a\x1a" "b", "0: S: text holds Ctrl-Z or ESC; send it with ENC=_B64 or ENC=_CRYP.\n", 0},
      {"ESC in the text", "S ATSMS a\x1b" "b", "0: S: text holds Ctrl-Z or ESC; send it with ENC=_B64 or ENC=_CRYP.\n", 0},
      {"unknown DIM", "NOSUCH ATSMS x", "0: NOSUCH: \n", 0},
      {"wrong kind word", "S ATSMX x", "0: S: \n", 0},
      {"too few words", "S ATSMS", "0: S: \n", 0},
  };
  for (const auto& c : cases) {
    const size_t before = m1.sent().size();
    EXPECT_EQ(at232Tx("M1", c.line), c.result) << c.what;
    EXPECT_EQ(m1.sent().size() - before, c.sms) << c.what;
    exec("com fl=e dim=M1 clroutmsgtx");
  }
}

TEST_F(SmsLinks, AFailedPartStopsAnOwnPortAndIsCountedInTheMessage) {
  modemDim("M1", m1, "", true);
  modemDim("M2", m2);
  smsDim("S", "M1", "TO=+222", "");
  smsDim("T", "M2", "TO=+111", "");
  const std::string text(152 * 3, 'z');
  // The owner stops at the failed part.
  m1.inject("TEXT", FakeModem::Fault::textError, 2, 1);
  TdimPtr d = dim("M1");
  EXPECT_EQ(at232Tx("M1", "S ATSMS " + text), "0: S: error sending SMS 2 of 3\n");
  EXPECT_EQ(m1.sent().size(), 1u);
  EXPECT_FALSE(d->tx().atOk.load());
  // A side that shares the port goes on with the next part.
  m2.inject("TEXT", FakeModem::Fault::textError, 2, 1);
  EXPECT_EQ(at232Tx("M2", "T ATSMS " + text), "0: T: error sending SMS 2 of 3\n");
  ASSERT_EQ(m2.sent().size(), 2u);
  EXPECT_EQ(m2.sent()[1].text.substr(3, 4), "0303");
}

TEST_F(SmsLinks, TwoSmsDimsOnOneModemGetOnlyTheirOwnMessages) {
  modemDim("M2", m2);
  smsDim("A", "M2", "", "FROM=+111/+333 SUBJ=a");
  smsDim("B", "M2", "", "FROM=+111/+444 SUBJ=b");
  m2.store("+111", ".B for b");
  m2.store("+111", ".A for a");
  m2.store("+444", ".B only b knows");
  m2.store("+333", ".A from 333");
  bool ok = false;
  // A's read deletes the SMS from +444 (unknown to A) before B reads.
  EXPECT_EQ(at232Rx("M2", ok), (TopArrOfAnsiString{"for a", "from 333", "for b"}));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(m2.stored().empty());
  EXPECT_TRUE(dim("M2")->rx().atOk.load());
  // A listing that keeps failing marks the modem unhealthy.
  m2.inject("AT+CMGL", FakeModem::Fault::error, -1);
  EXPECT_TRUE(at232Rx("M2", ok).empty());
  EXPECT_FALSE(dim("M2")->rx().atOk.load());
}

TEST_F(SmsLinks, ADecompressionFailureFailsThePass) {
  modemDim("M2", m2);
  smsDim("R", "M2", "", "FROM=+111 SUBJ=z COMPRESS=Y");
  m2.store("+111", ".z not-zlib");
  bool ok = true;
  EXPECT_EQ(at232Rx("M2", ok), TopArrOfAnsiString{""});
  EXPECT_FALSE(ok);
}

TEST_F(SmsLinks, TheSmsTransmitLinkQueuesOneSendLineForTheBackgroundProcess) {
  modemDim("M1", m1);
  smsDim("S", "M1", "TO=+222", "");
  smsDim("NM", "NOSUCH", "TO=+222", "");
  TdimPtr s = dim("S");
  std::string line = "put fl=e X.0 1";
  // Without the background process the line is lost, and counted.
  EXPECT_TRUE(link_atSmsTx(*s, line));
  EXPECT_NE(outMsg("S", true).find("background process not running: 1 line(s) dropped"), std::string::npos);
  EXPECT_FALSE(s->tx().cmd.ready());
  std::string other = "x";
  EXPECT_FALSE(link_atSmsTx(*dim("NM"), other));
  EXPECT_NE(outMsg("NM", true).find("modem DIM NOSUCH not ready"), std::string::npos);

  mainProc.command.store(ps_run);
  mainProc.status.store(ps_run);
  line = "put fl=e X.0 1 HELP  me";
  EXPECT_TRUE(link_atSmsTx(*s, line));
  ASSERT_TRUE(s->tx().cmd.ready());
  // A second line waits behind the handed batch; the background process's
  // take collects both, in order.
  std::string second = "two";
  EXPECT_TRUE(link_atSmsTx(*s, second));
  auto batch = s->tx().cmd.take();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], "SEND fl=e M1 S ATSMS " + wrapped("put fl=e X.0 1 HELP  me"));
  EXPECT_EQ(batch[1], "SEND fl=e M1 S ATSMS " + wrapped("two"));
  std::string third = "three";
  EXPECT_TRUE(link_atSmsTx(*s, third));
  batch = s->tx().cmd.take();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], "SEND fl=e M1 S ATSMS " + wrapped("three"));
  mainProc.command.store(ps_end);
  mainProc.status.store(ps_end);
  // The connection word SMS is stored as ATSMS.
  newDim("AL");
  exec("com fl=e dim=AL txconn tx SMS M1 TO=+222");
  EXPECT_EQ(conn("AL", true), "ON");
  EXPECT_EQ(link_params(*dim("AL"), true)->at(0), "ATSMS");
}

TEST_F(SmsLinks, AnOwningSideWhoseModemStaysSilentReconnects) {
  modemDim("M2", m2);
  smsDim("R", "M2", "", "FROM=+111");
  m2.inject("AT", FakeModem::Fault::silence, -1);
  exec("com fl=e dim=M2 rxon");
  exec("com fl=e dim=R rxon");
  ASSERT_TRUE(waitFor([&] { return runs("M2", false); }));
  EXPECT_TRUE(waitFor([&] { return !dim("M2")->rx().atOk.load(); }, 5000));
  // Not seen healthy for 5 s: the thread reconnects, which sets the flag again.
  const int64_t t0 = nowMs();
  EXPECT_TRUE(waitFor([&] { return dim("M2")->rx().proc.status.load() == rs_reconnect || dim("M2")->rx().atOk.load(); },
                      12000));
  EXPECT_GE(nowMs() - t0, 1000);
}

// The whole road with the threads and the background process: SEND to the
// SMS DIM, its link queues a SEND for the modem DIM, the modem sends, the
// other modem stores, its receive thread reads and the line runs.
TEST_F(SmsLinks, LinesTravelThroughTheThreadsAndRun) {
  newDim("X", "i32", 4);
  modemDim("M1", m1);
  modemDim("M2", m2);
  smsDim("S", "M1", "TO=+222 SUBJ=go COMPRESS=Y ENC=_CRYP KEY=p.q ZUVA=_10_2", "");
  smsDim("R", "M2", "", "FROM=+111 SUBJ=GO COMPRESS=Y ENC=_CRYP KEY=p.q ZUVA=_10_2");
  smsDim("H", "M1", "TO=+222 SUBJ=h", "");
  procRun();
  exec("com fl=e dim=M1 on");
  exec("com fl=e dim=M2 on");
  exec("com fl=e dim=S txon");
  exec("com fl=e dim=H txon");
  exec("com fl=e dim=R rxon");
  ASSERT_TRUE(waitFor([&] { return runs("M1", true) && runs("M2", false) && runs("S", true); }));
  ASSERT_EQ(exec("send fl=e S put fl=e X.1 42"), "0");
  ASSERT_TRUE(waitFor([&] { return get("X.1") == 42; }, 20000)) << outMsg("M1", true) << outMsg("S", true);
  EXPECT_TRUE(m2.stored().empty());
  ASSERT_FALSE(m1.sent().empty());
  // One SMS or several, as the coded length falls.
  const std::string first = m1.sent()[0].text;
  EXPECT_TRUE(first.rfind(".go ", 0) == 0 || first.substr(7, 3) == "go ") << first;
  // The word HELP in a line (a copied text value, say) does not stop the
  // SEND that the link composes for the modem DIM.
  {
    TdimPtr h = dim("H");
    std::lock_guard<std::mutex> g(h->linkMutex);
    h->txInbox.push_back("note  HELP wanted");
  }
  // Put in by hand, not by SEND: the idle side is woken as SEND would.
  dim("H")->tx().wake();
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& s : m1.sent())
          if (s.text == ".h note HELP wanted") return true;
        return false;
      },
      10000))
      << outMsg("M1", true);
  // A silent modem holds neither COM OFF nor the turn.
  m1.inject("AT", FakeModem::Fault::silence, -1);
  ASSERT_EQ(exec("send fl=e S put fl=e X.2 7"), "0");
  ASSERT_TRUE(waitFor([&] { return m1.count("ATE0") >= 2; }, 10000));
  const int64_t t0 = nowMs();
  exec("com fl=e dim=M1 off");
  EXPECT_LT(nowMs() - t0, 1500);
  EXPECT_FALSE(runs("M1", true));
}

}  // namespace
