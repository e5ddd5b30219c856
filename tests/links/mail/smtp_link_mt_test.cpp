// The SMTP transmit link on a DIM's transmit thread against an aiosmtpd sink
// on loopback: batches of a period, per-line words, body coding, refused
// logins, and a stop while the server keeps silent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "coding/coding.h"
#include "common/base64.h"
#include "links/mail/smtp_fixture.h"

namespace {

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
  // A batch split or sent again would go out at the end of a later period
  // (EVERY=2): once the transmit thread has made its passes after the next
  // period's end, it would have shown as a second connection.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(waitSidePasses("M", true, 2)) << outMsg("M", true);
  EXPECT_EQ(sink.messages().size(), 3u);
  EXPECT_EQ(sink.connections(), 1u);
  EXPECT_EQ(sink.logins(), 1u);

  struct Want {
    const char* subject;
    const char* to;
    const char* body;
    const char* rcpts;
  };
  const Want want[] = {
      {"CMD", "ops@b.test,two@b.test", "put fl=e X.1 1", "RCPT TO:<ops@b.test>\nRCPT TO:<two@b.test>\n"},
      // A line's own words, taken off the body.
      {"OTHER", "solo@b.test", "put fl=e X.2 2", "RCPT TO:<solo@b.test>\n"},
      // One SUBJ= word alone is the body, under the parameter's subject.
      {"CMD", "ops@b.test,two@b.test", "SUBJ=ALONE", "RCPT TO:<ops@b.test>\nRCPT TO:<two@b.test>\n"},
  };
  const auto envs = sink.envelopes();
  const std::regex date(R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})");
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Mail m(msgs[i]);
    EXPECT_EQ(m.lines[0].rfind("From: ", 0), 0u);
    EXPECT_EQ(m.header("From"), "zavor@a.test");
    EXPECT_EQ(m.header("To"), want[i].to);
    EXPECT_EQ(m.header("Subject"), want[i].subject);
    EXPECT_TRUE(std::regex_match(m.header("Date"), date)) << m.header("Date");
    EXPECT_EQ(m.body(), TopArrOfAnsiString{want[i].body});
    EXPECT_EQ(envs[i], "MAIL FROM:<zavor@a.test>\n" + std::string(want[i].rcpts) + "SESSION 1\n");
  }
  const std::string notes = outMsg("M", true);
  EXPECT_EQ(notes.find("ERROR"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("zuser"), std::string::npos);
  EXPECT_EQ(notes.find("zpass"), std::string::npos);
}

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
    smtpDim(name, "SERVER=localhost PORT=" + std::to_string(sink.port()) +
                      " TLS_SSL=Y FROM=<z@a.test> SUBJ=x TO=o@b.test " + c.coding, 1);
    ASSERT_EQ(exec("send fl=e " + name + " TO=p@b.test SUBJ=" + c.subject + " " + line), "0");
  }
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
    ASSERT_EQ(found->body().size(), 1u);
    std::string text = found->body()[0];
    if (c.zip) {
      std::string z;
      zip_decodeStr(z, text);
      if (!z.empty() && z.back() == '\n') z.pop_back();
      text = z;
    }
    if (c.b64) text = b64_decodeLenient(text);
    std::string plain = text;
    if (c.mode[0] == '_') cryp_ideaDecryptStr(plain, text, c.key, c.mode);
    else if (c.mode[0]) cryp_decryptStr(plain, text, c.key, c.mode);
    EXPECT_EQ(plain, line);
    if (c.coding[0]) {
      EXPECT_NE(found->body()[0], line);
    }
  }
}

// Through the link: each period whose login fails notes one stamped login
// KO with its reason, once for the whole batch, and the lines wait; no
// credentials reach the notes. With the right password they go, in order.
TEST_F(SmtpTest, RefusedLoginIsNotedOncePerPeriodWithoutCredentials) {
  SmtpSink sink(work_.path(), "sink", sinkOptions(true, false, "zuser:right"));
  procRun();
  const std::string words = "SERVER=localhost PORT=" + std::to_string(sink.port()) +
                            " STARTTLS=Y USER=zuser FROM=z@a.test SUBJ=s TO=o@b.test";
  smtpDim("M", words + " PWD=wrong.secret", 1);
  ASSERT_EQ(exec("send fl=e M first line"), "0");
  ASSERT_EQ(exec("send fl=e M second line"), "0");
  const std::regex note(R"(\[\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{3}\] ERROR: login KO \(login refused\)\n)");
  auto count = [&] {
    const std::string m = outMsg("M", true);
    return static_cast<size_t>(std::distance(std::sregex_iterator(m.begin(), m.end(), note), std::sregex_iterator()));
  };
  ASSERT_TRUE(waitFor([&] { return count() >= 2; }, 20000)) << outMsg("M", true);
  std::string notes = outMsg("M", true);
  EXPECT_EQ(notes.find("zuser"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("wrong.secret"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("535"), std::string::npos) << notes;
  EXPECT_TRUE(sink.messages().empty());

  {
    // COM changes no list of an open side: the list is put in place as the
    // running thread would find it changed.
    TdimPtr d = dim("M");
    std::lock_guard<std::mutex> g(d->linkMutex);
    d->tx().setParams(str_split("SMTP EVERY=1 " + words + " PWD=right", ' '));
  }
  const auto msgs = waitMessages(sink, 2);
  ASSERT_EQ(msgs.size(), 2u) << outMsg("M", true);
  EXPECT_EQ(Mail(msgs[0]).body(), TopArrOfAnsiString{"first line"});
  EXPECT_EQ(Mail(msgs[1]).body(), TopArrOfAnsiString{"second line"});
  // One connection a failed period, each with one note, and the one that
  // delivered.
  EXPECT_EQ(sink.connections(), count() + 1) << outMsg("M", true);
  notes = outMsg("M", true);
  EXPECT_EQ(notes.find("dropped"), std::string::npos) << notes;
}

// The server stopped and started again on the same port: the lines sent
// meanwhile stay for the next periods and reach it once each, in order,
// before the lines sent after its return, whether or not the side may
// reconnect. Each failed period notes its login KO once, with the cause.
TEST_F(SmtpTest, LinesSentWhileTheServerIsDownArriveOnceInOrderWhenItIsBack) {
  procRun();
  const std::regex refused(
      R"(\[\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{3}\] ERROR: login KO \(connection refused\)\n)");
  auto refusals = [&](const std::string& name) {
    const std::string m = outMsg(name, true);
    return std::distance(std::sregex_iterator(m.begin(), m.end(), refused), std::sregex_iterator());
  };
  for (const bool reconn : {false, true}) {
    SCOPED_TRACE(reconn ? "RECONN" : "no RECONN");
    const std::string name = reconn ? "R" : "M";
    auto up = std::make_unique<SmtpSink>(work_.path(), name + "-up", sinkOptions(false, false));
    const int port = up->port();
    ASSERT_GT(port, 0);
    smtpDim(name, "SERVER=127.0.0.1 PORT=" + std::to_string(port) + " FROM=z@a.test SUBJ=s TO=o@b.test", 1);
    if (reconn) {
      ASSERT_EQ(exec("com fl=e dim=" + name + " reconn"), "0");
    }
    ASSERT_EQ(exec("send fl=e " + name + " before"), "0");
    ASSERT_EQ(waitMessages(*up, 1).size(), 1u) << outMsg(name, true);

    up.reset();  // the server goes away
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(exec("send fl=e " + name + " down " + std::to_string(i)), "0");
    // Two failed periods: the lines outlive more than one.
    ASSERT_TRUE(waitFor([&] { return refusals(name) >= 2; }, 20000)) << outMsg(name, true);
    EXPECT_TRUE(runs(name, true));

    SmtpSink::Options again = sinkOptions(false, false);
    again.port = port;
    SmtpSink back(work_.path(), name + "-back", again);
    ASSERT_EQ(back.port(), port);
    ASSERT_EQ(exec("send fl=e " + name + " after"), "0");
    ASSERT_EQ(waitMessages(back, 4).size(), 4u) << outMsg(name, true);
    // Nothing goes twice: the periods after the delivery find nothing to send.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(waitSidePasses(name, true, 2));
    const auto msgs = back.messages();
    ASSERT_EQ(msgs.size(), 4u);
    const char* want[] = {"down 1", "down 2", "down 3", "after"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Mail(msgs[i]).body(), TopArrOfAnsiString{want[i]}) << i;
    EXPECT_EQ(back.connections(), 1u);
    const std::string notes = outMsg(name, true);
    EXPECT_EQ(notes.find("dropped"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("login KO\n"), std::string::npos) << notes;
  }
}

// Where a message fails decides whether its line goes again: a failure
// before the message's content went out (no login, a refusal for now, a
// connection lost before DATA's go-ahead) or a refusal for now of the
// content keeps the line for the next period; once the content went out
// the server may have taken it, and the line never goes again, nor does one
// the server refused for good.
TEST_F(SmtpTest, ALineGoesAgainOnlyWhenNothingOfItsMessageCouldHaveBeenTaken) {
  const std::string hello = "send 220 fake\nexpect EHLO\nsend 250 fake\n";
  const std::string rcpt = hello + "expect MAIL FROM:<z@a.test>\nsend 250 ok\nexpect RCPT TO:<o@b.test>\n";
  const std::string toData = rcpt + "send 250 ok\n";
  const std::string bye = "expect QUIT\nsend 221 bye\n";
  const std::string reset = "expect RSET\nsend 250 ok\n" + bye;
  // The second connection's part: the whole message is taken.
  const std::string whole = "connection\n" + toData + "expect DATA\nsend 354 go\ndata\nsend 250 queued\n" + bye;
  struct Case {
    const char* what;
    std::string script;
    bool again;     // the line goes again on a second connection
    size_t bodies;  // how often the line's text reaches the server in all
    const char* note;
  };
  const char* const dropped = "] mail not accepted: 1 line(s) dropped ";
  const Case cases[] = {
      {"connection closed after the content", toData + "expect DATA\nsend 354 go\ndata\nclose\n" + whole, false, 1,
       dropped},
      {"content refused", toData + "expect DATA\nsend 354 go\ndata\nsend 554 no\n" + bye + whole, false, 1, dropped},
      {"recipient refused for good", rcpt + "send 550 unknown\n" + reset + whole, false, 0, dropped},
      {"connection closed after DATA, before its go-ahead", toData + "expect DATA\nclose\n" + whole, true, 1,
       "] ERROR: message kept for the next period (no reply to DATA: connection closed)\n"},
      {"DATA refused for now", toData + "expect DATA\nsend 451 later\n" + reset + whole, true, 1,
       "] ERROR: message kept for the next period (DATA refused for now)\n"},
      // A refusal for now at the end of the content took nothing: the line
      // goes again, its text reaching the server a second time.
      {"content refused for now", toData + "expect DATA\nsend 354 go\ndata\nsend 451 later\n" + bye + whole, true,
       2, "] ERROR: message kept for the next period (message refused for now)\n"},
      {"recipient refused for now", rcpt + "send 451 later\n" + reset + whole, true, 1,
       "] ERROR: message kept for the next period (no recipient accepted for now)\n"},
      {"sender refused for now", hello + "expect MAIL FROM\nsend 451 later\n" + reset + whole, true, 1,
       "] ERROR: message kept for the next period (sender refused for now)\n"},
      {"server not ready", "send 421 busy\n" + bye + whole, true, 1, "] ERROR: login KO (server not ready)\n"},
      {"connection closed after EHLO", "send 220 fake\nexpect EHLO\nclose\n" + whole, true, 1,
       "] ERROR: login KO (no reply to EHLO: connection closed)\n"},
  };

  procRun();
  std::vector<std::unique_ptr<ScriptServer>> servers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ScriptServer::Options o;
    o.connections = 2;
    servers.push_back(std::make_unique<ScriptServer>(work_.path(), "s" + std::to_string(i), cases[i].script, o));
    ASSERT_GT(servers.back()->port(), 0);
    const std::string name = "C" + std::to_string(i);
    smtpDim(name, "SERVER=127.0.0.1 PORT=" + std::to_string(servers.back()->port()) +
                      " FROM=z@a.test SUBJ=s TO=o@b.test", 1);
    ASSERT_EQ(exec("send fl=e " + name + " the line"), "0");
  }
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "C" + std::to_string(i);
    ScriptServer& srv = *servers[i];
    ASSERT_TRUE(waitFor([&] { return outMsg(name, true).find(c.note) != std::string::npos; }, 20000))
        << outMsg(name, true);
    if (c.again) {
      // The second connection takes the whole message; then the server ends.
      ASSERT_TRUE(waitFor([&] { return !srv.running(); }, 20000))
          << srv.received() << outMsg(name, true);
      EXPECT_EQ(outMsg(name, true).find("dropped"), std::string::npos) << outMsg(name, true);
    }
  }
  // Two more periods: a line that was not to go again has not gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(waitSidePasses("C" + std::to_string(i), true, 2));
    const std::string seen = servers[i]->received();
    if (!c.again) {
      // No second connection: the server still waits for it.
      EXPECT_TRUE(servers[i]->running());
      EXPECT_EQ(count(seen, "EHLO"), 1u) << seen;
    }
    EXPECT_EQ(count(seen, "the line"), c.bodies) << seen;
  }
}

// A recipient that the server refuses for now at every RCPT TO: its line
// waits alone and the lines for other recipients go in every period; a
// message that another recipient took goes again to the refusing one
// alone. The kept lines do not grow, and after 10 periods each is given up,
// counted with the reason.
TEST_F(SmtpTest, ARecipientRefusedForNowHoldsBackNoOtherLineAndIsGivenUpAfterTenPeriods) {
  SmtpSink::Options o = sinkOptions(false, false);
  o.later = {"full@b.test"};
  SmtpSink sink(work_.path(), "sink", o);
  ASSERT_GT(sink.port(), 0);
  procRun();
  smtpDim("M", "SERVER=127.0.0.1 PORT=" + std::to_string(sink.port()) + " FROM=z@a.test SUBJ=s TO=ops@b.test", 1);
  ASSERT_EQ(exec("send fl=e M TO=full@b.test first"), "0");
  ASSERT_EQ(exec("send fl=e M TO=full@b.test/ops@b.test second"), "0");
  // A new line for another recipient, one a period or so: each arrives
  // while the refused ones wait.
  for (size_t n = 1; n <= 12; ++n) {
    ASSERT_EQ(exec("send fl=e M next " + std::to_string(n)), "0");
    ASSERT_EQ(waitMessages(sink, n + 1).size(), n + 1) << outMsg("M", true) << sink.refusedForNow();
  }
  // Both were refused for the 10th time in one period.
  const std::string gaveUp = "] mail refused for now in 10 periods (no recipient accepted for now): 2 line(s) dropped ";
  ASSERT_TRUE(waitFor([&] { return outMsg("M", true).find(gaveUp) != std::string::npos; }, 20000))
      << outMsg("M", true);
  // Two more periods: nothing is offered to the refusing recipient again.
  const std::string refusals = sink.refusedForNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(waitSidePasses("M", true, 2));
  EXPECT_EQ(sink.refusedForNow(), refusals);

  // Each line refused in 10 periods, once in each: 2 in a connection at most.
  std::map<std::string, int> perConnection;
  std::istringstream in(refusals);
  std::string word, connection, address;
  size_t total = 0;
  while (in >> word >> connection >> address) {
    EXPECT_EQ(address, "full@b.test");
    ++perConnection[connection];
    ++total;
  }
  EXPECT_EQ(total, 20u) << refusals;
  for (const auto& [c, n] : perConnection) EXPECT_LE(n, 2) << "connection " << c;

  // "second" reached ops once; "first" never went; every new line once.
  const auto msgs = sink.messages();
  const auto envs = sink.envelopes();
  ASSERT_EQ(msgs.size(), 13u);
  std::map<std::string, int> bodies;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Mail m(msgs[i]);
    ASSERT_EQ(m.body().size(), 1u);
    ++bodies[m.body()[0]];
    EXPECT_EQ(envs[i].find("full@b.test"), std::string::npos) << envs[i];
    if (m.body()[0] == "second") {
      EXPECT_EQ(m.header("To"), "full@b.test,ops@b.test");
    }
  }
  EXPECT_EQ(bodies["second"], 1);
  EXPECT_EQ(bodies.count("first"), 0u);
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(bodies["next " + std::to_string(n)], 1) << n;
  EXPECT_EQ(outMsg("M", true).find("unsent mail lines kept"), std::string::npos) << outMsg("M", true);
}

// A line kept after a refusal for now goes next period with the subject and
// recipient it inherited from the line before it in its batch, though the
// parameters name neither.
TEST_F(SmtpTest, AKeptLineGoesWithTheRecipientAndSubjectItInherited) {
  const std::string hello = "send 220 fake\nexpect EHLO\nsend 250 fake\n";
  const std::string message = "expect MAIL FROM:<z@a.test>\nsend 250 ok\nexpect RCPT TO:<alarm@b.test>\n"
                              "send 250 ok\nexpect DATA\nsend 354 go\ndata\nsend 250 queued\n";
  const std::string script = hello + message + "expect MAIL FROM:<z@a.test>\nsend 421 closing\nclose\n" +
                             "connection\n" + hello + message + "expect QUIT\nsend 221 bye\n";
  ScriptServer::Options o;
  o.connections = 2;
  ScriptServer srv(work_.path(), "srv", script, o);
  ASSERT_GT(srv.port(), 0);
  procRun();
  smtpDim("M", "SERVER=127.0.0.1 PORT=" + std::to_string(srv.port()) + " FROM=z@a.test", 1);
  ASSERT_EQ(exec("send fl=e M TO=alarm@b.test SUBJ=PUMP first"), "0");
  ASSERT_EQ(exec("send fl=e M second"), "0");
  ASSERT_TRUE(waitFor([&] { return !srv.running(); }, 20000)) << srv.received() << outMsg("M", true);
  const std::string seen = srv.received();
  const size_t again = seen.find("EHLO", seen.find("EHLO") + 1);
  ASSERT_NE(again, std::string::npos) << seen;
  const std::string second = seen.substr(again);
  EXPECT_NE(second.find("RCPT TO:<alarm@b.test>\n"), std::string::npos) << seen;
  EXPECT_NE(second.find("\nTo: alarm@b.test\n"), std::string::npos) << seen;
  EXPECT_NE(second.find("\nSubject: PUMP\n"), std::string::npos) << seen;
  EXPECT_NE(second.find("\n\nsecond\n.\n"), std::string::npos) << seen;
  EXPECT_EQ(second.find("first"), std::string::npos) << seen;
  const std::string notes = outMsg("M", true);
  EXPECT_NE(notes.find("] ERROR: message kept for the next period (sender refused for now)\n"), std::string::npos)
      << notes;
  EXPECT_EQ(notes.find("dropped"), std::string::npos) << notes;
}

// More lines kept than the transmit inbox holds: the oldest stay, in order;
// the rest are counted as dropped. Each failed period notes one login KO.
TEST_F(SmtpTest, KeptLinesStayWithinTheBoundAndTheRestAreCounted) {
  const int port = e2e_freeTcpPort();
  newDim("M");
  ASSERT_EQ(exec("com fl=e dim=M tx SMTP SERVER=127.0.0.1 PORT=" + std::to_string(port) +
                 " FROM=z@a.test SUBJ=s TO=o@b.test"),
            "0");
  // The link called as the transmit thread calls it while it runs.
  const int32_t command = dim("M")->tx().proc.command.load();
  dim("M")->tx().proc.command.store(rs_run);
  TlinkTxState st;
  for (int i = 0; i < 105; ++i) st.batch.push_back("line " + std::to_string(i));
  dim("M")->tx().lastTime.store(0);
  EXPECT_FALSE(link_smtpTx(*dim("M"), st));
  ASSERT_EQ(st.batch.size(), 100u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(st.batch[i], "line " + std::to_string(i));
  EXPECT_NE(outMsg("M", true).find("] 100 unsent mail lines kept: 5 line(s) dropped "), std::string::npos)
      << outMsg("M", true);

  st.batch.push_back("line new");
  dim("M")->tx().lastTime.store(0);
  EXPECT_FALSE(link_smtpTx(*dim("M"), st));
  ASSERT_EQ(st.batch.size(), 100u);
  EXPECT_EQ(st.batch.front(), "line 0");
  EXPECT_EQ(st.batch.back(), "line 99");
  const std::string notes = outMsg("M", true);
  EXPECT_NE(notes.find("] 100 unsent mail lines kept: 6 line(s) dropped "), std::string::npos) << notes;
  size_t kos = 0, refusals = 0;
  for (size_t at = notes.find("ERROR: login KO"); at != std::string::npos; at = notes.find("ERROR: login KO", at + 1))
    ++kos;
  for (size_t at = notes.find("] ERROR: login KO (connection refused)\n"); at != std::string::npos;
       at = notes.find("] ERROR: login KO (connection refused)\n", at + 1))
    ++refusals;
  EXPECT_EQ(kos, 2u) << notes;
  EXPECT_EQ(refusals, 2u) << notes;
  dim("M")->tx().proc.command.store(command);
}

// Lines kept while the server is down are counted when COM TXOFF ends the
// thread that holds them.
TEST_F(SmtpTest, KeptLinesAStopDropsAreCounted) {
  const int port = e2e_freeTcpPort();
  newDim("M");
  ASSERT_EQ(exec("com fl=e dim=M ms=1 txconn txon tx SMTP SERVER=127.0.0.1 PORT=" + std::to_string(port) +
                 " FROM=z@a.test SUBJ=s TO=o@b.test EVERY=1"),
            "0");
  ASSERT_TRUE(waitFor([&] { return runs("M", true); }));
  ASSERT_EQ(exec("send fl=e M one"), "0");
  ASSERT_EQ(exec("send fl=e M two"), "0");
  ASSERT_TRUE(waitFor([&] { return outMsg("M", true).find("ERROR: login KO (connection refused)") != std::string::npos; }));
  exec("com fl=e dim=M txoff");
  EXPECT_NE(outMsg("M", true).find("] mail lines unsent at the stop: 2 line(s) dropped "), std::string::npos)
      << outMsg("M", true);
}

// COM OFF during a batch whose server never answers ends the thread within
// a wait slice or two, not after the server's time-outs.
TEST_F(SmtpTest, StopEndsABatchAtASilentServer) {
  ScriptServer silent(work_.path(), "silent", "sleep 30\n", ScriptServer::Options{});
  procRun();
  smtpDim("M", "SERVER=127.0.0.1 PORT=" + std::to_string(silent.port()) + " FROM=z@a.test SUBJ=s TO=o@b.test", 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(exec("send fl=e M line " + std::to_string(i)), "0");
  // The batch is under way once the thread is in the greeting's wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int64_t start = wake_nowMs();
  exec("com fl=e dim=M txoff");
  ASSERT_TRUE(waitFor([&] { return dim("M")->tx().proc.status.load() == 0; }, 10000));
  EXPECT_LT(wake_nowMs() - start, 2000);
  // The lines the stop kept from going are counted, readable after it.
  EXPECT_NE(outMsg("M", true).find("] mail lines unsent at the stop: 3 line(s) dropped "), std::string::npos)
      << outMsg("M", true);
}

}  // namespace
