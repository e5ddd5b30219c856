// The IMAP and POP3 receive links against a private dovecot on loopback:
// subject and sender rules, deletions, TLS from the start and by STARTTLS,
// login failures once per poll period and bad mail.
#include <sys/resource.h>

#include <cstdlib>

#include "links/mail/mail_rx_fixture.h"

namespace {

// One mailbox, polled once without and once with CLEAN=Y: which messages
// give lines and which stay.
struct RuleCase {
  std::string from, subject, body;
  bool taken;       // its lines arrive
  bool keptPlain;   // still on the server after a poll without CLEAN
  bool keptClean;   // still on the server after a poll with CLEAN=Y
};

const std::vector<RuleCase> kImapRules = {
    {"Plant A <plant@example.org>", "CMD", "put d.1 1\r\n", true, false, false},
    {"OPS@Example.ORG", "a xCmDx b", "put d.1 2\r\n\r\nput d.1 3\r\n", true, false, false},
    {"stranger@example.org", "CMD", "put d.1 4\r\n", false, true, false},
    {"plant@example.org", "other", "put d.1 5\r\n", false, true, true},
    {"", "CMD no sender", "put d.1 6\r\n", false, true, false},
    {"Mallory <plant@example.org.evil.test>", "CMD", "put d.1 7\r\n", false, true, false},
    {"plant@example.org", "CMD empty", "\r\n\r\n", false, true, true},
};

TEST_F(MailRxTest, ImapTakesSubjectSubstringFromListedSendersAndCleanDeletesTheRefused) {
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "CLEAN=Y" : "no CLEAN");
    clearMailbox();
    for (const auto& r : kImapRules) server_->deliver(mail(r.from, r.subject, r.body));
    TmailRxConfig c = imap();
    c.clean = clean;
    // Empty entries of the list never match a mail without From.
    c.senders = "/plant@example.org//ops@example.org/";
    std::string text, log;
    EXPECT_TRUE(mail_imapReceive(c, text, log));
    EXPECT_EQ(log, "");
    EXPECT_EQ(text, "put d.1 1\nput d.1 2\nput d.1 3\n");
    std::vector<std::string> kept;
    for (const auto& r : kImapRules)
      if (clean ? r.keptClean : r.keptPlain) kept.push_back(r.subject);
    EXPECT_EQ(remaining(), kept);
  }
}

TEST_F(MailRxTest, ImapOverStartTlsAndQuotedSubject) {
  server_->deliver(mail("plant@example.org", "say \"hi\" \\ now", "put d.2 1\r\n"));
  server_->deliver(mail("plant@example.org", "say hi", "put d.2 2\r\n"));
  TmailRxConfig c = imap();
  c.server.port = static_cast<uint16_t>(server_->imapPort());
  c.server.tlsSsl = false;
  c.server.startTls = true;
  c.subject = "\"hi\" \\";
  std::string text, log;
  EXPECT_TRUE(mail_imapReceive(c, text, log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(text, "put d.2 1\n");
  EXPECT_EQ(remaining(), std::vector<std::string>{"say hi"});
}

// Senders forged in the display name, a comment or an encoded word, or
// listed beside a stranger, pass neither IMAP nor POP3; the addresses of the
// listed senders do, whatever their case.
TEST_F(MailRxTest, ForgedSendersAreRefusedOverImapAndPop3) {
  const std::vector<std::string> forged = {
      "\"<plant@example.org>\" <evil@x.test>",
      "=?us-ascii?q?=3Cplant=40example=2Eorg=3E?= <evil@x.test>",
      "evil@x.test (<plant@example.org>)",
      "<evil@x.test>, <plant@example.org>",
      "<evil@x.test>,\r\n <plant@example.org>",
  };
  for (bool pop : {false, true}) {
    SCOPED_TRACE(pop ? "POP3" : "IMAP");
    clearMailbox();
    std::vector<std::string> kept;
    for (size_t i = 0; i < forged.size(); ++i) {
      kept.push_back("cmd forged " + std::to_string(i));
      server_->deliver(mail(forged[i], kept.back(), "put d.1 " + std::to_string(i) + "\r\n"));
    }
    server_->deliver(mail("OPS <OPS@EXAMPLE.ORG>", "cmd ok", "put d.2 1\r\n"));
    server_->deliver(mail("<plant@example.org>, ops@example.org", "cmd ok", "put d.2 2\r\n"));
    std::string text, log;
    EXPECT_TRUE(pop ? mail_pop3Receive(pop3(), text, log) : mail_imapReceive(imap(), text, log));
    EXPECT_EQ(log, "");
    EXPECT_EQ(text, "put d.2 1\nput d.2 2\n");
    EXPECT_EQ(remaining(), kept);
  }
}

TEST_F(MailRxTest, LoginFailuresGiveLoginKo) {
  struct Case {
    const char* name;
    TmailRxConfig cfg;
  };
  std::vector<Case> cases;
  TmailRxConfig bad = imap();
  bad.server.password = "wrong";
  cases.push_back({"IMAP wrong password", bad});
  bad = pop3();
  bad.server.password = "wrong";
  cases.push_back({"POP3 wrong password", bad});
  bad = imap();
  bad.server.host = "127.0.0.2";  // nothing listens there
  cases.push_back({"IMAP no server", bad});
  bad = imap();
  bad.server.user = "nobody-here";
  cases.push_back({"IMAP unknown user", bad});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text, log;
    const bool isPop = std::string(c.name).find("POP3") == 0;
    EXPECT_FALSE(isPop ? mail_pop3Receive(c.cfg, text, log) : mail_imapReceive(c.cfg, text, log));
    EXPECT_EQ(log, "ERROR: login KO\n");
    EXPECT_EQ(text, "");
  }
}

// Without TLS_SSL=Y or STARTTLS=Y the client logs in nowhere, though the
// server offers LOGIN and USER/PASS on its plain ports: the login is refused
// with the reason, and the mail stays on the server.
TEST_F(MailRxTest, NoLoginWithoutTls) {
  server_->deliver(mail("plant@example.org", "cmd", "put d.1 1\r\n"));
  for (bool isPop : {false, true}) {
    SCOPED_TRACE(isPop ? "POP3" : "IMAP");
    TmailRxConfig c = isPop ? pop3() : imap();
    c.server.port = static_cast<uint16_t>(isPop ? server_->pop3Port() : server_->imapPort());
    c.server.tlsSsl = false;
    c.server.startTls = false;
    std::string text, log;
    EXPECT_FALSE(isPop ? mail_pop3Receive(c, text, log) : mail_imapReceive(c, text, log));
    EXPECT_EQ(log, "ERROR: login KO (no TLS: the user name and password go only with TLS_SSL=Y or STARTTLS=Y)\n");
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(remaining(), std::vector<std::string>{"cmd"});
  // The same server and words with STARTTLS=Y log in and take the mail.
  TmailRxConfig c = imap();
  c.server.port = static_cast<uint16_t>(server_->imapPort());
  c.server.tlsSsl = false;
  c.server.startTls = true;
  std::string text, log;
  EXPECT_TRUE(mail_imapReceive(c, text, log)) << log;
  EXPECT_EQ(text, "put d.1 1\n");
}

TEST_F(MailRxTest, Pop3WithoutCleanTakesAnySubjectAndWithCleanOnlyTheExactOne) {
  struct Case {
    std::string from, subject, body;
    bool takenPlain, keptPlain, takenClean, keptClean;
  };
  const std::vector<Case> cases = {
      {"plant@example.org", "cmd", "put d.3 1\r\n", true, false, true, false},
      {"Plant <plant@example.org>", "something else", "put d.3 2\r\n", true, false, false, false},
      {"plant@example.org", "CMD", "put d.3 3\r\n", true, false, false, false},
      {"stranger@example.org", "cmd", "put d.3 4\r\n", false, true, false, false},
      {"plant@example.org", "cmd", "\r\n", false, true, false, true},
  };
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "CLEAN=Y" : "no CLEAN");
    clearMailbox();
    for (const auto& m : cases) server_->deliver(mail(m.from, m.subject, m.body));
    TmailRxConfig c = pop3();
    c.clean = clean;
    std::string text, log, want;
    std::vector<std::string> kept;
    for (const auto& m : cases) {
      if (clean ? m.takenClean : m.takenPlain) want += m.body.substr(0, m.body.size() - 2) + "\n";
      if (clean ? m.keptClean : m.keptPlain) kept.push_back(m.subject);
    }
    EXPECT_TRUE(mail_pop3Receive(c, text, log));
    EXPECT_EQ(log, "");
    EXPECT_EQ(text, want);
    EXPECT_EQ(remaining(), kept);
  }
}

TEST_F(MailRxTest, Pop3DecodesMimeAndStartTls) {
  server_->deliver(
      "From: =?UTF-8?Q?Pl=C3=A4nt?= <plant@example.org>\r\nSubject: =?UTF-8?B?Y21k?=\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"xx\"\r\n\r\n"
      "--xx\r\nContent-Type: text/html\r\n\r\n<b>no</b>\r\n"
      "--xx\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\ncHV0IGQuNCA5Cg==\r\n--xx--\r\n");
  TmailRxConfig c = pop3();
  c.server.port = static_cast<uint16_t>(server_->pop3Port());
  c.server.tlsSsl = false;
  c.server.startTls = true;
  c.clean = true;
  std::string text, log;
  EXPECT_TRUE(mail_pop3Receive(c, text, log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(text, "put d.4 9\n");
  EXPECT_TRUE(remaining().empty());
}

TEST_F(MailRxTest, BadMailIsBoundedReportedAndTheRestStillArrives) {
  // A message far over the bound, then binary bytes, then a normal one.
  std::string big = mail("plant@example.org", "cmd big", "");
  big.reserve(big.size() + 100u * 1024 * 1024 + 1024);
  const std::string row(998, 'x');
  while (big.size() < 100u * 1024 * 1024) big += row + "\r\n";
  for (bool pop : {false, true}) {
    SCOPED_TRACE(pop ? "POP3" : "IMAP");
    clearMailbox();
    server_->deliver(big);
    server_->deliver(mail("plant@example.org", "cmd bytes", std::string("put d.5 \xFF\xFE\x00 1\r\n", 16)));
    server_->deliver(mail("plant@example.org", "cmd good", "put d.5 2\r\n"));
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::string text, log;
    EXPECT_TRUE(pop ? mail_pop3Receive(pop3(), text, log) : mail_imapReceive(imap(), text, log));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The big message is never fetched: the peak stays where the test's own
    // copy of it put it.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 20 * 1024) << "kB of resident memory gained";
    EXPECT_EQ(log, "ERROR: 1 message(s) over 4194304 bytes left on the server\n");
    EXPECT_EQ(text.find("put d.5 \xFF\xFE"), 0u) << text;
    EXPECT_NE(text.find("\nput d.5 2\n"), std::string::npos) << text;
    EXPECT_EQ(remaining(), std::vector<std::string>{"cmd big"});
  }
}

TEST_F(MailRxTest, LinkPollsOncePerPeriodAndNotesLoginKoEachTime) {
  newDim("M", "i32", 10);
  ASSERT_EQ(exec("com fl=e dim=M rx IMAP SERVER=localhost PORT=" + std::to_string(server_->imapsPort()) +
                 " TLS_SSL=Y USER=zavor PWD=wrong FROM=plant@example.org SUBJ=cmd EVERY=60"),
            "0");
  TdimPtr d = dim("M");
  std::string text;
  d->rx().lastTime.store(0);
  EXPECT_FALSE(link_imapRx(*d, text));  // due at once: a poll, refused
  EXPECT_FALSE(link_imapRx(*d, text));  // within the period: no poll
  d->rx().lastTime.store(d->rx().lastTime.load() - 61.0 / 86400);
  EXPECT_FALSE(link_imapRx(*d, text));  // the next period
  const std::string out = outMsg("M", false);
  size_t notes = 0;
  for (size_t at = out.find("] ERROR: login KO\n"); at != std::string::npos; at = out.find("] ERROR: login KO\n", at + 1))
    ++notes;
  EXPECT_EQ(notes, 2u) << out;
  EXPECT_EQ(out.find("zavor"), std::string::npos) << "user name in the messages";
  EXPECT_EQ(out.find("wrong"), std::string::npos) << "password in the messages";
  EXPECT_EQ(out.find("LOGIN"), std::string::npos) << "protocol text in the messages";
}

}  // namespace
