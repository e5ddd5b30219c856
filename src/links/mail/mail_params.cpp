/*
 * Reads a mail side's server words into a TmailServer, tests whether a periodic link is due, turns
 * a log text into notes, and checks and refuses credentials that may not be sent. mail_serverOf
 * relies on mail_hasWord, mail_hasKey and link_lastValue. mail_loginRefusal uses mail_breaksLine.
 * mail_prepareSocket is meant to run on a socket before mail_connect.
 */
#include "links/mail/mail_params.h"

#include "common/numbers.h"
#include "links/core/link_table.h"

bool mail_hasWord(const TopArrOfAnsiString& params, const char* word) {
  for (size_t i = 1; i < params.size(); ++i)
    if (str_equalsCi(params[i], word)) return true;
  return false;
}

bool mail_hasKey(const TopArrOfAnsiString& params, const char* key) {
  for (size_t i = 1; i < params.size(); ++i)
    if (str_startsWithCi(params[i], key)) return true;
  return false;
}

TmailServer mail_serverOf(const TopArrOfAnsiString& params, uint16_t plainPort, uint16_t tlsPort) {
  TmailServer s;
  s.host = link_lastValue(params, "SERVER=");
  s.tlsSsl = mail_hasWord(params, "TLS_SSL=Y");
  s.startTls = mail_hasWord(params, "STARTTLS=Y");
  s.user = link_lastValue(params, "USER=");
  s.password = link_lastValue(params, "PWD=");
  s.port = s.tlsSsl ? tlsPort : plainPort;
  if (mail_hasKey(params, "PORT=")) {
    int64_t p = 0;
    // Any PORT= word, even an unparsable one, overrides both defaults: "PORT=587" with TLS_SSL=Y
    // gives 587, while "PORT=70000" gives 0.
    s.port = num_parseInt(link_lastValue(params, "PORT="), p) && p > 0 && p < 65536 ? static_cast<uint16_t>(p) : 0;
  }
  return s;
}

bool mail_periodDue(double last, double now, int64_t every) {
  if (last == 0 || now < last) return true;
  // The stamps are day serials, so the difference is scaled to seconds: 0.0025 day × 86400 = 216
  // s, which is due for an every of 180.
  return (now - last) * 86400.0 > static_cast<double>(every);
}

void mail_noteLog(TdimH& d, bool tx, const std::string& log) {
  size_t at = 0;
  while (at < log.size()) {
    size_t lf = log.find('\n', at);
    // A last piece without an LF takes the rest of the log, and at then reaches the log's size,
    // which ends the loop.
    if (lf == std::string::npos) lf = log.size() - 1;
    link_addNote(d, tx, log.substr(at, lf + 1 - at));
    at = lf + 1;
  }
}

void mail_wipe(std::string& s) {
  // The writes go through a volatile pointer so that they are not dropped as dead stores before
  // the clear.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

bool mail_hasControlByte(const std::string& s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

// The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
bool mail_breaksLine(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

std::string mail_loginRefusal(const TmailServer& s, bool overTls) {
  if (!overTls) return "no TLS: the user name and password go only with TLS_SSL=Y or STARTTLS=Y";
  if (mail_breaksLine(s.user) || mail_breaksLine(s.password))
    return "the user name or password holds a CR, LF or NUL byte";
  return "";
}

std::string mail_loginKo(const std::string& reason) {
  return reason.empty() ? "ERROR: login KO\n" : "ERROR: login KO (" + reason + ")\n";
}

void mail_prepareSocket(TstreamSocket& sock, TioStop stop, TwakeToken* stopWake) {
  sock.timeouts = kMailTimeouts;
  sock.failCloses = true;
  sock.setStop(std::move(stop), stopWake);
}

bool mail_connect(TstreamSocket& sock, const std::string& host, uint16_t port, bool tls) {
  return sock.connect(host, std::to_string(port)) && (!tls || sock.startTls());
}
