#include "links/modem/link_sms.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "coding/coding.h"
#include "common/base64.h"
#include "common/datetime.h"
#include "common/numbers.h"
#include "common/random.h"
#include "links/core/links_internal.h"
#include "process/process.h"

namespace {

constexpr char kCtrlZ = 26;
constexpr char kEsc = 27;
// The marker of a text carried as Base64 in the SEND line.
const char* const kTextMark = "_TXT64_";
// A listing or reply that never ends (a modem spewing lines) is cut here.
constexpr int64_t kExchangeCapMs = 60000;

std::string quoted(const std::string& v) { return "\"" + v + "\""; }

std::string unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A kept SMS and a listed one are the same when the listing shows the same
// index, sender, time and text.
bool sameSms(const TsmsKept& k, const Tsms& m) {
  return k.index == m.index && k.sender == m.sender && k.dateTime == m.dateTime && k.body == m.text;
}

TsmsKept keptOf(const Tsms& listed, bool taken) {
  TsmsKept k;
  k.index = listed.index;
  k.sender = listed.sender;
  k.dateTime = listed.dateTime;
  k.body = listed.text;
  k.taken = taken;
  return k;
}

std::string firstValueFrom(const TopArrOfAnsiString& params, size_t from, const std::string& key) {
  for (size_t i = from; i < params.size(); ++i) {
    std::string v;
    if (str_keyValue(params[i], key, v)) return v;
  }
  return "";
}

// "B64", "CRYP" or "" from the first ENC=_ word from word `from` on that
// names one.
std::string encUnderscore(const TopArrOfAnsiString& params, size_t from) {
  for (size_t i = from; i < params.size(); ++i) {
    std::string v;
    if (!str_keyValue(params[i], "ENC=_", v)) continue;
    v = str_upper(v);
    if (v == "B64" || v == "CRYP") return v;
  }
  return "";
}

int countCompress(const TopArrOfAnsiString& params) {
  int n = 0;
  for (size_t i = 2; i < params.size(); ++i)
    if (str_startsWithCi(params[i], "COMPRESS=Y")) ++n;
  return n;
}

// Ciphers text with KEY= and ZUVA= of params, as every other link does.
std::string cipher(const TopArrOfAnsiString& params, const std::string& text, bool encrypt) {
  std::string out = text;
  rxtx_cipherLine(params, out, encrypt);
  return out;
}

bool mainRunning() { return proc_running(); }

std::shared_ptr<TlinkSerial> portOf(TdimH& d, bool tx) {
  return std::dynamic_pointer_cast<TlinkSerial>(link_object(d, tx));
}

TopArrOfAnsiString words(const std::string& line) { return str_split(str_normalized(line), ' '); }

}  // namespace

// ------------------------------------------------------------ stops

TsmsAbort TsmsAbort::ofSide(TdimH& dim, bool tx) {
  TsmsAbort a;
  a.dim = &dim;
  a.tx = tx;
  return a;
}

bool TsmsAbort::operator()() const {
  if (dim) return link_stopAsked(dim->side(tx).proc);
  return test && test();
}

bool TsmsAbort::pause(int64_t ms) const {
  if ((*this)()) return false;
  if (dim) return link_pause(*dim, tx, ms);
  // A test's stop has no token to wake a pause; it is seen after it.
  clk_sleepMs(ms);
  return !(*this)();
}

bool TsmsAbort::readByte(TlinkSerial& port, uint8_t& b, int64_t ms, bool& failed) const {
  failed = false;
  TwakeToken* token = dim ? &dim->side(tx).wakeToken() : nullptr;
  // A test is asked every 200 ms; a side's stop wakes its token.
  const int64_t cap = token ? kSerialMaxWaitMs : 200;
  const std::string got = port.recvBufferEx(1, static_cast<int>(ms < cap ? ms : cap), token);
  if (!got.empty()) {
    b = static_cast<uint8_t>(got[0]);
    return true;
  }
  const int e = port.lastError();
  // A wake-up that is no stop is new work for the side: kept for its next wait.
  if (e == kIoErrStopped && !(*this)()) otherWake_ = true;
  failed = e != kIoErrTimeout && e != kIoErrStopped;
  return false;
}

void TsmsAbort::giveBackWake() const {
  if (otherWake_ && dim) dim->side(tx).wake();
  otherWake_ = false;
}

// ------------------------------------------------------------ AT exchange

std::string sms_atCall(TlinkSerial& port, const std::string& cmd, int timeoutMs, bool& ok, const TsmsAbort& abort) {
  ok = false;
  std::string reply;
  // What waits before the command was sent belongs to no reply of it: the
  // rest of an exchange a stop cut short (it stays in the line across a
  // reconnection) or a reply that came after its time-out. Read as this
  // command's reply it would put every later exchange one reply behind.
  port.recvWaiting();
  const std::string wire = cmd + "\r";
  if (port.sendString(wire) != static_cast<int>(wire.size())) return reply;
  const std::string echo = str_trim(cmd);
  const int64_t start = clk_monoMs();
  int64_t lineStart = start;
  std::string line;
  bool firstLine = true;
  for (;;) {
    if (abort()) return reply;
    const int64_t now = clk_monoMs();
    const int64_t left = lineStart + timeoutMs - now;
    if (left <= 0 || now - start > kExchangeCapMs) return reply;
    uint8_t b = 0;
    bool failed = false;
    if (!abort.readByte(port, b, left, failed)) {
      if (failed) return reply;  // a port error ends the exchange
      continue;
    }
    if (b != '\r' && b != '\n') {
      line.push_back(static_cast<char>(b));
      continue;
    }
    const std::string t = str_trim(line);
    if (t.empty()) {
      line.clear();
      continue;
    }
    lineStart = clk_monoMs();
    if (firstLine && t == echo) {
      firstLine = false;
      line.clear();
      continue;
    }
    firstLine = false;
    reply += line + "\r\n";
    line.clear();
    if (t == "OK") {
      ok = true;
      return reply;
    }
    if (t == "ERROR") return reply;
  }
}

// ------------------------------------------------------------ send

bool sms_atSend_waitPrompt(TlinkSerial& port, const std::string& number, const TsmsAbort& abort) {
  const int64_t start = clk_monoMs();
  port.recvWaiting();
  const std::string wire = "AT+CMGS=" + quoted(number) + "\r";
  if (port.sendString(wire) != static_cast<int>(wire.size())) return false;
  for (;;) {
    if (abort()) return false;
    const int64_t left = start + 2000 - clk_monoMs();
    if (left <= 0) return false;
    uint8_t b = 0;
    bool failed = false;
    if (abort.readByte(port, b, left, failed)) {
      if (b == '>') return abort.pause(100);
    } else if (failed) {
      return false;
    }
  }
}

bool sms_atSend(TlinkSerial* port, const std::string& number, const std::string& text, const TsmsAbort& abort) {
  const std::string num = str_normalized(number);
  if (port == nullptr || text.empty()) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool ok = false;
    sms_atCall(*port, "ATE0", 1000, ok, abort);
    if (ok) sms_atCall(*port, "AT+CMGF=1", 1000, ok, abort);
    if (ok) sms_atCall(*port, "AT+CSCS=" + quoted("IRA"), 1000, ok, abort);
    if (ok) ok = sms_atSend_waitPrompt(*port, num, abort);
    if (ok) sms_atCall(*port, text + std::string(1, kCtrlZ), 10000, ok, abort);
    if (ok) return true;
    if (abort()) {
      // A modem left at the prompt would take the next commands as text.
      port->sendString(std::string(1, kEsc));
      return false;
    }
    if (!abort.pause(1500)) {
      port->sendString(std::string(1, kEsc));
      return false;
    }
    port->sendString(std::string(1, kEsc));
  }
  return false;
}

// ------------------------------------------------------------ receive

std::vector<Tsms> sms_parseListing(const std::string& replyIn) {
  std::vector<Tsms> out;
  std::string reply = replyIn;
  const std::string tail = "\r\nOK\r\n";
  if (reply.size() >= tail.size() && reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0)
    reply.erase(reply.size() - tail.size());
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    size_t at = reply.find("+CMGL:", pos);
    pieces.push_back(reply.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) break;
    pos = at + 6;
  }
  for (auto& p : pieces) {
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, "\r\n") == 0) p.erase(p.size() - 2);
    if (p.empty() || p == "\r\n") continue;
    std::vector<std::string> lines;
    size_t s = 0;
    for (;;) {
      size_t e = p.find("\r\n", s);
      lines.push_back(p.substr(s, e == std::string::npos ? std::string::npos : e - s));
      if (e == std::string::npos) break;
      s = e + 2;
    }
    if (lines.size() < 2) continue;
    Tsms m;
    std::string body = lines[1];
    for (size_t i = 2; i < lines.size(); ++i) body += "\r\n" + lines[i];
    m.text = body;
    auto fields = str_split(str_normalized(lines[0]), ',');
    if (!fields.empty()) m.index = unquote(str_normalized(fields[0]));
    if (fields.size() > 2) {
      m.sender = unquote(fields[2]);
      m.skip = false;
    }
    if (fields.size() > 5) m.dateTime = unquote(fields[4]) + " " + unquote(fields[5]);
    out.push_back(m);
  }
  return out;
}

void sms_select(std::vector<Tsms>& list, const TopArrOfAnsiString& allowed, const std::string& wanted,
                TopArrOfAnsiString& msgs) {
  // Sender and head.
  for (auto& m : list) {
    if (m.skip) {
      m.toDelete = true;
      continue;
    }
    bool known = false;
    for (const auto& a : allowed) known = known || (!m.sender.empty() && a == m.sender);
    const std::string body = m.text;
    const size_t blank = body.find(' ');
    const std::string head = body.substr(0, blank);
    bool good = known && blank != std::string::npos && head.size() >= 2;
    std::string rest = good ? body.substr(blank + 1) : std::string();
    if (good && head[0] == '.') {
      // A single SMS needs a word of text after its head.
      good = !str_trim(rest).empty();
      m.subject = str_upper(head.substr(1));
    } else if (good && head.size() >= 7) {
      // A part: its chunk may be blanks only (a cut inside a run of blanks).
      m.msgId = head.substr(0, 3);
      m.partNo = head.substr(3, 2);
      m.partCount = head.substr(5, 2);
      m.subject = str_upper(head.substr(7));
      good = allDigits(m.msgId) && allDigits(m.partNo) && allDigits(m.partCount);
      if (good) {
        const int no = std::stoi(m.partNo), count = std::stoi(m.partCount);
        good = count > 1 && no > 0 && no <= count;
      }
    } else {
      good = false;
    }
    if (!good) {
      m.skip = true;
      m.toDelete = true;
      continue;
    }
    m.text = rest;
  }
  // Subject: other subjects stay stored for the DIM that wants them.
  for (auto& m : list)
    if (!m.skip && !m.toDelete && m.subject != wanted) m.skip = true;
  // Singles.
  for (auto& m : list) {
    if (m.skip || m.toDelete || !m.msgId.empty()) continue;
    msgs.push_back(m.text);
    m.toDelete = true;
  }
  // Multi-part messages; the sender is part of the key, so two senders that
  // drew the same number never mix.
  for (size_t i = 0; i < list.size(); ++i) {
    Tsms& first = list[i];
    if (first.skip || first.toDelete || first.grouped || first.msgId.empty()) continue;
    const int count = std::stoi(first.partCount);
    std::vector<int> slots(static_cast<size_t>(count), -1);
    std::vector<size_t> members;
    for (size_t j = i; j < list.size(); ++j) {
      Tsms& m = list[j];
      if (m.skip || m.toDelete || m.grouped || m.msgId != first.msgId || m.partCount != first.partCount ||
          m.subject != first.subject || m.sender != first.sender)
        continue;
      const size_t slot = static_cast<size_t>(std::stoi(m.partNo) - 1);
      // A part listed twice: the later one holds the slot and the earlier
      // copy goes, so no duplicate stays stored for ever.
      if (slots[slot] >= 0) list[static_cast<size_t>(slots[slot])].toDelete = true;
      slots[slot] = static_cast<int>(j);
      m.grouped = true;
      members.push_back(j);
    }
    bool complete = true;
    for (int s : slots) complete = complete && s >= 0;
    if (!complete) continue;
    std::string text;
    for (int s : slots) text += list[static_cast<size_t>(s)].text;
    msgs.push_back(text);
    for (size_t j : members) list[j].toDelete = true;
  }
}

bool sms_atReceive(TlinkSerial* port, const std::string& fromList, TopArrOfAnsiString& msgs, const TsmsAbort& abort,
                   std::string* untaken, TsmsMemory* memory) {
  if (memory) memory->repeats.clear();
  TopArrOfAnsiString allowed = str_split(fromList, '/');
  std::string wanted;
  if (!msgs.empty() && !msgs[0].empty()) wanted = str_upper(str_normalized(msgs[0]));
  msgs.clear();
  if (untaken) untaken->clear();
  if (port == nullptr) return false;
  std::string reply;
  bool listed = false;
  bool outOfStep = false;
  // A set-up step whose reply holds listing entries read the reply of an
  // earlier listing: the exchanges are out of step with the modem, and the
  // try counts as failed (the retry's ESC and fresh start put them back).
  auto setUp = [&](const std::string& cmd, bool& ok) {
    const std::string r = sms_atCall(*port, cmd, 1000, ok, abort);
    if (ok && r.find("+CMGL:") != std::string::npos) {
      ok = false;
      outOfStep = true;
    }
  };
  for (int attempt = 0; attempt < 2 && !listed; ++attempt) {
    bool ok = false;
    setUp("ATE0", ok);
    if (ok) setUp("AT+CMGF=1", ok);
    if (ok) setUp("AT+CSCS=" + quoted("IRA"), ok);
    if (ok) reply = sms_atCall(*port, "AT+CMGL=" + quoted("ALL"), 1000, ok, abort);
    listed = ok;
    if (!listed) {
      if (attempt == 1 || !abort.pause(1500)) break;
      port->sendString(std::string(1, kEsc));
    }
  }
  const std::string stepNote = outOfStep ? "SMS listing read out of step with the modem's replies" : "";
  if (untaken) *untaken = stepNote;
  if (!listed || reply.empty()) return listed;
  const std::vector<Tsms> list = sms_parseListing(reply);
  TsmsMemory local;
  TsmsMemory& mem = memory ? *memory : local;
  // A kept SMS that the listing no longer holds is gone from the modem.
  std::erase_if(mem.kept, [&](const TsmsKept& k) {
    return std::none_of(list.begin(), list.end(), [&](const Tsms& m) { return sameSms(k, m); });
  });
  // The entry of each listed SMS in the memory (-1: none).
  std::vector<int> keptAt(list.size(), -1);
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t k = 0; k < mem.kept.size() && keptAt[i] < 0; ++k)
      if (sameSms(mem.kept[k], list[i])) keptAt[i] = static_cast<int>(k);
  // A taken SMS the modem still holds is not taken again; the others are
  // read afresh.
  std::vector<Tsms> fresh;
  std::vector<size_t> freshAt;
  for (size_t i = 0; i < list.size(); ++i) {
    if (keptAt[i] >= 0 && mem.kept[static_cast<size_t>(keptAt[i])].taken) continue;
    fresh.push_back(list[i]);
    freshAt.push_back(i);
  }
  sms_select(fresh, allowed, wanted, msgs);
  // What this read deletes, and which of those it found kept from an earlier
  // read (a repeat, unless it takes now what an earlier read refused).
  std::vector<bool> toDelete(list.size(), false), repeat(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i)
    toDelete[i] = repeat[i] = keptAt[i] >= 0 && mem.kept[static_cast<size_t>(keptAt[i])].taken;
  for (size_t f = 0; f < fresh.size(); ++f) {
    if (!fresh[f].toDelete) continue;
    const size_t i = freshAt[f];
    const bool taken = !fresh[f].skip;
    toDelete[i] = true;
    if (keptAt[i] >= 0) {
      repeat[i] = !taken;
      mem.kept[static_cast<size_t>(keptAt[i])].taken = taken;
      continue;
    }
    // Remembered before its deletion is tried: a stop or a port gone
    // meanwhile leaves it known.
    mem.kept.push_back(keptOf(list[i], taken));
    keptAt[i] = static_cast<int>(mem.kept.size() - 1);
  }
  for (size_t i = 0; i < list.size(); ++i)
    if (repeat[i]) mem.repeats.push_back({list[i].index, mem.kept[static_cast<size_t>(keptAt[i])].taken});
  // Deletion: a new SMS gets up to 6 tries at once; one that could not be
  // deleted before gets one try once its retry time has passed.
  std::string stuck;
  bool stop = false;
  std::vector<bool> deleted(mem.kept.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!toDelete[i]) continue;
    const size_t at = static_cast<size_t>(keptAt[i]);
    TsmsKept& k = mem.kept[at];
    const int64_t now = clk_monoMs();
    int tries = k.triedMs < 0 ? 6 : (now - k.triedMs >= mem.retryMs ? 1 : 0);
    // An index that is no number (a garbled listing line) names nothing.
    if (!allDigits(k.index)) {
      tries = 0;
      k.triedMs = now;
    }
    for (int t = 0; t < tries && !stop; ++t) {
      if (abort()) {
        stop = true;
        break;
      }
      bool ok = false;
      sms_atCall(*port, "AT+CMGD=" + k.index, 1000, ok, abort);
      k.triedMs = clk_monoMs();
      if (ok) {
        deleted[at] = true;
        break;
      }
    }
    if (deleted[at] || k.told) continue;
    k.told = true;
    stuck += (stuck.empty() ? "" : ",") + (k.index.empty() ? std::string("?") : k.index);
  }
  for (size_t k = mem.kept.size(); k-- > 0;)
    if (deleted[k]) mem.kept.erase(mem.kept.begin() + static_cast<std::ptrdiff_t>(k));
  if (untaken && !stuck.empty())
    *untaken = (stepNote.empty() ? "" : stepNote + "; ") + "stored SMS " + stuck + " taken or refused but not deleted";
  return true;
}

// ------------------------------------------------------------ splitting

bool sms_split(const std::string& text, const std::string& subj, int maxParts, TopArrOfAnsiString& out,
               std::string& message) {
  out.clear();
  const size_t S = subj.size(), L = text.size();
  // A head of 160 characters or more leaves no room for text.
  if (S + 8 >= 160) {
    message = "subject too long for an SMS.";
    return false;
  }
  if (L <= 152 - S) {
    out.push_back("." + subj + " " + text);
    return true;
  }
  const size_t C = 160 - (S + 8);
  const size_t parts = (L + C - 1) / C;
  if (parts > static_cast<size_t>(maxParts)) {
    message = "total number of SMS > than allowed.";
    return false;
  }
  if (parts > 99) {
    message = "total number of SMS > 99.";
    return false;
  }
  const unsigned id = rnd_below(1000);
  for (size_t j = 0; j < parts; ++j) {
    char head[16];
    std::snprintf(head, sizeof head, "%.3u%.2u%.2u", id, static_cast<unsigned>(j + 1), static_cast<unsigned>(parts));
    out.push_back(head + subj + " " + text.substr(j * C, C));
  }
  return true;
}

// ------------------------------------------------------------ link functions

namespace {

// Gives the side's token back the wake-ups for new work that the
// exchanges of a link call took, however the call ends.
struct TsmsWakeBack {
  const TsmsAbort& abort;
  ~TsmsWakeBack() { abort.giveBackWake(); }
};

}  // namespace

bool link_atSmsRx(TdimH&, std::string& text) {
  text.clear();
  return true;
}

bool link_atSmsTx(TdimH& dim, std::string& line) {
  bool done = false;
  const TlinkParams txHeld = link_params(dim, true);
  const TopArrOfAnsiString& tx = *txHeld;
  const std::string modemName = tx.size() > 1 ? str_upper(tx[1]) : std::string();
  TdimPtr modem = modemName.empty() ? nullptr : dim_find(modemName);
  if (modem && link_isOn(*modem, true)) {
    const TlinkParams mtxHeld = link_params(*modem, true);
    const TopArrOfAnsiString& mtx = *mtxHeld;
    const TlinkParams mrxHeld = link_params(*modem, false);
    const TopArrOfAnsiString& mrx = *mrxHeld;
    const std::string k0 = com_word0(mtx);
    if (k0 == "AT232" || (k0 == "_SHARE_" && com_word0(mrx) == "AT232")) {
      // The text goes as one Base64 word: the SEND line cannot be stopped by
      // a HELP word, cut by switch words or tidied of its blanks.
      const std::string cmd =
          "SEND fl=e " + modemName + " " + dim.name + " ATSMS " + kTextMark + b64_encode(line);
      done = true;
      if (mainRunning())
        dim.tx().cmd.put(cmd);
      else
        link_countLoss(dim, true, "background process not running", 1);
    }
  }
  if (!done) link_countLoss(dim, true, "modem DIM " + modemName + " not ready", 1);
  // Lines that found the previous batch not yet taken go now.
  const size_t before = dim.tx().cmd.pendingCount();
  dim.tx().cmd.flush();
  if (before > 0 && dim.tx().cmd.pendingCount() == 0) done = true;
  return done;
}

bool link_at232Tx(TdimH& dim, std::string& line) {
  const TopArrOfAnsiString w = words(line);
  const std::string who = w.empty() ? std::string() : str_upper(w[0]);
  std::string message;
  auto fail = [&](const std::string& msg) {
    link_addNote(dim, true, " " + who + ": " + msg + "\n");
    return false;
  };
  if (w.size() < 3) return fail("");
  TdimPtr sms = dim_find(w[0]);
  if (!sms || !link_isOn(*sms, true)) return fail("");
  const TlinkParams stxHeld = link_params(*sms, true);
  const TopArrOfAnsiString& stx = *stxHeld;
  if (stx.size() < 3 || !str_equalsCi(stx[1], dim.name) || !str_equalsCi(stx[0], w[1]) ||
      !str_equalsCi(w[1], "ATSMS"))
    return fail("");
  std::string text;
  if (w.size() == 3 && w[2].rfind(kTextMark, 0) == 0 &&
      b64_decodeStrict(w[2].substr(std::string(kTextMark).size()), text)) {
    // the text as the ATSMS link wrapped it
  } else {
    text.clear();
    for (size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
  }
  for (int n = countCompress(stx); n > 0; --n) {
    try {
      std::string z;
      zip_encodeStr(z, text);
      text.swap(z);
    } catch (const std::exception&) {
      return fail("");
    }
  }
  const TlinkParams mtxHeld = link_params(dim, true);
  const TopArrOfAnsiString& mtx = *mtxHeld;
  std::string enc = encUnderscore(stx, 2);
  const TopArrOfAnsiString* codeList = &stx;
  if (enc.empty()) {
    enc = encUnderscore(mtx, 1);
    codeList = &mtx;
  }
  if (enc == "B64") {
    text = b64_encode(text);
  } else if (enc == "CRYP") {
    text = cipher(*codeList, text, true);
    if (text.empty()) return fail("");
  }
  // Ctrl-Z ends an SMS and ESC cancels it: such a text cannot go uncoded.
  if (text.find(kCtrlZ) != std::string::npos || text.find(kEsc) != std::string::npos)
    return fail("text holds Ctrl-Z or ESC; send it with ENC=_B64 or ENC=_CRYP.");
  const std::string subj = firstValueFrom(stx, 2, "SUBJ=");
  int maxParts = 99;
  {
    int64_t v = 0;
    const std::string mv = firstValueFrom(stx, 2, "MAX=");
    if (!mv.empty() && num_parseInt(mv, v) && v >= 1) maxParts = v > 1000000 ? 1000000 : static_cast<int>(v);
  }
  const std::string to = firstValueFrom(stx, 2, "TO=");
  if (str_trim(to).empty()) return fail("");
  TopArrOfAnsiString parts;
  if (!sms_split(text, subj, maxParts, parts, message)) return fail(message);
  auto port = portOf(dim, true);
  const bool owner = com_word0(mtx) != "_SHARE_";
  const TsmsAbort abort = TsmsAbort::ofSide(dim, true);
  const TsmsWakeBack wakeBack{abort};
  bool result = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (sms_atSend(port.get(), to, parts[i], abort)) {
      if (owner) dim.tx().atOk.store(true);
      continue;
    }
    message = "error sending SMS " + std::to_string(i + 1) + " of " + std::to_string(parts.size());
    result = false;
    if (owner) {
      dim.tx().atOk.store(false);
      break;
    }
  }
  if (!result) return fail(message);
  return true;
}

namespace {

// What the reads of each modem DIM remember, by the DIM's name: it outlives
// reconnections and restarts of the side, and each listing forgets what the
// modem no longer holds.
std::mutex& memoryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, TsmsMemory>& memories() {
  static auto* m = new std::map<std::string, TsmsMemory>;
  return *m;
}

TsmsMemory modemMemory(const std::string& dimName) {
  std::lock_guard<std::mutex> g(memoryMutex());
  auto it = memories().find(dimName);
  return it == memories().end() ? TsmsMemory{} : it->second;
}

void keepModemMemory(const std::string& dimName, const TsmsMemory& memory) {
  std::lock_guard<std::mutex> g(memoryMutex());
  if (memory.kept.empty())
    memories().erase(dimName);
  else
    memories()[dimName] = memory;
}

}  // namespace

bool link_at232Rx(TdimH& dim, std::string& text) {
  text.clear();
  const TlinkParams mrxHeld = link_params(dim, false);
  const TopArrOfAnsiString& mrx = *mrxHeld;
  const bool owner = com_word0(mrx) != "_SHARE_";
  auto port = portOf(dim, false);
  const TsmsAbort abort = TsmsAbort::ofSide(dim, false);
  const TsmsWakeBack wakeBack{abort};
  bool result = true;
  for (auto& sms : dim_snapshot()) {
    if (!sms || !link_isOn(*sms, false)) continue;
    const TlinkParams srxHeld = link_params(*sms, false);
    const TopArrOfAnsiString& srx = *srxHeld;
    if (srx.size() < 3 || !str_equalsCi(srx[1], dim.name) || !str_equalsCi(srx[0], "ATSMS")) continue;
    if (abort()) break;
    TopArrOfAnsiString msgs{firstValueFrom(srx, 2, "SUBJ=")};
    std::string untaken;
    TsmsMemory memory = modemMemory(dim.name);
    memory.retryMs = link_retryMs(dim, false);
    const bool listed =
        sms_atReceive(port.get(), firstValueFrom(srx, 2, "FROM="), msgs, abort, &untaken, &memory);
    // Kept before the texts are worked on: whatever happens to them, what
    // was taken is not taken again.
    keepModemMemory(dim.name, memory);
    // A new SMS that could not be deleted is told once; each listing that
    // still holds it counts one repeat in a note of its own.
    if (!untaken.empty()) link_noteOnce(dim, false, " " + sms->name + ": " + untaken + "\n");
    for (const TsmsRepeat& r : memory.repeats)
      link_countLoss(dim, false,
                     " " + sms->name + ": stored SMS " + (r.index.empty() ? std::string("?") : r.index) +
                         (r.taken ? " taken" : " refused") + " but not deleted",
                     1, "repeat(s)");
    if (!listed) {
      if (owner) {
        dim.rx().atOk.store(false);
        break;
      }
      continue;
    }
    if (owner) dim.rx().atOk.store(true);
    if (!dim.rx().atOk.load() || msgs.empty()) continue;
    std::string enc = encUnderscore(srx, 2);
    const TopArrOfAnsiString* codeList = &srx;
    if (enc.empty()) {
      enc = encUnderscore(mrx, 1);
      codeList = &mrx;
    }
    const int unzip = countCompress(srx);
    std::string joined;
    for (size_t i = 0; i < msgs.size(); ++i) {
      std::string m = msgs[i];
      if (!m.empty()) {
        if (enc == "B64")
          m = b64_decodeLenient(m);
        else if (enc == "CRYP")
          m = cipher(*codeList, m, false);
        for (int n = unzip; n > 0; --n) {
          try {
            std::string z;
            zip_decodeStr(z, m);
            m.swap(z);
          } catch (const std::exception&) {
            m.clear();
            result = false;
            break;
          }
        }
      }
      joined += (i > 0 ? "\r\n" : "") + m;
    }
    text += joined + "\r\n";
  }
  return result;
}

// ------------------------------------------------------------ registration

namespace {

constexpr int64_t kModemWatchdogMs = 5000;

// The modem watchdog of a side that owns its port: a modem that has not
// answered well for 5 s is reconnected, whatever the side's reconnect
// setting says.
bool watchdogExpired(TdimH& d, bool tx, int64_t& watchdogMs) {
  if (!link_ownsObject(d, tx)) return false;
  const int64_t now = clk_monoMs();
  if (d.side(tx).atOk.load()) watchdogMs = now;
  return now > watchdogMs + kModemWatchdogMs;
}

// The sides waiting for a port's turn, each with its wake token: the side
// that lets the turn go wakes them, so a waiting side looks again when the
// turn is free or its stop came, not before.
class TurnWaiters {
 public:
  void add(const void* port, TwakeToken* token) {
    std::lock_guard<std::mutex> g(m_);
    list_.emplace_back(port, token);
  }
  void remove(const void* port, TwakeToken* token) {
    std::lock_guard<std::mutex> g(m_);
    auto it = std::find(list_.begin(), list_.end(), std::make_pair(port, token));
    if (it != list_.end()) list_.erase(it);
  }
  void wake(const void* port) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& [p, token] : list_)
      if (p == port) token->wake();
  }

 private:
  std::mutex m_;
  std::vector<std::pair<const void*, TwakeToken*>> list_;
};

TurnWaiters& turnWaiters() {
  static auto* w = new TurnWaiters;  // used by detached threads to the end
  return *w;
}

// A holder of the turn that is no modem side (none in the program) wakes
// nobody when it lets go: a waiting side looks again after this long.
constexpr int64_t kTurnLookMs = 1000;

// Waits for the port's turn until it is free or the side's stop came. A
// wake-up that did not free the turn (new work for the side) is given back
// to the side's token for its next wait. True when the turn is held.
bool waitTurn(TdimH& d, bool tx, TlinkSerial& port, std::unique_lock<std::mutex>& turn) {
  TdimSide& side = d.side(tx);
  TwakeToken& token = side.wakeToken();
  turnWaiters().add(&port, &token);
  bool woken = false, otherWake = false;
  for (;;) {
    if (turn.try_lock()) break;
    otherWake = otherWake || woken;
    if (link_stopAsked(side.proc)) break;
    woken = wake_sleep(&token, kTurnLookMs);
  }
  turnWaiters().remove(&port, &token);
  if (otherWake) side.wake();
  return turn.owns_lock();
}

// Runs a link call under the port's turn lock, so the two sides never mix
// the steps of their exchanges. The wait for the lock (the other side in a
// long multi-part send) ends on the side's stop; the call is then left out
// and the modem is untouched. False when the call was left out.
template <typename F>
bool onTurn(TdimH& d, bool tx, F f) {
  auto port = portOf(d, tx);
  if (!port) {
    f();
    return true;
  }
  std::unique_lock<std::mutex> turn(port->turnMutex(), std::try_to_lock);
  if (!turn.owns_lock() && !waitTurn(d, tx, *port, turn)) return false;
  // The turn is let go and the waiting side woken however the call ends.
  struct Release {
    std::unique_lock<std::mutex>& turn;
    const TlinkSerial* port;
    ~Release() {
      turn.unlock();
      turnWaiters().wake(port);
    }
  } release{turn, port.get()};
  f();
  return true;
}

}  // namespace

TlinkDone modem_turnTx(TdimH& d, TlinkTxState& st, TmodemSendFn send) {
  if (d.rx().proc.status.load() != 2) d.atTxTurn.store(true);
  if (!d.atTxTurn.load()) return st.line.empty() ? TlinkDone::done : TlinkDone::hold;
  const TlinkDone r = watchdogExpired(d, true, st.watchdogMs) ? TlinkDone::reconnectNow : TlinkDone::done;
  // A stop that ended the wait for the port leaves the line held: a
  // reconnection offers it again, an end counts it.
  if (r == TlinkDone::done && !st.line.empty() && !onTurn(d, true, [&] { send(d, st); })) return TlinkDone::hold;
  d.atTxTurn.store(false);
  return r;
}

TlinkDone modem_turnRx(TdimH& d, TlinkRxState& st, TmodemReceiveFn receive) {
  if (d.tx().proc.status.load() != 2) d.atTxTurn.store(false);
  if (d.atTxTurn.load()) return TlinkDone::done;
  const TlinkDone r = watchdogExpired(d, false, st.watchdogMs) ? TlinkDone::reconnectNow : TlinkDone::done;
  if (r == TlinkDone::done && !onTurn(d, false, [&] {
        if (!receive(d, st)) st.text.clear();
      }))
    st.text.clear();
  d.atTxTurn.store(true);
  return r;
}

namespace {

TlinkDone at232TxPass(TdimH& d, TlinkTxState& st) {
  return modem_turnTx(d, st, [](TdimH& dim, TlinkTxState& s) { link_at232Tx(dim, s.line); });
}

TlinkDone at232RxPass(TdimH& d, TlinkRxState& st) {
  return modem_turnRx(d, st, [](TdimH& dim, TlinkRxState& s) { return link_at232Rx(dim, s.text); });
}

TlinkDone atSmsTxRow(TdimH& d, TlinkTxState& st) {
  link_atSmsTx(d, st.line);
  return TlinkDone::done;
}

// SMS arrive through the modem DIM: nothing is queued here.
TlinkDone atSmsRxRow(TdimH& d, TlinkRxState& st) {
  link_atSmsRx(d, st.text);
  st.text.clear();
  return TlinkDone::done;
}

}  // namespace

void sms_registerKinds() {
  link_registerKind({.kind = "AT232",
                     .sides = ls_both,
                     .wordsNeeded = 4,
                     .open = link_openSerialAt,
                     .tx = at232TxPass,
                     .txIdle = at232TxPass,
                     .rx = at232RxPass,
                     .unsentAtStop = "SMS lines unsent at the stop"});
  link_registerKind({.kind = "ATSMS",
                     .sides = ls_both,
                     .wordsNeeded = 3,
                     .fewWordsNote = " connection error !!!",
                     .tx = atSmsTxRow,
                     .rx = atSmsRxRow});
  link_registerAlias("SMS", "ATSMS");
}
