#include "links/mail/mail_smtp.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "common/base64.h"
#include "common/wake.h"
#include "links/io/io_error.h"

namespace {

constexpr size_t kMaxReplyLines = 200;
constexpr size_t kMaxReplyLine = 4096;
// Folding point of the To header (items are never cut).
constexpr size_t kFoldAt = 76;

const char* const kLogoutKo = "ERROR: logout KO\n";

// The name this side greets with: the host name when it is a plain DNS
// name, else an address literal.
std::string greetName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "[127.0.0.1]";
  std::string n = buf;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return "[127.0.0.1]";
  }
  return n;
}

// A header value on one line: line ends and the other control bytes (DEL
// among them) become blanks, so no value can start another header or carry
// a byte a header may not hold.
std::string headerValue(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) == 127) c = ' ';
  return out;
}

}  // namespace

// ------------------------------------------------------------ the session

class TsmtpSession {
 public:
  TsmtpSession(TioStop stop, TwakeToken* stopWake) { mail_prepareSocket(sock_, std::move(stop), stopWake); }

  int state = 0;
  // Why the last login or message failed ("" when it did not): a text of
  // this side's own, never a server reply.
  std::string why;
  // Of the last message: whether a refusal for now concerns it alone, and
  // the recipients refused for now while others were accepted or refused
  // for good (empty when none, or when the sender or DATA was refused).
  bool ownRefusal = false;
  TopArrOfAnsiString later;

  bool login(const TmailServer& s) {
    state = 0;
    delivered_ = 0;
    why.clear();
    caps_.clear();
    if (!sock_.connect(s.host, std::to_string(s.port))) return loginFails(connectReason());
    if (s.tlsSsl && !sock_.startTls()) return loginFails(ioReason());
    int code = 0;
    if (!reply(code)) return loginFails("no greeting: " + fault_);
    if (code != 220) return loginFails("server not ready");
    if (!hello(s)) return loginFails(why);
    if (s.startTls && !sock_.isTls()) {
      if (!hasCap("STARTTLS")) return loginFails("STARTTLS not offered");
      if (!command("STARTTLS", code)) return loginFails("no reply to STARTTLS: " + fault_);
      if (code != 220) return loginFails("STARTTLS refused");
      if (!sock_.startTls()) return loginFails(ioReason());
      caps_.clear();
      if (!hello(s)) return loginFails(why);
    }
    if (!s.user.empty() && !authenticate(s)) return loginFails(why);
    state = 1;
    return true;
  }

  // One transaction. A failure leaves the session usable when the server
  // only refused (the transaction is reset), closed when the connection
  // failed. Before the content goes out nothing can have been delivered: a
  // lost connection is notSent, a refusal for now (4xx) forNow, with the
  // reason in why; a refusal for now of the content itself is forNow too.
  TsmtpFailure send(const std::string& from, const TopArrOfAnsiString& rcpts, const TopArrOfAnsiString& lines) {
    why.clear();
    ownRefusal = false;
    later.clear();
    int code = 0;
    std::string mail = "MAIL FROM:<" + mail_addressOf(from) + ">";
    if (hasCap("SIZE")) {
      size_t size = 0;
      for (const auto& l : lines) size += l.size() + 1;
      mail += " SIZE=" + std::to_string(size);
    }
    if (!command(mail, code)) return notSent("no reply to MAIL FROM: " + fault_);
    // A sender or DATA refused for now after a message went through on this
    // connection concerns this message; before that, it may be the server's
    // state for every message.
    if (code != 250) return refusedBefore(code, "sender refused for now", delivered_ > 0);
    int accepted = 0;
    TopArrOfAnsiString forNow;
    for (const auto& r : rcpts) {
      if (!command("RCPT TO:<" + mail_addressOf(r) + ">", code)) return notSent("no reply to RCPT TO: " + fault_);
      if (code == 250 || code == 251) ++accepted;
      else if (code / 100 == 4) forNow.push_back(r);
    }
    if (accepted == 0) {
      const TsmtpFailure f = refusedBefore(forNow.empty() ? 500 : 400, "no recipient accepted for now", true);
      if (f == TsmtpFailure::forNow && forNow.size() < rcpts.size()) later = forNow;
      return f;
    }
    if (!command("DATA", code)) return notSent("no reply to DATA: " + fault_);
    if (code != 354) return refusedBefore(code, "DATA refused for now", delivered_ > 0);
    // From here on the server may take the message: a failure is never
    // notSent.
    std::string data;
    for (const auto& l : lines) {
      if (!l.empty() && l[0] == '.') data += '.';
      data += l;
      data += "\r\n";
    }
    data += ".\r\n";
    if (!sock_.sendAll(data)) {
      lost();
      return TsmtpFailure::unsure;
    }
    if (!reply(code)) return TsmtpFailure::unsure;
    if (code / 100 == 4) {
      // Refused for now at the end of the content: the server took nothing
      // and the transaction is over; the refusal concerns this message.
      why = "message refused for now";
      ownRefusal = true;
      return TsmtpFailure::forNow;
    }
    if (code != 250) return TsmtpFailure::refused;
    ++delivered_;
    later = std::move(forNow);
    return TsmtpFailure::none;
  }

  bool quit() {
    int code = 0;
    const bool ok = command("QUIT", code) && code == 221;
    sock_.close();
    state = 0;
    return ok;
  }

  void close() {
    sock_.close();
    state = 0;
  }

 private:
  // The socket's reason for its last failure; the system's own texts
  // ("Connection refused") begin in lower case, as a reason in a note does.
  std::string ioReason() const {
    std::string t = sock_.lastErrorDesc();
    const int code = sock_.lastError();
    if (code > 0 && code < kIoErrNotOpen && !t.empty())
      t[0] = static_cast<char>(tolower(static_cast<unsigned char>(t[0])));
    return t.empty() ? "connection failed" : t;
  }

  std::string connectReason() const {
    return sock_.lastError() == kIoErrTimeout ? "no connection: " + ioReason() : ioReason();
  }

  // A whole reply (all its lines) within the reply time-out; code is the
  // code of its last line. A failure closes the connection, with its reason
  // in fault_.
  bool reply(int& code) {
    code = 0;
    std::string line;
    const int64_t deadline = wake_nowMs() + kMailTimeouts.readMs;
    for (size_t n = 0; n < kMaxReplyLines; ++n) {
      const int64_t left = deadline - wake_nowMs();
      if (left <= 0) return lostBy(io_errorText(kIoErrTimeout));
      if (!sock_.readLine(line, TlineEnd::lf, static_cast<int>(left), kMaxReplyLine)) return lostBy(ioReason());
      if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
          !isdigit(static_cast<unsigned char>(line[1])) || !isdigit(static_cast<unsigned char>(line[2])))
        return lostBy("no SMTP reply");
      lastLines_.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] != '-') {
        code = std::stoi(line.substr(0, 3));
        return true;
      }
    }
    return lostBy("reply too long");
  }

  bool command(const std::string& text, int& code) {
    lastLines_.clear();
    std::string out = text + "\r\n";
    bool ok = sock_.sendAll(out);
    mail_wipe(out);
    if (!ok) return lostBy(ioReason());
    return reply(code);
  }

  // False with why set when the greeting fails.
  bool hello(const TmailServer& s) {
    int code = 0;
    if (!command("EHLO " + greetName(), code)) return failedBy("no reply to EHLO: " + fault_);
    if (code == 250) {
      // The first line is the greeting; each further line one extension.
      for (size_t i = 1; i < lastLines_.size(); ++i) caps_.push_back(str_upper(lastLines_[i]));
      return true;
    }
    // An old server: plain HELO serves only when nothing needs an extension.
    if (s.startTls || !s.user.empty()) return failedBy("EHLO refused");
    if (!command("HELO " + greetName(), code)) return failedBy("no reply to HELO: " + fault_);
    return code == 250 || failedBy("HELO refused");
  }

  // The words after an extension's keyword ("AUTH PLAIN LOGIN" -> PLAIN,
  // LOGIN; the old "AUTH=LOGIN" form as well); empty when it is not offered.
  bool capWords(const std::string& key, TopArrOfAnsiString& words) const {
    bool found = false;
    for (const auto& c : caps_) {
      const TopArrOfAnsiString w = str_split(str_normalized(c), ' ');
      if (w.empty()) continue;
      if (w[0] == key) {
        found = true;
        words.insert(words.end(), w.begin() + 1, w.end());
      } else if (w[0].rfind(key + "=", 0) == 0) {
        found = true;
        words.push_back(w[0].substr(key.size() + 1));
        words.insert(words.end(), w.begin() + 1, w.end());
      }
    }
    return found;
  }

  bool hasCap(const std::string& key) const {
    TopArrOfAnsiString w;
    return capWords(key, w);
  }

  // False with why set when the login fails.
  bool authenticate(const TmailServer& s) {
    // Credentials never travel in plain text, nor with a byte that would
    // break the exchange.
    why = mail_loginRefusal(s, sock_.isTls());
    if (!why.empty()) return false;
    TopArrOfAnsiString mechs;
    if (!capWords("AUTH", mechs)) return true;  // the server asks for no login
    int code = 0;
    if (str_indexOf(mechs, "PLAIN") >= 0) {
      std::string token = std::string(1, '\0') + s.user + std::string(1, '\0') + s.password;
      std::string coded = b64_encode(token);
      mail_wipe(token);
      const bool ok = command("AUTH PLAIN " + coded, code);
      mail_wipe(coded);
      if (!ok) return failedBy("no reply to AUTH: " + fault_);
      return code == 235 || failedBy("login refused");
    }
    if (str_indexOf(mechs, "LOGIN") >= 0) {
      if (!command("AUTH LOGIN", code)) return failedBy("no reply to AUTH: " + fault_);
      if (code != 334) return failedBy("login refused");
      std::string coded = b64_encode(s.user);
      bool ok = command(coded, code);
      mail_wipe(coded);
      if (!ok) return failedBy("no reply to AUTH: " + fault_);
      if (code != 334) return failedBy("login refused");
      std::string pw = s.password;
      coded = b64_encode(pw);
      mail_wipe(pw);
      ok = command(coded, code);
      mail_wipe(coded);
      if (!ok) return failedBy("no reply to AUTH: " + fault_);
      return code == 235 || failedBy("login refused");
    }
    return failedBy("no login method in common");
  }

  bool failedBy(std::string reason) {
    why = std::move(reason);
    return false;
  }

  // The login failed for reason: a connection still open is ended with QUIT.
  bool loginFails(std::string reason) {
    why = std::move(reason);
    return quitAndClose();
  }

  bool quitAndClose() {
    if (sock_.isOpen()) quit();
    state = 0;
    return false;
  }

  // The connection failed: the next message logs in again.
  bool lost() {
    sock_.close();
    state = 0;
    return false;
  }

  bool lostBy(std::string reason) {
    fault_ = std::move(reason);
    return lost();
  }

  // The server refused the transaction: it is reset for the next message.
  bool reset() {
    int code = 0;
    if (!command("RSET", code) || code != 250) lost();
    return false;
  }

  // The message failed before its content went out.
  TsmtpFailure notSent(std::string reason) {
    why = std::move(reason);
    return TsmtpFailure::notSent;
  }

  // The server refused the transaction before its content with code: a
  // refusal for now (4xx) lets the message go again, any other does not.
  // own: the refusal concerns this message alone.
  TsmtpFailure refusedBefore(int code, const char* forNow, bool own) {
    reset();
    if (code / 100 != 4) return TsmtpFailure::refused;
    why = forNow;
    ownRefusal = own;
    return TsmtpFailure::forNow;
  }

  TstreamSocket sock_;
  TopArrOfAnsiString caps_;
  TopArrOfAnsiString lastLines_;  // the texts of the last reply's lines
  std::string fault_;             // why the last command or reply failed
  int delivered_ = 0;             // messages accepted since the login
};

TsmtpBatch::TsmtpBatch(TioStop stop, TwakeToken* stopWake)
    : session_(std::make_unique<TsmtpSession>(std::move(stop), stopWake)) {}
TsmtpBatch::~TsmtpBatch() = default;
int TsmtpBatch::state() const { return session_->state; }
const std::string& TsmtpBatch::why() const { return session_->why; }
bool TsmtpBatch::ownRefusal() const { return session_->ownRefusal; }
const TopArrOfAnsiString& TsmtpBatch::laterRecipients() const { return session_->later; }

// ------------------------------------------------------------ messages

std::string mail_addressOf(const std::string& value) {
  const size_t lt = value.find('<');
  if (lt != std::string::npos) {
    const size_t gt = value.find('>', lt + 1);
    if (gt != std::string::npos) return str_trim(value.substr(lt + 1, gt - lt - 1));
  }
  return str_trim(value);
}

TopArrOfAnsiString mail_splitRecipients(const std::string& list) {
  TopArrOfAnsiString out;
  std::string cur;
  bool quoted = false;
  auto flush = [&] {
    std::string t = str_trim(cur);
    if (!t.empty()) out.push_back(t);
    cur.clear();
  };
  for (char c : list) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

std::string mail_dateHeader(int64_t unixSeconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unixSeconds);
  tm lt{};
  localtime_r(&t, &lt);
  long off = lt.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[lt.tm_wday % 7], lt.tm_mday,
                kMonths[lt.tm_mon % 12], lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, sign, off / 60,
                off % 60);
  return buf;
}

bool mail_messageLines(const std::string& subject, const std::string& from, const std::string& recipients,
                       const TopArrOfAnsiString& bodies, int64_t unixSeconds, TopArrOfAnsiString& lines,
                       std::string& reason) {
  lines.clear();
  // The addresses go into MAIL FROM and RCPT TO as they are.
  if (mail_hasControlByte(from) || mail_hasControlByte(recipients)) {
    reason = "an address holds a control byte";
    return false;
  }
  lines.push_back("From: " + headerValue(from));
  // To: the items joined by ","; folded after a comma where the line grows
  // long, so a long list stays within the line limit.
  const TopArrOfAnsiString items = mail_splitRecipients(headerValue(recipients));
  std::string to = "To: ";
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string piece = items[i] + (i + 1 < items.size() ? "," : "");
    if (to.size() > 4 && to.size() + piece.size() > kFoldAt) {
      lines.push_back(to);
      to = " ";
    }
    to += piece;
  }
  lines.push_back(to);
  lines.push_back("Date: " + mail_dateHeader(unixSeconds));
  lines.push_back("Subject: " + headerValue(subject));
  lines.push_back("");
  for (const auto& b : bodies) {
    if (mail_breaksLine(b)) {
      reason = "a body line holds a CR, LF or NUL byte";
      return false;
    }
    lines.push_back(b);
  }
  for (const auto& l : lines) {
    const size_t wire = l.size() + (!l.empty() && l[0] == '.' ? 1 : 0);
    if (wire > kSmtpMaxLine) {
      reason = "a line is longer than " + std::to_string(kSmtpMaxLine) + " characters";
      return false;
    }
  }
  return true;
}

bool mail_smtpSend(TsmtpBatch& batch, const TmailServer& server, const std::string& subject,
                   const std::string& from, const std::string& recipients, const TopArrOfAnsiString& bodies,
                   std::string& log, TsmtpFailure* failure) {
  TsmtpFailure dummy = TsmtpFailure::none;
  TsmtpFailure& result = failure ? *failure : dummy;
  TopArrOfAnsiString lines;
  std::string reason;
  if (!mail_messageLines(subject, from, recipients, bodies, static_cast<int64_t>(::time(nullptr)), lines,
                         reason)) {
    log += "ERROR: message not sent, " + reason + "\n";
    result = TsmtpFailure::refused;
    return false;
  }
  TsmtpSession& s = batch.session();
  s.ownRefusal = false;
  s.later.clear();
  if (s.state == 0 && !s.login(server)) {
    log += mail_loginKo(s.why);
    result = TsmtpFailure::notSent;
    return false;
  }
  result = s.send(from, mail_splitRecipients(recipients), lines);
  return result == TsmtpFailure::none;
}

void mail_smtpEnd(TsmtpBatch& batch, std::string& log) {
  TsmtpSession& s = batch.session();
  if (s.state == 0) {
    s.close();
    return;
  }
  if (!s.quit()) log += kLogoutKo;
}
