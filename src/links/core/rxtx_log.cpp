// Data logs: pattern sets, the transmit and receive filters, the records.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "links/core/rxtx_log.h"

#include <pcre2.h>

#include <atomic>

#include "common/datetime.h"
#include "common/errors.h"
#include "links/core/link_table.h"
#include "process/process.h"

namespace {

std::atomic<int64_t> gSettleMs{1000};

pcre2_code* codeOf(void* p) { return static_cast<pcre2_code*>(p); }

// One match context with the limits, shared read-only by every search.
pcre2_match_context* limitContext() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kLogMatchLimit);
    pcre2_set_depth_limit(c, 10000);
    return c;
  }();
  return ctx;
}

// Match data of one pair per thread: only "found or not" is asked.
struct TmatchData {
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  ~TmatchData() { pcre2_match_data_free(md); }
};

pcre2_match_data* threadMatchData() {
  thread_local TmatchData d;
  return d.md;
}

// Passwords are digit strings; a device shows each of its password nibbles
// as a hexadecimal digit, so A..F count too.
bool passwordDigits(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isPasswordCommand(const std::string& word) {
  const std::string u = str_upper(word);
  if (u == "ENTERCONFMODE" || u == "EXITCONFMODE") return true;
  static const char* const kEnds[] = {"_ADMPWD", "_IO1PWD", "_IO2PWD", "_IO3PWD"};
  for (const char* e : kEnds) {
    const std::string_view ev(e);
    if (u.size() > ev.size() && u.compare(u.size() - ev.size(), ev.size(), ev) == 0) return true;
  }
  return false;
}

// ASCII upper case into a buffer kept by the calling thread.
void upperInto(std::string& out, const std::string& in) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
}

bool conditionsHold(TrxtxLog& log) {
  return log.enabled.load() && log.periodSec.load() > 0 && proc_running();
}

// The bytes of a log's file cap (MAXSIZE=).
size_t capBytes(const TrxtxLog& log) {
  const int32_t kb = log.maxKB.load();
  return kb > 0 ? static_cast<size_t>(kb) * 1024u : 0u;
}

// Appends a record to savePending unless that would pass the bound (false:
// it was dropped). Records that can never reach the file go too, oldest
// first: once the newer ones waiting here fill the file's cap, the file
// would cut the older ones off at once (dropped counts them). They are let
// go a batch at a time, when the records pass the cap by half of it, so the
// front of the array moves once per half a cap of records, not once a record.
bool appendRecord(TrxtxLog& log, std::string record, size_t& dropped) {
  bool kept = false;
  const size_t cap = capBytes(log);
  log.save.withPending([&](std::vector<std::string>& pending) {
    // The thread hands pending over, and a failed save puts lines back; count
    // again only when the array changed behind our back.
    if (pending.size() != log.pendingSeen) {
      size_t bytes = 0;
      for (const auto& r : pending) bytes += r.size();
      log.pendingBytes = bytes;
    }
    if (log.pendingBytes + record.size() <= kLogPendingMaxBytes) {
      log.pendingBytes += record.size();
      pending.push_back(std::move(record));
      kept = true;
    }
    if (log.pendingBytes > cap + cap / 2) {
      size_t n = 0;
      while (n < pending.size() && log.pendingBytes - pending[n].size() >= cap) log.pendingBytes -= pending[n++].size();
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      dropped = n;
    }
    log.pendingSeen = pending.size();
  });
  return kept;
}

// Counts the records a log let go since newer ones fill its file's cap.
void countPastCap(TdimH& dim, bool tx, size_t dropped) {
  link_countLoss(dim, tx, std::string(tx ? "TX" : "RX") + " log records past the file's size cap", dropped);
}

void noteLimits(TdimH& dim, bool tx, int hits) {
  if (hits > 0)
    link_countLoss(dim, tx, std::string(tx ? "TX" : "RX") + " log search over the match limit", 1);
}

}  // namespace

// ---------------------------------------------------------------- TlogRegex

TlogRegex::TlogRegex(const std::string& pattern) {
  int errCode = 0;
  PCRE2_SIZE errOffset = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &errCode,
                                &errOffset, nullptr);
  if (!c) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errCode, buf, sizeof buf);
    error_ = "Invalid regular expression \"" + pattern + "\": " + reinterpret_cast<const char*>(buf) +
             " at offset " + std::to_string(errOffset);
    return;
  }
  jit_ = pcre2_jit_compile(c, PCRE2_JIT_COMPLETE) == 0;
  code_ = c;
}

TlogRegex::~TlogRegex() {
  if (code_) pcre2_code_free(codeOf(code_));
}

int TlogRegex::search(const std::string& subject) const {
  if (!code_) return 0;
  pcre2_match_data* md = threadMatchData();
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const int rc = jit_ ? pcre2_jit_match(codeOf(code_), s, subject.size(), 0, 0, md, limitContext())
                      : pcre2_match(codeOf(code_), s, subject.size(), 0, 0, md, limitContext());
  if (rc >= 0) return 1;  // 0: found, ovector too small for the groups
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  return -1;  // match, depth, heap or JIT stack limit
}

// ------------------------------------------------------------ pattern sets

std::shared_ptr<const TrxtxLogCompiled> rxtxlog_compile(const TopArrOfAnsiString& patterns,
                                                       const TopArrOfAnsiString& hexPatterns,
                                                       const std::vector<int32_t>& hexPos, bool useRegex,
                                                       bool hasFile) {
  auto s = std::make_shared<TrxtxLogCompiled>();
  s->useRegex = useRegex;
  s->hasFile = hasFile;
  s->patterns = patterns;
  s->hexPatterns = hexPatterns;
  s->hexPos = hexPos;
  s->pairsOk = hexPatterns.size() == hexPos.size();
  for (const auto& p : patterns) {
    s->upPatterns.push_back(str_upper(p));
    s->tags.push_back("<" + s->upPatterns.back() + ">");
    if (useRegex) {
      s->regex.push_back(std::make_unique<TlogRegex>(p));
      if (!s->regex.back()->ok() && s->error.empty()) s->error = s->regex.back()->error();
    }
  }
  for (size_t i = 0; i < hexPatterns.size(); ++i) {
    const std::string up = str_upper(hexPatterns[i]);
    s->upHexPatterns.push_back(up);
    if (useRegex) {
      s->hexTags.push_back("<" + up + ">");
      s->hexRegex.push_back(std::make_unique<TlogRegex>(hexPatterns[i]));
      if (!s->hexRegex.back()->ok() && s->error.empty()) s->error = s->hexRegex.back()->error();
    } else {
      const std::string pos = i < hexPos.size() ? std::to_string(hexPos[i]) : std::string("?");
      s->hexTags.push_back("<[" + pos + "]" + up + ">");
    }
  }
  return s;
}

void rxtxlog_rebuild(TdimH& dim, TrxtxLog& log) {
  std::shared_ptr<const TrxtxLogCompiled> s;
  {
    std::lock_guard<std::mutex> g(dim.linkMutex);
    s = rxtxlog_compile(log.patterns, log.hexPatterns, log.hexPos, log.useRegex.load(), !log.fileName.empty());
  }
  std::lock_guard<std::mutex> g(log.compiledMutex);
  log.compiled = std::move(s);
}

std::shared_ptr<const TrxtxLogCompiled> rxtxlog_current(TdimH& dim, TrxtxLog& log) {
  {
    std::lock_guard<std::mutex> g(log.compiledMutex);
    if (log.compiled) return log.compiled;
  }
  rxtxlog_rebuild(dim, log);
  std::lock_guard<std::mutex> g(log.compiledMutex);
  return log.compiled;
}

// ----------------------------------------------------------------- filters

namespace {

void matchText(const TrxtxLogCompiled& set, const std::string& line, TlogMatch& out) {
  if (set.useRegex) {
    for (size_t i = 0; i < set.patterns.size(); ++i) {
      const int r = set.regex[i]->search(line);
      if (r > 0) out.tags += set.tags[i];
      else if (r < 0) ++out.limitHits;
    }
    return;
  }
  if (set.patterns.empty()) return;
  thread_local std::string up;
  upperInto(up, line);
  for (size_t i = 0; i < set.patterns.size(); ++i)
    if (up.find(set.upPatterns[i]) != std::string::npos) out.tags += set.tags[i];
}

}  // namespace

void rxtxlog_matchTx(const TrxtxLogCompiled& set, const std::string& line, TlogMatch& out) {
  if (!set.error.empty()) throw ZError("links", "ERegExpr", set.error);
  matchText(set, line, out);
}

void rxtxlog_matchRx(const TrxtxLogCompiled& set, const std::string& line, const std::string& hex,
                     bool hexPaired, TlogMatch& out) {
  if (!set.error.empty()) throw ZError("links", "ERegExpr", set.error);
  matchText(set, line, out);
  if (!hexPaired || !set.pairsOk || set.hexPatterns.empty()) return;
  if (set.useRegex) {
    for (size_t i = 0; i < set.hexPatterns.size(); ++i) {
      const int r = set.hexRegex[i]->search(hex);
      if (r > 0) out.tags += set.hexTags[i];
      else if (r < 0) ++out.limitHits;
    }
    return;
  }
  thread_local std::string up;
  upperInto(up, hex);
  for (size_t i = 0; i < set.hexPatterns.size(); ++i) {
    const size_t at = up.find(set.upHexPatterns[i]);
    if (at == std::string::npos) continue;
    // Character positions count from 1: byte k starts at 3k + 2.
    const int64_t f = static_cast<int64_t>(at) + 1;
    const int64_t pos = set.hexPos[i];
    if (pos == -1 || f == 3 * pos + 2) out.tags += set.hexTags[i];
  }
}

std::string rxtxlog_record(const std::string& tags, const std::string& stamp, const std::string& line,
                           const std::string* hex) {
  std::string r;
  r.reserve(tags.size() + stamp.size() + line.size() + (hex ? hex->size() : 0) + 10);
  r += '\n';
  r += tags;
  r += "\n[";
  r += stamp;
  r += "] \n";
  r += line;
  r += '\n';
  if (hex) {
    r += *hex;
    r += '\n';
  }
  return r;
}

bool rxtxlog_maskLine(std::string& line) {
  // Only records are masked, so the upper-cased copy costs little.
  const std::string u = str_upper(line);
  if (u.find("PWD") == std::string::npos && u.find("CONFMODE") == std::string::npos &&
      u.find("KEY=") == std::string::npos && u.find("ZUVA=") == std::string::npos)
    return false;
  TopArrOfAnsiString w = str_split(line, ' ');
  bool changed = false, pwdLine = false;
  int afterCmd = -1;  // words seen since the password command
  for (auto& word : w) {
    if (afterCmd >= 0) {
      ++afterCmd;
      // The first word after the command is the node; passwords are digits.
      if (afterCmd >= 2 && passwordDigits(word)) {
        word = "***";
        changed = true;
        continue;
      }
    }
    bool secret = false;
    for (const char* key : {"PWD=", "KEY=", "ZUVA="}) {
      const size_t n = std::char_traits<char>::length(key);
      if (!str_startsWithCi(word, key)) continue;
      secret = true;
      if (word.size() > n) {
        word = word.substr(0, n) + "***";
        changed = true;
      }
      break;
    }
    if (secret) continue;
    if (afterCmd < 0 && isPasswordCommand(word)) {
      afterCmd = 0;
      pwdLine = true;
    }
  }
  if (changed) line = str_join(w, " ");
  return pwdLine;
}

void rxtxlog_maskHex(std::string& hex) {
  if (hex.size() < 4 || hex.front() != '[' || hex.back() != ']') return;
  const size_t n = (hex.size() - 1) / 3;
  for (size_t i = 7; i + 1 < n; ++i) {
    hex[3 * i + 1] = '*';
    hex[3 * i + 2] = '*';
  }
}

// ------------------------------------------------------------ thread hooks

void rxtxlog_txFilter(TdimH& dim, const std::string& line) {
  TrxtxLog& log = dim.tx().log;
  if (line.empty() || !conditionsHold(log)) return;
  const std::shared_ptr<const TrxtxLogCompiled> set = rxtxlog_current(dim, log);
  if (!set->hasFile || set->empty()) return;
  TlogMatch m;
  rxtxlog_matchTx(*set, line, m);
  noteLimits(dim, true, m.limitHits);
  if (m.tags.empty()) return;
  std::string shown = line;
  rxtxlog_maskLine(shown);
  size_t dropped = 0;
  if (!appendRecord(log, rxtxlog_record(m.tags, dt_stampProc(), shown, nullptr), dropped))
    link_countLoss(dim, true, "TX log records over 4 MiB waiting", 1);
  countPastCap(dim, true, dropped);
}

void rxtxlog_rxFilter(TdimH& dim, const std::string& line, const std::string& hexLine) {
  TrxtxLog& log = dim.rx().log;
  if (!conditionsHold(log)) return;
  const std::shared_ptr<const TrxtxLogCompiled> set = rxtxlog_current(dim, log);
  if (!set->hasFile || set->empty()) return;
  // The receive thread passes an empty hex text when lines and hex texts
  // did not pair up.
  const bool paired = !hexLine.empty();
  TlogMatch m;
  rxtxlog_matchRx(*set, line, hexLine, paired, m);
  noteLimits(dim, false, m.limitHits);
  if (m.tags.empty()) return;
  std::string shown = line;
  std::string hex = paired ? hexLine : std::string("(...???...)");
  if (rxtxlog_maskLine(shown) && paired) rxtxlog_maskHex(hex);
  size_t dropped = 0;
  if (!appendRecord(log, rxtxlog_record(m.tags, dt_stampProc(), shown, &hex), dropped))
    link_countLoss(dim, false, "RX log records over 4 MiB waiting", 1);
  countPastCap(dim, false, dropped);
}

void rxtxlog_saveOutcome(TdimH& dim, bool tx, const TprocLogSaveOutcome& o) {
  countPastCap(dim, tx, o.dropped);
  TdimSide& side = dim.side(tx);
  std::lock_guard<std::mutex> g(dim.linkMutex);
  // The save's error begins with the file's name in double quotes (the
  // name may have changed since); its reason says no more than that the
  // file could not be written.
  std::string name = side.log.fileName;
  const size_t close = o.err.find("\" error: ");
  if (!o.err.empty() && o.err[0] == '"' && close != std::string::npos) name = o.err.substr(1, close - 1);
  const std::string head = "] " + std::string(tx ? "TX" : "RX") + " log file \"";
  const std::string failing = "\" cannot be written: ", tail = " record(s) kept ";
  std::string& out = side.proc.outMsg;
  // The note of the failure under way (under whatever file name it was
  // made): where its "cannot" begins, its count and its end after the time
  // to the next attempt ("(tried again every P s) "); noteAt is npos when
  // the messages no longer hold it.
  size_t noteAt = std::string::npos, numAt = 0, numEnd = 0, noteEnd = 0;
  const size_t c = side.log.saveFailing ? out.rfind(failing) : std::string::npos;
  if (c != std::string::npos && out.rfind(head, c) != std::string::npos) {
    numAt = numEnd = c + failing.size();
    while (numEnd < out.size() && out[numEnd] >= '0' && out[numEnd] <= '9') ++numEnd;
    noteEnd = out.find(") ", numEnd);
    if (numEnd > numAt && out.compare(numEnd, tail.size(), tail) == 0 && noteEnd != std::string::npos) {
      noteAt = c + 2;
      noteEnd += 2;
    }
  }
  if (o.err.empty()) {
    if (!side.log.saveFailing) return;
    side.log.saveFailing = false;
    // The outage is over: its note tells what it kept, in the past, and a
    // note of its own says the file is written again.
    if (noteAt != std::string::npos)
      out.replace(noteAt, noteEnd - noteAt,
                  "could not be written: " + out.substr(numAt, numEnd - numAt) + tail);
    out += "[" + dt_stampUtc() + head + name + "\" written again: " + std::to_string(o.written) +
           " record(s) saved ";
    return;
  }
  const std::string state = std::to_string(o.kept) + tail + "(tried again every " + std::to_string(o.retrySec) + " s) ";
  if (side.log.saveFailing) {
    // Told already: the note follows the records kept.
    if (noteAt != std::string::npos) out.replace(numAt, noteEnd - numAt, state);
    return;
  }
  side.log.saveFailing = true;
  out += "[" + dt_stampUtc() + head + name + failing + state;
}

void rxtxlog_setSettleMs(int64_t ms) { gSettleMs.store(ms); }
int64_t rxtxlog_settleMs() { return gSettleMs.load(); }
