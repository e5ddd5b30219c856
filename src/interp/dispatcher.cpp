#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "common/errors.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "interp/interp.h"
#include "interp/dispatcher_internal.h"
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
  interp_commandsChanged();
}

void interp_addCompiler(const std::string& keyword, TcommandCompiler compiler) {
  auto& t = table();
  auto it = t.byKeyword.find(str_upper(keyword));
  if (it != t.byKeyword.end()) t.compilers[it->second] = compiler;
  interp_commandsChanged();
}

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

void interp_runWords(std::string& result, std::vector<std::string>& words, int32_t entry, bool quiet,
                     bool consoleOnly) {
  if (tRefused && consoleOnly) return;
  auto& t = table();
  if (entry >= 0 && t.entries[static_cast<size_t>(entry)].handler) {
    t.entries[static_cast<size_t>(entry)].handler(result, words);
    if (entry == 0 && result == "1") flag_set(qsf_finish);
    return;
  }
  const std::string keyword = str_upper(words[0]);
  if (keyword == "?") {
    for (const char* l : kHint) out_line(l);
    return;
  }
  if (keyword == "TEST") {
    out_line("TEST");
    return;
  }
  if (!keyword.empty() && echoOn() && !quiet) {
    out_line("Invalid command");
    out_line(" > " + keyword);
  }
}

int32_t interp_entryOf(const std::string& keyword) {
  auto& t = table();
  auto it = t.byKeyword.find(keyword);
  return it == t.byKeyword.end() ? -1 : static_cast<int32_t>(it->second);
}

TcommandCompiler interp_compilerOf(int32_t entry) {
  auto& t = table();
  if (entry < 0 || !t.entries[static_cast<size_t>(entry)].handler) return nullptr;
  return t.compilers[static_cast<size_t>(entry)];
}

namespace {

// The line a silent run runs for line: after a leading "NOSUB " (which sets
// noSubst) every FL= word gets an "e", or the first word " fl=e". False for
// an empty line.
bool silentLine(std::string& out, const std::string& line, bool& noSubst) {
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

}  // namespace

bool interp_lineWords(std::vector<std::string>& words, std::string& work, const std::string& line, TrunOpts opts) {
  bool noSubst = opts.noSubst;
  if (opts.silent) {
    if (!silentLine(work, line, noSubst)) return false;
  } else {
    str_normalizeSpaces(work, line);
    if (opts.echoOff) work = interp_flEcho(work, false, TflMark::Letters, " fl=e");
  }
  if (!noSubst) {
    // What the tables are applied to is noted for a preparation under way,
    // so that a later table change renews it only when it could touch it.
    interp_notePreparedTableText(work);
    work = interp_applySubst(work);
    interp_notePreparedTableText(work);
    work = interp_applySymbols(work);
  }
  words = str_split(work, ' ');
  return true;
}

namespace {

// A handler may change its words: each nesting depth runs on its own copy.
thread_local std::vector<std::string> tWordCopies[kDispatchNestMax + 1];

// Sets the console-only refusal for a scope and restores what it was.
class RefusalScope {
 public:
  RefusalScope() : was_(tRefused) { tRefused = true; }
  ~RefusalScope() { tRefused = was_; }
  RefusalScope(const RefusalScope&) = delete;
  RefusalScope& operator=(const RefusalScope&) = delete;

 private:
  bool was_;
};

// Runs one line one nesting level deeper: result starts empty, the depth
// bound and any exception give "_ERR_".
void runNested(std::string& result, const std::string& line, TrunOpts opts, TlineSlot* slot) {
  result.clear();
  if (tDepth >= kDispatchNestMax) {
    result = "_ERR_";
    return;
  }
  DepthGuard guard;
  try {
    if (interp_preparedLines()) {
      interp_runPreparedLine(result, line, opts, slot);
      return;
    }
    std::vector<std::string>& words = interp_wordCopy();
    std::string work;
    if (!interp_lineWords(words, work, line, opts)) return;
    const std::string keyword = str_upper(words[0]);
    interp_runWords(result, words, interp_entryOf(keyword), opts.quiet, interp_isConsoleOnly(keyword));
  } catch (...) {
    result = "_ERR_";
  }
}

}  // namespace

std::vector<std::string>& interp_wordCopy() { return tWordCopies[tDepth]; }

void interp_run(std::string& result, const std::string& line, TrunOpts opts, TlineSlot* slot) {
  if (&result == &line) {
    // The line is read after result is cleared: run from a copy.
    const std::string copy = line;
    interp_run(result, copy, opts, slot);
    return;
  }
  if (!opts.silent) {
    runNested(result, line, opts, slot);
    return;
  }
  // Console-only commands are refused by the dispatcher itself, on the
  // keyword after substitution and at every depth: a line whose text merely
  // begins like one (a substitution head such as MANUAL_ON) runs.
  RefusalScope refused;
  opts.quiet = true;
  result.clear();
  try {
    // An empty silent line (blanks and control characters only) runs nothing.
    const bool blank = std::all_of(line.begin(), line.end(), [](unsigned char c) { return c <= ' '; });
    if (!blank) runNested(result, line, opts, slot);
  } catch (...) {
    result = "_ERR_EXC_";
  }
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
