#include "interp/subst.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "common/output.h"
#include "interp/interp.h"
#include "interp/prepared.h"
#include "interp/source.h"

// Finds every pattern of a table in one pass over a line (Aho-Corasick over
// upper-cased bytes), so the cost of a line hardly grows with the table.
struct TpatternIndex {
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;  // sorted by byte
    int fail = 0;
    int dict = -1;  // nearest node on the fail chain that ends a pattern
    std::vector<uint32_t> ends;
  };
  std::vector<Node> nodes{1};
  std::array<int, 256> rootNext{};  // dense first step (0: stay at the root)
  std::unordered_map<std::string, std::string> reverse;

  int child(int s, unsigned char c) const {
    if (s == 0) return rootNext[c];
    const auto& n = nodes[static_cast<size_t>(s)].next;
    auto it = std::lower_bound(n.begin(), n.end(), c, [](const auto& p, unsigned char b) { return p.first < b; });
    return it != n.end() && it->first == c ? it->second : 0;
  }

  void add(const std::string& keyUpper, uint32_t entry) {
    int s = 0;
    for (unsigned char c : keyUpper) {
      int t = child(s, c);
      if (t == 0) {
        t = static_cast<int>(nodes.size());
        nodes.emplace_back();
        if (s == 0) {
          rootNext[c] = t;
        } else {
          auto& n = nodes[static_cast<size_t>(s)].next;
          auto it = std::lower_bound(n.begin(), n.end(), c, [](const auto& p, unsigned char b) { return p.first < b; });
          n.insert(it, {c, t});
        }
      }
      s = t;
    }
    nodes[static_cast<size_t>(s)].ends.push_back(entry);
  }

  void finish() {
    std::vector<int> queue;
    for (int c = 0; c < 256; ++c)
      if (rootNext[static_cast<size_t>(c)]) queue.push_back(rootNext[static_cast<size_t>(c)]);
    for (size_t q = 0; q < queue.size(); ++q) {
      int u = queue[q];
      for (const auto& [c, v] : nodes[static_cast<size_t>(u)].next) {
        int f = nodes[static_cast<size_t>(u)].fail;
        while (f != 0 && child(f, c) == 0) f = nodes[static_cast<size_t>(f)].fail;
        int fv = child(f, c);
        Node& nv = nodes[static_cast<size_t>(v)];
        nv.fail = fv;
        nv.dict = nodes[static_cast<size_t>(fv)].ends.empty() ? nodes[static_cast<size_t>(fv)].dict : fv;
        queue.push_back(v);
      }
    }
  }

  // Appends to found every entry whose key occurs in text (any case).
  void scan(std::string_view text, std::vector<uint32_t>& found) const {
    int s = 0;
    for (char ch : text) {
      auto c = static_cast<unsigned char>(str_upperChar(ch));
      int t;
      while ((t = child(s, c)) == 0 && s != 0) s = nodes[static_cast<size_t>(s)].fail;
      s = t;
      for (int d = nodes[static_cast<size_t>(s)].ends.empty() ? nodes[static_cast<size_t>(s)].dict : s; d > 0;
           d = nodes[static_cast<size_t>(d)].dict) {
        const auto& e = nodes[static_cast<size_t>(d)].ends;
        found.insert(found.end(), e.begin(), e.end());
      }
    }
  }
};

namespace {

bool isHead(const std::string& l) { return l.size() > 1 && l[0] == '>'; }

const char* const kNotes =
    "\nNotes on substitution and symbol files:\n"
    "- patterns are compared without regard to case; a blank in a pattern matches one blank;\n"
    "- patterns are applied in file order, each to the line as it was typed, so a pattern\n"
    "  that is part of a longer one must come after it; keep patterns unique;\n"
    "- a symbol pattern must end where a word of the line ends;\n"
    "- TYPE=<label> names the table in the loading messages;\n"
    "- a line typed as \"NOSUB <command>\" runs without substitutions and symbols;\n"
    "- lines meant for SEND should carry \"fl=e\" so that the received command runs silently.";

}  // namespace

TtableSlot substTable;
TtableSlot symbolTable;

void TtableSlot::store(std::shared_ptr<const TsubstTable> t) {
  std::shared_ptr<const TsubstTable> old;
  {
    std::lock_guard<std::mutex> g(m_);
    old = p_;
    p_ = t;
    entries_.store(t ? t->entryCount() : 0, std::memory_order_release);
  }
  // Told after the swap: a line prepared meanwhile under the new table is
  // checked against these changes too, which only costs it a renewal.
  const TsubstTable& before = old ? *old : *TsubstTable::empty();
  const TsubstTable& after = t ? *t : *TsubstTable::empty();
  interp_tablePatternsChanged(TsubstTable::changedPatterns(before, after));
  // the old table is released here, outside the lock
}

TsubstTable::~TsubstTable() = default;

const std::shared_ptr<const TsubstTable>& TsubstTable::empty() {
  static const std::shared_ptr<const TsubstTable> e(new TsubstTable);
  return e;
}

std::shared_ptr<const TsubstTable> TsubstTable::build(Kind kind, TopArrOfAnsiString lines) {
  std::shared_ptr<TsubstTable> t(new TsubstTable);
  t->kind_ = kind;
  if (kind == symbols)
    for (auto& l : lines) {
      l = str_normalized(l);
      if (l.compare(0, 2, "> ") == 0) l.erase(1, 1);
    }
  t->index_ = std::make_unique<TpatternIndex>();
  const std::string* head = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (isHead(l)) {
      head = &l;
      if (i + 1 < lines.size() && !lines[i + 1].empty() && lines[i + 1][0] != '>')
        t->index_->reverse.emplace(str_upper(l.substr(1)), lines[i + 1]);
      continue;
    }
    if (l.empty() || l[0] == '>' || !head) continue;  // a pattern without a head does nothing
    Entry e{str_upper(l), head->substr(1)};
    // A symbol must end where a word of the line ends: the key carries the
    // blank that follows it (the line is scanned with a blank appended).
    t->index_->add(kind == symbols ? e.patternUpper + " " : e.patternUpper, static_cast<uint32_t>(t->entries_.size()));
    t->entries_.push_back(std::move(e));
  }
  t->index_->finish();
  if (kind == symbols) t->nuv_ = interp_parseNuvSections(lines);
  t->lines_ = std::move(lines);
  return t;
}

std::string TsubstTable::apply(const std::string& command) const {
  std::string work = command;
  if (!entries_.empty()) {
    std::vector<uint32_t> found;
    // The test looks at the command as passed in, so replacements never chain.
    if (kind_ == symbols)
      index_->scan(command + " ", found);
    else
      index_->scan(command, found);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (uint32_t e : found) str_replaceAllCi(work, entries_[e].patternUpper, entries_[e].replacement);
  }
  if (kind_ == symbols) str_normalizeSpaces(work, std::string(work));
  return work;
}

std::vector<std::string_view> TsubstTable::changedPatterns(const TsubstTable& before, const TsubstTable& after) {
  // A line's result depends only on the entries whose pattern occurs in it,
  // taken in table order: the entries both tables begin and end with alike
  // do the same; everything between may differ.
  const auto& a = before.entries_;
  const auto& b = after.entries_;
  auto same = [](const Entry& x, const Entry& y) {
    return x.patternUpper == y.patternUpper && x.replacement == y.replacement;
  };
  size_t head = 0, tail = 0;
  while (head < a.size() && head < b.size() && same(a[head], b[head])) ++head;
  while (tail < a.size() - head && tail < b.size() - head && same(a[a.size() - 1 - tail], b[b.size() - 1 - tail]))
    ++tail;
  std::vector<std::string_view> changed;
  for (size_t i = head; i < a.size() - tail; ++i) changed.push_back(a[i].patternUpper);
  for (size_t i = head; i < b.size() - tail; ++i) changed.push_back(b[i].patternUpper);
  return changed;
}

std::string TsubstTable::reverse(const std::string& text) const {
  if (!index_) return text;
  auto it = index_->reverse.find(str_upper(text));
  return it == index_->reverse.end() ? text : it->second;
}

namespace {

std::shared_ptr<const TsubstTable> loaded(const TtableSlot& t) {
  auto p = t.load();
  return p ? p : TsubstTable::empty();
}

}  // namespace

std::shared_ptr<const TsubstTable> interp_substTable() { return loaded(substTable); }
std::shared_ptr<const TsubstTable> interp_symbolTable() { return loaded(symbolTable); }

bool interp_tablesEmpty() { return !substTable.hasEntries() && !symbolTable.hasEntries(); }

std::string interp_applySubst(const std::string& line) { return interp_substTable()->apply(line); }

std::string interp_applySymbols(const std::string& line) {
  auto t = symbolTable.load();
  return t ? t->apply(line) : str_normalized(line);
}

std::string interp_reverseSymbol(const std::string& text) { return interp_symbolTable()->reverse(text); }

void cmd_loadSubst(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::string label = "Subst.", source;
  bool haveSource = false;
  if (!a.examine([&](const std::string& w) {
        std::string v;
        if (str_startsWithCi(w, "FILE=") || str_startsWithCi(w, "RAM=")) {
          if (!haveSource) source = w;
          haveSource = true;
        } else if (str_keyValue(w, "TYPE=", v)) {
          if (label == "Subst.") label = v;
        } else {
          return false;
        }
        return true;
      }))
    return;
  if (!a.run) {
    a.print(kNotes);
    a.print("");
    return;
  }
  std::string text = interp_loadSourceShown(a, label, source);
  result = text;
  if (text.empty()) return;  // a failed load keeps the table in use
  bool sym = str_upper(words[0]) == "LOADSYM";
  auto table = TsubstTable::build(sym ? TsubstTable::symbols : TsubstTable::substitutions, interp_sourceLines(text));
  (sym ? symbolTable : substTable).store(std::move(table));
}
