// Frame of the IMAP and POP3 tests: one private dovecot for the test
// program, trusted through its throw-away authority, an empty mailbox for
// every test, messages made from a sender, a subject and a body.
#pragma once
#include <gtest/gtest.h>

#include "links/link_fixture.h"
#include "links/mail/mail_rx.h"
#include "links/mail/dovecot_server.h"

inline const char* const kUser = "zavor";
inline const char* const kPassword = "s3cret-pass";

inline std::string mail(const std::string& from, const std::string& subject, const std::string& body) {
  std::string m;
  if (!from.empty()) m += "From: " + from + "\r\n";
  m += "To: rx@example.org\r\nSubject: " + subject + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0100\r\n\r\n" + body;
  return m;
}

class MailRxTest : public LinkTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new DovecotServer();
    std::string why;
    if (!server_->start(dir_->path(), kUser, kPassword, why)) {
      startError_ = why;
      return;
    }
    mail_trust(server_->caFile());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(startError_.empty()) << startError_;
    clearMailbox();
  }
  void clearMailbox() {
    server_->clear();
    ASSERT_TRUE(server_->messages().empty());
  }
  static TmailRxConfig imap() {
    TmailRxConfig c;
    c.server.user = kUser;
    c.server.password = kPassword;
    c.server.host = "localhost";
    c.server.port = static_cast<uint16_t>(server_->imapsPort());
    c.server.tlsSsl = true;
    c.senders = "plant@example.org/ops@example.org";
    c.subject = "cmd";
    return c;
  }
  static TmailRxConfig pop3() {
    TmailRxConfig c = imap();
    c.server.port = static_cast<uint16_t>(server_->pop3sPort());
    return c;
  }
  // The subjects of the messages still on the server.
  static std::vector<std::string> remaining() {
    std::vector<std::string> out;
    for (const auto& m : server_->messages()) {
      size_t at = m.find("Subject: ");
      out.push_back(at == std::string::npos ? "?" : m.substr(at + 9, m.find("\r\n", at) - at - 9));
    }
    return out;
  }
  static inline TempDir* dir_ = nullptr;
  static inline DovecotServer* server_ = nullptr;
  static inline std::string startError_;
};


