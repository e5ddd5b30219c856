// The SMTP transmit link: the batch of a period goes out as one message per
// line over one connection.
#include <algorithm>

#include "common/datetime.h"
#include "common/numbers.h"
#include "links/links_internal.h"
#include "links/mail_smtp.h"

namespace {

constexpr int64_t kDefaultEverySeconds = 180;

// The first EVERY= word; below 1 or not a number gives the default.
int64_t everySeconds(const TopArrOfAnsiString& params) {
  for (size_t i = 1; i < params.size(); ++i) {
    std::string v;
    if (!str_keyValue(params[i], "EVERY=", v)) continue;
    int64_t n = 0;
    if (!num_parseInt(v, n) || n < 1) return kDefaultEverySeconds;
    return n;
  }
  return kDefaultEverySeconds;
}

bool hasWord(const TopArrOfAnsiString& params, const char* word) {
  for (size_t i = 1; i < params.size(); ++i)
    if (str_equalsCi(params[i], word)) return true;
  return false;
}

bool hasKey(const TopArrOfAnsiString& params, const char* key) {
  for (size_t i = 1; i < params.size(); ++i)
    if (str_startsWithCi(params[i], key)) return true;
  return false;
}

TmailServer serverOf(const TopArrOfAnsiString& params) {
  TmailServer s;
  s.host = link_lastValue(params, "SERVER=");
  s.tlsSsl = hasWord(params, "TLS_SSL=Y");
  s.startTls = hasWord(params, "STARTTLS=Y");
  s.user = link_lastValue(params, "USER=");
  s.password = link_lastValue(params, "PWD=");
  if (hasKey(params, "PORT=")) {
    int64_t p = 0;
    s.port = num_parseInt(link_lastValue(params, "PORT="), p) && p > 0 && p < 65536 ? static_cast<uint16_t>(p) : 0;
  }
  return s;
}

// A period is due when the stamp is zero or more than every seconds old. A
// stamp ahead of the clock (the clock was set back, or the zone's offset
// fell) is due as well, so sending never stalls until the clock catches up.
bool periodDue(double last, double now, int64_t every) {
  if (last == 0 || now < last) return true;
  return (now - last) * 86400.0 > static_cast<double>(every);
}

// Takes the per-line SUBJ= or TO= word off words: the first word when there
// are at least two, else the second when there are at least three.
bool takeLineWord(TopArrOfAnsiString& words, const char* key, std::string& value) {
  for (size_t at : {size_t{0}, size_t{1}}) {
    if (words.size() < at + 2) return false;
    if (str_keyValue(words[at], key, value)) {
      words.erase(words.begin() + static_cast<long>(at));
      return true;
    }
    if (at == 0 && words.size() < 3) return false;
  }
  return false;
}

// Appends each log text (ended by LF) as its own time-stamped note.
void noteLog(TdimH& d, const std::string& log) {
  size_t at = 0;
  while (at < log.size()) {
    size_t lf = log.find('\n', at);
    if (lf == std::string::npos) lf = log.size() - 1;
    link_addNote(d, true, log.substr(at, lf + 1 - at));
    at = lf + 1;
  }
}

}  // namespace

bool link_smtpTx(TdimH& d, TlinkTxState& st) {
  TopArrOfAnsiString params = link_params(d, true);
  const double now = dt_nowLocal();
  if (!periodDue(d.txLastTime.load(), now, everySeconds(params))) return false;
  d.txLastTime.store(now);
  TopArrOfAnsiString lines;
  lines.swap(st.batch);
  if (lines.empty()) return false;

  // A batch ends early (its connection closed, the rest dropped) when the
  // thread is told to stop or reconnect.
  TsmtpBatch batch([&d] { return d.txProc.command.load() != rs_run; });
  std::string subject, recipients;
  bool anyAccepted = false;
  size_t refused = 0, notCoded = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) params = link_params(d, true);
    // A parameter replaces the previous line's own value; without the
    // parameter that value stays for the following lines.
    if (hasKey(params, "SUBJ=")) subject = link_lastValue(params, "SUBJ=");
    if (hasKey(params, "TO=")) recipients = link_lastValue(params, "TO=");
    const std::string from = link_lastValue(params, "FROM=");

    TopArrOfAnsiString words = str_split(lines[i], ' ');
    std::string v;
    if (takeLineWord(words, "SUBJ=", v)) subject = v;
    if (takeLineWord(words, "TO=", v)) recipients = v;
    std::string body = str_join(words, " ");
    body.erase(0, std::min(body.find_first_not_of(' '), body.size()));
    std::string to = recipients;
    str_replaceAll(to, "/", ",");

    std::string enc = link_lastValue(params, "ENC=_");
    enc = str_upper(enc);
    rxtx_encodeWith(params, enc, hasWord(params, "_ZIP=Y"), body);
    if (body.empty()) {
      ++notCoded;
      continue;
    }

    TmailServer server = serverOf(params);
    std::string log;
    const bool accepted = mail_smtpSend(batch, server, subject, from, to, {body}, log);
    mail_wipe(server.password);
    // Not accepted without a log text: the server refused the message or
    // the connection broke during it.
    if (accepted) anyAccepted = true;
    else if (log.empty()) ++refused;
    noteLog(d, log);
    if (d.txProc.command.load() != rs_run) {
      link_countLoss(d, true, "mail batch stopped", lines.size() - i - 1);
      break;
    }
  }
  std::string log;
  mail_smtpEnd(batch, log);
  noteLog(d, log);
  link_countLoss(d, true, "coding failure", notCoded);
  link_countLoss(d, true, "mail not accepted", refused);
  return anyAccepted;
}

void smtp_registerKind() {
  link_tableInit();
  TlinkKind row;
  if (!link_findKind("SMTP", row)) return;
  row.tx = [](TdimH& d, TlinkTxState& st) { return link_smtpTx(d, st); };
  link_registerKind(row);
}
