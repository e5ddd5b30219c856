// The real program sends enciphered, compressed command lines as e-mails
// through an aiosmtpd server on loopback, over STARTTLS with a login; the
// password shows nowhere on its console.
#include <gtest/gtest.h>

#include "coding/coding.h"
#include "links/mail/mail_peers.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

TEST(SmtpEndToEnd, ProgramMailsCodedLinesOverStartTls) {
  TempDir work, certs, dir;
  ASSERT_TRUE(mail_makeCerts(certs.path()));
  mail_trust(certs.file("ca.pem"));
  SmtpSink::Options o;
  o.certDir = certs.path();
  o.startTls = true;
  // The sink accepts one login given as user:password, the same pair as USER and PWD on the COM
  // line below, so STARTTLS and the login both have to succeed before any message arrives.
  o.auth = "zavor.a:Pass.Word.9";
  SmtpSink sink(work.path(), "sink", o);
  ASSERT_GT(sink.port(), 0);

  ZavorProcess z(dir, {"LOGO=0"});
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  z.sendLine("dimnew name=M type=i32 size=1");
  ASSERT_TRUE(z.expect("...new DIM M:I32 created.")) << z.output();
  ASSERT_TRUE(e2e_runBackground(z)) << z.output();
  // Only what the program writes from COM's own echo on is judged: the line
  // editor shows what was typed.
  const size_t typed = z.mark();
  z.sendLine("com dim=M ms=5 conn on tx SMTP SERVER=localhost PORT=" + std::to_string(sink.port()) +
             " STARTTLS=Y USER=zavor.a PWD=Pass.Word.9 FROM=a@zavor.test TO=b@zavor.test SUBJ=ZAVOR EVERY=1"
             " ENC=_CRYP KEY=Mail.Key ZUVA=AES_SHA256 _ZIP=Y");
  ASSERT_TRUE(z.expect("...starting TX process for DIM M")) << z.output();
  std::this_thread::sleep_for(300ms);
  z.sendLine("send M put C.0 41");
  // The SUBJ= word sets the subject of this line's message only and is taken off its body; the
  // first message keeps the parameter's subject, ZAVOR.
  z.sendLine("send M SUBJ=SECOND put C.0 42");
  ASSERT_TRUE(waitFor([&] { return sink.messages().size() >= 2; }, 20000)) << e2e_tail(z);

  const char* want[] = {"put C.0 41", "put C.0 42"};
  const char* subjects[] = {"Subject: ZAVOR\r\n", "Subject: SECOND\r\n"};
  const auto msgs = sink.messages();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string& m = msgs[i];
    EXPECT_NE(m.find(subjects[i]), std::string::npos) << m;
    const size_t at = m.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string body = m.substr(at + 4);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    EXPECT_EQ(body.find("put"), std::string::npos);
    std::string unzipped, plain;
    zip_decodeStr(unzipped, body);
    if (!unzipped.empty() && unzipped.back() == '\n') unzipped.pop_back();
    cryp_decryptStr(plain, unzipped, "Mail.Key", "AES_SHA256");
    EXPECT_EQ(plain, want[i]);
  }
  size_t m = z.mark();
  z.sendLine("com dim=M");
  z.expectSince(m, "TX:");
  const std::string all = z.output();
  // The search starts at the mark taken before the COM line was typed, so the line editor's echo
  // of the typed password is skipped and only the program's own output from its TX report on is
  // checked.
  const size_t echoEnd = all.find("...TX: SMTP", typed);
  ASSERT_NE(echoEnd, std::string::npos) << all;
  const std::string out = all.substr(echoEnd);
  EXPECT_EQ(out.find("Pass.Word.9"), std::string::npos) << out;
  EXPECT_EQ(out.find("Mail.Key"), std::string::npos);
  EXPECT_EQ(out.find("login KO"), std::string::npos);
  ::unsetenv("SSL_CERT_FILE");

  m = z.mark();
  // Finish asks for confirmation, and the session counts as ended only after the end message and
  // the process exit.
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << z.output();
  z.sendLine("y");
  EXPECT_TRUE(z.expectSince(m, "ZAVOR session end.", 15s)) << e2e_tail(z);
  EXPECT_TRUE(z.waitExit(15s));
}

}  // namespace
