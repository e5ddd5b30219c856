// The stream socket as the mail clients use it, against a scripted server on
// loopback: plain, implicit TLS and the STARTTLS upgrade, the certificate
// checks, line and exact-count reads, and the bounds on lines, time and stop
// requests. The socket's own parts (IPv6, listening, a close from another
// thread, the wake token) are in stream_socket_mt_test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/wake.h"
#include "links/io/stream_socket.h"
#include "links/mail/mail_peers.h"
#include "support/e2e.h"

namespace {

// A socket set up as the mail clients set theirs: a failed call ends the
// connection.
class MailSock : public TstreamSocket {
 public:
  // The default stop request is an empty TioStop; StopRequestEndsAWaitWithinASlice passes a lambda
  // that reads an atomic flag, so the socket can end a wait when that flag turns true.
  explicit MailSock(TioStop stop = {}) {
    failCloses = true;
    setStop(std::move(stop));
  }
  // For implicit TLS the handshake runs right after the connect, on the same connection. The &&
  // means startTls is never tried after a failed connect, and either failure makes open return
  // false.
  bool open(const std::string& host, int port, bool tls) {
    return connect(host, std::to_string(port)) && (!tls || startTls());
  }
};

// Two certificate sets are made once for the whole suite. Each test trusts the authority in
// certs_, and other_ supplies a second authority that did not sign the server's certificate.
// TearDown clears SSL_CERT_FILE so that a trust setting does not carry into later tests.
class MailSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    other_ = new TempDir();
    certsMade_ = mail_makeCerts(certs_->path(), {"DNS:localhost"}) && mail_makeCerts(other_->path(), {"DNS:localhost"});
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete other_;
    // Both pointers are reset after the delete so that no dangling pointer outlives the suite.
    certs_ = other_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(certsMade_) << "test certificates not made";
    mail_trust(certs_->file("ca.pem"));
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  // certDir is set even for a plain server, so a script can still switch to TLS later with its
  // "tls" step. implicitTls decides whether the server starts in TLS or in plain text.
  ScriptServer::Options tlsOptions(bool implicitTls) const {
    ScriptServer::Options o;
    o.implicitTls = implicitTls;
    o.certDir = certs_->path();
    return o;
  }
  // Each test gets its own directory for the server scripts.
  TempDir work_;
  static TempDir* certs_;
  static TempDir* other_;
  static bool certsMade_;
};

bool MailSocketTest::certsMade_ = false;
TempDir* MailSocketTest::certs_ = nullptr;
TempDir* MailSocketTest::other_ = nullptr;

TEST_F(MailSocketTest, ConnectsAndReadsLinesPlainAndOverImplicitTls) {
  struct Case {
    bool tls;
    const char* host;
  };
  // TLS is tried only with "localhost", because the certificate names no other host. The plain
  // cases cover both a numeric address and a name that must be resolved.
  for (const Case c : {Case{false, "127.0.0.1"}, Case{false, "localhost"}, Case{true, "localhost"}}) {
    SCOPED_TRACE(std::string(c.host) + (c.tls ? " tls" : " plain"));
    // A "send " line with nothing after it sends an empty line, which readLine must return as ""
    // and not treat as a failure.
    ScriptServer srv(work_.path(), "s", "send * hello\nexpect PING\nsend pong\nsend \nread\n", tlsOptions(c.tls));
    ASSERT_GT(srv.port(), 0);
    MailSock s;
    ASSERT_TRUE(s.open(c.host, srv.port(), c.tls)) << s.lastErrorDesc();
    EXPECT_EQ(s.isTls(), c.tls);
    std::string line;
    ASSERT_TRUE(s.readLine(line, TlineEnd::lf)) << s.lastErrorDesc();
    EXPECT_EQ(line, "* hello");
    ASSERT_TRUE(s.sendAll("PING\r\n"));
    ASSERT_TRUE(s.readLine(line, TlineEnd::lf)) << s.lastErrorDesc();
    EXPECT_EQ(line, "pong");
    ASSERT_TRUE(s.readLine(line, TlineEnd::lf)) << s.lastErrorDesc();
    EXPECT_EQ(line, "");
    ASSERT_TRUE(s.sendAll("bye\r\n"));
    // After "bye" the server's script has nothing left, and the connection ends. The read reports
    // "connection closed", and the socket then shows itself as not open.
    EXPECT_FALSE(s.readLine(line, TlineEnd::lf));
    EXPECT_EQ(s.lastErrorDesc(), "connection closed");
    EXPECT_FALSE(s.isOpen());
  }
}

TEST_F(MailSocketTest, StartTlsUpgradesTheOpenConnection) {
  // The server answers STARTTLS with "220 go", switches to TLS at its "tls" step, and expects
  // SECRET only over the protected link.
  ScriptServer srv(work_.path(), "s", "send 220 ready\nexpect STARTTLS\nsend 220 go\ntls\nexpect SECRET\nsend 250 ok\n",
                   tlsOptions(false));
  MailSock s;
  ASSERT_TRUE(s.open("localhost", srv.port(), false)) << s.lastErrorDesc();
  std::string line;
  ASSERT_TRUE(s.readLine(line, TlineEnd::lf));
  ASSERT_TRUE(s.sendAll("STARTTLS\r\n"));
  ASSERT_TRUE(s.readLine(line, TlineEnd::lf));
  EXPECT_EQ(line, "220 go");
  // The upgrade starts only after the "220 go" reply has been read, in the same order the server
  // follows.
  ASSERT_TRUE(s.startTls()) << s.lastErrorDesc();
  EXPECT_TRUE(s.isTls());
  ASSERT_TRUE(s.sendAll("SECRET\r\n"));
  ASSERT_TRUE(s.readLine(line, TlineEnd::lf)) << s.lastErrorDesc();
  EXPECT_EQ(line, "250 ok");
}

// Bytes that came in plain text after the upgrade reply would later pass as
// protected data: the upgrade is refused.
TEST_F(MailSocketTest, StartTlsRefusedWithPlainBytesPending) {
  // "250 injected" comes right after "220 go" and before any handshake. The sleep keeps the
  // connection open while the client tries the upgrade.
  ScriptServer srv(work_.path(), "s", "send 220 ready\nexpect STARTTLS\nsend 220 go\nsend 250 injected\nsleep 2\n",
                   tlsOptions(false));
  MailSock s;
  ASSERT_TRUE(s.open("localhost", srv.port(), false));
  std::string line;
  ASSERT_TRUE(s.readLine(line, TlineEnd::lf));
  ASSERT_TRUE(s.sendAll("STARTTLS\r\n"));
  // The client first waits until the server has STARTTLS, then pauses 200 ms so that both reply
  // lines reach its buffer. readLine then takes "220 go" and leaves "250 injected" pending when
  // startTls runs.
  ASSERT_TRUE(waitFor([&] { return srv.received().find("STARTTLS") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(s.readLine(line, TlineEnd::lf));
  EXPECT_EQ(line, "220 go");
  EXPECT_FALSE(s.startTls());
  EXPECT_EQ(s.lastErrorDesc(), "unexpected data before the TLS handshake");
}

TEST_F(MailSocketTest, CertificateChecksRefuseTheConnection) {
  struct Case {
    const char* what;
    const char* host;
    bool trustOther;  // trust another authority than the one that signed
    const char* reason;
  };
  for (const Case c : {Case{"name not in the certificate", "127.0.0.1", false, "certificate not accepted"},
                       Case{"unknown authority", "localhost", true, "certificate not accepted"}}) {
    SCOPED_TRACE(c.what);
    if (c.trustOther) mail_trust(other_->file("ca.pem"));
    ScriptServer srv(work_.path(), "s", "send * hello\n", tlsOptions(true));
    MailSock s;
    EXPECT_FALSE(s.open(c.host, srv.port(), true));
    EXPECT_NE(s.lastErrorDesc().find(c.reason), std::string::npos) << s.lastErrorDesc();
    EXPECT_FALSE(s.isOpen());
    // Trust goes back to the signing authority at the end of each case, so the next case and the
    // next test start from it.
    mail_trust(certs_->file("ca.pem"));
  }
}

TEST_F(MailSocketTest, ExactCountReadsTakeLiteralsWhole) {
  // "{10}" announces a 10-byte literal. It arrives as five 'a' bytes and then, after 0.3 s, five
  // 'b' bytes, so readExact must wait across the two pieces.
  ScriptServer srv(work_.path(), "s", "send * 1 FETCH {10}\nbytes 5 a\nsleep 0.3\nbytes 5 b\nsend )\nsend A1 OK\n",
                   tlsOptions(true));
  MailSock s;
  ASSERT_TRUE(s.open("localhost", srv.port(), true)) << s.lastErrorDesc();
  std::string line, literal;
  ASSERT_TRUE(s.readLine(line, TlineEnd::lf));
  EXPECT_EQ(line, "* 1 FETCH {10}");
  ASSERT_TRUE(s.readExact(10, literal)) << s.lastErrorDesc();
  EXPECT_EQ(literal, "aaaaabbbbb");
  ASSERT_TRUE(s.readLine(line, TlineEnd::lf));
  EXPECT_EQ(line, ")");
  ASSERT_TRUE(s.readLine(line, TlineEnd::lf));
  EXPECT_EQ(line, "A1 OK");
}

TEST_F(MailSocketTest, BoundsEndReadsWithAReason) {
  struct Case {
    const char* what;
    const char* script;
    int timeoutMs;
    size_t maxLen;
    const char* reason;
  };
  // In the first case, 200000 bytes against a bound of 1000 give "line too long". The other two
  // cases wait 300 ms. Ten bytes with no line end still time out, because a partial line is not
  // returned. The script sleeps 3 s to keep the server open, so each read ends by its own bound
  // and not by a close.
  const Case cases[] = {
      {"endless line", "bytes 200000 x\nsleep 3\n", 5000, 1000, "line too long"},
      {"silent server", "sleep 3\n", 300, kStreamMaxLine, "time-out"},
      {"line without end", "bytes 10 x\nsleep 3\n", 300, kStreamMaxLine, "time-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptServer srv(work_.path(), "s", c.script, tlsOptions(false));
    MailSock s;
    ASSERT_TRUE(s.open("127.0.0.1", srv.port(), false));
    std::string line;
    EXPECT_FALSE(s.readLine(line, TlineEnd::lf, c.timeoutMs, c.maxLen));
    EXPECT_EQ(s.lastErrorDesc(), c.reason);
    EXPECT_FALSE(s.isOpen());
  }
}

// The stop flag turns true 200 ms after the read starts. The read asks for 4000 ms and the server
// is silent for 5 s, so a read that ends under 3000 ms with "wait stopped" shows that the stop
// request ended it.
TEST_F(MailSocketTest, StopRequestEndsAWaitWithinASlice) {
  ScriptServer srv(work_.path(), "s", "sleep 5\n", tlsOptions(false));
  std::atomic<bool> stop{false};
  MailSock s([&] { return stop.load(); });
  ASSERT_TRUE(s.open("127.0.0.1", srv.port(), false));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
  });
  const int64_t start = wake_nowMs();
  std::string line;
  EXPECT_FALSE(s.readLine(line, TlineEnd::lf, 4000));
  const int64_t took = wake_nowMs() - start;
  t.join();
  EXPECT_EQ(s.lastErrorDesc(), "wait stopped");
  EXPECT_LT(took, 3000);
}

TEST_F(MailSocketTest, ConnectFailuresAreReported) {
  MailSock s;
  // A port with nothing listening (the server of a moment ago is gone).
  int port;
  {
    // The script's "close" step ends the connection. The scope then destroys the server, which
    // leaves its port with nothing listening.
    ScriptServer srv(work_.path(), "s", "close\n", tlsOptions(false));
    port = srv.port();
    MailSock t;
    ASSERT_TRUE(t.open("127.0.0.1", port, false));
  }
  // The open is retried until it fails, which covers a listener that lingers briefly after the
  // server is gone.
  ASSERT_TRUE(waitFor([&] { return !s.open("127.0.0.1", port, false); }));
  EXPECT_EQ(s.lastError(), ECONNREFUSED) << s.lastErrorDesc();
  EXPECT_FALSE(s.open("", 25, false));
  EXPECT_FALSE(s.open("host.invalid", 25, false));
  // Names under ".invalid" are reserved and never resolve.
  EXPECT_NE(s.lastErrorDesc().find("host not found"), std::string::npos);
}

}  // namespace
