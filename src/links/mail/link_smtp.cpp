// The SMTP transmit link: the batch of a period goes out as one message per
// line over one connection.
#include <algorithm>
#include <iterator>

#include "common/datetime.h"
#include "common/numbers.h"
#include "links/core/links_internal.h"
#include "links/mail/mail_smtp.h"

namespace {

constexpr int64_t kDefaultEverySeconds = 180;
// The head of the side's count of lines a stop kept from going: the lines of
// a batch the stop cut short and those the thread held, in one note.
constexpr const char* kUnsentAtStop = "mail lines unsent at the stop";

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

// One line of a period's batch taken apart: the message's body and what it
// goes with.
struct TmailLine {
  std::string body;
  TlinkKeptMail with;
  bool badAddress = false;  // an address holds a control byte
};

// Carry: the subject and recipients the lines that joined the batch pass on
// to the lines after them. A parameter replaces the previous line's own
// value; without the parameter that value stays for the following lines. A
// kept line goes with what it was given when it first went; it changes no
// carry.
TmailLine takeApart(const std::string& line, const TlinkKeptMail* kept, const TopArrOfAnsiString& params,
                    TlinkKeptMail& carry) {
  TmailLine out;
  if (kept) {
    out.body = line;
    out.with = *kept;
  } else {
    if (mail_hasKey(params, "SUBJ=")) carry.subject = link_lastValue(params, "SUBJ=");
    if (mail_hasKey(params, "TO=")) carry.recipients = link_lastValue(params, "TO=");
    TopArrOfAnsiString words = str_split(line, ' ');
    out.with = carry;
    takeLineWord(words, "SUBJ=", out.with.subject);
    takeLineWord(words, "TO=", out.with.recipients);
    str_replaceAll(out.with.recipients, "/", ",");
    out.body = str_join(words, " ");
    out.body.erase(0, std::min(out.body.find_first_not_of(' '), out.body.size()));
  }
  // An address goes into the SMTP dialogue as it is: one holding a control
  // byte (a line end would start a command of its own) refuses the line,
  // and its per-line values do not stay for the next lines.
  out.badAddress = mail_hasControlByte(out.with.recipients) || mail_hasControlByte(link_lastValue(params, "FROM="));
  if (!kept && !out.badAddress) carry = out.with;
  return out;
}

}  // namespace

bool link_smtpTx(TdimH& d, TlinkTxState& st) {
  TlinkParams held = link_params(d, true);
  const double now = dt_nowLocal();
  if (!mail_periodDue(d.tx().lastTime.load(), now, everySeconds(*held))) return false;
  d.tx().lastTime.store(now);
  TopArrOfAnsiString lines;
  lines.swap(st.batch);
  std::vector<TlinkKeptMail> kept;
  kept.swap(st.kept);
  if (lines.empty()) return false;
  kept.resize(std::min(kept.size(), lines.size()));

  // A batch ends early (its connection closed, the rest dropped) when the
  // thread is told to stop or reconnect.
  TsmtpBatch batch([&d] { return link_stopAsked(d.tx().proc); }, &d.tx().wakeToken());
  TlinkKeptMail carry;
  bool anyAccepted = false;
  size_t refused = 0, notCoded = 0, badAddress = 0;
  // The lines that go again next period, in their order: those whose own
  // message was refused for now, then, from keepFrom on, those a failed
  // login or connection held back.
  TopArrOfAnsiString again;
  std::vector<TlinkKeptMail> againWith;
  size_t keepFrom = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) held = link_params(d, true);
    const TopArrOfAnsiString& params = *held;
    TmailLine ml = takeApart(lines[i], i < kept.size() ? &kept[i] : nullptr, params, carry);
    if (ml.badAddress) {
      ++badAddress;
      continue;
    }
    std::string body = ml.body;
    std::string enc = link_lastValue(params, "ENC=_");
    enc = str_upper(enc);
    rxtx_encodeWith(params, enc, mail_hasWord(params, "_ZIP=Y"), body);
    if (body.empty()) {
      ++notCoded;
      continue;
    }

    TmailServer server = mail_serverOf(params, 25, 465);
    std::string log;
    TsmtpFailure failure = TsmtpFailure::none;
    const bool accepted = mail_smtpSend(batch, server, ml.with.subject, link_lastValue(params, "FROM="),
                                        ml.with.recipients, {body}, log, &failure);
    mail_wipe(server.password);
    const bool stopped = link_stopAsked(d.tx().proc);
    if (failure == TsmtpFailure::notSent && !stopped) {
      // No login, or the connection failed before the message's content
      // went out: the line is not lost and goes again next period, with
      // those after it.
      if (log.empty()) log = "ERROR: message kept for the next period (" + batch.why() + ")\n";
      mail_noteLog(d, true, log);
      again.push_back(std::move(ml.body));
      againWith.push_back(std::move(ml.with));
      keepFrom = i + 1;
      break;
    }
    const TopArrOfAnsiString& later = batch.laterRecipients();
    if ((failure == TsmtpFailure::forNow || (accepted && !later.empty())) && !stopped) {
      // Refused for now: the line goes again next period, to the recipients
      // that refused it for now when others took it or refused it for good.
      TlinkKeptMail with = ml.with;
      if (!later.empty()) with.recipients = str_join(later, ",");
      const std::string why = failure == TsmtpFailure::forNow ? batch.why() : "recipient refused for now";
      if (accepted) anyAccepted = true;
      if (++with.refusals >= kSmtpRefusalsMax) {
        mail_noteLog(d, true, log);
        link_countLoss(d, true, "mail refused for now in " + std::to_string(kSmtpRefusalsMax) + " periods (" + why + ")",
                       1);
      } else {
        if (log.empty()) log = "ERROR: message kept for the next period (" + why + ")\n";
        mail_noteLog(d, true, log);
        again.push_back(ml.body);
        againWith.push_back(std::move(with));
      }
      if (failure == TsmtpFailure::forNow && !batch.ownRefusal()) {
        // No message went through on this connection yet: the server may
        // refuse every message for now, so the lines after it wait, in order.
        keepFrom = i + 1;
        break;
      }
      continue;
    }
    // Not accepted without a log text: the server refused the message, or
    // the connection broke once its content was going (the server may have
    // taken it, so it never goes again). A line the stop kept from going
    // counts with the rest of the batch, in the note the stop's own count
    // of the lines it holds goes to.
    const bool cut = failure == TsmtpFailure::notSent || failure == TsmtpFailure::forNow;
    if (accepted) anyAccepted = true;
    else if (log.empty() && !cut) ++refused;
    mail_noteLog(d, true, log);
    if (stopped) {
      link_countLoss(d, true, kUnsentAtStop, lines.size() - i - (cut ? 0 : 1));
      break;
    }
  }
  std::string log;
  mail_smtpEnd(batch, log);
  mail_noteLog(d, true, log);
  // The lines held back go with what they would have gone with now.
  const TlinkParams params = link_params(d, true);
  for (size_t i = keepFrom; i < lines.size(); ++i) {
    TmailLine ml = takeApart(lines[i], i < kept.size() ? &kept[i] : nullptr, *params, carry);
    if (ml.badAddress) {
      ++badAddress;
      continue;
    }
    again.push_back(std::move(ml.body));
    againWith.push_back(std::move(ml.with));
  }
  link_countLoss(d, true, "coding failure", notCoded);
  link_countLoss(d, true, "mail address with a control byte", badAddress);
  link_countLoss(d, true, "mail not accepted", refused);
  if (!again.empty()) {
    // The whole batch was taken, so the kept lines come before any line
    // that joins it later. Over the bound the newest go.
    const size_t keep = std::min(again.size(), kSmtpKeptMax);
    link_countLoss(d, true, std::to_string(kSmtpKeptMax) + " unsent mail lines kept", again.size() - keep);
    again.resize(keep);
    againWith.resize(keep);
    st.batch.insert(st.batch.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
    st.kept = std::move(againWith);
  }
  return anyAccepted;
}

namespace {

// Every pass, with or without a line: a line joins the batch, which the link
// sends when its period is due.
TlinkDone smtpPass(TdimH& d, TlinkTxState& st) {
  const std::string t = str_trim(st.line);
  if (!t.empty()) st.batch.push_back(t);
  if (!st.batch.empty()) link_smtpTx(d, st);
  return TlinkDone::done;
}

}  // namespace

void smtp_registerKind() {
  // A sender or recipient address that would break the SMTP dialogue keeps
  // the side from opening.
  const auto paramsFault = [](const TopArrOfAnsiString& params, bool) -> std::string {
    if (mail_hasControlByte(link_lastValue(params, "FROM="))) return "FROM= holds a control byte";
    if (mail_hasControlByte(link_lastValue(params, "TO="))) return "TO= holds a control byte";
    return "";
  };
  link_registerKind({.kind = "SMTP",
                     .sides = ls_tx,
                     .tx = smtpPass,
                     .txIdle = smtpPass,
                     .paramsFault = paramsFault,
                     .unsentAtStop = kUnsentAtStop});
}
