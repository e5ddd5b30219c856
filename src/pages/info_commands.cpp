// INFO, INFOPAGE and MAN: the information pages and help texts at the console
// and in page files.
#include <functional>

#include "common/console_io.h"
#include "common/datetime.h"
#include "common/files.h"
#include "common/globals.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/text.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "interp/subst.h"
#include "pages/pages.h"

namespace {

// Prints a substitution or symbol table's source or its lines.
void showTable(const TcmdArgs& a, const TsubstTable& t, bool data, const char* fileHead, const char* emptyText) {
  const auto& lines = t.lines();
  if (lines.empty()) {
    a.print(emptyText);
    return;
  }
  if (!data) {
    a.print(fileHead);
    a.print(lines[0]);
    return;
  }
  a.print("[" + num_str(static_cast<int64_t>(lines.size())) + " entries]");
  for (const auto& l : lines) a.print(" " + l);
}

std::string pad3(size_t n) {
  std::string s = num_str(static_cast<int64_t>(n));
  while (s.size() < 3) s.insert(s.begin(), ' ');
  return s;
}

// What distinguishes the twins INFOPAGE and MAN.
struct TpageKind {
  const char* headWord;    // second line of the report
  const char* titleHead;   // what a text's title line begins with
  const char* fileStem;    // FILE=_ name before the time stamp
  const char* fileExt;
  const char* savingWhat;  // in the saving and error lines
  const std::vector<std::string>& (*defaults)();
  std::string (*textOf)(const std::string& name);
};

std::string manTextOf(const std::string& name) {
  // The name is taken as a command line would be (substitutions and symbols
  // applied). A command's help comes from the keyword table, so no handler
  // runs; a word without a handler ("?", TEST, an unknown name) goes the
  // dispatcher's way, quietly: "?" prints its hint and TEST its line, and
  // the empty result makes the page's ERROR block.
  std::string line = name + " fl=e?";
  line = interp_applySymbols(interp_applySubst(line));
  std::string keyword = str_upper(str_split(str_normalized(line), ' ')[0]);
  if (interp_hasCommand(keyword)) return interp_helpOf(keyword);
  std::string result;
  interp_run(result, name + " fl=e?", {.quiet = true});
  return result;
}

std::string infoTextOf(const std::string& name) { return info_pageText(name); }

const TpageKind kInfoKind = {"Info: ", "Info: ", "./" PROG_TAG "_INFO_", ".qsinfo", "info pages",
                             pages_defaultInfoList, infoTextOf};
const TpageKind kManKind = {"Commands: ", "Help: ", "./" PROG_TAG "_MAN_", ".qsman", "manual pages",
                            pages_defaultManList, manTextOf};

// The report: head, search hits and one block per page not shown before.
std::string buildReport(const TpageKind& kind, const std::vector<std::string>& names, const std::string& pattern,
                        bool caseSensitive) {
  const bool searching = !pattern.empty();
  std::string hits;
  std::string blocks;
  std::vector<std::string> shown;
  for (const auto& name : names) {
    std::string text = kind.textOf(name);
    TopArrOfAnsiString lines = str_split(text, '\n');
    const std::string* title = nullptr;
    for (const auto& l : lines)
      if (l.rfind(kind.titleHead, 0) == 0) {
        title = &l;
        break;
      }
    if (!title) {
      blocks += "\n\n[" + name + "] ERROR\n\n";
      continue;
    }
    if (str_indexOf(shown, name) >= 0) continue;
    for (const auto& part : str_split(str_normalized(title->substr(std::string(kind.titleHead).size())), '/')) {
      std::string p = str_upper(str_normalized(part));
      if (str_indexOf(shown, p) < 0) shown.push_back(p);
    }
    if (!searching) {
      blocks += "\n\n[" + name + "]" + text;
      continue;
    }
    bool hit = false;
    for (size_t n = 0; n < lines.size(); ++n) {
      bool found = caseSensitive ? lines[n].find(pattern) != std::string::npos
                                 : str_findCi(lines[n], pattern) != std::string::npos;
      if (found) {
        hits += "> " + name + " line " + num_str(static_cast<int64_t>(n)) + "\n";
        hit = true;
      }
    }
    if (!hit) continue;
    blocks += "\n\n[" + name + "]" + lines[0];
    for (size_t n = 1; n < lines.size(); ++n) blocks += "\n" + pad3(n) + ": " + lines[n];
  }
  std::string head = std::string(PROG_TAG "\n") + kind.headWord + str_join(names, " ") + "\n";
  if (searching) head += (caseSensitive ? "Search:   " : "ISearch:  ") + pattern + "\n" + hits;
  return head + "\n\n" + blocks;
}

void runPages(const TpageKind& kind, std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::vector<std::string> names;
  std::string file;
  bool fileSet = false;
  std::string pattern;
  bool caseSensitive = false;
  std::string v;
  bool go = a.examine([&](const std::string& w) {
    if (str_keyValue(w, "FILE=", v)) {
      file = v;
      fileSet = true;
    } else if (str_keyValue(w, "ISEARCH=", v) || str_keyValue(w, "IS=", v)) {
      pattern = v;
    } else if (str_keyValue(w, "SEARCH=", v) || str_keyValue(w, "S=", v)) {
      pattern = v;
      caseSensitive = true;
    } else if (w.find('=') != std::string::npos) {
      return false;
    } else {
      names.push_back(str_upper(w));
    }
    return true;
  });
  if (!go || !a.run) return;
  if (names.empty()) names = kind.defaults();
  // An empty pattern means no search.
  std::string report = buildReport(kind, names, pattern, caseSensitive);
  if (a.outputOn()) {
    out_line("");
    out_line(report);
    out_line("");
  }
  if (!fileSet) return;
  if (file == "_") file = std::string(kind.fileStem) + dt_stampUtc() + kind.fileExt;
  if (!con_onConsoleThread()) {
    // Page files are written only for the operator at the console, never for
    // a line that arrived on a link or from the background process.
    result = "1";
    a.print("...page files are written only at the console: " + file);
    return;
  }
  if (a.outputOn()) {
    out_line("");
    out_line(std::string("...saving " PROG_NAME " ") + kind.savingWhat + " file " + file);
  }
  std::string err;
  if (file.empty() || !file_writeAtomic(file, report, err))
    a.print(std::string("...error saving " PROG_NAME " ") + kind.savingWhat + " file " + file);
}

}  // namespace

void cmd_info(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  int cols = 0;
  std::string v;
  bool refused = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (a.common(w)) {
      if (a.stopped()) return;
      continue;
    }
    std::string u = str_upper(w);
    if (u == "SUB_FILE" || u == "SUB_DATA") {
      showTable(a, *interp_substTable(), u == "SUB_DATA", "Substitutions file path:", "Substitutions list is empty");
    } else if (u == "SYM_FILE" || u == "SYM_DATA") {
      showTable(a, *interp_symbolTable(), u == "SYM_DATA", "Symbols file path:", "Symbols list is empty");
    } else if (u == "DIM") {
      if (a.outputOn()) dim_showInfo("", 4, false);
    } else if (str_keyValue(u, "DIM=", v)) {
      if (a.outputOn()) dim_showInfo(v, cols, false);
    } else if (str_keyValue(u, "DIMH=", v)) {
      if (a.outputOn()) dim_showInfo(v, cols, true);
    } else if (str_keyValue(u, "DIMSPLIT=", v)) {
      int64_t n = 0;
      cols = num_parseInt(v, n) && n >= INT32_MIN && n <= INT32_MAX ? static_cast<int>(n) : 0;
    } else {
      std::string page = info_pageText(u);
      if (page.empty()) {
        a.paramError(w);
        refused = true;
      } else if (a.outputOn()) {
        out_line(page);
      }
    }
  }
  result = refused ? "1" : "0";
}

void cmd_infoPage(std::string& result, std::vector<std::string>& words) { runPages(kInfoKind, result, words); }

void cmd_man(std::string& result, std::vector<std::string>& words) { runPages(kManKind, result, words); }
