// The modem DIM's two threads on a fake modem: reconnections while parts of
// an incomplete multi-part message stay stored, the note of a listing that
// cannot be taken, and stops that come while the other side holds the modem.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "common/base64.h"
#include "links/link_fixture.h"
#include "links/modem/fake_modem.h"
#include "links/io/serial.h"
#include "links/modem/link_sms.h"

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A receiving installation: the modem DIM M (its receive side owns the port),
// the SMS DIM R that reads the messages of +111 with the subject s, and the
// DIM X the received lines write into.
class SmsThreads : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(modem.ok());
    newDim("X", "i32", 4);
    newDim("M");
    newDim("R");
    procRun();
    ASSERT_EQ(exec("com fl=e dim=R conn on rx ATSMS M FROM=+111 SUBJ=s"), "0");
  }
  std::string connectModem() {
    return exec("com fl=e dim=M conn on rx AT232 " + modem.device() + " 115200 8-N-1 tx _SHARE_");
  }
  // Parts 1 of three-part messages whose parts 2 and 3 never came.
  void storeIncomplete(int messages) {
    for (int i = 0; i < messages; ++i) {
      const std::string head = std::to_string(100 + i) + "0103";
      modem.store("+111", head + "s " + std::string(150, static_cast<char>('a' + i % 26)));
    }
  }
  std::string dumpCmds() { return dumpCmds(modem); }
  static std::string dumpCmds(FakeModem& modem) {
    auto c = modem.commands();
    std::string o;
    for (size_t i = c.size() > 30 ? c.size() - 30 : 0; i < c.size(); ++i) o += "\n" + c[i];
    return o;
  }
  FakeModem modem{"+222"};
};

TEST_F(SmsThreads, ASingleSmsRunsAfterEveryReconnectionWhateverPartsAreStored) {
  storeIncomplete(8);
  ASSERT_EQ(connectModem(), "0");
  ASSERT_TRUE(waitFor([&] { return runs("M", false) && modem.count("AT+CMGL") >= 2; }));
  for (int round = 1; round <= 12; ++round) {
    // The stop lands wherever the receive side is in its exchanges.
    ASSERT_TRUE(waitFor([&, n = modem.count("AT+CMGL")] { return modem.count("AT+CMGL") > n; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    exec("com fl=e dim=M off");
    exec("com fl=e dim=M disc");
    ASSERT_EQ(connectModem(), "0") << "round " << round;
    modem.store("+111", ".s put fl=e X.0 " + std::to_string(round));
    ASSERT_TRUE(waitFor([&] { return get("X.0") == round; }, 10000))
        << "round " << round << "\n" << outMsg("M", false) << "\nstored " << modem.stored().size() << dumpCmds();
    // The incomplete parts stay for their missing parts.
    EXPECT_EQ(modem.stored().size(), 8u) << "round " << round;
  }
}

// Occurrences of part in text.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The count of the repeats note with this head in the side's messages (-1:
// no such note).
int repeatsNoted(const std::string& out, const std::string& head) {
  const std::string key = "] " + head + ": ";
  const size_t at = out.rfind(key);
  if (at == std::string::npos) return -1;
  const size_t num = at + key.size();
  const size_t end = out.find(" repeat(s) dropped ", num);
  if (end == std::string::npos) return -1;
  return std::stoi(out.substr(num, end - num));
}

TEST_F(SmsThreads, WhatIsListedButCannotBeTakenIsToldOnce) {
  struct Case {
    const char* what;
    const char* sender;  // of the one stored SMS
    const char* prefix;
    FakeModem::Fault fault;
    int times;
    const char* note;
  };
  const Case cases[] = {
      // From a sender R does not know: refused, and the modem will not delete it.
      {"deletion refused", "+999", "AT+CMGD", FakeModem::Fault::error, -1,
       " R: stored SMS 1 taken or refused but not deleted\n"},
      // A part that waits for the rest of its message; the listing comes late.
      {"listings out of step", "+111", "ATE0", FakeModem::Fault::lateListing, 3,
       " R: SMS listing read out of step with the modem's replies\n"},
  };
  for (const auto& c : cases) {
    FakeModem m("+222");
    ASSERT_TRUE(m.ok());
    m.store(c.sender, "1230103s " + std::string(150, 'w'));
    m.inject(c.prefix, c.fault, c.times);
    ASSERT_EQ(exec("com fl=e dim=M conn on rx AT232 " + m.device() + " 115200 8-N-1 tx _SHARE_"), "0") << c.what;
    ASSERT_TRUE(waitFor([&] { return m.count("AT+CMGL") > 12; }, 20000)) << c.what;
    const std::string out = outMsg("M", false);
    EXPECT_EQ(countOf(out, c.note), 1u) << c.what << "\n" << out;
    EXPECT_EQ(m.stored().size(), 1u) << c.what;
    if (std::string(c.prefix) == "AT+CMGD") {
      // Every later listing that finds it counts a repeat, and the deletion
      // is tried again once a listing, not six times.
      EXPECT_GE(repeatsNoted(out, " R: stored SMS 1 refused but not deleted"), 10) << out;
      EXPECT_LE(m.count("AT+CMGD"), 6 + m.count("AT+CMGL")) << c.what;
    }
    exec("com fl=e dim=M off");
    exec("com fl=e dim=M disc");
  }
}

// The line of an SMS runs once, whatever becomes of its deletion: the modem
// refuses every deletion for a while, vanishes when the deletion comes and
// is back at the same path once the side reconnects, or a stop cuts the
// deletions short. The taken SMS is remembered until the modem no longer
// lists it; the listings that still find it count repeats.
TEST_F(SmsThreads, ATakenSmsRunsOnceWhateverBecomesOfItsDeletion) {
  const char* const line = ".s put fl=e X.0 X.0 + 1";
  const std::string told = " R: stored SMS 1 taken or refused but not deleted\n";
  struct Case {
    const char* what;
    FakeModem::Fault fault;  // on every AT+CMGD, or on the first
    int times;
    // From the connection until the modem deletes again.
    std::function<void(FakeModem&)> between;
  };
  const Case cases[] = {
      {"deletion refused", FakeModem::Fault::error, -1,
       [&](FakeModem& m) {
         ASSERT_TRUE(waitFor([&] { return get("X.0") >= 1; }, 10000)) << outMsg("M", false);
         const int l0 = m.count("AT+CMGL");
         ASSERT_TRUE(waitFor([&] { return m.count("AT+CMGL") >= l0 + 20; }, 20000));
         const std::string out = outMsg("M", false);
         EXPECT_EQ(countOf(out, told), 1u) << out;
         EXPECT_GE(repeatsNoted(out, " R: stored SMS 1 taken but not deleted"), 15) << out;
         // Tried again once a listing at most, after the first six tries.
         EXPECT_LE(m.count("AT+CMGD"), 6 + m.count("AT+CMGL"));
         m.clearFaults();
       }},
      {"modem gone at the deletion", FakeModem::Fault::vanish, 1,
       [&](FakeModem& m) {
         ASSERT_TRUE(waitFor([&] { return m.gone(); }, 10000));
         ASSERT_TRUE(waitFor([&] { return get("X.0") >= 1; }, 10000)) << outMsg("M", false);
         EXPECT_EQ(countOf(outMsg("M", false), told), 1u) << outMsg("M", false);
         // Back at the same path once the side reconnects.
         ASSERT_TRUE(waitFor([&] { return dim("M")->rx().proc.status.load() == rs_reconnect; }, 20000))
             << outMsg("M", false);
         m.comeBack();
       }},
      {"stop during the deletion", FakeModem::Fault::silence, -1,
       [&](FakeModem& m) {
         ASSERT_TRUE(waitFor([&] { return m.count("AT+CMGD") >= 1; }, 10000));
         exec("com fl=e dim=M rxoff");
         ASSERT_TRUE(waitFor([&] { return get("X.0") >= 1; }, 10000)) << outMsg("M", false);
         m.clearFaults();
         exec("com fl=e dim=M rxon");
         // The new side's first listing finds it: one repeat, and deleted.
         const std::string head = " R: stored SMS 1 taken but not deleted";
         ASSERT_TRUE(waitFor([&] { return repeatsNoted(outMsg("M", false), head) >= 1; }, 20000))
             << outMsg("M", false) << dumpCmds(m);
         ASSERT_TRUE(waitFor([&] { return m.stored().empty(); }, 20000)) << outMsg("M", false);
         EXPECT_EQ(repeatsNoted(outMsg("M", false), head), 1) << outMsg("M", false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("put fl=e X.0 0");
    exec("put fl=e X.1 0");
    FakeModem m("+222");
    ASSERT_TRUE(m.ok());
    m.store("+111", line);
    m.inject("AT+CMGD", c.fault, c.times);
    ASSERT_EQ(exec("com fl=e dim=M conn on rx AT232 " + m.device() + " 115200 8-N-1 tx _SHARE_"), "0");
    c.between(m);
    ASSERT_TRUE(waitFor([&] { return m.stored().empty(); }, 20000)) << outMsg("M", false);
    // Lines run in the order they were taken: once this one has run, every
    // line taken before it has too.
    m.store("+111", ".s put fl=e X.1 X.1 + 1");
    ASSERT_TRUE(waitFor([&] { return get("X.1") == 1; }, 10000)) << outMsg("M", false);
    EXPECT_EQ(get("X.0"), 1);
    // The same text stored anew is a new SMS: it runs.
    m.store("+111", line);
    EXPECT_TRUE(waitFor([&] { return get("X.0") == 2; }, 10000)) << outMsg("M", false);
    exec("com fl=e dim=M off");
    exec("com fl=e dim=M disc");
  }
}

// With nothing to take the receive side lists the storage once a pass, no
// more: the pace is the side's sleep time.
TEST_F(SmsThreads, AnIdleReceiveSideListsOnceAPass) {
  storeIncomplete(2);
  ASSERT_EQ(exec("com fl=e dim=M ms=20 conn on rx AT232 " + modem.device() + " 115200 8-N-1 tx _SHARE_"), "0");
  ASSERT_TRUE(waitFor([&] { return runs("M", false) && modem.count("AT+CMGL") >= 1; }));
  TdimPtr m = dim("M");
  const int64_t c0 = m->rx().proc.cycles.load();
  const int l0 = modem.count("AT+CMGL");
  ASSERT_TRUE(waitFor([&] { return modem.count("AT+CMGL") >= l0 + 20; }, 20000));
  const int64_t passes = m->rx().proc.cycles.load() - c0;
  const int listings = modem.count("AT+CMGL") - l0;
  EXPECT_LE(listings, passes + 1);
  EXPECT_EQ(modem.count("AT+CMGD"), 0);
}

// The receive side waits for the modem while the transmit side holds it for
// a long multi-part send; a stop ends that wait at once, and the modem is
// sound for the next start.
TEST_F(SmsThreads, AStopEndsTheWaitForTheModemsTurn) {
  newDim("S");
  ASSERT_EQ(connectModem(), "0");
  ASSERT_EQ(exec("com fl=e dim=S conn tx ATSMS M TO=+111 SUBJ=t"), "0");
  // The receive side alone runs: it takes every turn it can get.
  exec("com fl=e dim=M txoff");
  ASSERT_TRUE(waitFor([&] { return runs("M", false) && modem.count("AT+CMGL") >= 1; }));
  auto port = std::dynamic_pointer_cast<TlinkSerial>(link_object(*dim("M"), true));
  ASSERT_TRUE(port);
  // Two parts, each accepted only after 3 s.
  modem.setDelayMs(3000);
  modem.inject("TEXT", FakeModem::Fault::delay, 2);
  std::atomic<bool> sent{false};
  std::thread tx([&] {
    std::lock_guard<std::mutex> turn(port->turnMutex());
    std::string line = "S ATSMS _TXT64_" + b64_encode(std::string(200, 'k'));
    TdimPtr d = dim("M");
    sent.store(link_at232Tx(*d, line));
  });
  ASSERT_TRUE(waitFor([&] { return modem.count("AT+CMGS") >= 1; }));
  // The receive side's next pass meets the held turn.
  const int64_t c0 = dim("M")->rx().proc.cycles.load();
  waitFor([&] { return dim("M")->rx().proc.cycles.load() > c0 + 1; }, 300);
  const int64_t t0 = nowMs();
  exec("com fl=e dim=M rxoff");
  const int64_t took = nowMs() - t0;
  EXPECT_FALSE(runs("M", false));
  EXPECT_EQ(dim("M")->rx().proc.status.load(), 0);
  EXPECT_LT(took, 2500);
  tx.join();
  EXPECT_TRUE(sent.load()) << outMsg("M", true);
  EXPECT_EQ(modem.sent().size(), 2u);
  // A new receive side finds the modem in order.
  modem.store("+111", ".s put fl=e X.1 5");
  exec("com fl=e dim=M rxon");
  EXPECT_TRUE(waitFor([&] { return get("X.1") == 5; }, 10000)) << outMsg("M", false);
}

// A line that the modem's transmit side has taken and that waits for the
// modem when COM TXOFF comes (the receive side in its turn, or the port held
// by another exchange) is counted in the side's messages, and never sent.
TEST_F(SmsThreads, ALineWaitingForTheModemAtTheStopIsCounted) {
  newDim("S");
  ASSERT_EQ(exec("com fl=e dim=S conn tx ATSMS M TO=+111 SUBJ=t"), "0");
  // A line for the modem, taken by its transmit side, then COM TXOFF.
  auto sendThenStop = [&](const std::string& text) {
    ASSERT_EQ(exec("send fl=e M S ATSMS _TXT64_" + b64_encode(text)), "0");
    ASSERT_TRUE(waitFor([&] {
      TdimPtr d = dim("M");
      std::lock_guard<std::mutex> g(d->linkMutex);
      return d->txQueue.empty() && d->txInbox.empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exec("com fl=e dim=M txoff");
    EXPECT_FALSE(runs("M", true));
  };
  const std::string counted = "] SMS lines unsent at the stop: 1 line(s) dropped ";
  {
    SCOPED_TRACE("the receive side's turn");
    // Each listing's answer comes after 3 s: the receive side holds its turn
    // for seconds.
    modem.setDelayMs(3000);
    modem.inject("AT+CMGL", FakeModem::Fault::delay, -1);
    ASSERT_EQ(connectModem(), "0");
    ASSERT_TRUE(waitFor([&] { return runs("M", true) && runs("M", false); }));
    const int listings = modem.count("AT+CMGL");
    ASSERT_TRUE(waitFor([&] { return modem.count("AT+CMGL") > listings; }, 10000));
    sendThenStop("put fl=e X.1 1");
    EXPECT_NE(outMsg("M", true).find(counted), std::string::npos) << outMsg("M", true);
    exec("com fl=e dim=M off");
    modem.clearFaults();
  }
  {
    SCOPED_TRACE("the port held by another exchange");
    ASSERT_EQ(connectModem(), "0");
    exec("com fl=e dim=M rxoff");
    ASSERT_TRUE(waitFor([&] { return runs("M", true); }));
    auto port = std::dynamic_pointer_cast<TlinkSerial>(link_object(*dim("M"), true));
    ASSERT_TRUE(port);
    {
      std::lock_guard<std::mutex> turn(port->turnMutex());
      sendThenStop("put fl=e X.1 2");
    }
    EXPECT_NE(outMsg("M", true).find(counted), std::string::npos) << outMsg("M", true);
  }
  EXPECT_EQ(modem.count("AT+CMGS"), 0);
  EXPECT_TRUE(modem.sent().empty());
}

}  // namespace
