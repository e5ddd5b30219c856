// The IMAP and POP3 clients against a scripted server that fails on purpose:
// a refused LOGOUT or QUIT, a refused SEARCH on the CLEAN path, a refused
// STARTTLS, literals whose size lies, replies without end. Each case checks
// the log texts, the lines taken and what the client must never have sent.
#include <gtest/gtest.h>

#include "links/link_fixture.h"
#include "links/mail/mail_mime.h"
#include "links/mail/mail_rx.h"
#include "links/mail/mail_peers.h"
#include "support/e2e.h"

namespace {

// The test mail has two header lines, a blank line, then a body with a blank line between two
// command lines. The expected text only ever holds "put d.1 5" and "put d.2 6", so the blank body
// line never becomes a line of text.
const std::vector<std::string> kMessage = {"From: Plant <plant@example.org>", "Subject: cmd", "", "put d.1 5",
                                           "", "put d.2 6"};

// The script lines that send a message as a literal of its exact size.
std::string literalOf(const std::vector<std::string>& lines, const std::string& head, long lie = 0) {
  // Each line counts its bytes plus 2 for its CR LF. For kMessage that is 31+12+0+9+0+9 plus 6×2,
  // so 73, and the head reads "{73}". lie shifts only the announced size: +400 gives {473} and -20
  // gives {53}, while the same 73 bytes follow.
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 2;
  std::string s = "send " + head + " {" + std::to_string(static_cast<long>(n) + lie) + "}\n";
  for (const auto& l : lines) s += "send " + l + "\n";
  return s;
}

// Scripts the IMAP session up to the body fetch, in the order and with the tags the client must
// use: LOGIN, STATUS, SELECT, a UID SEARCH on the subject, a size fetch, then the UID FETCH of uid
// 7. fetchReply is the answer to that last fetch.
std::string imapUntil(const std::string& fetchReply) {
  return "send * OK ready\n"
         "expect A1 LOGIN \"u\" \"p\"\nsend A1 OK\n"
         "expect A2 STATUS INBOX\nsend * STATUS INBOX (MESSAGES 1)\nsend A2 OK\n"
         "expect A3 SELECT INBOX\nsend * 1 EXISTS\nsend A3 OK\n"
         "expect A4 UID SEARCH SUBJECT \"cmd\"\nsend * SEARCH 7\nsend A4 OK\n"
         "expect A5 UID FETCH 7 (UID RFC822.SIZE)\nsend * 1 FETCH (UID 7 RFC822.SIZE 80)\nsend A5 OK\n"
         "expect A6 UID FETCH 7\n" +
         fetchReply;
}

// A correct answer to A6: the literal of kMessage at its true size, the closing parenthesis of the
// FETCH response, then the tagged OK.
const std::string kGoodFetch = literalOf(kMessage, "* 1 FETCH (UID 7 BODY[]") + "send )\nsend A6 OK\n";
// The delete and logout steps after a good fetch. The script stops after "* BYE", so each case
// adds its own answer to A10: OK, NO or a dropped connection.
const std::string kImapEnd =
    "expect A7 UID STORE 7 +FLAGS.SILENT (\\Deleted)\nsend A7 OK\n"
    "expect A8 EXPUNGE\nsend * 1 EXPUNGE\nsend A8 OK\n"
    "expect A9 CLOSE\nsend A9 OK\n"
    "expect A10 LOGOUT\nsend * BYE\n";

// POP3 greeting and USER/PASS login with the credentials the test configs set ("u" and "p").
const std::string kPop3Login = "send +OK ready\nexpect USER u\nsend +OK\nexpect PASS p\nsend +OK\n";

// STAT, UIDL (refused without uidl) and LIST of messages 1, 2, ... with
// these unique ids and sizes.
std::string pop3Listing(const std::vector<std::string>& uids, bool uidl = true,
                        const std::vector<long>& sizes = {}) {
  // Sizes missing from the list default to 80. So pop3Listing({"u1"}) lists message 1 as 80 bytes,
  // and the STAT total is written as 80 whatever the count.
  auto size = [&](size_t i) { return std::to_string(i < sizes.size() ? sizes[i] : 80); };
  std::string s = "expect STAT\nsend +OK " + std::to_string(uids.size()) + " 80\nexpect UIDL\n";
  if (uidl) {
    s += "send +OK\n";
    for (size_t i = 0; i < uids.size(); ++i) s += "send " + std::to_string(i + 1) + " " + uids[i] + "\n";
    s += "send .\n";
  } else {
    // Without uidl the UIDL command is refused, so the client learns no unique ids for the
    // messages it takes.
    s += "send -ERR not offered\n";
  }
  // LIST always follows UIDL, whether UIDL was answered or refused.
  s += "expect LIST\nsend +OK\n";
  for (size_t i = 0; i < uids.size(); ++i) s += "send " + std::to_string(i + 1) + " " + size(i) + "\n";
  return s + "send .\n";
}

// Login, a listing of one message "u1", and the RETR 1 the client must send next. retrReply
// decides how the server answers it.
std::string pop3Until(const std::string& retrReply) {
  return kPop3Login + pop3Listing({"u1"}) + "expect RETR 1\n" + retrReply;
}

// A RETR answer: +OK, each line as is, then the lone dot that ends a POP3 multi-line reply. No
// line here begins with a dot, so no dot stuffing is needed.
std::string pop3Message(const std::vector<std::string>& lines = kMessage) {
  std::string s = "send +OK\n";
  for (const auto& l : lines) s += "send " + l + "\n";
  return s + "send .\n";
}

// RETR n answered with the message, DELE n with +OK.
std::string pop3Take(int n, const std::vector<std::string>& lines) {
  // The script requires RETR and then DELE of the same number, so the client must take a message
  // before it deletes it.
  const std::string k = std::to_string(n);
  return "expect RETR " + k + "\n" + pop3Message(lines) + "expect DELE " + k + "\nsend +OK\n";
}

// A second command mail with a bare address in From. Its one body line "put d.3 7" shows in the
// expected text whether this message's lines ran.
const std::vector<std::string> kMessage2 = {"From: plant@example.org", "Subject: cmd", "", "put d.3 7"};

// Two messages (uids 7 and 9 at sequence numbers 1 and 2) taken, marked and
// expunged; the server sends these EXPUNGE replies and drops the connection
// before the tagged OK.
std::string imapTwoThenDrop(const std::string& expunges) {
  // uid 7 is at sequence 1 and uid 9 at sequence 2. The expunges text decides what the client
  // learns before "close" replaces the A9 OK.
  return "send * OK ready\n"
         "expect A1 LOGIN \"u\" \"p\"\nsend A1 OK\n"
         "expect A2 STATUS INBOX\nsend * STATUS INBOX (MESSAGES 2)\nsend A2 OK\n"
         "expect A3 SELECT INBOX\nsend * 2 EXISTS\nsend A3 OK\n"
         "expect A4 UID SEARCH SUBJECT \"cmd\"\nsend * SEARCH 7 9\nsend A4 OK\n"
         "expect A5 UID FETCH 7,9 (UID RFC822.SIZE)\n"
         "send * 1 FETCH (UID 7 RFC822.SIZE 80)\nsend * 2 FETCH (UID 9 RFC822.SIZE 60)\nsend A5 OK\n"
         "expect A6 UID FETCH 7\n" +
         literalOf(kMessage, "* 1 FETCH (UID 7 BODY[]") + "send )\nsend A6 OK\n" + "expect A7 UID FETCH 9\n" +
         literalOf(kMessage2, "* 2 FETCH (UID 9 BODY[]") + "send )\nsend A7 OK\n" +
         "expect A8 UID STORE 7,9 +FLAGS.SILENT (\\Deleted)\nsend A8 OK\n"
         "expect A9 EXPUNGE\n" +
         expunges + "close\n";
}

// How the client reaches the scripted server.
enum Transport { kTls, kStartTls, kPlain };

// One scripted case. pop3 picks mail_pop3Receive over mail_imapReceive, and clean sets the
// config's clean flag. text also gives the expected return value: true exactly when text is not
// empty.
struct FaultCase {
  const char* name;
  bool pop3;
  bool clean;
  Transport transport;
  std::string script;
  std::string log;                      // the whole log expected
  std::string text;                     // the lines expected
  std::vector<std::string> neverSent;   // client lines that must not occur
};

// The log line expected when neither TLS_SSL nor STARTTLS is set and the client declines to log
// in.
const std::string kNoTls =
    "ERROR: login KO (no TLS: the user name and password go only with TLS_SSL=Y or STARTTLS=Y)\n";

std::vector<FaultCase> faultCases() {
  // The expected text when both command lines of kMessage run, each ended by LF.
  const std::string lines = "put d.1 5\nput d.2 6\n";
  const std::string sessionFailed = "ERROR: IMAP session failed (";
  std::vector<FaultCase> c;
  // The baseline: every step answered OK gives an empty log and both lines.
  c.push_back({"IMAP good session", false, false, kTls, imapUntil(kGoodFetch) + kImapEnd + "send A10 OK\n", "",
               lines, {}});
  // LOGOUT answered NO after a confirmed EXPUNGE: the lines still run, and only the logout is
  // logged as failed.
  c.push_back({"IMAP LOGOUT refused", false, false, kTls,
               imapUntil(kGoodFetch) + kImapEnd + "send A10 NO logout failed\n", "ERROR: logout KO\n", lines, {}});
  // A connection cut in place of the LOGOUT answer is logged twice, as a failed session and as a
  // failed logout. The lines still run because the EXPUNGE was confirmed before.
  c.push_back({"IMAP connection closed at LOGOUT", false, false, kTls, imapUntil(kGoodFetch) + kImapEnd + "close\n",
               sessionFailed + "connection closed)\nERROR: logout KO\n", lines, {}});
  // With clean set, a refused SEARCH must lead straight to CLOSE and LOGOUT. neverSent checks that
  // the client neither marks nor expunges anything and does not retry with SEARCH ALL.
  c.push_back({"IMAP SEARCH refused with CLEAN: nothing deleted", false, true, kTls,
               "send * OK ready\n"
               "expect A1 LOGIN\nsend A1 OK\n"
               "expect A2 STATUS\nsend * STATUS INBOX (MESSAGES 3)\nsend A2 OK\n"
               "expect A3 SELECT\nsend A3 OK\n"
               "expect A4 UID SEARCH\nsend A4 NO search failed\n"
               "expect A5 CLOSE\nsend A5 OK\nexpect A6 LOGOUT\nsend * BYE\nsend A6 OK\n",
               "ERROR: IMAP search refused\n", "", {"STORE", "EXPUNGE", "SEARCH ALL"}});
  // BAD after untagged search results: the numbers 1 2 3 are not acted on, so no FETCH, STORE or
  // EXPUNGE follows.
  c.push_back({"IMAP SEARCH answered BAD with CLEAN: nothing deleted", false, true, kTls,
               "send * OK ready\n"
               "expect A1 LOGIN\nsend A1 OK\n"
               "expect A2 STATUS\nsend * STATUS INBOX (MESSAGES 3)\nsend A2 OK\n"
               "expect A3 SELECT\nsend A3 OK\n"
               "expect A4 UID SEARCH\nsend * SEARCH 1 2 3\nsend A4 BAD parse error\n"
               "expect A5 CLOSE\nsend A5 OK\nexpect A6 LOGOUT\nsend * BYE\nsend A6 OK\n",
               "ERROR: IMAP search refused\n", "", {"STORE", "EXPUNGE", "FETCH", "SEARCH ALL"}});
  // A read-only mailbox refuses STORE. No EXPUNGE follows, the fetched lines are held back (text
  // is empty), and the log says the messages stay on the server.
  c.push_back({"IMAP STORE refused: lines kept back for the next poll", false, false, kTls,
               imapUntil(kGoodFetch) +
                   "expect A7 UID STORE\nsend A7 NO read-only\nexpect A8 CLOSE\nsend A8 OK\n"
                   "expect A9 LOGOUT\nsend * BYE\nsend A9 OK\n",
               "ERROR: IMAP delete failed, messages left for the next poll\n", "", {"EXPUNGE"}});
  // CLOSE removes the messages marked deleted: its OK confirms the deletion.
  c.push_back({"IMAP EXPUNGE refused, CLOSE removes the marked messages: the lines run", false, false, kTls,
               imapUntil(kGoodFetch) +
                   "expect A7 UID STORE\nsend A7 OK\nexpect A8 EXPUNGE\nsend A8 NO busy\n"
                   "expect A9 CLOSE\nsend A9 OK\nexpect A10 LOGOUT\nsend * BYE\nsend A10 OK\n",
               "", lines, {}});
  // The BAD answer to STARTTLS must end the attempt before any LOGIN goes out in the clear.
  c.push_back({"IMAP STARTTLS refused: no login in the clear", false, false, kStartTls,
               "send * OK ready\nexpect A1 STARTTLS\nsend A1 BAD not offered\nread\n", "ERROR: login KO\n", "",
               {"LOGIN"}});
  // The literal announces 473 bytes but only 73 follow, so the session ends with the connection
  // closed, and no STORE is sent.
  c.push_back({"IMAP literal longer than the data", false, true, kTls,
               imapUntil(literalOf(kMessage, "* 1 FETCH (UID 7 BODY[]", 400) + "send )\nsend A6 OK\n"),
               sessionFailed + "connection closed)\nERROR: logout KO\n", "", {"STORE"}});
  // The literal announces 53 of the 73 bytes, so 20 bytes of the message are left after it.
  // Message 7 is reported unreadable, and the session goes on to CLOSE without a STORE.
  c.push_back({"IMAP literal shorter than the data", false, true, kTls,
               imapUntil(literalOf(kMessage, "* 1 FETCH (UID 7 BODY[]", -20) + "send )\nsend A6 OK\n") +
                   "expect A7 CLOSE\nsend A7 OK\nexpect A8 LOGOUT\nsend * BYE\nsend A8 OK\n",
               "ERROR: IMAP message 7 unreadable\n", "", {"STORE"}});
  // A literal announced at 999999999 bytes ends the session with "literal too long" in the log.
  c.push_back({"IMAP literal over every bound", false, false, kTls,
               imapUntil("send * 1 FETCH (UID 7 BODY[] {999999999}\nflood 3\n"),
               sessionFailed + "literal too long)\nERROR: logout KO\n", "", {}});
  // Answering STATUS with a flood of lines ends the session with "reply too long", so the number
  // of lines in one reply is bounded.
  c.push_back({"IMAP endless reply lines", false, false, kTls,
               "send * OK ready\nexpect A1 LOGIN\nsend A1 OK\nexpect A2 STATUS\nflood 3000\n",
               sessionFailed + "reply too long)\nERROR: logout KO\n", "", {}});
  // One untagged line of 300000 bytes after "* OK x" ends the session with "line too long", a
  // bound separate from the reply bound above.
  c.push_back({"IMAP endless untagged data", false, false, kTls,
               "send * OK ready\nexpect A1 LOGIN\nsend A1 OK\nexpect A2 STATUS\nsend * OK x\nbytes 300000 x\n",
               sessionFailed + "line too long)\nERROR: logout KO\n", "", {}});
  // The POP3 baseline: RETR, DELE and a confirmed QUIT give both lines and no log text.
  c.push_back({"POP3 good session", true, false, kTls,
               pop3Until(pop3Message()) + "expect DELE 1\nsend +OK\nexpect QUIT\nsend +OK bye\n", "", lines, {}});
  // A QUIT refused may have removed some of the messages: with nowhere to
  // keep them for the next poll, their lines are counted as may be lost.
  c.push_back({"POP3 QUIT refused: the lines that may be lost counted", true, false, kTls,
               pop3Until(pop3Message()) + "expect DELE 1\nsend +OK\nexpect QUIT\nsend -ERR failed\n",
               "ERROR: logout KO\nERROR: POP3 QUIT not confirmed: 2 line(s) of 1 message(s) may be lost\n", "",
               {}});
  // UIDL is refused, so there is no id to recheck the message by, and the QUIT is never answered.
  // The same may-be-lost count as in the QUIT-refused case is logged.
  c.push_back({"POP3 QUIT applied, dropped before its +OK, no UIDL: the lines counted", true, false, kTls,
               kPop3Login + pop3Listing({"u1"}, false) + pop3Take(1, kMessage) + "expect QUIT\nclose\n",
               "ERROR: logout KO\nERROR: POP3 QUIT not confirmed: 2 line(s) of 1 message(s) may be lost\n", "",
               {}});
  // A refused DELE leaves the message on the server. Its lines are held back, and the QUIT still
  // goes out.
  c.push_back({"POP3 DELE refused: noted, the message left", true, false, kTls,
               pop3Until(pop3Message()) + "expect DELE 1\nsend -ERR locked\nexpect QUIT\nsend +OK\n",
               "ERROR: POP3 delete refused, 1 message(s) left for the next poll\n", "", {}});
  // Message 1 is listed at 70200 bytes and holds one 70000-byte line of x. The expected text keeps
  // that line whole, between message 1's command line and message 2's "put d.3 7".
  c.push_back({"POP3 message with a 70,000-byte line taken whole", true, false, kTls,
               kPop3Login + pop3Listing({"u1", "u2"}, true, {70200, 60}) +
                   "expect RETR 1\nsend +OK\nsend From: plant@example.org\nsend Subject: cmd\nsend\n"
                   "send put d.1 5\nbytes 70000 x\nsend\nsend .\nexpect DELE 1\nsend +OK\n" +
                   pop3Take(2, kMessage2) + "expect QUIT\nsend +OK\n",
               "", "put d.1 5\n" + std::string(70000, 'x') + "\nput d.3 7\n", {}});
  // Message 1 is listed at 80 bytes, but its RETR answer passes the 4194304-byte bound named in
  // the log. No "DELE 1" is sent, and message 2 is still taken.
  c.push_back({"POP3 message over the bound though listed small: left, the next one taken", true, false, kTls,
               kPop3Login + pop3Listing({"u1", "u2"}) + "expect RETR 1\nsend +OK\nflood 4300\nsend .\n" +
                   pop3Take(2, kMessage2) + "expect QUIT\nsend +OK\n",
               "ERROR: 1 message(s) over 4194304 bytes left on the server\n", "put d.3 7\n", {"DELE 1"}});
  // Each "* 1 EXPUNGE" removes the message then at sequence 1: first uid 7, then uid 9, which has
  // moved up to 1. Both are gone, so all three lines run though the A9 OK never comes.
  c.push_back({"IMAP EXPUNGE applied, dropped before its OK: the expunged messages' lines run", false, false,
               kTls, imapTwoThenDrop("send * 1 EXPUNGE\nsend * 1 EXPUNGE\n"),
               sessionFailed + "connection closed)\nERROR: logout KO\n", lines + "put d.3 7\n", {}});
  // "* 2 EXPUNGE" removes only uid 9 at sequence 2, so just "put d.3 7" runs. uid 7 is logged as
  // left for the next poll.
  c.push_back({"IMAP one EXPUNGE came before the drop: its lines run, the other message is left", false, false,
               kTls, imapTwoThenDrop("send * 2 EXPUNGE\n"),
               "ERROR: IMAP delete failed, messages left for the next poll\n" + sessionFailed +
                   "connection closed)\nERROR: logout KO\n",
               "put d.3 7\n", {}});
  // An endless RETR answer ends the POP3 session as too long, and no DELE is sent.
  c.push_back({"POP3 endless message", true, false, kTls, pop3Until("send +OK\nflood 5000\n"),
               "ERROR: POP3 session failed (reply too long)\nERROR: logout KO\n", "", {"DELE"}});
  // A refused STLS ends the attempt before USER or PASS.
  c.push_back({"POP3 STLS refused: no login in the clear", true, false, kStartTls,
               "send +OK ready\nexpect STLS\nsend -ERR no\nread\n", "ERROR: login KO\n", "", {"USER", "PASS"}});
  // Neither TLS_SSL=Y nor STARTTLS=Y: a server that offers every login in
  // the clear gets none, and the reason is noted.
  c.push_back({"IMAP without TLS: no login", false, false, kPlain,
               "send * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN] ready\nread\n", kNoTls, "",
               {"LOGIN", "AUTHENTICATE"}});
  // The server answers +OK after each read, so it would accept anything, yet no login command of
  // any kind may go out without TLS.
  c.push_back({"POP3 without TLS: no login", true, false, kPlain,
               "send +OK ready\nread\nsend +OK\nread\nsend +OK\n", kNoTls, "", {"USER", "PASS", "AUTH", "APOP"}});
  return c;
}

TEST(MailRxFaults, ScriptedServersGiveClearLogTextsAndTakeNothingUnchecked) {
  TempDir work;
  // The certificate names localhost, the host every case connects to, so verification against the
  // test authority can pass.
  ASSERT_TRUE(mail_makeCerts(work.path(), {"DNS:localhost"}));
  // SSL_CERT_FILE is process-wide, so it is set once for all cases and unset when the test ends.
  mail_trust(work.path() + "/ca.pem");
  for (const auto& c : faultCases()) {
    SCOPED_TRACE(c.name);
    ScriptServer::Options o;
    // Only kTls cases get a server that starts with TLS. STARTTLS and plain cases start in the
    // clear, and certDir stays set for a script's own tls step.
    o.implicitTls = c.transport == kTls;
    o.certDir = work.path();
    // Every case reuses the name "s", so the previous case's files are overwritten. The
    // constructor removes the old ready file before spawning, so the port read is this server's,
    // and the previous server was stopped when its iteration ended.
    ScriptServer srv(work.path(), "s", c.script, o);
    ASSERT_GT(srv.port(), 0);
    TmailRxConfig cfg;
    cfg.server.user = "u";
    cfg.server.password = "p";
    cfg.subject = "cmd";
    cfg.senders = "plant@example.org";
    cfg.server.host = "localhost";
    cfg.server.port = static_cast<uint16_t>(srv.port());
    cfg.clean = c.clean;
    // Each transport sets at most one of the two TLS flags, and kPlain sets neither.
    cfg.server.tlsSsl = c.transport == kTls;
    cfg.server.startTls = c.transport == kStartTls;
    std::string text, log;
    const bool got = c.pop3 ? mail_pop3Receive(cfg, text, log) : mail_imapReceive(cfg, text, log);
    // A case expects a true result exactly when it expects some lines of text.
    EXPECT_EQ(got, !c.text.empty());
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(text, c.text);
    // received() holds every line the client sent. Each neverSent word is searched as a substring,
    // so "STORE" also matches "UID STORE".
    const std::string sent = srv.received();
    for (const auto& w : c.neverSent) EXPECT_EQ(sent.find(w), std::string::npos) << w << " sent:\n" << sent;
    // Nothing of the exchange reaches the log texts.
    EXPECT_EQ(log.find("\"u\""), std::string::npos);
    // Neither the quoted user name of the IMAP LOGIN nor a POP3 PASS command may be copied into
    // the log.
    EXPECT_EQ(log.find("PASS"), std::string::npos);
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A user name, password or (IMAP) subject with a CR, an LF or a NUL byte
// would break its protocol line: nothing of it is ever sent, and the poll
// notes why.
TEST(MailRxFaults, WordsThatWouldBreakALineAreNeverSent) {
  TempDir work;
  ASSERT_TRUE(mail_makeCerts(work.path(), {"DNS:localhost"}));
  mail_trust(work.path() + "/ca.pem");
  const std::string credential = "ERROR: login KO (the user name or password holds a CR, LF or NUL byte)\n";
  // The NUL case is built with an explicit length of 2, because a plain literal would stop at the
  // NUL and append nothing. "\r\nA9 DELETE INBOX" would add a whole IMAP command if it were sent.
  const std::vector<std::string> bad = {"\r\nA9 DELETE INBOX", "\nQUIT", std::string("\0x", 2), "\r"};
  for (bool pop3 : {false, true}) {
    SCOPED_TRACE(pop3 ? "POP3" : "IMAP");
    ScriptServer::Options o;
    o.implicitTls = true;
    o.certDir = work.path();
    // One server serves every attempt of a protocol: 12 for IMAP (4 words × 3 fields) and 8 for
    // POP3. The connection count is set well above that.
    o.connections = 100;
    // The script only greets and reads, so any line the client sent would show in received().
    ScriptServer srv(work.path(), "s", pop3 ? "send +OK ready\nread\n" : "send * OK ready\nread\n", o);
    ASSERT_GT(srv.port(), 0);
    for (const auto& b : bad) {
      // POP3 compares the subject on this side only; it never goes out.
      for (int which = 0; which < (pop3 ? 2 : 3); ++which) {
        SCOPED_TRACE(::testing::PrintToString(b) + " in word " + std::to_string(which));
        TmailRxConfig cfg;
        cfg.server.host = "localhost";
        cfg.server.port = static_cast<uint16_t>(srv.port());
        cfg.server.tlsSsl = true;
        cfg.server.user = "u";
        cfg.server.password = "p";
        cfg.subject = "cmd";
        cfg.senders = "plant@example.org";
        (which == 0 ? cfg.server.user : which == 1 ? cfg.server.password : cfg.subject) += b;
        std::string text, log;
        EXPECT_FALSE(pop3 ? mail_pop3Receive(cfg, text, log) : mail_imapReceive(cfg, text, log));
        // User and password share one log text. which reaches 2 only for IMAP.
        EXPECT_EQ(log, which < 2 ? credential : "ERROR: IMAP subject holds a CR, LF or NUL byte\n");
        EXPECT_EQ(text, "");
      }
    }
    // Checked after all attempts of the protocol: not even part of a line reached the server.
    EXPECT_EQ(srv.received(), "");
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(MailRxParams, ReceiveWordsGiveServerFiltersAndPeriod) {
  struct Case {
    TopArrOfAnsiString params;
    bool imap;
    uint16_t port;
    bool tls, startTls, clean;
    int64_t every;
  };
  // Defaults are IMAP 143, or 993 with TLS_SSL, POP3 110 or 995, and a period of 180. Keys match
  // in any case, and only Y or y turns a flag on, so CLEAN=YES stays false.
  const std::vector<Case> cases = {
      {{"IMAP", "SERVER=h"}, true, 143, false, false, false, 180},
      {{"IMAP", "SERVER=h", "tls_ssl=y"}, true, 993, true, false, false, 180},
      {{"POP3", "SERVER=h"}, false, 110, false, false, false, 180},
      {{"POP3", "SERVER=h", "TLS_SSL=Y", "clean=Y"}, false, 995, true, false, true, 180},
      {{"IMAP", "PORT=1143", "STARTTLS=Y", "EVERY=30"}, true, 1143, false, true, false, 30},
      {{"IMAP", "PORT=99999", "EVERY=0"}, true, 0, false, false, false, 180},
      {{"IMAP", "PORT=x", "EVERY=x"}, true, 0, false, false, false, 180},
      {{"IMAP", "EVERY=-5"}, true, 143, false, false, false, 180},
      {{"IMAP", "EVERY=10", "EVERY=20"}, true, 143, false, false, false, 20},
      {{"IMAP", "EVERY=10", "EVERY=0"}, true, 143, false, false, false, 180},
      {{"IMAP", "CLEAN=YES", "TLS_SSL=N"}, true, 143, false, false, false, 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(str_join(c.params, " "));
    const TmailRxConfig cfg = mail_rxConfig(c.params, c.imap);
    // PORT=99999 does not fit in uint16_t and PORT=x is no number. Both give 0 rather than the
    // default port.
    EXPECT_EQ(cfg.server.port, c.port);
    EXPECT_EQ(cfg.server.tlsSsl, c.tls);
    EXPECT_EQ(cfg.server.startTls, c.startTls);
    EXPECT_EQ(cfg.clean, c.clean);
    // EVERY=0, EVERY=x and EVERY=-5 fall back to 180. Of two EVERY words the last counts: 10 then
    // 20 gives 20, and 10 then 0 gives 180, not 10.
    EXPECT_EQ(mail_rxEvery(c.params), c.every);
  }
  const TmailRxConfig cfg =
      mail_rxConfig({"IMAP", "USER=a", "USER=b", "PWD=p w", "SUBJ=Cmd", "FROM=x@y/z@w", "SERVER=m.test"}, true);
  // A repeated USER takes the last value. The password keeps its inner space, and FROM stays one
  // slash-separated string.
  EXPECT_EQ(cfg.server.user, "b");
  EXPECT_EQ(cfg.server.password, "p w");
  EXPECT_EQ(cfg.subject, "Cmd");
  EXPECT_EQ(cfg.senders, "x@y/z@w");
  EXPECT_EQ(cfg.server.host, "m.test");
}

// Whether a mail with this header block passes the sender list.
bool senderPasses(const std::string& senders, const std::string& header) {
  // Splits the header block into fields and hands the raw From text found by mime_rawFields to the
  // sender check.
  return mail_senderAccepted(senders, mime_rawFields(mime_fields(header), "From"));
}

// A sender is the address of each mailbox of the From header: display names,
// quoted strings, comments and encoded words never count, and every address
// of a list must be on the sender list.
TEST(MailRxParams, EveryFromAddressMustBeOnTheSenderList) {
  // Entries are separated by "/". The trailing slash adds an empty entry, which matches nothing.
  const std::string list = "ops@z.test/boss@z.test/";
  struct Case {
    std::string header;
    bool accepted;
  };
  // Matching ignores case and accepts folded lines and groups. It rejects an address found only in
  // a display name, quoted string, comment or encoded word. It also rejects any extra unlisted
  // address, a second From field, an unclosed quote, bracket or comment, the empty address and an
  // empty group.
  const std::vector<Case> cases = {
      {"From: <ops@z.test>", true},
      {"From: ops@z.test", true},
      {"From: OPS <OPS@Z.TEST>", true},
      {"From: boss@z.test", true},
      {"From: \"Ops, the team\" (plant) <ops@z.test>", true},
      {"From: =?UTF-8?Q?Pl=C3=A4nt?= <Boss@Z.Test>", true},
      {"From: ops@z.test, <boss@z.test>", true},
      {"From: ops@z.test,\r\n <boss@z.test>", true},
      {"From: Team: ops@z.test, boss@z.test;", true},
      {"From: \"<ops@z.test>\" <evil@x.test>", false},
      {"From: =?us-ascii?q?=3Cops=40z=2Etest=3E?= <evil@x.test>", false},
      {"From: evil@x.test (<ops@z.test>)", false},
      {"From: <evil@x.test>, <ops@z.test>", false},
      {"From: <evil@x.test>,\r\n <ops@z.test>", false},
      {"From: ops@z.test <evil@x.test>", false},
      {"From: <ops@z.test> <evil@x.test>", false},
      {"From: ops@z.test\r\nFrom: evil@x.test", false},
      {"From: Ops ops@z.test", false},
      {"From: <ops@z.test.evil>", false},
      {"From: ops@z.test.evil <x@y>", false},
      {"From: \"ops@z.test", false},
      {"From: <ops@z.test", false},
      {"From: ops@z.test (open", false},
      {"From: <>", false},
      {"From: Undisclosed:;", false},
      {"From: ", false},
      {"Subject: no sender", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The CR LF ends the last field, so the parser sees a complete header block.
    EXPECT_EQ(senderPasses(list, c.header + "\r\n"), c.accepted);
  }
  // Empty entries match nothing; an empty list accepts no mail.
  for (const char* senders : {"", "/", "a@b//"}) {
    EXPECT_FALSE(senderPasses(senders, "From: <>\r\n")) << senders;
    EXPECT_FALSE(senderPasses(senders, "From: ops@z.test\r\n")) << senders;
  }
  // An entry written in angle brackets names the address inside them.
  EXPECT_TRUE(senderPasses("<ops@z.test>", "From: Ops <ops@z.test>\r\n"));
  EXPECT_TRUE(senderPasses("<ops@z.test>", "From: ops@z.test\r\n"));
  EXPECT_FALSE(senderPasses("<ops@z.test>", "From: <evil@x.test>\r\n"));
  EXPECT_FALSE(senderPasses("<>", "From: <>\r\n"));
  // mail_imapQuoted puts a backslash before each quote and backslash and wraps the result in
  // quotes. A CR LF or a byte above 0x7F gives an empty string instead.
  EXPECT_EQ(mail_imapQuoted("say \"hi\" \\"), "\"say \\\"hi\\\" \\\\\"");
  EXPECT_EQ(mail_imapQuoted("line\r\nA9 DELETE INBOX"), "");
  EXPECT_EQ(mail_imapQuoted("caf\xC3\xA9"), "");
}

// The receive side keeps what a POP3 QUIT without answer left open: the next
// poll's listing settles it (a message no longer listed is gone and its lines
// run; one still listed is taken again), and a disconnection counts what is
// still open.
class MailRxLinkFaults : public LinkTest {};

TEST_F(MailRxLinkFaults, Pop3QuitWithoutAnswerIsSettledByTheNextListing) {
  TempDir work;
  ASSERT_TRUE(mail_makeCerts(work.path(), {"DNS:localhost"}));
  mail_trust(work.path() + "/ca.pem");
  // A third mail whose single line "put d.4 8" is the one counted at the disconnection.
  const std::vector<std::string> third = {"From: plant@example.org", "Subject: cmd", "", "put d.4 8"};
  // Three connection sections in one script. The first drops at QUIT after both DELEs, the second
  // lists only b2 and confirms its QUIT, and the third takes c3 and drops at QUIT again.
  const std::string script =
      // Both messages deleted; the server applies QUIT and drops.
      kPop3Login + pop3Listing({"a1", "b2"}) + pop3Take(1, kMessage) + pop3Take(2, kMessage2) +
      "expect QUIT\nclose\n"
      "connection\n" +
      // a1 is gone, b2 is still there (that QUIT never took effect for it).
      kPop3Login + pop3Listing({"b2"}) + pop3Take(1, kMessage2) + "expect QUIT\nsend +OK\n" +
      "connection\n" + kPop3Login + pop3Listing({"c3"}) + pop3Take(1, third) + "expect QUIT\nclose\n";
  ScriptServer::Options o;
  o.implicitTls = true;
  o.certDir = work.path();
  // Three polls, three scripted connections.
  o.connections = 3;
  ScriptServer srv(work.path(), "s", script, o);
  ASSERT_GT(srv.port(), 0);
  newDim("M");
  // EVERY=60 would keep the polls apart; poll() overrides that below.
  ASSERT_EQ(exec("com fl=e dim=M rxconn rx POP3 SERVER=localhost PORT=" + std::to_string(srv.port()) +
                 " TLS_SSL=Y USER=u PWD=p FROM=plant@example.org EVERY=60"),
            "0");
  TdimPtr d = dim("M");
  auto poll = [&] {
    // Zeroing the last poll time makes each call due at once despite EVERY=60.
    d->rx().lastTime.store(0);  // due at once
    std::string text;
    link_pop3Rx(*d, text);
    return text;
  };
  // First poll: both messages are taken but the QUIT drops, so nothing runs yet and both wait for
  // a listing.
  EXPECT_EQ(poll(), "");
  EXPECT_NE(outMsg("M", false).find("] ERROR: POP3 QUIT not confirmed: 2 message(s) kept until a listing shows "
                                    "whether they are gone\n"),
            std::string::npos)
      << outMsg("M", false);
  // Second poll: a1 is no longer listed, so its two lines run. b2 is still listed and is taken
  // again, so "put d.3 7" appears once, not twice.
  EXPECT_EQ(poll(), "put d.1 5\nput d.2 6\nput d.3 7\n");
  // Third poll: c3 is taken, but its QUIT drops again, so its line waits.
  EXPECT_EQ(poll(), "");
  // Messages kept after an unanswered QUIT are never reported as left for the next poll.
  EXPECT_EQ(outMsg("M", false).find("left for the next poll"), std::string::npos) << outMsg("M", false);
  ASSERT_EQ(exec("com fl=e dim=M rxdisc"), "0");
  // At rxdisc, the one line of c3 still open is counted as dropped.
  EXPECT_NE(outMsg("M", false).find("] POP3 mail not settled at the disconnection: 1 line(s) dropped"),
            std::string::npos)
      << outMsg("M", false);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
