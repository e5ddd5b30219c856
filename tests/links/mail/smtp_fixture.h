// Frame of the SMTP tests: a link fixture with throw-away certificates that
// the program trusts, SMTP DIMs, and the received messages taken apart.
#pragma once
#include <gtest/gtest.h>

#include "links/link_fixture.h"
#include "common/wake.h"
#include "links/mail/mail_smtp.h"
#include "links/mail/mail_peers.h"

// The lines of a received message (CR LF ends), and its header values.
struct Mail {
  explicit Mail(const std::string& raw) {
    std::string cur;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
        lines.push_back(cur);
        cur.clear();
        ++i;
      } else {
        cur += raw[i];
      }
    }
    if (!cur.empty()) lines.push_back(cur);
  }
  std::string header(const std::string& name) const {
    for (const auto& l : lines) {
      if (l.empty()) break;
      if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    }
    return "<none>";
  }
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
    dim(name)->tx().lastTime.store(dt_nowLocal());
    exec("com fl=e dim=" + name + " txconn txon");
    ASSERT_TRUE(waitFor([&] { return runs(name, true); })) << outMsg(name, true);
  }
  static std::vector<std::string> waitMessages(const SmtpSink& sink, size_t n, int ms = 20000) {
    waitFor([&] { return sink.messages().size() >= n; }, ms);
    return sink.messages();
  }
  TempDir work_;
  TempDir certs_;
};
