// The SMTP transmit link on a DIM's transmit thread against an aiosmtpd sink
// on loopback: batches of a period, per-line words, body coding, refused
// logins, and a stop while the server keeps silent.
#include <gtest/gtest.h>

#include <regex>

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

// Through the link: each line of a batch whose login fails tries again and
// notes one stamped login KO; no credentials reach the notes.
TEST_F(SmtpTest, RefusedLoginIsNotedOncePerLineWithoutCredentials) {
  SmtpSink sink(work_.path(), "sink", sinkOptions(true, false, "zuser:right"));
  procRun();
  smtpDim("M", "SERVER=localhost PORT=" + std::to_string(sink.port()) +
                   " STARTTLS=Y USER=zuser PWD=wrong.secret FROM=z@a.test SUBJ=s TO=o@b.test", 1);
  ASSERT_EQ(exec("send fl=e M first line"), "0");
  ASSERT_EQ(exec("send fl=e M second line"), "0");
  const std::regex note(R"(\[\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{3}\] ERROR: login KO\n)");
  auto count = [&] {
    const std::string m = outMsg("M", true);
    return std::distance(std::sregex_iterator(m.begin(), m.end(), note), std::sregex_iterator());
  };
  ASSERT_TRUE(waitFor([&] { return count() >= 2; }, 20000)) << outMsg("M", true);
  const std::string notes = outMsg("M", true);
  EXPECT_EQ(notes.find("zuser"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("wrong.secret"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("535"), std::string::npos) << notes;
  EXPECT_TRUE(sink.messages().empty());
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
}

}  // namespace
