// Two real programs, each with its own fake GSM modem on a pseudo-terminal;
// the two modems deliver each other's SMS. Command lines go both ways through
// SMS DIMs, compressed and enciphered (cipher and hash mode, and the IDEA
// pass-phrase mode), and run at the other side; FINISH stops both cleanly.
#include <gtest/gtest.h>

#include <thread>

#include "links/modem/fake_modem.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

bool waitValue(ZavorProcess& z, const std::string& address, long want) {
  return e2e_waitValue(z, address, want, 200);
}

void start(ZavorProcess& z, const FakeModem& own, const FakeModem& peer) {
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  z.sendLine("dimnew name=C type=i32 size=4");
  z.sendLine("dimnew name=MD type=i32 size=1");
  z.sendLine("dimnew name=S type=i32 size=1");
  z.sendLine("dimnew name=I type=i32 size=1");
  z.sendLine("dimnew name=P type=i32 size=1");
  z.sendLine("dimnew name=BIG type=i32 size=200");
  ASSERT_TRUE(z.expect("...new DIM BIG:I32 created.")) << z.output();
  ASSERT_TRUE(e2e_runBackground(z)) << z.output();
  const std::string cryp = " COMPRESS=Y ENC=_CRYP KEY=Sms.Pass ZUVA=AES_SHA256";
  const std::string idea = " ENC=_CRYP KEY=Idea.Pass ZUVA=_10_2 COMPRESS=Y";
  z.sendLine("com dim=MD ms=5 conn on rx AT232 " + own.device() + " 9600 8-N-1 tx _SHARE_");
  z.sendLine("com dim=S ms=5 conn on tx ATSMS MD TO=" + peer.number() + " SUBJ=cmd" + cryp + " rx ATSMS MD FROM=" +
             peer.number() + " SUBJ=CMD" + cryp);
  z.sendLine("com dim=I ms=5 conn on tx ATSMS MD TO=" + peer.number() + " SUBJ=idea" + idea + " rx ATSMS MD FROM=" +
             peer.number() + " SUBJ=idea" + idea);
  z.sendLine("com dim=P ms=5 conn on tx ATSMS MD TO=" + peer.number() + " SUBJ=big ENC=_B64 rx ATSMS MD FROM=" +
             peer.number() + " SUBJ=BIG ENC=_B64");
  ASSERT_TRUE(z.expect("...starting RX process for DIM P")) << z.output();
}

void finishAny(ZavorProcess& z, const std::string& modemDim) {
  size_t m = z.mark();
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << z.output();
  z.sendLine("y");
  EXPECT_TRUE(z.expectSince(m, "...DIM " + modemDim + " disconnected", 15s)) << e2e_tail(z);
  EXPECT_TRUE(z.expectSince(m, "ZAVOR session end.", 15s)) << e2e_tail(z);
  EXPECT_TRUE(z.waitExit(15s));
}

void finish(ZavorProcess& z) { finishAny(z, "MD"); }

TEST(SmsEndToEnd, TwoProgramsExchangeCodedCommandLinesBySms) {
  FakeModem ma("+4911"), mb("+4922");
  ASSERT_TRUE(ma.ok() && mb.ok());
  ma.pairWith(&mb);
  mb.pairWith(&ma);
  TempDir d1, d2;
  {
    ZavorProcess a(d1, {"LOGO=0"});
    start(a, ma, mb);
    ZavorProcess b(d2, {"LOGO=0"});
    start(b, mb, ma);

    a.sendLine("send S put C.0 41");
    EXPECT_TRUE(waitValue(b, "C.0", 41)) << e2e_tail(a) << e2e_tail(b);
    b.sendLine("send S put C.1 42");
    EXPECT_TRUE(waitValue(a, "C.1", 42)) << e2e_tail(a) << e2e_tail(b);
    a.sendLine("send I put C.2 43");
    EXPECT_TRUE(waitValue(b, "C.2", 43)) << e2e_tail(a) << e2e_tail(b);
    b.sendLine("send I put C.3 44");
    EXPECT_TRUE(waitValue(a, "C.3", 44)) << e2e_tail(a) << e2e_tail(b);

    // Nothing readable went over the air.
    for (const auto& s : ma.sent()) EXPECT_EQ(s.text.find("put"), std::string::npos) << s.text;
    for (const auto& s : mb.sent()) EXPECT_EQ(s.text.find("put"), std::string::npos) << s.text;

    // A whole DIM's copy needs several SMS, joined again at the other side.
    const size_t before = ma.sent().size();
    a.sendLine("put BIG.199 77");
    a.sendLine("put BIG.0 -5");
    a.sendLine("send P dim BIG");
    EXPECT_TRUE(waitValue(b, "BIG.199", 77)) << e2e_tail(a) << e2e_tail(b);
    EXPECT_EQ(e2e_readValue(b, "BIG.0"), -5);
    const auto sent = ma.sent();
    ASSERT_GE(sent.size(), before + 3);
    EXPECT_EQ(sent[before].text.substr(3, 2), "01");
    EXPECT_EQ(sent[before].text.substr(7, 4), "big ");
    EXPECT_TRUE(ma.stored().empty());
    EXPECT_TRUE(mb.stored().empty());

    // A modem that falls silent holds neither the links nor FINISH.
    ma.inject("AT", FakeModem::Fault::silence, -1);
    a.sendLine("send S put C.0 1");
    std::this_thread::sleep_for(500ms);
    finish(a);
    finish(b);
  }
  ma.pairWith(nullptr);
  mb.pairWith(nullptr);
}

// The receiving program reconnects its modem DIM while the first part of a
// message whose other parts the sender's modem refused stays stored; every
// line sent after a reconnection still runs.
TEST(SmsEndToEnd, LinesRunAfterReconnectionsWhileAnIncompleteMessageStaysStored) {
  FakeModem ma("+4911"), mb("+4922");
  ASSERT_TRUE(ma.ok() && mb.ok());
  ma.pairWith(&mb);
  mb.pairWith(&ma);
  TempDir d1, d2;
  {
    auto setUp = [](ZavorProcess& z, const FakeModem& own, const std::string& side) {
      ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
      z.sendLine("dimnew name=C type=i32 size=4");
      z.sendLine("dimnew name=MDM type=i32 size=1");
      z.sendLine("dimnew name=S type=i32 size=1");
      ASSERT_TRUE(z.expect("...new DIM S:I32 created.")) << z.output();
      ASSERT_TRUE(e2e_runBackground(z)) << z.output();
      z.sendLine("com dim=mdm conn on rx AT232 " + own.device() + " 115200 8-N-1 tx _SHARE_");
      z.sendLine("com dim=S conn on " + side);
      ASSERT_TRUE(z.expect("...starting " + std::string(side[0] == 't' ? "TX" : "RX") + " process for DIM S"))
          << z.output();
    };
    ZavorProcess a(d1, {"LOGO=0"});
    setUp(a, ma, "tx ATSMS MDM TO=+4922 SUBJ=cmd");
    ZavorProcess b(d2, {"LOGO=0"});
    setUp(b, mb, "rx ATSMS MDM FROM=+4911 SUBJ=CMD");

    // A 300-character line: three parts, of which the sender's modem takes
    // the first only (each refused part is tried twice).
    ma.inject("TEXT", FakeModem::Fault::textError, 4, 1);
    a.sendLine("send S put C.1 1 " + std::string(290, 'x'));
    for (int i = 0; i < 300 && ma.count("ESC") < 4; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ma.count("ESC"), 4) << e2e_tail(a);
    ASSERT_EQ(mb.stored().size(), 1u);

    for (int round = 1; round <= 6; ++round) {
      b.sendLine("com dim=mdm off");
      b.sendLine("com dim=mdm disc");
      size_t m = b.mark();
      b.sendLine("com dim=mdm conn on rx AT232 " + mb.device() + " 115200 8-N-1 tx _SHARE_");
      ASSERT_TRUE(b.expectSince(m, "...starting RX process for DIM MDM")) << e2e_tail(b);
      a.sendLine("send S put C.0 " + std::to_string(round));
      EXPECT_TRUE(waitValue(b, "C.0", round)) << "round " << round << e2e_tail(b);
      EXPECT_EQ(mb.stored().size(), 1u) << "round " << round;
    }
    EXPECT_EQ(e2e_readValue(b, "C.1"), 0);
    finishAny(a, "MDM");
    finishAny(b, "MDM");
  }
  ma.pairWith(nullptr);
  mb.pairWith(nullptr);
}

}  // namespace
