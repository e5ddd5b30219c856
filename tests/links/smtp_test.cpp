// The SMTP transmit link against real SMTP servers on loopback: Debian's
// aiosmtpd as a sink (plain, STARTTLS, implicit TLS, login over TLS) and a
// scripted server where a peer must misbehave on purpose.
#include <gtest/gtest.h>

#include <regex>

#include "coding/coding.h"
#include "common/base64.h"
#include "link_fixture.h"
#include "links/mail_smtp.h"
#include "mail/mail_peers.h"

namespace {

// The lines of a received message (CR LF ends), and its header values.
struct Mail {
  // Splits only on CR LF pairs, so a bare CR stays inside its line, and an empty raw text gives no
  // lines at all.
  explicit Mail(const std::string& raw) {
    std::string cur;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
        lines.push_back(cur);
        cur.clear();
        // Skips the LF of the pair so it does not start the next line.
        ++i;
      } else {
        cur += raw[i];
      }
    }
    // A last line without a CR LF ending is still kept, but a message that ends in CR LF gets no
    // empty trailing line.
    if (!cur.empty()) lines.push_back(cur);
  }
  std::string header(const std::string& name) const {
    for (const auto& l : lines) {
      if (l.empty()) break;
      if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    }
    return "<none>";
  }
  // The body is every line after the first empty one, later empty lines included; a message
  // without an empty line has an empty body.
  TopArrOfAnsiString body() const {
    TopArrOfAnsiString b;
    bool in = false;
    for (const auto& l : lines) {
      if (in) b.push_back(l);
      else if (l.empty()) in = true;
    }
    return b;
  }
  TopArrOfAnsiString lines;
};

class SmtpTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(mail_makeCerts(certs_.path(), {"DNS:localhost"}));
    mail_trust(certs_.file("ca.pem"));
  }
  void TearDown() override {
    LinkTest::TearDown();
    ::unsetenv("SSL_CERT_FILE");
  }
  // Passes auth through unchanged; the tests give it as a user:password pair.
  SmtpSink::Options sinkOptions(bool startTls, bool implicitTls, const std::string& auth = "") const {
    SmtpSink::Options o;
    o.certDir = certs_.path();
    o.startTls = startTls;
    o.implicitTls = implicitTls;
    o.auth = auth;
    return o;
  }
  // A transmit-only SMTP DIM whose first period is due `every` seconds from now.
  void smtpDim(const std::string& name, const std::string& words, int every = 2) {
    newDim(name);
    ASSERT_EQ(exec("com fl=e dim=" + name + " ms=10 tx SMTP EVERY=" + std::to_string(every) + " " + words), "0");
    // Storing the current time as the last transmit time before txon starts the period from now,
    // so lines sent right after setup share the first period.
    dim(name)->txLastTime.store(dt_nowLocal());
    exec("com fl=e dim=" + name + " txconn txon");
    // On timeout the transmit side's notes are printed to show why it did not start.
    ASSERT_TRUE(waitFor([&] { return runs(name, true); })) << outMsg(name, true);
  }
  // Does not fail on timeout: it returns whatever has arrived, so callers assert on the size
  // themselves.
  static std::vector<std::string> waitMessages(const SmtpSink& sink, size_t n, int ms = 20000) {
    waitFor([&] { return sink.messages().size() >= n; }, ms);
    return sink.messages();
  }
  TempDir work_;
  TempDir certs_;
};

// Three sends within one two-second period must leave as three messages over one STARTTLS
// connection with one login.
TEST_F(SmtpTest, LinesOfOnePeriodGoAsMessagesOverOneConnectionAndOneLogin) {
  SmtpSink sink(work_.path(), "sink", sinkOptions(true, false, "zuser:zpass.77"));
  ASSERT_GT(sink.port(), 0);
  procRun();
  smtpDim("M", "SERVER=localhost PORT=" + std::to_string(sink.port()) +
                   " STARTTLS=Y USER=zuser PWD=zpass.77 FROM=zavor@a.test SUBJ=CMD TO=ops@b.test/two@b.test");
  ASSERT_EQ(exec("send fl=e M put fl=e X.1 1"), "0");
  ASSERT_EQ(exec("send fl=e M SUBJ=OTHER TO=solo@b.test put fl=e X.2 2"), "0");
  ASSERT_EQ(exec("send fl=e M SUBJ=ALONE"), "0");
  const auto msgs = waitMessages(sink, 3);
  ASSERT_EQ(msgs.size(), 3u) << outMsg("M", true);
  // Give a wrongly split batch the time to show as a second connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(sink.messages().size(), 3u);
  // One connection and one login show that the batch kept a single session and authenticated once
  // for all three messages.
  EXPECT_EQ(sink.connections(), 1u);
  EXPECT_EQ(sink.logins(), 1u);

  struct Want {
    const char* subject;
    const char* to;
    const char* body;
    const char* rcpts;
  };
  // The TO parameter's "/" separator becomes "," in the To header, and each address gets its own
  // RCPT line in the same order.
  const Want want[] = {
      {"CMD", "ops@b.test,two@b.test", "put fl=e X.1 1", "RCPT TO:<ops@b.test>\nRCPT TO:<two@b.test>\n"},
      // A line's own words, taken off the body.
      {"OTHER", "solo@b.test", "put fl=e X.2 2", "RCPT TO:<solo@b.test>\n"},
      // One SUBJ= word alone is the body, under the parameter's subject.
      {"CMD", "ops@b.test,two@b.test", "SUBJ=ALONE", "RCPT TO:<ops@b.test>\nRCPT TO:<two@b.test>\n"},
  };
  const auto envs = sink.envelopes();
  // Matches the day name, day, month, year, time and a signed four-digit zone offset, the form
  // checked directly in the date header test.
  const std::regex date(R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})");
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Mail m(msgs[i]);
    // From must be the message's very first line, not just present somewhere among the headers.
    EXPECT_EQ(m.lines[0].rfind("From: ", 0), 0u);
    EXPECT_EQ(m.header("From"), "zavor@a.test");
    EXPECT_EQ(m.header("To"), want[i].to);
    EXPECT_EQ(m.header("Subject"), want[i].subject);
    EXPECT_TRUE(std::regex_match(m.header("Date"), date)) << m.header("Date");
    EXPECT_EQ(m.body(), TopArrOfAnsiString{want[i].body});
    // The sink records MAIL FROM, each RCPT, then a session number; "SESSION 1" on all three
    // confirms they shared one session.
    EXPECT_EQ(envs[i], "MAIL FROM:<zavor@a.test>\n" + std::string(want[i].rcpts) + "SESSION 1\n");
  }
  const std::string notes = outMsg("M", true);
  EXPECT_EQ(notes.find("ERROR"), std::string::npos) << notes;
  // The user name and password must never be copied into the notes.
  EXPECT_EQ(notes.find("zuser"), std::string::npos);
  EXPECT_EQ(notes.find("zpass"), std::string::npos);
}

// Each DIM applies its own coding to a body from which the line's own TO= and SUBJ= words were
// already removed, over implicit TLS.
TEST_F(SmtpTest, BodiesAreCodedAfterTheLineWordsAreTakenOff) {
  SmtpSink sink(work_.path(), "sink", sinkOptions(false, true));
  ASSERT_GT(sink.port(), 0);
  procRun();
  struct Case {
    const char* subject;
    const char* coding;
    const char* key;   // pass phrase for decoding ("" none)
    const char* mode;  // cipher mode for decoding ("" none)
    bool zip;
    bool b64;
  };
  const Case cases[] = {
      {"PLAIN", "", "", "", false, false},
      {"B64", "ENC=_B64", "", "", false, true},
      {"ZIP", "_ZIP=Y", "", "", true, false},
      {"AES", "ENC=_CRYP KEY=k.1 ZUVA=aes_sha256", "k.1", "AES_SHA256", false, false},
      {"IDEAZIP", "ENC=_CRYP KEY=idea.pass ZUVA=_10_2 _ZIP=y", "idea.pass", "_10_2", true, false},
  };
  const std::string line = "put fl=e X.1 $41 ; eval 1 + 2";
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "C" + std::to_string(n++);
    // A one-second period here, so each DIM sends soon after its line.
    smtpDim(name, "SERVER=localhost PORT=" + std::to_string(sink.port()) +
                      " TLS_SSL=Y FROM=<z@a.test> SUBJ=x TO=o@b.test " + c.coding, 1);
    ASSERT_EQ(exec("send fl=e " + name + " TO=p@b.test SUBJ=" + c.subject + " " + line), "0");
  }
  // The DIMs send independently, so arrival order is not fixed and each case finds its message by
  // Subject.
  const auto msgs = waitMessages(sink, std::size(cases));
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const Mail* found = nullptr;
    std::vector<Mail> all(msgs.begin(), msgs.end());
    for (const auto& m : all)
      if (m.header("Subject") == c.subject) found = &m;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->header("To"), "p@b.test");
    // Every coded body must arrive as exactly one line.
    ASSERT_EQ(found->body().size(), 1u);
    std::string text = found->body()[0];
    // Decoding undoes the steps in reverse: unzip first, then base64, then decrypt; a trailing
    // newline in the unzipped text, if any, is dropped before comparing.
    if (c.zip) {
      std::string z;
      zip_decodeStr(z, text);
      if (!z.empty() && z.back() == '\n') z.pop_back();
      text = z;
    }
    if (c.b64) text = b64_decodeLenient(text);
    std::string plain = text;
    // A mode starting with '_' selects the IDEA decryptor, any other non-empty mode the general
    // one, and an empty mode leaves the text as it is.
    if (c.mode[0] == '_') cryp_ideaDecryptStr(plain, text, c.key, c.mode);
    else if (c.mode[0]) cryp_decryptStr(plain, text, c.key, c.mode);
    EXPECT_EQ(plain, line);
    // For every coded case the body sent must differ from the plain line, so no coding can pass by
    // leaving the text unchanged.
    if (c.coding[0]) {
      EXPECT_NE(found->body()[0], line);
    }
  }
}

// The login fails, with the one log text, and nothing goes in the clear.
TEST_F(SmtpTest, LoginFailuresGiveLoginKo) {
  // The plain sink needs no login; the other two require the user and password given in auth.
  SmtpSink plain(work_.path(), "plain", sinkOptions(false, false));
  SmtpSink starttls(work_.path(), "starttls", sinkOptions(true, false, "zuser:right"));
  SmtpSink implicit(work_.path(), "implicit", sinkOptions(false, true, "zuser:right"));
  ASSERT_GT(plain.port(), 0);
  ASSERT_GT(starttls.port(), 0);
  ASSERT_GT(implicit.port(), 0);
  // A server that offers login on a plain connection: the client must not
  // send credentials there.
  ScriptServer offersPlainAuth(work_.path(), "script",
                               "send 220 fake\nexpect EHLO\nsend 250-fake\nsend 250 AUTH PLAIN LOGIN\n"
                               "read\nsend 221 bye\n",
                               ScriptServer::Options{});
  struct Case {
    const char* what;
    int port;
    const char* host;
    bool tlsSsl, startTls;
    const char* user;
    const char* password;
    bool accepted;
  };
  const Case cases[] = {
      {"STARTTLS to a server without it", plain.port(), "localhost", false, true, "", "", false},
      {"TLS to a name not in the certificate", implicit.port(), "127.0.0.1", true, false, "zuser", "right", false},
      {"STARTTLS to a name not in the certificate", starttls.port(), "127.0.0.1", false, true, "zuser", "right",
       false},
      {"wrong password", starttls.port(), "localhost", false, true, "zuser", "wrong", false},
      {"login on a plain connection", offersPlainAuth.port(), "localhost", false, false, "zuser", "right", false},
      {"implicit TLS and login", implicit.port(), "localhost", true, false, "zuser", "right", true},
      {"STARTTLS and login", starttls.port(), "localhost", false, true, "zuser", "right", true},
      {"plain, no login", plain.port(), "localhost", false, false, "", "", true},
  };
  // Each case builds its own server settings and batch, so each opens its own connection; every
  // refusal, whatever its cause, must give the same single log text.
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
    const bool ok = mail_smtpSend(batch, s, "S", "z@a.test", "o@b.test", {"body"}, log);
    EXPECT_EQ(ok, c.accepted);
    // Ending a batch whose login failed must add nothing further to the log.
    mail_smtpEnd(batch, log);
    EXPECT_EQ(log, c.accepted ? "" : "ERROR: login KO\n");
  }
  // Exactly one accepted case targets each sink, so each holds exactly one message.
  EXPECT_EQ(plain.messages().size(), 1u);
  EXPECT_EQ(starttls.messages().size(), 1u);
  EXPECT_EQ(implicit.messages().size(), 1u);
  // The script server must see QUIT but never AUTH, showing the client gave up instead of sending
  // credentials over the plain connection.
  const std::string seen = offersPlainAuth.received();
  EXPECT_EQ(seen.find("AUTH"), std::string::npos) << seen;
  EXPECT_NE(seen.find("QUIT"), std::string::npos) << seen;
}

// Through the link: each line of a batch whose login fails tries again and
// notes one stamped login KO; no credentials reach the notes.
TEST_F(SmtpTest, RefusedLoginIsNotedOncePerLineWithoutCredentials) {
  SmtpSink sink(work_.path(), "sink", sinkOptions(true, false, "zuser:right"));
  procRun();
  smtpDim("M", "SERVER=localhost PORT=" + std::to_string(sink.port()) +
                   " STARTTLS=Y USER=zuser PWD=wrong.secret FROM=z@a.test SUBJ=s TO=o@b.test", 1);
  ASSERT_EQ(exec("send fl=e M first line"), "0");
  ASSERT_EQ(exec("send fl=e M second line"), "0");
  // A note is a bracketed year.month.day.hour.minute.second.millisecond stamp followed by the
  // fixed text.
  const std::regex note(R"(\[\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{3}\] ERROR: login KO\n)");
  auto count = [&] {
    const std::string m = outMsg("M", true);
    return std::distance(std::sregex_iterator(m.begin(), m.end(), note), std::sregex_iterator());
  };
  // At least two notes are required, one for each of the two lines sent.
  ASSERT_TRUE(waitFor([&] { return count() >= 2; }, 20000)) << outMsg("M", true);
  const std::string notes = outMsg("M", true);
  EXPECT_EQ(notes.find("zuser"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("wrong.secret"), std::string::npos) << notes;
  // The server's 535 reply code must not be copied into the notes either.
  EXPECT_EQ(notes.find("535"), std::string::npos) << notes;
  EXPECT_TRUE(sink.messages().empty());
}

// The message itself is accepted, so the send succeeds; only the session's end fails, whether QUIT
// is refused, the connection is closed, or QUIT gets no answer for seven seconds.
TEST_F(SmtpTest, FailingQuitGivesLogoutKo) {
  const std::string session =
      "send 220 fake\nexpect EHLO\nsend 250-fake\nsend 250 SIZE 100000\nexpect MAIL FROM:<z@a.test> SIZE=\n"
      "send 250 ok\nexpect RCPT TO:<o@b.test>\nsend 250 ok\nexpect DATA\nsend 354 go\ndata\nsend 250 queued\n";
  struct Case {
    const char* what;
    const char* end;
  };
  for (const Case c : {Case{"refused", "expect QUIT\nsend 500 no\n"}, Case{"connection closed", "close\n"},
                       Case{"no reply", "expect QUIT\nsleep 7\n"}}) {
    SCOPED_TRACE(c.what);
    ScriptServer srv(work_.path(), "quit", session + c.end, ScriptServer::Options{});
    TmailServer s;
    s.host = "127.0.0.1";
    s.port = static_cast<uint16_t>(srv.port());
    TsmtpBatch batch;
    std::string log;
    // The display name in the from value must be dropped from the envelope, since the script
    // expects the bare address after MAIL FROM.
    EXPECT_TRUE(mail_smtpSend(batch, s, "S", "Z <z@a.test>", "o@b.test", {"body"}, log));
    mail_smtpEnd(batch, log);
    EXPECT_EQ(log, "ERROR: logout KO\n");
  }
}

// Lines are limited to 998 characters after dot-stuffing: "." plus 997 becomes 999 and is refused,
// while "." plus 996 becomes 998 and goes; a bare CR or a NUL byte is refused outright.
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
  TsmtpBatch batch;
  size_t sent = 0;
  // All cases share one batch, so a refused message must not close the connection used by later
  // ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    EXPECT_EQ(mail_smtpSend(batch, s, "S", "z@a.test", "o@b.test", {c.body}, log), c.goes);
    if (c.goes) {
      EXPECT_EQ(log, "");
      ++sent;
      ASSERT_TRUE(waitFor([&] { return sink.messages().size() == sent; }));
      // The received body equals the original line, so the leading dot added by stuffing is
      // removed again on receipt.
      EXPECT_EQ(Mail(sink.messages().back()).body(), TopArrOfAnsiString{c.body});
    } else {
      EXPECT_NE(log.find("ERROR: message not sent, "), std::string::npos) << log;
    }
  }
  std::string log;
  mail_smtpEnd(batch, log);
  EXPECT_EQ(log, "");
  EXPECT_EQ(sink.messages().size(), sent);
  // A single connection proves that refusals did not end the session between accepted messages.
  EXPECT_EQ(sink.connections(), 1u);
}

TEST(SmtpPieces, AddressesAndRecipientLists) {
  struct Case {
    const char* value;
    const char* address;
  };
  for (const Case c : {Case{"z@a.test", "z@a.test"}, Case{"  z@a.test ", "z@a.test"},
                       Case{"Zavor <z@a.test>", "z@a.test"}, Case{"\"A, B\" < ab@c.test >", "ab@c.test"},
                       Case{"<>", ""}, Case{"broken <x@y", "broken <x@y"}}) {
    // Surrounding spaces are trimmed and the text inside angle brackets is taken; "<>" gives an
    // empty address, and an unclosed bracket leaves the value unchanged.
    EXPECT_EQ(mail_addressOf(c.value), c.address) << c.value;
  }
  // Commas inside quotes do not split a recipient, and entries that are empty or only spaces are
  // dropped.
  EXPECT_EQ(mail_splitRecipients("a@x, \"Doe, J\" <j@y>,,  ,b@z"),
            (TopArrOfAnsiString{"a@x", "\"Doe, J\" <j@y>", "b@z"}));
  EXPECT_TRUE(mail_splitRecipients(" , ").empty());
}

TEST(SmtpPieces, DateHeaderCarriesTheZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* want;
  };
  // 2026-12-15 10:00:00 UTC.
  const int64_t t = 1797328800;
  // In POSIX TZ strings the sign is reversed: "CET-1" is one hour east of UTC, so 10:00 UTC reads
  // 11:00 +0100, and "IST-5:30" gives +0530.
  for (const Case c : {Case{"UTC0", "Tue, 15 Dec 2026 10:00:00 +0000"}, Case{"CET-1", "Tue, 15 Dec 2026 11:00:00 +0100"},
                       Case{"EST5", "Tue, 15 Dec 2026 05:00:00 -0500"},
                       Case{"IST-5:30", "Tue, 15 Dec 2026 15:30:00 +0530"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(mail_dateHeader(t), c.want) << c.tz;
  }
  // Restores TZ, or removes it if it was unset, so later tests see the original zone.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(SmtpPieces, HeadersStayOnTheirLines) {
  TopArrOfAnsiString lines;
  std::string reason;
  std::string many;
  for (int i = 0; i < 60; ++i) many += (i ? "," : "") + std::string("person") + std::to_string(i) + "@b.test";
  // The CR LF inside the subject must not start a header of its own, and sixty recipients must
  // fold the To header over several lines.
  ASSERT_TRUE(mail_messageLines("S\r\nBcc: x@evil.test", "z@a.test", many, {"body"}, 0, lines, reason)) << reason;
  size_t toLines = 0;
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 78u) << l;
    // A To line starts with "To: " and its continuation lines with a space; stripping those four
    // characters or the one space must rebuild the exact list, so folding adds only line breaks.
    if (l.rfind("To: ", 0) == 0 || (!l.empty() && l[0] == ' ')) {
      ++toLines;
      joined += l.substr(l[0] == ' ' ? 1 : 4);
    }
    EXPECT_NE(l.rfind("Bcc:", 0), 0u);
  }
  EXPECT_GT(toLines, 1u);
  EXPECT_EQ(joined, many);
}

}  // namespace
