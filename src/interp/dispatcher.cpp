#include <atomic>
#include <mutex>
#include <unordered_map>

#include "common/errors.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "interp/interp.h"
#include "interp/prepared.h"
#include "interp/subst.h"

namespace {

// The keyword groups in the order of the dispatcher's table.
const std::vector<std::vector<std::string>> kGroups = {
    {"FINISH", "END", "QUIT", "EXIT"},
    {"CLRS"},
    {"PRINTLINE"},
    {"HEAPSTS"},
    {"FPCHEAPSTS"},
    {"FLAG"},
    {"LOADSUB"},
    {"LOADSYM"},
    {"MACRO"},
    {"PROMPT"},
    {"INFO"},
    {"INFOPAGE"},
    {"MAN"},
    {"PROC"},
    {"PROCTEST", "PLT", "TPL"},
    {"REPORT", "REP"},
    {"EVAL"},
    {"DIMNEW", "NEWDIM"},
    {"DIMDEL", "DELDIM"},
    {"DIMDELALL", "DELALLDIM"},
    {"DIMREAD", "READ"},
    {"DIMWRITE", "WRITE"},
    {"DIMOP"},
    {"PUTVAL", "PUT"},
    {"CMP"},
    {"DIMCOM", "COM"},
    {"DIMLOG", "LOG"},
    {"DIMSEND", "SEND", "SND"},
    {"DIMSTAT", "STAT"},
    {"IF"},
    {"EMPTYQ"},
    {"OS"},
    {"DIMEXE", "EXE"},
    {"TESTCRYP"},
    {"NUVCONFR"},
    {"NUVCONFW"},
    {"NUVUPDATE", "NUVUPD"},
    {"DIMSWAP", "SWAP"},
};

// Help titles that are not keywords.
bool isTitleOnly(const std::string& k) { return k == "DIMCOM" || k == "DIMLOG"; }

struct Table {
  std::vector<TcmdEntry> entries;
  std::vector<TcommandCompiler> compilers;  // by entry, nullptr none
  std::unordered_map<std::string, size_t> byKeyword;
  Table() {
    for (const auto& g : kGroups) {
      TcmdEntry e;
      e.keywords = g;
      std::string h = "\nHelp: ";
      for (size_t i = 0; i < g.size(); ++i) h += (i ? "/" : "") + g[i];
      e.help = h;
      for (const auto& k : g)
        if (!isTitleOnly(k)) byKeyword[k] = entries.size();
      entries.push_back(std::move(e));
    }
    compilers.resize(entries.size(), nullptr);
  }
};

// Changes whenever a handler or a compiler is attached.
std::atomic<uint64_t> gCommandGeneration{1};

Table& table() {
  static Table t;
  return t;
}

const std::string kEmpty;

thread_local int tDepth = 0;
thread_local bool tRefused = false;

const char* const kHint[] = {
    "To get some help type the commands",
    " \"INFO HELP\", \"INFOPAGE HELP\", \"MAN HELP\",",
    " or \"commandname HELP\" for help on a specific command.",
    "The command \"INFOPAGE FL=e FILE=_\" will save in the same",
    " directory of the program a file containing all the infopage;",
    " the file is named in the format \"" PROG_TAG "_INFO_....qsinfo\".",
    "The command \"MAN FL=e FILE=_\" will save in the same",
    " directory of the program a file containing all the commands;",
    " the file is named in the format \"" PROG_TAG "_MAN_....qsman\".",
    "To get some help on installing and configuring the " PROG_NAME,
    " program type the command \"INFO INSTALL\".",
    "",
};

struct DepthGuard {
  DepthGuard() { ++tDepth; }
  ~DepthGuard() { --tDepth; }
};

}  // namespace

namespace {

// The group of a keyword the start-up registers; a keyword the table does
// not know is a fault of the program's assembly, refused at start.
size_t registeredGroup(const std::string& keyword, const char* what) {
  auto& t = table();
  auto it = t.byKeyword.find(str_upper(keyword));
  if (it == t.byKeyword.end())
    throw ZError("interp", "EKeyword", std::string(what) + " for the unknown keyword \"" + keyword + "\"");
  return it->second;
}

}  // namespace

void interp_addCommand(const std::string& keyword, THandler handler) {
  table().entries[registeredGroup(keyword, "a handler")].handler = handler;
  gCommandGeneration.fetch_add(1);
}

void interp_addCompiler(const std::string& keyword, TcommandCompiler compiler) {
  auto& t = table();
  auto it = t.byKeyword.find(str_upper(keyword));
  if (it != t.byKeyword.end()) t.compilers[it->second] = compiler;
  gCommandGeneration.fetch_add(1);
}

uint64_t interp_commandGeneration() { return gCommandGeneration.load(std::memory_order_acquire); }

void interp_setHelp(const std::string& keyword, const std::string& help) {
  table().entries[registeredGroup(keyword, "a help text")].help = help;
}

const std::string& interp_helpOf(const std::string& keyword) {
  auto& t = table();
  auto it = t.byKeyword.find(str_upper(keyword));
  return it == t.byKeyword.end() ? kEmpty : t.entries[it->second].help;
}

bool interp_hasCommand(const std::string& keyword) {
  auto& t = table();
  auto it = t.byKeyword.find(str_upper(keyword));
  return it != t.byKeyword.end() && t.entries[it->second].handler != nullptr;
}

const std::vector<TcmdEntry>& interp_commandTable() { return table().entries; }

void interp_setConsoleOnlyRefused(bool refused) { tRefused = refused; }
bool interp_consoleOnlyRefused() { return tRefused; }

bool interp_isConsoleOnly(const std::string& k) {
  return k == "?" || k == "END" || k == "QUIT" || k == "EXIT" || k == "FINISH" || k == "INFO" ||
         k == "INFOPAGE" || k == "MAN";
}

int interp_nestDepth() { return tDepth; }

std::string interp_helpStub(std::initializer_list<const char*> keywords) {
  std::string h = "\nHelp: ";
  bool first = true;
  for (const char* k : keywords) {
    if (!first) h += "/";
    h += k;
    first = false;
  }
  return h;
}

namespace {

// What the dispatcher does with a line's words once they are known: the
// console-only refusal, "?", TEST, the keyword's handler.
void runWords(std::string& result, std::vector<std::string>& words, const std::string& keyword, int32_t entry,
              bool quiet, bool consoleOnly) {
  if (tRefused && consoleOnly) return;
  if (keyword == "?") {
    for (const char* l : kHint) out_line(l);
    return;
  }
  if (keyword == "TEST") {
    out_line("TEST");
    return;
  }
  auto& t = table();
  if (entry < 0 || !t.entries[static_cast<size_t>(entry)].handler) {
    if (!keyword.empty() && echoOn() && !quiet) {
      out_line("Invalid command");
      out_line(" > " + keyword);
    }
    return;
  }
  t.entries[static_cast<size_t>(entry)].handler(result, words);
  if (entry == 0 && result == "1") flag_set(qsf_finish);
}

int32_t entryOf(const std::string& keyword) {
  auto& t = table();
  auto it = t.byKeyword.find(keyword);
  return it == t.byKeyword.end() ? -1 : static_cast<int32_t>(it->second);
}

// The words of a tidy line after substitutions and symbols.
void wordsOf(std::vector<std::string>& words, std::string& work, bool noSubst) {
  if (!noSubst) {
    work = interp_applySubst(work);
    work = interp_applySymbols(work);
  }
  words = str_split(work, ' ');
}

// A handler may change its words: each nesting depth runs on its own copy.
thread_local std::vector<std::string> tWordCopies[kDispatchNestMax + 1];

// Runs one line's work one nesting level deeper: result starts empty, the
// depth bound and any exception give "_ERR_".
template <class Body>
void runNested(std::string& result, Body&& body) {
  result.clear();
  if (tDepth >= kDispatchNestMax) {
    result = "_ERR_";
    return;
  }
  DepthGuard guard;
  try {
    body();
  } catch (...) {
    result = "_ERR_";
  }
}

}  // namespace

void interp_prepareLine(TpreparedLine& p, const std::string& line, bool noSubst) {
  p.stamp = TprepStamp::now();
  p.noSubst = noSubst;
  p.source = line;
  p.compiled.reset();
  std::string work;
  str_normalizeSpaces(work, line);
  wordsOf(p.words, work, noSubst);
  p.keyword = str_upper(p.words[0]);
  p.entry = entryOf(p.keyword);
  p.consoleOnly = interp_isConsoleOnly(p.keyword);
  if (p.entry >= 0 && !p.consoleOnly) {
    TcommandCompiler c = table().compilers[static_cast<size_t>(p.entry)];
    if (c && table().entries[static_cast<size_t>(p.entry)].handler) p.compiled = c(p.words);
  }
  p.wordsKept = !p.compiled;
  if (!p.wordsKept) std::vector<std::string>().swap(p.words);
}

void interp_runPrepared(std::string& result, TpreparedLine& p, bool quiet) {
  runNested(result, [&] {
    // A compiled command stands for a handler that is there and a keyword
    // that is neither console-only, "?" nor TEST: it runs at once.
    if (p.compiled && p.compiled->run(result)) return;
    std::vector<std::string>& words = tWordCopies[tDepth];
    if (p.wordsKept) {
      words = p.words;
    } else {
      std::string work;
      str_normalizeSpaces(work, p.source);
      wordsOf(words, work, p.noSubst);
    }
    runWords(result, words, p.keyword, p.entry, quiet, p.consoleOnly);
  });
}

void interp_execCommand(std::string& result, const std::string& line, bool quiet, bool noSubst) {
  if (interp_preparedLines()) {
    interp_execCached(result, line, quiet, noSubst);
    return;
  }
  // The line is copied before result is cleared: a caller may pass one text as both.
  std::string work;
  str_normalizeSpaces(work, line);
  runNested(result, [&] {
    std::vector<std::string> words;
    wordsOf(words, work, noSubst);
    std::string keyword = str_upper(words[0]);
    runWords(result, words, keyword, entryOf(keyword), quiet, interp_isConsoleOnly(keyword));
  });
}

std::string interp_exec(const std::string& line, bool quiet, bool noSubst) {
  std::string r;
  interp_execCommand(r, line, quiet, noSubst);
  return r;
}

bool interp_silentLine(std::string& out, const std::string& line, bool& noSubst) {
  std::string s;
  str_normalizeSpaces(s, line);
  if (str_startsWithCi(s, "NOSUB ")) {
    s.erase(0, 6);
    noSubst = true;
  }
  if (s.empty()) return false;
  out = interp_flEcho(s, false, TflMark::Append, " fl=e");
  return true;
}

void interp_execSilent(std::string& result, const std::string& line, bool noSubst) {
  // The line is copied before result is cleared: a caller may pass one text as both.
  std::string s;
  str_normalizeSpaces(s, line);
  result.clear();
  bool wasRefused = tRefused;
  tRefused = true;
  try {
    // Console-only commands are refused by the dispatcher itself, on the
    // keyword after substitution and at every depth (tRefused): a line whose
    // text merely begins like one (a substitution head such as MANUAL_ON)
    // runs.
    std::string silent;
    if (interp_silentLine(silent, s, noSubst)) interp_execCommand(result, silent, true, noSubst);
  } catch (...) {
    result = "_ERR_EXC_";
  }
  tRefused = wasRefused;
}

std::string interp_flEcho(const std::string& line, bool echo, TflMark mark, const char* whenNone) {
  const char letter = echo ? 'E' : 'e';
  const char other = echo ? 'e' : 'E';
  std::vector<std::string> words = str_split(line, ' ');
  bool anyFl = false;
  for (auto& w : words) {
    if (!str_startsWithCi(w, "FL=")) continue;
    anyFl = true;
    if (mark == TflMark::Append) {
      w += letter;
    } else if (w.find_first_of("eE", 3) != std::string::npos) {
      for (size_t i = 3; i < w.size(); ++i)
        if (w[i] == other) w[i] = letter;
    } else {
      w.insert(3, 1, letter);
    }
  }
  if (!anyFl && *whenNone && !words.empty()) words[0] += whenNone;
  return str_join(words, " ");
}

// ---- handler conventions ----

TcmdArgs::TcmdArgs(std::string& r, std::vector<std::string>& w, const char* startResult) : result(r), words(w) {
  result = startResult;
}

bool TcmdArgs::flagWord(const std::string& word) {
  if (!str_startsWithCi(word, "FL=")) return false;
  std::string l = word.substr(3);
  if (l.find('?') != std::string::npos) {
    result = interp_helpOf(words[0]);
    stopped_ = true;
    run = false;
    return true;
  }
  if (l.find('e') != std::string::npos)
    echo = false;
  else if (l.find('E') != std::string::npos)
    echo = true;
  letters += l;
  return true;
}

bool TcmdArgs::common(const std::string& word) {
  if (flagWord(word)) return true;
  if (str_equalsCi(word, "HELP")) {
    run = false;
    printHelp();
    return true;
  }
  return false;
}

bool TcmdArgs::outputOn() const { return echo && echoOn(); }

bool TcmdArgs::hasLetter(char c) const { return letters.find(c) != std::string::npos; }

bool TcmdArgs::hasLetterCi(char c) const {
  return hasLetter(str_upperChar(c)) || hasLetter(static_cast<char>(str_upperChar(c) + 32));
}

void TcmdArgs::paramError(const std::string& word, const std::string& number) {
  result = number;
  print(str_upper(words[0]) + " err." + number + ": parameter \"" + str_upper(word) + "\" not valid.");
}

void TcmdArgs::print(const std::string& line) const {
  if (outputOn()) out_line(line);
}

void TcmdArgs::printHelp() const {
  if (outputOn()) out_line(interp_helpOf(words[0]));
}
