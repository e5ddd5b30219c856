#include "interp/prepared.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "interp/dispatcher_internal.h"
#include "interp/subst.h"

namespace {

std::atomic<bool> gOn{true};

// The DIM list's changes by name: every change takes the next generation,
// stored first in the bucket of the changed name (all buckets for a change
// of the whole list), then as the list's generation. A preparation that
// looked up names of some buckets holds while none of those buckets changed
// after the generation it was last found valid at.
constexpr unsigned kNameBuckets = 64;
std::atomic<uint64_t> gDimGeneration{1};
std::atomic<uint64_t> gBucketGeneration[kNameBuckets];
std::mutex gDimChange;

unsigned bucketOf(std::string_view upperName) {
  return static_cast<unsigned>(std::hash<std::string_view>{}(upperName) % kNameBuckets);
}

// The table changes, each under the next generation: the pieces of the
// patterns that changed, or all (the command table changed). The last few
// are kept; a preparation older than all of them is made again.
struct TableChange {
  uint64_t generation = 0;
  bool all = false;
  std::vector<uint64_t> patterns;  // the pieces of each changed pattern
};
constexpr size_t kTableChangesKept = 32;
// More changed patterns than this in one load renew every line that
// applied the tables: checking each line against all of them would cost
// more than preparing it.
constexpr size_t kPatternsChecked = 1024;
std::atomic<uint64_t> gTableGeneration{1};
std::mutex gTableChange;
std::deque<TableChange> gTableChanges;

// The three-character pieces of a text (any case), as bits 1 to 63; bit 0
// stands for "the tables were applied". A pattern can occur in a text only
// if each of its pieces is among the text's; a pattern shorter than three
// characters has none and so touches every text.
uint64_t piecesOf(std::string_view text) {
  uint64_t bits = 1;
  for (size_t i = 0; i + 3 <= text.size(); ++i) {
    const uint32_t h = static_cast<uint8_t>(str_upperChar(text[i])) * 0x9E3779B1u ^
                       static_cast<uint8_t>(str_upperChar(text[i + 1])) * 0x85EBCA77u ^
                       static_cast<uint8_t>(str_upperChar(text[i + 2])) * 0xC2B2AE3Du;
    bits |= uint64_t(2) << ((h >> 16) % 63);
  }
  return bits;
}

void addTableChange(TableChange c) {
  std::lock_guard<std::mutex> g(gTableChange);
  c.generation = gTableGeneration.load(std::memory_order_relaxed) + 1;
  gTableChanges.push_back(std::move(c));
  if (gTableChanges.size() > kTableChangesKept) gTableChanges.pop_front();
  gTableGeneration.store(gTableChanges.back().generation, std::memory_order_release);
}

// Whether the tables' changes after p was last found valid leave it as it
// is: none of them is a change of the command table, and no changed pattern
// has all its pieces among those of p's texts (a line that applied no table
// has none of them, not even the bit that every pattern has).
bool tablesStillHold(TpreparedLine& p, uint64_t now) {
  std::lock_guard<std::mutex> g(gTableChange);
  if (gTableChanges.empty() || gTableChanges.front().generation > p.tablesAt + 1) return false;
  for (const TableChange& c : gTableChanges) {
    if (c.generation <= p.tablesAt) continue;
    if (c.all) return false;
    for (uint64_t pieces : c.patterns)
      if ((pieces & ~p.tableText) == 0) return false;
  }
  p.tablesAt = now;
  return true;
}

// The buckets and text pieces noted by the preparation under way on this thread.
thread_local uint64_t tNotedNames = 0;
thread_local uint64_t tNotedText = 0;
thread_local int tPreparing = 0;  // preparations under way (one inside another)
thread_local uint64_t tPreparations = 0;

// One thread's prepared lines, by text, for each kind of run (with and
// without substitutions, silent or not, output off or not). An entry is shared with the run
// that uses it, so emptying the cache (at its cap) or renewing an entry never
// pulls a preparation from under a line that is still running (a macro that
// runs itself, a nested LOADSUB).
struct Cache {
  std::unordered_map<std::string, std::shared_ptr<TpreparedLine>> byText[8];
  size_t bytes = 0;

  size_t size() const {
    size_t n = 0;
    for (const auto& m : byText) n += m.size();
    return n;
  }
  void clear() {
    for (auto& m : byText) m.clear();
    bytes = 0;
  }
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

// Splits a tidy text at blanks into words, reusing the words' storage.
void splitInto(std::vector<std::string>& words, const std::string& text) {
  size_t n = 0, start = 0;
  for (;;) {
    size_t end = text.find(' ', start);
    std::string_view w(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (n < words.size())
      words[n].assign(w);
    else
      words.emplace_back(w);
    ++n;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  words.resize(n);
}

// Notes the names a preparation looked up in its record, and passes them on
// to an enclosing preparation (a compiled line prepares its composed lines).
class NoteScope {
 public:
  explicit NoteScope(TpreparedLine& p) : p_(p), outerNames_(tNotedNames), outerText_(tNotedText) {
    tNotedNames = 0;
    tNotedText = 0;
    ++tPreparing;
  }
  ~NoteScope() {
    --tPreparing;
    p_.dimNames = tNotedNames;
    p_.tableText = tNotedText;
    tNotedNames |= outerNames_;
    tNotedText |= outerText_;
  }
  NoteScope(const NoteScope&) = delete;
  NoteScope& operator=(const NoteScope&) = delete;

 private:
  TpreparedLine& p_;
  uint64_t outerNames_, outerText_;
};

// Marks a slot's run as under way for a scope.
class RunningScope {
 public:
  explicit RunningScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~RunningScope() { flag_ = false; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  bool& flag_;
};

void runPrepared(std::string& result, TpreparedLine& p, const std::string& line, TrunOpts opts) {
  // A compiled command stands for a handler that is there and a keyword
  // that is not console-only: it runs at once.
  if (p.compiled && p.compiled->run(result)) return;
  std::vector<std::string>& words = interp_wordCopy();
  if (!interp_preparedWords(words, p, line, opts)) return;
  interp_runWords(result, words, p.entry, opts.quiet, p.consoleOnly);
}

std::shared_ptr<TpreparedLine> cached(const std::string& line, TrunOpts opts) {
  Cache& c = cache();
  auto& map = c.byText[(opts.noSubst ? 1 : 0) + (opts.silent ? 2 : 0) + (opts.echoOff ? 4 : 0)];
  auto it = map.find(line);
  if (it != map.end()) {
    if (interp_preparedValid(*it->second)) return it->second;
    // Made under other tables: made again, in a new record (the old one may
    // still be running further up this thread).
    auto fresh = std::make_shared<TpreparedLine>();
    interp_prepareLine(*fresh, line, opts);
    c.bytes = c.bytes - it->second->bytes() + fresh->bytes();
    it->second = fresh;
    return fresh;
  }
  auto p = std::make_shared<TpreparedLine>();
  interp_prepareLine(*p, line, opts);
  size_t b = p->bytes() + line.size();
  if (c.size() >= kPreparedCacheLines || c.bytes + b > kPreparedCacheBytes) c.clear();
  map.emplace(line, p);
  c.bytes += b;
  return p;
}

}  // namespace

struct TslotAccess {
  // Runs line through the slot, made or renewed first when needed.
  static void run(TlineSlot& s, std::string& result, const std::string& line, TrunOpts opts) {
    TpreparedLine& p = s.p_;
    if (!s.made_ || s.lineSize_ != line.size() || p.noSubst != opts.noSubst || p.silent != opts.silent || p.echoOff != opts.echoOff ||
        !interp_preparedValid(p)) {
      s.made_ = false;
      interp_prepareLine(p, line, opts);
      s.lineSize_ = static_cast<uint32_t>(line.size());
      s.made_ = true;
    }
    RunningScope running(s.running_);
    runPrepared(result, p, line, opts);
  }
  static bool running(const TlineSlot& s) { return s.running_; }
};

uint64_t interp_tablesGeneration() { return gTableGeneration.load(std::memory_order_acquire); }

void interp_tablePatternsChanged(const std::vector<std::string_view>& patternsUpper) {
  TableChange c;
  c.all = false;
  if (patternsUpper.size() > kPatternsChecked) {
    c.patterns.push_back(1);  // touches every line that applied the tables
  } else {
    for (std::string_view pattern : patternsUpper) c.patterns.push_back(piecesOf(pattern));
    std::sort(c.patterns.begin(), c.patterns.end());
    c.patterns.erase(std::unique(c.patterns.begin(), c.patterns.end()), c.patterns.end());
  }
  addTableChange(std::move(c));
}

void interp_commandsChanged() {
  TableChange c;
  c.all = true;
  addTableChange(std::move(c));
}

void interp_notePreparedTableText(std::string_view text) {
  if (tPreparing > 0) tNotedText |= piecesOf(text);
}

void interp_dimListChanged(std::string_view upperName) {
  std::lock_guard<std::mutex> g(gDimChange);
  const uint64_t gen = gDimGeneration.load(std::memory_order_relaxed) + 1;
  if (upperName.empty()) {
    for (auto& b : gBucketGeneration) b.store(gen, std::memory_order_release);
  } else {
    gBucketGeneration[bucketOf(upperName)].store(gen, std::memory_order_release);
  }
  gDimGeneration.store(gen, std::memory_order_release);
}

void interp_notePreparedDimName(std::string_view upperName) { tNotedNames |= uint64_t(1) << bucketOf(upperName); }

size_t TpreparedLine::bytes() const {
  return sizeof(TpreparedLine) + (text ? sizeof(std::string) + text->capacity() + 1 : 0) +
         (compiled ? compiled->bytes() : 0);
}

bool interp_preparedValid(TpreparedLine& p) {
  const uint64_t tables = gTableGeneration.load(std::memory_order_acquire);
  if (p.tablesAt != tables && !tablesStillHold(p, tables)) return false;
  const uint64_t now = gDimGeneration.load(std::memory_order_acquire);
  if (now == p.dimsAt) return true;
  for (uint64_t m = p.dimNames; m; m &= m - 1)
    if (gBucketGeneration[std::countr_zero(m)].load(std::memory_order_acquire) > p.dimsAt) return false;
  p.dimsAt = now;
  return true;
}

void interp_prepareLine(TpreparedLine& p, const std::string& line, TrunOpts opts) {
  ++tPreparations;
  p.tablesAt = interp_tablesGeneration();
  p.dimsAt = gDimGeneration.load(std::memory_order_acquire);
  p.noSubst = opts.noSubst;
  p.silent = opts.silent;
  p.echoOff = opts.echoOff;
  p.compiled.reset();
  p.text.reset();
  p.entry = -1;
  p.consoleOnly = false;
  NoteScope noting(p);
  std::vector<std::string> words;
  std::string work;
  if (!interp_lineWords(words, work, line, opts)) {
    p.words = TprepWords::none;
    return;
  }
  const std::string keyword = str_upper(words[0]);
  p.entry = static_cast<int16_t>(interp_entryOf(keyword));
  p.consoleOnly = interp_isConsoleOnly(keyword);
  if (!p.consoleOnly)
    if (TcommandCompiler c = interp_compilerOf(p.entry)) p.compiled = c(words);
  if (p.compiled) {
    p.words = TprepWords::derived;
  } else if (work == line) {
    p.words = TprepWords::fromLine;
  } else {
    p.words = TprepWords::kept;
    work.shrink_to_fit();
    p.text = std::make_unique<std::string>(std::move(work));
  }
}

bool interp_preparedWords(std::vector<std::string>& words, const TpreparedLine& p, const std::string& line,
                          TrunOpts opts) {
  switch (p.words) {
    case TprepWords::none: return false;
    case TprepWords::fromLine: splitInto(words, line); return true;
    case TprepWords::kept: splitInto(words, *p.text); return true;
    case TprepWords::derived: break;
  }
  std::string work;
  return interp_lineWords(words, work, line, opts);
}

void interp_runPreparedLine(std::string& result, const std::string& line, TrunOpts opts, TlineSlot* slot) {
  // A slot whose line is running further up this thread (a line that runs
  // itself) is left to it: the nested run goes through the cache.
  if (slot && !TslotAccess::running(*slot)) {
    TslotAccess::run(*slot, result, line, opts);
    return;
  }
  std::shared_ptr<TpreparedLine> p = cached(line, opts);
  runPrepared(result, *p, line, opts);
}

void interp_setPreparedLines(bool on) { gOn.store(on); }
bool interp_preparedLines() { return gOn.load(std::memory_order_relaxed); }

size_t interp_preparedCacheSize() { return cache().size(); }
void interp_clearPreparedCache() { cache().clear(); }
uint64_t interp_preparationCount() { return tPreparations; }
