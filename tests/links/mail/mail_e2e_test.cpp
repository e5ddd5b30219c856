// Two real programs linked through a mailbox: each sends enciphered,
// compressed command lines over SMTP (STARTTLS and login) to an aiosmtpd
// sink that drops them into a dovecot maildir; one reads them back over
// IMAP (implicit TLS), the other over POP3 (STARTTLS), and each runs what
// the other sent.
#include <gtest/gtest.h>

#include "links/mail/dovecot_server.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

void start(ZavorProcess& z) {
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  z.sendLine("dimnew name=C type=i32 size=4");
  z.sendLine("dimnew name=M type=i32 size=1");
  ASSERT_TRUE(z.expect("...new DIM M:I32 created.")) << z.output();
  ASSERT_TRUE(e2e_runBackground(z)) << z.output();
}

TEST(MailEndToEnd, TwoProgramsExchangeCodedLinesThroughSmtpAndAMailbox) {
  TempDir mailDir, work, d1, d2;
  DovecotServer dovecot;
  std::string why;
  ASSERT_TRUE(dovecot.start(mailDir.path(), "box", "box-pass", why)) << why;
  mail_trust(dovecot.caFile());
  SmtpSink::Options o;
  o.certDir = mailDir.path() + "/certs";
  o.startTls = true;
  o.auth = "sender:send-pass";
  o.deliver = dovecot.maildir();
  SmtpSink sink(work.path(), "sink", o);
  ASSERT_GT(sink.port(), 0);

  const std::string coding = " KEY=Mail.Pass ZUVA=AES_SHA256";
  auto smtp = [&](const std::string& from, const std::string& subj) {
    return " tx SMTP SERVER=localhost PORT=" + std::to_string(sink.port()) +
           " STARTTLS=Y USER=sender PWD=send-pass FROM=" + from + " TO=box@example.org SUBJ=" + subj +
           " EVERY=1 ENC=_CRYP _ZIP=Y" + coding;
  };
  const std::string rxCommon = " USER=box PWD=box-pass EVERY=1 ENC=CRYP ZIP=Y" + coding;

  ZavorProcess a(d1, {"LOGO=0"});
  start(a);
  ZavorProcess b(d2, {"LOGO=0"});
  start(b);
  // A reads over POP3 what B sends; B reads over IMAP what A sends. Both use
  // the one mailbox, told apart by sender.
  a.sendLine("com dim=M ms=1 conn on" + smtp("Plant.A@example.org", "from-a") + " rx POP3 SERVER=localhost PORT=" +
             std::to_string(dovecot.pop3Port()) + " STARTTLS=Y FROM=plant.b@example.org" + rxCommon);
  b.sendLine("com dim=M ms=1 conn on" + smtp("plant.b@example.org", "from-b") +
             " rx IMAP SERVER=localhost PORT=" + std::to_string(dovecot.imapsPort()) +
             " TLS_SSL=Y SUBJ=from-a FROM=plant.a@example.org" + rxCommon);
  ASSERT_TRUE(a.expect("...starting RX process for DIM M")) << a.output();
  ASSERT_TRUE(b.expect("...starting RX process for DIM M")) << b.output();
  // COM's echo of the parameters leaves the passwords, the key and the mode out.
  for (ZavorProcess* z : {&a, &b}) {
    const std::string out = z->output();
    for (const char* side : {"...TX: SMTP", "...RX: "}) {
      const size_t at = out.find(side);
      ASSERT_NE(at, std::string::npos) << out;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      for (const char* secret : {"send-pass", "box-pass", "Mail.Pass", "AES_SHA256"})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  a.sendLine("send M put C.0 41");
  a.sendLine("send M put C.1 42");
  EXPECT_TRUE(e2e_waitValue(b, "C.0", 41, 300)) << e2e_tail(a) << e2e_tail(b) << dovecot.log();
  EXPECT_TRUE(e2e_waitValue(b, "C.1", 42, 100)) << e2e_tail(b);
  b.sendLine("send M put C.2 43");
  EXPECT_TRUE(e2e_waitValue(a, "C.2", 43, 300)) << e2e_tail(a) << e2e_tail(b) << dovecot.log();

  // The mail on the way held no command in the clear, and each reader took
  // (and deleted) its mail.
  const std::vector<std::string> sent = sink.messages();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& m : sent) EXPECT_EQ(m.find("put C."), std::string::npos) << m;
  EXPECT_TRUE(waitFor([&] { return dovecot.messages().empty(); }, 10000));

  for (ZavorProcess* z : {&a, &b}) {
    z->sendLine("finish");
    ASSERT_TRUE(z->expect("Exit ? (Y/N) ")) << z->output();
    z->sendLine("y");
    EXPECT_TRUE(z->expect("ZAVOR session end.", 20s)) << e2e_tail(*z);
    EXPECT_TRUE(z->waitExit(15s));
  }
}

}  // namespace
