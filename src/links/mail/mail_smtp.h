// The SMTP client of the e-mail transmit link, and the link itself.
//
// One batch is one connection and one login: the batch's first message
// connects (implicit TLS or STARTTLS as configured), greets with EHLO and
// logs in; every message then goes as MAIL FROM, RCPT TO per recipient and
// DATA; mail_smtpEnd sends QUIT. Credentials go only over TLS (AUTH PLAIN,
// else AUTH LOGIN, as the server offers); a STARTTLS the server does not offer
// fails the login, never falls back to plain text.
//
// What reaches the log texts is only "ERROR: login KO\n" (with the reason
// in parentheses: a refused connection, a step of the greeting, TLS or login
// that failed, credentials held back), "ERROR: logout KO\n" and the refusal
// of a message that SMTP cannot carry; never a server reply, a user name or
// a password. The link adds "ERROR: message kept for the next period (" +
// reason + ")\n" for a message that failed after the login, before its
// content, whose content the server refused for now, or that some
// recipients refused for now.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/text.h"
#include "dim/dim_store.h"
#include "links/core/link_table.h"
#include "links/mail/mail_params.h"

// Longest line a message may hold on the wire, without its CR LF.
constexpr size_t kSmtpMaxLine = 998;

class TsmtpSession;

// The connection of one batch: opened by its first message, ended by
// mail_smtpEnd (the destructor closes without QUIT).
class TsmtpBatch {
 public:
  // stop and stopWake: see TioDescriptor::setStop.
  explicit TsmtpBatch(TioStop stop = {}, TwakeToken* stopWake = nullptr);
  ~TsmtpBatch();
  TsmtpBatch(const TsmtpBatch&) = delete;
  TsmtpBatch& operator=(const TsmtpBatch&) = delete;
  // 0 not logged in, 1 logged in.
  int state() const;
  // Why the last login or message failed ("" when it did not); a login
  // failure's reason is also in its log text.
  const std::string& why() const;
  // After a message failed with TsmtpFailure::forNow: true when the refusal
  // concerns that message alone (its recipients or its content refused for
  // now, or its sender or DATA refused for now after another message went
  // through on the same connection), false when it may be the server's state for
  // every message (the sender or DATA of the connection's first message).
  bool ownRefusal() const;
  // Of the last message: the recipients the server refused for now while it
  // accepted others or refused them for good; the message may go again to
  // these alone. Empty when there are none.
  const TopArrOfAnsiString& laterRecipients() const;
  TsmtpSession& session() { return *session_; }

 private:
  std::unique_ptr<TsmtpSession> session_;
};

// How a message that was not accepted failed, which decides whether its
// line may go again.
enum class TsmtpFailure : uint8_t {
  none,     // accepted
  notSent,  // nothing of it can have been delivered: no login, or the
            // connection failed before its content went out
  forNow,   // the server refused it for now (a 4xx reply to MAIL FROM, to
            // every RCPT TO it did not refuse for good, to DATA or to the
            // end of its content): nothing of it was delivered
  refused,  // refused for good (any refusal but a 4xx one, before or after
            // its content), or SMTP cannot carry it
  unsure,   // the connection failed once its content was going: the server
            // may have taken it
};

// Sends one message (headers From, To, Date, Subject, then the body lines)
// over the batch's connection, logging in first when the batch is not logged
// in. True when the server accepted the message's data; otherwise failure
// (when given) says how it failed. Log texts (each ended by LF) are appended
// to log.
bool mail_smtpSend(TsmtpBatch& batch, const TmailServer& server, const std::string& subject,
                   const std::string& from, const std::string& recipients, const TopArrOfAnsiString& bodies,
                   std::string& log, TsmtpFailure* failure = nullptr);
// Ends a logged-in batch with QUIT; a QUIT that fails logs "ERROR: logout KO\n".
void mail_smtpEnd(TsmtpBatch& batch, std::string& log);

// ---- pieces, for tests

// The address of a From or recipient value: the part within "<" ">" when
// present, else the trimmed value.
std::string mail_addressOf(const std::string& value);
// Recipient items of a list split at "," (not inside double quotes), trimmed,
// empty items left out.
TopArrOfAnsiString mail_splitRecipients(const std::string& list);
// A date-time in RFC 5322 form with the zone offset ("Tue, 15 Dec 2026
// 10:00:00 +0100"), for the given Unix time in the local zone.
std::string mail_dateHeader(int64_t unixSeconds);
// The lines of a message (no line ends), or false with the reason when a line
// cannot go over SMTP (longer than kSmtpMaxLine once dot-stuffed, or holding
// a CR, LF or NUL) or an address holds a control byte (it would end the MAIL
// FROM or RCPT TO line).
bool mail_messageLines(const std::string& subject, const std::string& from, const std::string& recipients,
                       const TopArrOfAnsiString& bodies, int64_t unixSeconds, TopArrOfAnsiString& lines,
                       std::string& reason);

// ---- the link

// Most lines a failed batch keeps for the next period (as many as the
// transmit inbox holds).
constexpr size_t kSmtpKeptMax = 100;
// A line whose message the server refused for now in this many periods is
// given up, counted in the side's messages with the reason.
constexpr int kSmtpRefusalsMax = 10;

// The SMTP transmit link: when the period (first EVERY= word, default 180 s)
// is due, stamps tx().lastTime, takes the whole batch and sends one message per
// line over one connection; True when at least one message was accepted.
// Lines that go again next period lead st.batch, in their order, each with
// the subject and recipients it was to go with in st.kept (the first
// kSmtpKeptMax of them; the rest are counted as dropped):
// - a message the server refused for now (TsmtpFailure::forNow) that
//   concerns it alone keeps its own line, and the batch goes on; one
//   accepted for some recipients and refused for now for others goes again
//   to these alone;
// - a login or connection that fails (TsmtpFailure::notSent), or a refusal
//   for now of the connection's first message that is not its recipients',
//   ends the batch: the line and those after it wait, in order.
// A line refused for now in kSmtpRefusalsMax periods is given up.
bool link_smtpTx(TdimH& dim, TlinkTxState& st);
// Puts link_smtpTx into the SMTP row of the link table.
void smtp_registerKind();
