#include <mutex>
#include <unordered_map>

#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "interp/interp.h"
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

void interp_addCommand(const std::string& keyword, THandler handler) {
  auto& t = table();
  auto it = t.byKeyword.find(str_upper(keyword));
  if (it != t.byKeyword.end()) t.entries[it->second].handler = handler;
}

void interp_setHelp(const std::string& keyword, const std::string& help) {
  auto& t = table();
  auto it = t.byKeyword.find(str_upper(keyword));
  if (it != t.byKeyword.end()) t.entries[it->second].help = help;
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

void interp_execCommand(std::string& result, const std::string& line, bool quiet, bool noSubst) {
  // The line is copied before result is cleared: a caller may pass one text as both.
  std::string work;
  str_normalizeSpaces(work, line);
  result.clear();
  if (tDepth >= kDispatchNestMax) {
    result = "_ERR_";
    return;
  }
  DepthGuard guard;
  try {
    if (!noSubst) {
      work = interp_applySubst(work);
      work = interp_applySymbols(work);
    }
    std::vector<std::string> words = str_split(work, ' ');
    std::string keyword = str_upper(words[0]);
    if (tRefused && interp_isConsoleOnly(keyword)) return;
    if (keyword == "?") {
      for (const char* l : kHint) out_line(l);
      return;
    }
    if (keyword == "TEST") {
      out_line("TEST");
      return;
    }
    auto& t = table();
    auto it = t.byKeyword.find(keyword);
    if (it == t.byKeyword.end() || !t.entries[it->second].handler) {
      if (!keyword.empty() && echoOn() && !quiet) {
        out_line("Invalid command");
        out_line(" > " + keyword);
      }
      return;
    }
    t.entries[it->second].handler(result, words);
    if (it->second == 0 && result == "1") flag_set(qsf_finish);
  } catch (...) {
    result = "_ERR_";
  }
}

std::string interp_exec(const std::string& line, bool quiet, bool noSubst) {
  std::string r;
  interp_execCommand(r, line, quiet, noSubst);
  return r;
}

void interp_execSilent(std::string& result, const std::string& line, bool noSubst) {
  std::string s;
  str_normalizeSpaces(s, line);
  result.clear();
  bool wasRefused = tRefused;
  tRefused = true;
  try {
    if (str_startsWithCi(s, "NOSUB ")) {
      s.erase(0, 6);
      noSubst = true;
    }
    // Console-only commands are refused by the dispatcher itself, on the
    // keyword after substitution and at every depth (tRefused): a line whose
    // text merely begins like one (a substitution head such as MANUAL_ON)
    // runs.
    if (!s.empty()) interp_execCommand(result, interp_flEcho(s, false, TflMark::Append, " fl=e"), true, noSubst);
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
