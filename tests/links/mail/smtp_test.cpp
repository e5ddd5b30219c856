// The SMTP client against real SMTP servers on loopback: Debian's aiosmtpd
// as a sink (plain, STARTTLS, implicit TLS, login over TLS) and a scripted
// server where a peer must misbehave on purpose; the message pieces.
#include <gtest/gtest.h>

#include <regex>

#include "coding/coding.h"
#include "common/base64.h"
#include "links/mail/mail_smtp.h"
#include "links/mail/smtp_fixture.h"

namespace {

// Options of a scripted server that speaks TLS from the start.
ScriptServer::Options tlsOptions(const std::string& certDir) {
  ScriptServer::Options o;
  o.implicitTls = true;
  o.certDir = certDir;
  return o;
}

// The login fails, with the one log text and its reason (never a server
// reply), and nothing goes in the clear. A refused connection too.
TEST_F(SmtpTest, LoginFailuresGiveLoginKo) {
  // Three sinks on loopback: plain takes mail with no TLS and no login, while starttls and
  // implicit want the login zuser:right over STARTTLS or over implicit TLS, as the cases that use
  // their ports show.
  SmtpSink plain(work_.path(), "plain", sinkOptions(false, false));
  SmtpSink starttls(work_.path(), "starttls", sinkOptions(true, false, "zuser:right"));
  SmtpSink implicit(work_.path(), "implicit", sinkOptions(false, true, "zuser:right"));
  // A port of zero or less means the sink never came up; stopping here keeps every case from
  // failing against nothing.
  ASSERT_GT(plain.port(), 0);
  ASSERT_GT(starttls.port(), 0);
  ASSERT_GT(implicit.port(), 0);
  // A server that offers login on a plain connection: the client must not
  // send credentials there.
  ScriptServer offersPlainAuth(work_.path(), "script",
                               "send 220 fake\nexpect EHLO\nsend 250-fake\nsend 250 AUTH PLAIN LOGIN\n"
                               "read\nsend 221 bye\n",
                               ScriptServer::Options{});
  // Servers whose greeting never ends, or is no SMTP reply at all.
  ScriptServer endless(work_.path(), "endless", "flood 100000 220-still greeting\n", ScriptServer::Options{});
  // The garbage server sends bytes that are no SMTP reply and then keeps the connection open, so
  // the client must judge the bytes rather than see a close.
  ScriptServer garbage(work_.path(), "garbage", "flood 3\nsleep 2\n", ScriptServer::Options{});
  // Servers that stop at a step of the greeting.
  ScriptServer busy(work_.path(), "busy", "send 421 busy\nexpect QUIT\nsend 221 bye\n", ScriptServer::Options{});
  // Closing right after reading EHLO gives the reason "no reply to EHLO: connection closed".
  ScriptServer noEhlo(work_.path(), "noehlo", "send 220 fake\nexpect EHLO\nclose\n", ScriptServer::Options{});
  // TLS succeeds here and only CRAM-MD5 is offered, so the client fails after TLS, at the choice
  // of a login method.
  ScriptServer noAuth(work_.path(), "noauth", "send 220 fake\nexpect EHLO\nsend 250-fake\nsend 250 AUTH CRAM-MD5\n"
                      "expect QUIT\nsend 221 bye\n", ScriptServer::Options{tlsOptions(certs_.path())});
  // Nothing listens on this port, which gives the "connection refused" case.
  const int closedPort = e2e_freeTcpPort();
  struct Case {
    const char* what;
    int port;
    const char* host;
    bool tlsSsl, startTls;
    const char* user;
    const char* password;
    const char* reason;  // "" when the message goes
  };
  const Case cases[] = {
      {"STARTTLS to a server without it", plain.port(), "localhost", false, true, "", "", "STARTTLS not offered"},
      {"TLS to a name not in the certificate", implicit.port(), "127.0.0.1", true, false, "zuser", "right",
       "TLS error: certificate not accepted: IP address mismatch"},
      {"STARTTLS to a name not in the certificate", starttls.port(), "127.0.0.1", false, true, "zuser", "right",
       "TLS error: certificate not accepted: IP address mismatch"},
      {"wrong password", starttls.port(), "localhost", false, true, "zuser", "wrong", "login refused"},
      {"login on a plain connection", offersPlainAuth.port(), "localhost", false, false, "zuser", "right",
       "no TLS: the user name and password go only with TLS_SSL=Y or STARTTLS=Y"},
      {"greeting without end", endless.port(), "127.0.0.1", false, false, "", "", "no greeting: reply too long"},
      {"greeting that is no reply", garbage.port(), "127.0.0.1", false, false, "", "", "no greeting: no SMTP reply"},
      {"server not ready", busy.port(), "127.0.0.1", false, false, "", "", "server not ready"},
      {"connection closed after EHLO", noEhlo.port(), "127.0.0.1", false, false, "", "",
       "no reply to EHLO: connection closed"},
      {"no login method in common", noAuth.port(), "localhost", true, false, "zuser", "right",
       "no login method in common"},
      {"connection refused", closedPort, "127.0.0.1", false, false, "", "", "connection refused"},
      {"implicit TLS and login", implicit.port(), "localhost", true, false, "zuser", "right", ""},
      {"STARTTLS and login", starttls.port(), "localhost", false, true, "zuser", "right", ""},
      {"plain, no login", plain.port(), "localhost", false, false, "", "", ""},
  };
  // Each case gets a fresh batch, so no connection is carried from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TmailServer s;
    s.host = c.host;
    s.port = static_cast<uint16_t>(c.port);
    s.tlsSsl = c.tlsSsl;
    s.startTls = c.startTls;
    s.user = c.user;
    s.password = c.password;
    TsmtpBatch batch;
    std::string log;
    // Starting from refused shows that mail_smtpSend writes the failure on success as well as on
    // failure.
    TsmtpFailure failure = TsmtpFailure::refused;
    const bool ok = mail_smtpSend(batch, s, "S", "z@a.test", "o@b.test", {"body"}, log, &failure);
    // An empty reason marks the cases that must deliver.
    EXPECT_EQ(ok, c.reason[0] == 0);
    // A failed login delivered nothing: the line may go again.
    EXPECT_EQ(failure, ok ? TsmtpFailure::none : TsmtpFailure::notSent);
    EXPECT_EQ(batch.why(), c.reason);
    // The error reaches the log only at mail_smtpEnd, for example "ERROR: login KO (login
    // refused)\n"; a delivering case must leave the log empty, QUIT included.
    mail_smtpEnd(batch, log);
    EXPECT_EQ(log, ok ? "" : "ERROR: login KO (" + std::string(c.reason) + ")\n");
  }
  EXPECT_EQ(plain.messages().size(), 1u);
  EXPECT_EQ(starttls.messages().size(), 1u);
  EXPECT_EQ(implicit.messages().size(), 1u);
  // The script reads one command after its EHLO reply; that command must not be AUTH, and the
  // client must still end with QUIT.
  const std::string seen = offersPlainAuth.received();
  EXPECT_EQ(seen.find("AUTH"), std::string::npos) << seen;
  EXPECT_NE(seen.find("QUIT"), std::string::npos) << seen;
}

// The session delivers the message in full and only the ending varies, so the send returns true
// and the failing QUIT shows up only in the log written by mail_smtpEnd.
TEST_F(SmtpTest, FailingQuitGivesLogoutKo) {
  const std::string session =
      "send 220 fake\nexpect EHLO\nsend 250-fake\nsend 250 SIZE 100000\nexpect MAIL FROM:<z@a.test> SIZE=\n"
      "send 250 ok\nexpect RCPT TO:<o@b.test>\nsend 250 ok\nexpect DATA\nsend 354 go\ndata\nsend 250 queued\n";
  struct Case {
    const char* what;
    const char* end;
  };
  // In the last case the server stays silent for seven seconds after QUIT, so the client has to
  // give up waiting for a reply.
  for (const Case c : {Case{"refused", "expect QUIT\nsend 500 no\n"}, Case{"connection closed", "close\n"},
                       Case{"no reply", "expect QUIT\nsleep 7\n"}}) {
    SCOPED_TRACE(c.what);
    ScriptServer srv(work_.path(), "quit", session + c.end, ScriptServer::Options{});
    TmailServer s;
    s.host = "127.0.0.1";
    s.port = static_cast<uint16_t>(srv.port());
    TsmtpBatch batch;
    std::string log;
    EXPECT_TRUE(mail_smtpSend(batch, s, "S", "Z <z@a.test>", "o@b.test", {"body"}, log));
    mail_smtpEnd(batch, log);
    EXPECT_EQ(log, "ERROR: logout KO\n");
  }
}

// A line may hold at most 998 characters, and a leading dot is doubled on the wire, so "." plus
// 997 characters becomes 999 and is refused, while "." plus 996 becomes 998 and goes.
TEST_F(SmtpTest, LinesSmtpCannotCarryAreRefusedWithAReason) {
  SmtpSink sink(work_.path(), "sink", sinkOptions(false, false));
  ASSERT_GT(sink.port(), 0);
  struct Case {
    const char* what;
    std::string body;
    bool goes;
  };
  const Case cases[] = {
      {"998 characters", std::string(998, 'a'), true},
      {"999 characters", std::string(999, 'b'), false},
      {"dot and 997 characters (998, stuffed 999)", "." + std::string(997, 'c'), false},
      {"dot and 996 characters (stuffed 998)", "." + std::string(996, 'd'), true},
      {"dot alone", ".", true},
      {"bare CR", "put X.1 1\rput X.2 2", false},
      {"NUL byte", std::string("a\0b", 3), false},
  };
  TmailServer s;
  s.host = "localhost";
  s.port = static_cast<uint16_t>(sink.port());
  // One batch serves every case, and sink.connections() == 1 at the end shows that a refused
  // message leaves the open connection in use.
  TsmtpBatch batch;
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    EXPECT_EQ(mail_smtpSend(batch, s, "S", "z@a.test", "o@b.test", {c.body}, log), c.goes);
    if (c.goes) {
      EXPECT_EQ(log, "");
      ++sent;
      // The sink records messages on its own, so the test polls until the count catches up.
      ASSERT_TRUE(waitFor([&] { return sink.messages().size() == sent; }));
      // The sink must see the body with the doubled dot undone, for example "." alone comes back
      // as ".".
      EXPECT_EQ(Mail(sink.messages().back()).body(), TopArrOfAnsiString{c.body});
    } else {
      EXPECT_NE(log.find("ERROR: message not sent, "), std::string::npos) << log;
    }
  }
  std::string log;
  mail_smtpEnd(batch, log);
  EXPECT_EQ(log, "");
  EXPECT_EQ(sink.messages().size(), sent);
  EXPECT_EQ(sink.connections(), 1u);
}

// Every word that reaches the SMTP dialogue, with a CR, an LF or a NUL byte
// inside: an address refuses the message before anything is sent, a subject
// stays on its header line, a user name or password refuses the login
// before any AUTH.
TEST_F(SmtpTest, WordsWithLineBreakingBytesNeverReachTheDialogueAsCommands) {
  // Each word puts a CR, LF or NUL in front of an SMTP command name, so a raw copy would become a
  // command line. The NUL entry needs the explicit length, since a C string stops at the NUL.
  const std::vector<std::string> bad = {"\r\nNOOP", "\nRSET", std::string("\0x", 2), "\rQUIT"};
  // The watch server only greets and reads; an empty transcript at the end proves the addresses
  // are refused before any command, EHLO included.
  ScriptServer watch(work_.path(), "watch", "send 220 fake\nread\nread\nread\n", ScriptServer::Options{});
  for (const auto& b : bad) {
    SCOPED_TRACE(::testing::PrintToString(b));
    TmailServer s;
    s.host = "127.0.0.1";
    s.port = static_cast<uint16_t>(watch.port());
    // The bad bytes sit in a bare sender, a display-form sender, a recipient and the second
    // recipient of a list. \x01 and \x7f break no line but are refused the same way.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"z@a.test" + b, "o@b.test"}, {"Z <z@a.test>" + b, "o@b.test"}, {"z@a.test", "o@b.test" + b},
             {"z@a.test", "p@b.test,o@b.test" + b}, {"z@a.test", "o@b.test\x01"}, {"z@a.test\x7f", "o@b.test"}}) {
      TsmtpBatch batch;
      std::string log;
      EXPECT_FALSE(mail_smtpSend(batch, s, "S", from, to, {"body"}, log));
      mail_smtpEnd(batch, log);
      EXPECT_EQ(log, "ERROR: message not sent, an address holds a control byte\n");
    }
  }
  EXPECT_EQ(watch.received(), "");

  // In the second half the login runs over implicit TLS, so the user name and password are really
  // sent.
  SmtpSink sink(work_.path(), "sink", sinkOptions(false, true, "zuser:right"));
  ASSERT_GT(sink.port(), 0);
  TmailServer s;
  s.host = "localhost";
  s.port = static_cast<uint16_t>(sink.port());
  s.tlsSsl = true;
  s.user = "zuser";
  s.password = "right";
  size_t sent = 0;
  for (const auto& b : bad) {
    SCOPED_TRACE(::testing::PrintToString(b));
    {
      TsmtpBatch batch;
      std::string log;
      EXPECT_TRUE(mail_smtpSend(batch, s, "S" + b, "z@a.test", "o@b.test", {"body"}, log));
      mail_smtpEnd(batch, log);
      EXPECT_EQ(log, "");
      ++sent;
      ASSERT_TRUE(waitFor([&] { return sink.messages().size() == sent; }));
      const Mail m(sink.messages().back());
      // The expected subject turns every byte below 32 into a blank, which covers all the bytes in
      // bad.
      std::string shown = "S" + b;
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
      EXPECT_EQ(m.header("Subject"), shown);
      EXPECT_EQ(m.body(), TopArrOfAnsiString{"body"});
    }
    for (bool inUser : {true, false}) {
      // A copy of s spoils only the user name or only the password, and the other keeps the
      // correct value.
      TmailServer t = s;
      (inUser ? t.user : t.password) += b;
      TsmtpBatch batch;
      std::string log;
      EXPECT_FALSE(mail_smtpSend(batch, t, "S", "z@a.test", "o@b.test", {"body"}, log));
      mail_smtpEnd(batch, log);
      EXPECT_EQ(log, "ERROR: login KO (the user name or password holds a CR, LF or NUL byte)\n");
    }
  }
  EXPECT_EQ(sink.messages().size(), sent);
  // Only the subject sends logged in, so login count equal to message count shows that no refused
  // login reached AUTH.
  EXPECT_EQ(sink.logins(), sent);
  // rfind at position 0 is a starts-with test: every envelope must carry only the clean addresses.
  for (const auto& e : sink.envelopes()) EXPECT_EQ(e.rfind("MAIL FROM:<z@a.test>\nRCPT TO:<o@b.test>\nSESSION ", 0), 0u) << e;
}

// Through the link: a line whose TO= holds a control byte is refused and
// counted, its TO= does not stay for the next lines; a FROM= that holds one
// refuses every line, and keeps the side from opening at COM.
TEST_F(SmtpTest, LinkRefusesLinesWithBadAddressesAndComRefusesABadFrom) {
  SmtpSink sink(work_.path(), "sink", sinkOptions(false, false));
  ASSERT_GT(sink.port(), 0);
  newDim("M");
  const std::string words = "SMTP SERVER=localhost PORT=" + std::to_string(sink.port()) + " SUBJ=s TO=o@b.test";
  // The parameters are replaced under linkMutex; FROM= is added last so each call can change only
  // the sender.
  auto setParams = [&](const std::string& from) {
    TdimPtr d = dim("M");
    std::lock_guard<std::mutex> g(d->linkMutex);
    TopArrOfAnsiString list = str_split(words, ' ');
    list.push_back("FROM=" + from);
    d->tx().setParams(std::move(list));
  };
  setParams("z@a.test");
  // A lastTime of zero makes the send period due, so link_smtpTx does not skip this call.
  dim("M")->tx().lastTime.store(0);  // the period is due
  // The link called as the transmit thread calls it while it runs.
  const int32_t command = dim("M")->tx().proc.command.load();
  dim("M")->tx().proc.command.store(rs_run);
  TlinkTxState st;
  st.batch = {"TO=ops@x\r\nNOOP put fl=e X.1 1", "SUBJ=t TO=p@b.test\nRSET x", std::string("TO=p@b.test\0q y", 15),
              "TO=p@b.test\x01 z", "TO=p@b.test\x7f w", "put fl=e X.2 2"};
  EXPECT_TRUE(link_smtpTx(*dim("M"), st));
  ASSERT_EQ(sink.messages().size(), 1u);
  const Mail m(sink.messages()[0]);
  EXPECT_EQ(m.header("To"), "o@b.test");
  // The subject is still the s from the parameters, so the SUBJ=t on a refused line did not stay
  // either.
  EXPECT_EQ(m.header("Subject"), "s");
  EXPECT_EQ(m.body(), TopArrOfAnsiString{"put fl=e X.2 2"});
  EXPECT_EQ(sink.envelopes()[0], "MAIL FROM:<z@a.test>\nRCPT TO:<o@b.test>\nSESSION 1\n");
  EXPECT_NE(outMsg("M", true).find("] mail address with a control byte: 5 line(s) dropped "), std::string::npos)
      << outMsg("M", true);

  // With the sender spoiled, the single line in the batch is refused too, and the reported count
  // goes from 5 to 6.
  setParams("z@a.test\r\nNOOP");
  dim("M")->tx().lastTime.store(0);
  st.batch = {"put fl=e X.3 3"};
  EXPECT_FALSE(link_smtpTx(*dim("M"), st));
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_NE(outMsg("M", true).find("] mail address with a control byte: 6 line(s) dropped "), std::string::npos)
      << outMsg("M", true);
  dim("M")->tx().proc.command.store(command);

  // COM: the side does not open.
  ASSERT_EQ(exec("com fl=e dim=M tx " + words + " FROM=z@a.test\r\nNOOP"), "0");
  EXPECT_EQ(dim("M")->tx().paramList().back(), "FROM=z@a.test\r\nNOOP");
  ASSERT_EQ(exec("com fl=e dim=M txconn"), "0");
  EXPECT_NE(conn("M", true), "ON");
  EXPECT_NE(outMsg("M", true).find("] SMTP TX parameters refused: FROM= holds a control byte\n"), std::string::npos)
      << outMsg("M", true);
  // A TO= with a control byte is refused the same way when the side is connected.
  ASSERT_EQ(exec("com fl=e dim=M tx " + words + " FROM=z@a.test TO=o@b\x01.test"), "0");
  EXPECT_FALSE(com_connectDim("M", "", "TX"));
  EXPECT_NE(outMsg("M", true).find("] SMTP TX parameters refused: TO= holds a control byte\n"), std::string::npos)
      << outMsg("M", true);
  // A display-form sender with no blank before the bracket is accepted, and the side opens.
  ASSERT_EQ(exec("com fl=e dim=M tx " + words + " FROM=Zavor<z@a.test>"), "0");
  EXPECT_TRUE(com_connectDim("M", "", "TX"));
  EXPECT_EQ(conn("M", true), "ON");
}

// mail_addressOf trims blanks and takes what is inside the angle brackets, trimmed. "<>" gives an
// empty address, and a bracket that is never closed leaves the value unchanged.
TEST(SmtpPieces, AddressesAndRecipientLists) {
  struct Case {
    const char* value;
    const char* address;
  };
  for (const Case c : {Case{"z@a.test", "z@a.test"}, Case{"  z@a.test ", "z@a.test"},
                       Case{"Zavor <z@a.test>", "z@a.test"}, Case{"\"A, B\" < ab@c.test >", "ab@c.test"},
                       Case{"<>", ""}, Case{"broken <x@y", "broken <x@y"}}) {
    EXPECT_EQ(mail_addressOf(c.value), c.address) << c.value;
  }
  // Commas inside quotes do not split the list, and empty or blank entries are dropped.
  EXPECT_EQ(mail_splitRecipients("a@x, \"Doe, J\" <j@y>,,  ,b@z"),
            (TopArrOfAnsiString{"a@x", "\"Doe, J\" <j@y>", "b@z"}));
  EXPECT_TRUE(mail_splitRecipients(" , ").empty());
}

TEST(SmtpPieces, DateHeaderCarriesTheZoneOffset) {
  // TZ is saved and restored at the end, because setenv changes the zone for the whole process.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* want;
  };
  // 2026-12-15 10:00:00 UTC.
  const int64_t t = 1797328800;
  // POSIX TZ strings count the other way round: "CET-1" is one hour east and prints as +0100, and
  // "IST-5:30" prints as +0530.
  for (const Case c : {Case{"UTC0", "Tue, 15 Dec 2026 10:00:00 +0000"}, Case{"CET-1", "Tue, 15 Dec 2026 11:00:00 +0100"},
                       Case{"EST5", "Tue, 15 Dec 2026 05:00:00 -0500"},
                       Case{"IST-5:30", "Tue, 15 Dec 2026 15:30:00 +0530"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(mail_dateHeader(t), c.want) << c.tz;
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Sixty recipients make the To header too long for one line, so it must fold into continuation
// lines that start with a blank.
TEST(SmtpPieces, HeadersStayOnTheirLines) {
  TopArrOfAnsiString lines;
  std::string reason;
  std::string many;
  for (int i = 0; i < 60; ++i) many += (i ? "," : "") + std::string("person") + std::to_string(i) + "@b.test";
  // The CRLF in the subject tries to start a Bcc header; the check on each line below shows that
  // no header line starts with Bcc:.
  ASSERT_TRUE(mail_messageLines("S\r\nBcc: x@evil.test", "z@a.test", many, {"body"}, 0, lines, reason)) << reason;
  size_t toLines = 0;
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 78u) << l;
    // Lines that start with a blank are counted as parts of To, which assumes no other header
    // folds in this message.
    if (l.rfind("To: ", 0) == 0 || (!l.empty() && l[0] == ' ')) {
      ++toLines;
      joined += l.substr(l[0] == ' ' ? 1 : 4);
    }
    EXPECT_NE(l.rfind("Bcc:", 0), 0u);
  }
  EXPECT_GT(toLines, 1u);
  // Dropping "To: " or the leading blank and joining the parts must give back the list exactly, so
  // folding adds no characters of its own.
  EXPECT_EQ(joined, many);
}

// A subject is printable text on its header line: every control byte, DEL
// among them, becomes a blank; other bytes stay as they are.
TEST(SmtpPieces, SubjectControlBytesBecomeBlanks) {
  struct Case {
    std::string subject;
    std::string shown;
  };
  // Bytes from 128 up, such as UTF-8 sequences, are kept; only bytes below 32 and DEL become
  // blanks.
  const Case cases[] = {
      {"a\rb", "a b"},          {"a\nb", "a b"},         {std::string("a\0b", 3), "a b"},
      {"a\x01\x1f" "b", "a  b"}, {"a\x7f" "b", "a b"},    {"\x7f", " "},
      {"a~b", "a~b"},            {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.subject));
    TopArrOfAnsiString lines;
    std::string reason;
    ASSERT_TRUE(mail_messageLines(c.subject, "z@a.test", "o@b.test", {"body"}, 0, lines, reason)) << reason;
    // The message is expected to have exactly six lines, with the subject at index 3, so any
    // change in the header layout shows up here.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "Subject: " + c.shown);
  }
}

}  // namespace
