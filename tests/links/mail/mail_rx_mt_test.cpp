// The IMAP and POP3 links on a DIM's receive thread: received mail runs as
// commands in the background process, and a stop reaches a poll that waits
// on a silent server.
#include "links/mail/mail_rx_fixture.h"

namespace {

TEST_F(MailRxTest, ReceivedMailRunsAsCommandsThroughTheReceiveThread) {
  struct Case {
    const char* kind;
    int port;
  };
  procRun();
  for (const Case& c : {Case{"IMAP", server_->imapsPort()}, Case{"POP3", server_->pop3sPort()}}) {
    SCOPED_TRACE(c.kind);
    newDim("R", "i32", 10);
    server_->deliver(mail("plant@example.org", "cmd", "put fl=e R.1 11\r\nput fl=e R.2 22\r\n"));
    ASSERT_EQ(exec(std::string("com fl=e dim=R ms=1 rxconn rxon rx ") + c.kind + " SERVER=localhost PORT=" +
                   std::to_string(c.port) + " TLS_SSL=Y USER=zavor PWD=" + kPassword +
                   " FROM=plant@example.org SUBJ=cmd EVERY=1"),
              "0");
    EXPECT_TRUE(waitFor([] { return get("R.1") == 11 && get("R.2") == 22; }, 20000)) << outMsg("R", false);
    EXPECT_TRUE(remaining().empty());
    EXPECT_EQ(outMsg("R", false), "");
    exec("com fl=e dim=R off");
    exec("com fl=e dim=R disc");
    ASSERT_EQ(exec("dimdel fl=e name=R"), "0");
  }
}

TEST_F(MailRxTest, StopReachesAPollWaitingOnASilentServer) {
  TempDir work;
  for (const char* kind : {"IMAP", "POP3"}) {
    SCOPED_TRACE(kind);
    const std::string script = std::string(kind) == "IMAP" ? "send * OK ready\nexpect A1 LOGIN\nsleep 30\n"
                                                           : "send +OK ready\nexpect USER\nsleep 30\n";
    ScriptServer::Options o;
    o.implicitTls = true;
    o.certDir = server_->certDir();
    ScriptServer silent(work.path(), kind, script, o);
    ASSERT_GT(silent.port(), 0);
    newDim("S", "i32", 2);
    dim("S")->rx().lastTime.store(0);  // due at once
    ASSERT_EQ(exec(std::string("com fl=e dim=S ms=1 rxconn rxon rx ") + kind +
                   " SERVER=127.0.0.1 PORT=" + std::to_string(silent.port()) +
                   " TLS_SSL=Y USER=u PWD=p FROM=a@b EVERY=60"),
              "0");
    ASSERT_TRUE(waitFor([&] { return silent.received().find(std::string(kind) == "IMAP" ? "LOGIN" : "USER") !=
                                     std::string::npos; }))
        << silent.received();
    // The server would keep the client waiting for its reply time-out (5 s);
    // the stop is seen within a slice of the wait.
    const int64_t t0 = clk_monoMs();
    exec("com fl=e dim=S rxoff");
    EXPECT_TRUE(waitFor([&] { return dim("S")->rx().proc.status.load() == 0; }, 10000));
    EXPECT_LT(clk_monoMs() - t0, 4000);
    exec("com fl=e dim=S rxdisc");
    ASSERT_EQ(exec("dimdel fl=e name=S"), "0");
  }
}

}  // namespace
