#include "links/mail/mail_rx.h"

#include <map>
#include <mutex>
#include <set>

#include "common/datetime.h"
#include "common/numbers.h"
#include "links/core/link_table.h"
#include "links/core/links_internal.h"
#include "links/mail/mail_mime.h"

namespace {

constexpr int64_t kDefaultEvery = 180;
// Untagged IMAP data or a POP3 multi-line reply other than a message: more
// than this ends the session (a server that sends lines without end).
constexpr size_t kMaxReplyBytes = 1024 * 1024;
// A message's literal may exceed the size the server announced a little
// (line ends); beyond this it is refused.
constexpr size_t kLiteralSlack = 64 * 1024;
// The most a POP3 reply read takes from the socket at once.
constexpr size_t kChunk = 64 * 1024;

const char* const kLogoutKo = "ERROR: logout KO\n";

void appendLines(std::string& text, const TopArrOfAnsiString& lines) {
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
}

// ------------------------------------------------------------ IMAP

// The words of an untagged reply's text ("* SEARCH 1 2" -> "SEARCH", "1", "2").
TopArrOfAnsiString wordsOf(const std::string& text) { return str_split(str_normalized(text), ' '); }

bool parseUint(const std::string& s, uint64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  v = std::stoull(s);
  return true;
}

// The value after an item name inside a FETCH reply's list: "UID 5" -> "5".
std::string fetchItem(const std::string& text, const std::string& item) {
  size_t at = str_findCi(text, item + " ");
  if (at == std::string::npos) return "";
  size_t from = at + item.size() + 1;
  size_t end = text.find_first_of(" )", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// One untagged reply: its text, each literal replaced by "{#k}", and the
// literals.
struct ImapData {
  std::string text;
  std::vector<std::string> literals;
};

class ImapSession {
 public:
  ImapSession(const TioStop& stop, TwakeToken* stopWake, std::string& log) : log_(log) {
    mail_prepareSocket(sock_, stop, stopWake);
  }

  // Connect, greeting, STARTTLS, LOGIN. False logs nothing (the caller
  // logs the login failure, with refused() when the credentials were held
  // back).
  bool login(const TmailServer& cfg) {
    if (!mail_connect(sock_, cfg.host, cfg.port, cfg.tlsSsl)) return false;
    std::string greeting;
    if (!sock_.readLine(greeting, TlineEnd::lf)) return false;
    if (!str_startsWithCi(greeting, "* OK") && !str_startsWithCi(greeting, "* PREAUTH")) return false;
    if (cfg.startTls) {
      if (command({"STARTTLS"}) != "OK") return false;
      if (!sock_.startTls()) return false;
    }
    if (str_startsWithCi(greeting, "* PREAUTH") && !cfg.startTls) return true;
    refused_ = mail_loginRefusal(cfg, sock_.isTls());
    if (!refused_.empty()) return false;
    return command({"LOGIN ", cfg.user, " ", cfg.password}, true) == "OK";
  }
  const std::string& refused() const { return refused_; }

  // Sends a command made of pieces; with strings, every odd piece is an
  // argument sent as a quoted string, or as a literal when it cannot be one.
  // Returns the tagged status ("OK", "NO", "BAD") or "" when the session
  // failed (then broken() is true).
  std::string command(const std::vector<std::string>& pieces, bool strings = false) {
    data_.clear();
    if (broken_) return "";
    const std::string tag = "A" + std::to_string(++tagNo_);
    std::string out = tag + " ";
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (!strings || i % 2 == 0) {
        out += pieces[i];
        continue;
      }
      std::string q = mail_imapQuoted(pieces[i]);
      if (!q.empty()) {
        out += q;
        continue;
      }
      // A literal: the server must invite the data with a continuation.
      out += "{" + std::to_string(pieces[i].size()) + "}\r\n";
      if (!sock_.sendAll(out)) return fail();
      out.clear();
      std::string status;
      if (!waitContinuation(tag, status)) return status;
      out = pieces[i];
    }
    out += "\r\n";
    if (!sock_.sendAll(out)) return fail();
    return readUntilTagged(tag);
  }

  const std::vector<ImapData>& data() const { return data_; }
  bool broken() const { return broken_; }
  // True when an EXPUNGE reply removed the message of this UID (as far as a
  // FETCH reply told its sequence number).
  bool expunged(uint64_t uid) const { return expunged_.count(uid) > 0; }
  // Notes the session's failure once, with the socket's reason (which never
  // holds data from the connection) or the protocol fault.
  void noteBroken() {
    if (!broken_ || noted_) return;
    noted_ = true;
    log_ += "ERROR: IMAP session failed (" + why_ + ")\n";
  }
  void close() { sock_.close(); }

 private:
  std::string fail(const std::string& why = "") {
    broken_ = true;
    why_ = why.empty() ? sock_.lastErrorDesc() : why;
    sock_.close();
    return "";
  }

  bool waitContinuation(const std::string& tag, std::string& status) {
    for (;;) {
      std::string line;
      if (!sock_.readLine(line, TlineEnd::lf)) {
        status = fail();
        return false;
      }
      if (line.compare(0, 1, "+") == 0) return true;
      if (line.compare(0, tag.size() + 1, tag + " ") == 0) {
        status = tagStatus(line, tag);
        return false;
      }
      // Untagged lines while waiting are skipped.
    }
  }

  static std::string tagStatus(const std::string& line, const std::string& tag) {
    std::string rest = line.substr(tag.size() + 1);
    size_t sp = rest.find(' ');
    return str_upper(rest.substr(0, sp));
  }

  // A literal's size at the end of a line ("{123}" or "{123+}"); -1 when none.
  static int64_t literalSize(const std::string& line) {
    if (line.empty() || line.back() != '}') return -1;
    size_t open = line.rfind('{');
    if (open == std::string::npos) return -1;
    std::string n = line.substr(open + 1, line.size() - open - 2);
    if (!n.empty() && n.back() == '+') n.pop_back();
    if (n.empty() || n.size() > 12) return -1;
    for (char c : n)
      if (c < '0' || c > '9') return -1;
    return std::stoll(n);
  }

  std::string readUntilTagged(const std::string& tag) {
    size_t bytes = 0;
    for (;;) {
      std::string line;
      if (!sock_.readLine(line, TlineEnd::lf)) return fail();
      if (line.compare(0, tag.size() + 1, tag + " ") == 0) return tagStatus(line, tag);
      if (line.compare(0, 2, "* ") != 0) {
        // Continuations and unknown lines are not data; they still count.
        bytes += line.size();
        if (bytes > kMaxReplyBytes) return fail("reply too long");
        continue;
      }
      ImapData d;
      for (;;) {
        const int64_t n = literalSize(line);
        bytes += line.size();
        if (bytes > kMaxReplyBytes + kMailMaxMessage) return fail("reply too long");
        if (n < 0) {
          d.text += line;
          break;
        }
        if (static_cast<size_t>(n) > kMailMaxMessage + kLiteralSlack) return fail("literal too long");
        d.text += line.substr(0, line.rfind('{'));
        d.text += "{#" + std::to_string(d.literals.size()) + "}";
        std::string lit;
        lit.reserve(static_cast<size_t>(n));
        if (!sock_.readExact(static_cast<size_t>(n), lit)) return fail();
        bytes += lit.size();
        d.literals.push_back(std::move(lit));
        if (!sock_.readLine(line, TlineEnd::lf)) return fail();
      }
      if (data_.size() > 100000) return fail("reply too long");
      track(d.text);
      data_.push_back(std::move(d));
    }
  }

  // Sequence numbers: a FETCH reply tells the one of a UID; an EXPUNGE
  // reply removes the message at its number and moves the later ones down.
  void track(const std::string& text) {
    const TopArrOfAnsiString w = wordsOf(text);
    uint64_t n = 0;
    if (w.size() < 3 || !parseUint(w[1], n)) return;
    if (str_equalsCi(w[2], "EXPUNGE")) {
      for (auto it = seqs_.begin(); it != seqs_.end();) {
        if (it->second == n) {
          expunged_.insert(it->first);
          it = seqs_.erase(it);
          continue;
        }
        if (it->second > n) --it->second;
        ++it;
      }
    } else if (str_equalsCi(w[2], "FETCH")) {
      uint64_t uid = 0;
      if (parseUint(fetchItem(text, "UID"), uid)) seqs_[uid] = n;
    }
  }

  TstreamSocket sock_;
  std::string& log_;
  std::vector<ImapData> data_;
  std::map<uint64_t, uint64_t> seqs_;  // UID -> sequence number
  std::set<uint64_t> expunged_;
  int tagNo_ = 0;
  bool broken_ = false;
  bool noted_ = false;
  std::string why_;
  std::string refused_;
};

// The message of a "UID FETCH uid (BODY.PEEK[])" reply, checked to be whole:
// the reply names the uid, carries one literal for BODY[] and closes its list
// right after it.
bool fetchedMessage(const std::vector<ImapData>& data, uint64_t uid, std::string& raw) {
  for (const auto& d : data) {
    const TopArrOfAnsiString w = wordsOf(d.text);
    if (w.size() < 3 || !str_equalsCi(w[2], "FETCH")) continue;
    uint64_t got = 0;
    if (!parseUint(fetchItem(d.text, "UID"), got) || got != uid) continue;
    const std::string marker = "BODY[] {#0}";
    size_t at = str_findCi(d.text, marker);
    if (at == std::string::npos || d.literals.size() != 1) return false;
    const std::string after = str_trim(d.text.substr(at + marker.size()));
    if (after.empty() || after.back() != ')' || after.find('{') != std::string::npos) return false;
    raw = d.literals[0];
    return true;
  }
  return false;
}

std::string uidSet(const std::vector<uint64_t>& uids) {
  std::string s;
  for (uint64_t u : uids) {
    if (!s.empty()) s += ',';
    s += std::to_string(u);
  }
  return s;
}

// ------------------------------------------------------------ POP3

class Pop3Session {
 public:
  Pop3Session(const TioStop& stop, TwakeToken* stopWake) { mail_prepareSocket(sock_, stop, stopWake); }

  bool login(const TmailServer& cfg) {
    if (!mail_connect(sock_, cfg.host, cfg.port, cfg.tlsSsl)) return false;
    if (!ok()) return false;
    if (cfg.startTls) {
      if (!simple("STLS")) return false;
      if (!sock_.startTls()) return false;
    }
    // Names and passwords go only over TLS, as one line each (a line end
    // inside would start another command).
    refused_ = mail_loginRefusal(cfg, sock_.isTls());
    if (!refused_.empty()) return false;
    return simple("USER " + cfg.user) && simple("PASS " + cfg.password);
  }
  const std::string& refused() const { return refused_; }

  // One command with a one-line reply; true for "+OK". The reply's rest is
  // kept in status().
  bool simple(const std::string& cmd) {
    if (broken_) return false;
    if (!sock_.sendAll(cmd + "\r\n")) return fail();
    return ok();
  }

  // Reads a multi-line reply to its "." line. Its lines (dot-stuffing
  // removed, each followed by LF) go into out while they fit in limit bytes,
  // however long each is. A longer reply is read on to its end and dropped
  // (tooLong, out empty) as long as it ends within limit bytes more; beyond
  // that, as on any other failure, the session fails.
  enum class Reply { ok, tooLong, failed };
  Reply multi(size_t limit, std::string& out) {
    out.clear();
    if (broken_) return Reply::failed;
    std::string line;  // the line being read, without its end
    bool cut = false;  // the line is dropped: only its first bytes are kept
    bool dropping = false;
    size_t total = 0;
    for (;;) {
      const std::string chunk = sock_.readSome(sock_.timeouts.readMs, kChunk);
      if (chunk.empty()) {
        fail(dropping ? "reply too long" : "");
        return Reply::failed;
      }
      size_t at = 0;
      while (at < chunk.size()) {
        const size_t lf = chunk.find('\n', at);
        const size_t end = lf == std::string::npos ? chunk.size() : lf;
        total += end - at + (lf == std::string::npos ? 0 : 1);
        if (total > 2 * limit) {
          fail("reply too long");
          return Reply::failed;
        }
        line.append(chunk, at, end - at);
        // A line that cannot fit even without its CR and its stuffed dot.
        if (!dropping && out.size() + line.size() > limit + 2) drop(out, dropping);
        if (dropping && line.size() > 3) {
          line.resize(3);
          cut = true;
        }
        if (lf == std::string::npos) break;
        at = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "." && !cut) {
          sock_.unread(chunk.substr(at));
          return dropping ? Reply::tooLong : Reply::ok;
        }
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        if (!dropping && out.size() + line.size() + 1 > limit) drop(out, dropping);
        if (!dropping) {
          out += line;
          out += '\n';
        }
        line.clear();
        cut = false;
      }
    }
  }

  const std::string& status() const { return status_; }
  bool broken() const { return broken_; }
  const std::string& why() const { return why_; }

 private:
  static void drop(std::string& out, bool& dropping) {
    dropping = true;
    std::string().swap(out);
  }
  bool ok() {
    std::string line;
    if (!sock_.readLine(line, TlineEnd::lf)) return fail();
    status_ = line.size() > 4 ? line.substr(4) : std::string();
    return line.compare(0, 3, "+OK") == 0;
  }
  bool fail(const std::string& why = "") {
    broken_ = true;
    why_ = why.empty() ? sock_.lastErrorDesc() : why;
    sock_.close();
    return false;
  }

  TstreamSocket sock_;
  std::string status_;
  bool broken_ = false;
  std::string why_;
  std::string refused_;
};

// The connection object of a POP3 receive side: the messages a QUIT without
// answer left held, from one poll to the next while the side stays
// connected. Only the side's receive thread polls; COM closes the object
// once that thread has stopped, while the DIM lives (a connected DIM cannot
// be deleted).
class TmailPop3Link : public TdimLink {
 public:
  explicit TmailPop3Link(TdimH& dim) : dim_(dim) {}
  TmailPop3Held take() {
    std::lock_guard<std::mutex> g(m_);
    return std::move(held_);
  }
  void keep(TmailPop3Held held) {
    std::lock_guard<std::mutex> g(m_);
    held_ = std::move(held);
  }
  // The lines still held can no longer run: counted in the side's messages.
  void close() override {
    size_t lines = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      lines = held_.lines();
      held_ = TmailPop3Held();
    }
    if (lines > 0) link_countLoss(dim_, false, "POP3 mail not settled at the disconnection", lines);
  }

 private:
  TdimH& dim_;
  std::mutex m_;
  TmailPop3Held held_;
};

TlinkOpened openPop3(TdimH& dim, bool, const TopArrOfAnsiString&, std::shared_ptr<TdimLink>& obj, std::string&) {
  obj = std::make_shared<TmailPop3Link>(dim);
  return TlinkOpened::made;
}

bool linkRx(TdimH& dim, std::string& text, bool imap) {
  const TlinkParams paramsHeld = link_params(dim, false);
  const TopArrOfAnsiString& params = *paramsHeld;
  const double now = dt_nowLocal();
  if (!mail_periodDue(dim.rx().lastTime.load(), now, mail_rxEvery(params))) return false;
  dim.rx().lastTime.store(now);
  std::string log;
  text.clear();
  TrxtxProc& p = dim.rx().proc;
  TmailRxConfig cfg = mail_rxConfig(params, imap);
  const TioStop stop = [&p] { return link_stopAsked(p); };
  TwakeToken* wake = &dim.rx().wakeToken();
  bool got = false;
  if (imap) {
    got = mail_imapReceive(cfg, text, log, stop, wake);
  } else {
    const auto obj = std::dynamic_pointer_cast<TmailPop3Link>(link_object(dim, false));
    TmailPop3Held held = obj ? obj->take() : TmailPop3Held();
    got = mail_pop3Receive(cfg, text, log, stop, wake, obj ? &held : nullptr);
    if (obj) obj->keep(std::move(held));
  }
  mail_wipe(cfg.server.password);
  mail_noteLog(dim, false, log);
  return got;
}

}  // namespace

bool mail_senderAccepted(const std::string& senders, const std::vector<std::string>& fromFields) {
  TopArrOfAnsiString entries;
  for (const auto& raw : str_split(senders, '/')) {
    std::string entry = str_trim(raw);
    // An entry may be written as the header shows it, in angle brackets.
    if (entry.size() > 2 && entry.front() == '<' && entry.back() == '>') entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty() && entry != "<>") entries.push_back(std::move(entry));
  }
  size_t addresses = 0;
  for (const auto& value : fromFields) {
    std::vector<std::string> found;
    if (!mime_addresses(value, found)) return false;
    for (const auto& a : found) {
      bool listed = false;
      for (const auto& e : entries) listed = listed || str_equalsCi(a, e);
      if (!listed) return false;
      ++addresses;
    }
  }
  return addresses > 0;
}

std::string mail_imapQuoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || u == '\r' || u == '\n' || u > 127) return "";
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

bool mail_imapReceive(const TmailRxConfig& cfg, std::string& text, std::string& log, const TioStop& stop,
                      TwakeToken* stopWake) {
  text.clear();
  // The subject goes into the SEARCH command; a line end inside could never
  // match a header, and a NUL is no IMAP text.
  if (mail_breaksLine(cfg.subject)) {
    log += "ERROR: IMAP subject holds a CR, LF or NUL byte\n";
    return false;
  }
  ImapSession s(stop, stopWake, log);
  if (!s.login(cfg.server)) {
    log += mail_loginKo(s.refused());
    return false;
  }
  uint64_t messages = 0;
  if (s.command({"STATUS INBOX (MESSAGES)"}) == "OK") {
    for (const auto& d : s.data())
      if (str_startsWithCi(d.text, "* STATUS")) parseUint(fetchItem(d.text, "MESSAGES"), messages);
  }
  std::vector<uint64_t> marked;
  // The lines of each message taken, by UID.
  std::vector<std::pair<uint64_t, std::string>> taken;
  size_t takenBytes = 0;
  size_t oversize = 0;
  if (messages > 0 && s.command({"SELECT INBOX"}) == "OK") {
    // A subject with bytes over 127 goes as a literal in UTF-8.
    const bool eightBit = mail_imapQuoted(cfg.subject).empty();
    const std::string status = s.command({eightBit ? "UID SEARCH CHARSET UTF-8 SUBJECT " : "UID SEARCH SUBJECT ",
                                          cfg.subject}, true);
    std::vector<uint64_t> hits;
    if (status == "OK") {
      for (const auto& d : s.data()) {
        const TopArrOfAnsiString w = wordsOf(d.text);
        if (w.size() < 2 || !str_equalsCi(w[1], "SEARCH")) continue;
        for (size_t i = 2; i < w.size(); ++i) {
          uint64_t u = 0;
          if (parseUint(w[i], u) && u > 0) hits.push_back(u);
        }
      }
    } else if (!s.broken()) {
      // Nothing is deleted when the search failed: only messages fetched
      // and checked are.
      log += "ERROR: IMAP search refused\n";
    }
    // Sizes first, so that a message too big to take is never fetched.
    std::vector<uint64_t> fit;
    if (!hits.empty() && s.command({"UID FETCH " + uidSet(hits) + " (UID RFC822.SIZE)"}) == "OK") {
      for (uint64_t u : hits) {
        for (const auto& d : s.data()) {
          uint64_t got = 0, size = 0;
          if (!parseUint(fetchItem(d.text, "UID"), got) || got != u) continue;
          if (!parseUint(fetchItem(d.text, "RFC822.SIZE"), size)) continue;
          if (size > kMailMaxMessage) ++oversize;
          else fit.push_back(u);
          break;
        }
      }
    }
    for (uint64_t u : fit) {
      // One poll takes at most about one message's bound of lines; the rest
      // wait for the next poll.
      if (takenBytes >= kMailMaxMessage) break;
      if (s.command({"UID FETCH " + std::to_string(u) + " (UID BODY.PEEK[])"}) != "OK") {
        if (s.broken()) break;
        continue;
      }
      std::string raw;
      if (!fetchedMessage(s.data(), u, raw)) {
        log += "ERROR: IMAP message " + std::to_string(u) + " unreadable\n";
        continue;
      }
      std::string header, body;
      mime_split(raw, header, body);
      const TopArrOfAnsiString lines = mime_lines(body);
      if (!mail_senderAccepted(cfg.senders, mime_rawFields(mime_fields(header), "From"))) {
        if (cfg.clean) marked.push_back(u);
      } else if (!lines.empty()) {
        std::string t;
        appendLines(t, lines);
        takenBytes += t.size();
        taken.emplace_back(u, std::move(t));
        marked.push_back(u);
      }
    }
  }
  if (oversize > 0)
    log += "ERROR: " + std::to_string(oversize) + " message(s) over " + std::to_string(kMailMaxMessage) +
           " bytes left on the server\n";
  // Lines count as received only once their messages are gone from the
  // server: all of them on the tagged OK of EXPUNGE (or of CLOSE, which
  // removes the messages marked deleted as well), else those whose own
  // EXPUNGE reply came (a connection may drop before the tagged reply). The
  // others stay; the next poll takes them again, so their lines do not count
  // now.
  bool stored = false, allGone = false;
  if (!marked.empty()) {
    stored = s.command({"UID STORE " + uidSet(marked) + " +FLAGS.SILENT (\\Deleted)"}) == "OK";
    allGone = stored && s.command({"EXPUNGE"}) == "OK";
  }
  if (messages > 0 && s.command({"CLOSE"}) == "OK" && stored) allGone = true;
  bool left = false;
  for (const auto& [uid, lines] : taken) {
    if (allGone || s.expunged(uid)) text += lines;
    else left = true;
  }
  if (left) log += "ERROR: IMAP delete failed, messages left for the next poll\n";
  if (s.command({"LOGOUT"}) != "OK") {
    s.noteBroken();
    log += kLogoutKo;
  }
  s.close();
  return !text.empty();
}

namespace {

size_t linesOf(const std::vector<TmailPop3Held::Message>& ms) {
  size_t n = 0;
  for (const auto& m : ms) n += m.count;
  return n;
}

// The log text of messages whose deletion no listing can settle.
std::string mayBeLost(const std::vector<TmailPop3Held::Message>& ms) {
  return "ERROR: POP3 QUIT not confirmed: " + std::to_string(linesOf(ms)) + " line(s) of " +
         std::to_string(ms.size()) + " message(s) may be lost\n";
}

std::string mailboxOf(const TmailServer& s) { return s.host + ":" + std::to_string(s.port) + ":" + s.user; }

}  // namespace

size_t TmailPop3Held::lines() const { return linesOf(messages); }

bool mail_pop3Receive(const TmailRxConfig& cfg, std::string& text, std::string& log, const TioStop& stop,
                      TwakeToken* stopWake, TmailPop3Held* held) {
  text.clear();
  Pop3Session s(stop, stopWake);
  if (!s.login(cfg.server)) {
    log += mail_loginKo(s.refused());
    return false;
  }
  const std::string mailbox = mailboxOf(cfg.server);
  std::vector<TmailPop3Held::Message> taken;
  size_t takenBytes = 0;
  size_t oversize = 0, refused = 0;
  const TopArrOfAnsiString stat = s.simple("STAT") ? wordsOf(s.status()) : TopArrOfAnsiString();
  uint64_t count = 0;
  const bool counted = !stat.empty() && parseUint(stat[0], count);
  // The unique id of each message number, where the server offers UIDL.
  std::map<std::string, std::string> uids;
  bool uidl = false;
  std::string listing;
  if (counted && count > 0 && s.simple("UIDL")) {
    uidl = s.multi(kMaxReplyBytes, listing) == Pop3Session::Reply::ok;
    for (const auto& line : str_split(uidl ? listing : std::string(), '\n')) {
      const TopArrOfAnsiString w = wordsOf(line);
      if (w.size() == 2) uids[w[0]] = w[1];
    }
  }
  // Messages held from a QUIT without answer: the listing settles them.
  if (held && !held->messages.empty() && counted && !s.broken()) {
    if (held->mailbox != mailbox || (count > 0 && !uidl)) {
      log += mayBeLost(held->messages);
    } else {
      std::set<std::string> listed;
      for (const auto& [n, uid] : uids) listed.insert(uid);
      for (const auto& m : held->messages)
        if (!listed.count(m.uid)) text += m.lines;
    }
    held->messages.clear();
  }
  if (counted && count > 0 && !s.broken() && s.simple("LIST") &&
      s.multi(kMaxReplyBytes, listing) == Pop3Session::Reply::ok) {
    for (const auto& line : str_split(listing, '\n')) {
      const TopArrOfAnsiString w = wordsOf(line);
      uint64_t n = 0, size = 0;
      if (w.size() != 2 || !parseUint(w[0], n) || !parseUint(w[1], size)) continue;
      if (size > kMailMaxMessage) {
        ++oversize;
        continue;
      }
      if (takenBytes >= kMailMaxMessage) break;
      std::string raw;
      if (!s.simple("RETR " + w[0])) {
        if (s.broken()) break;
        continue;
      }
      const Pop3Session::Reply got = s.multi(kMailMaxMessage + kLiteralSlack, raw);
      if (got == Pop3Session::Reply::failed) break;
      if (got == Pop3Session::Reply::tooLong) {
        // Longer than its listed size said: it stays, as a message listed
        // over the bound does.
        ++oversize;
        continue;
      }
      const TmimeMessage m = mime_decode(raw);
      const bool accepted = mail_senderAccepted(cfg.senders, m.fromFields);
      // A refused DELE leaves the message for the next poll; each is told.
      auto dele = [&] {
        if (s.simple("DELE " + w[0])) return true;
        if (!s.broken()) ++refused;
        return false;
      };
      if (cfg.clean && (!accepted || m.subject != cfg.subject)) {
        dele();
        continue;
      }
      const TopArrOfAnsiString lines = mime_lines(m.text);
      if (accepted && lines.empty() && !m.problem.empty())
        log += "ERROR: POP3 message " + w[0] + ": " + m.problem + "\n";
      if (accepted && !lines.empty() && dele()) {
        TmailPop3Held::Message t;
        t.uid = uids.count(w[0]) ? uids[w[0]] : std::string();
        appendLines(t.lines, lines);
        t.count = lines.size();
        takenBytes += t.lines.size();
        taken.push_back(std::move(t));
      }
    }
  }
  if (oversize > 0)
    log += "ERROR: " + std::to_string(oversize) + " message(s) over " + std::to_string(kMailMaxMessage) +
           " bytes left on the server\n";
  if (refused > 0)
    log += "ERROR: POP3 delete refused, " + std::to_string(refused) + " message(s) left for the next poll\n";
  if (s.broken()) log += "ERROR: POP3 session failed (" + s.why() + ")\n";
  // Deletions take effect with QUIT. Without its +OK the server may have
  // removed the messages or not: their lines cannot count now, and they are
  // held for the next poll's listing to settle, or counted as may be lost.
  if (!s.simple("QUIT")) {
    log += kLogoutKo;
    bool haveUids = uidl;
    for (const auto& t : taken) haveUids = haveUids && !t.uid.empty();
    if (!taken.empty() && held && haveUids) {
      held->mailbox = mailbox;
      for (auto& t : taken) held->messages.push_back(std::move(t));
      log += "ERROR: POP3 QUIT not confirmed: " + std::to_string(held->messages.size()) +
             " message(s) kept until a listing shows whether they are gone\n";
    } else if (!taken.empty()) {
      log += mayBeLost(taken);
    }
    taken.clear();
  }
  for (const auto& t : taken) text += t.lines;
  return !text.empty();
}

TmailRxConfig mail_rxConfig(const TopArrOfAnsiString& params, bool imap) {
  TmailRxConfig c;
  c.server = imap ? mail_serverOf(params, 143, 993) : mail_serverOf(params, 110, 995);
  c.subject = link_lastValue(params, "SUBJ=");
  c.senders = link_lastValue(params, "FROM=");
  c.clean = mail_hasWord(params, "CLEAN=Y");
  return c;
}

int64_t mail_rxEvery(const TopArrOfAnsiString& params) {
  int64_t every = kDefaultEvery;
  for (size_t i = 1; i < params.size(); ++i) {
    std::string v;
    if (!str_keyValue(params[i], "EVERY=", v)) continue;
    int64_t n = 0;
    every = num_parseInt(v, n) && n > 0 ? n : kDefaultEvery;
  }
  return every;
}

bool link_imapRx(TdimH& dim, std::string& text) { return linkRx(dim, text, true); }
bool link_pop3Rx(TdimH& dim, std::string& text) { return linkRx(dim, text, false); }

namespace {

TlinkDone imapRx(TdimH& d, TlinkRxState& st) {
  if (!link_imapRx(d, st.text)) st.text.clear();
  return TlinkDone::done;
}

TlinkDone pop3Rx(TdimH& d, TlinkRxState& st) {
  if (!link_pop3Rx(d, st.text)) st.text.clear();
  return TlinkDone::done;
}

}  // namespace

void mail_registerRxKinds() {
  link_registerKind({.kind = "IMAP", .sides = ls_rx, .rx = imapRx});
  link_registerKind({.kind = "POP3", .sides = ls_rx, .open = openPop3, .rx = pop3Rx});
}
