// REPORT (REP): one line per symbol or DIM address with its name, address and
// current value.
#include <sys/stat.h>

#include "common/files.h"
#include "common/output.h"
#include "common/text.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "interp/subst.h"
#include "nuv/nuv_symbols.h"
#include "pages/pages.h"

namespace {

// Item files are small lists; anything larger is refused rather than read
// into memory whole.
constexpr long long kItemFileMax = 1024 * 1024;

bool isErr(const std::string& r) { return str_startsWithCi(r, "_ERR"); }

// The name an address without a symbol of its own gets from the device
// network's reply symbols: the NUV section of the DIM the address names.
// For other addresses the translation only tidies and upper-cases them.
void reverseDeviceSymbols(std::string& name, const std::string& dimName) {
  std::string out;
  nuv_reverseSymbols(out, dimName, name);
  name = out;
}

void addItems(TopArrOfAnsiString& items, const std::string& text, bool tidy) {
  for (const auto& piece : str_split(text, ',')) {
    std::string p = tidy ? str_normalized(piece) : piece;
    if (!p.empty()) items.push_back(p);
  }
}

}  // namespace

void cmd_report(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::string listText, file, v;
  bool haveFile = false, evalMode = false, inList = false;
  TopArrOfAnsiString listWords;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (inList) {
      // Every word up to =LIST is an item, FL= and HELP included.
      if (str_equalsCi(w, "=LIST")) {
        inList = false;
        listText = str_join(listWords, ",");
      } else {
        listWords.push_back(w);
      }
      continue;
    }
    if (a.common(w)) {
      if (a.stopped()) return;
      continue;
    }
    if (str_equalsCi(w, "LIST=")) {
      inList = true;
      listWords.clear();
    } else if (str_keyValue(w, "LIST=", v) || str_keyValue(w, "L", v)) {
      listText = v;
    } else if (str_keyValue(w, "FILE=", v) || str_keyValue(w, "F", v)) {
      file = v;
      haveFile = true;
    } else if (str_keyValue(w, "MODE=", v) || str_keyValue(w, "M", v)) {
      evalMode = str_equalsCi(v, "E");
    } else {
      a.paramError(w);
    }
  }
  if (inList) listText = str_join(listWords, ",");  // a list left open ends with the line
  if (!a.run || result != "0" || !a.outputOn()) return;

  TopArrOfAnsiString items;
  addItems(items, listText, false);
  if (haveFile) {
    out_line("...loading test file " + file_shownPath(file) + " ...");
    struct stat st {};
    std::string text;
    if (::stat(file.c_str(), &st) == 0 && st.st_size > kItemFileMax) {
      out_line("...load file error: the file is larger than 1 MiB.");
    } else if (!file_readText(file, text)) {
      out_line("...load file error.");
    } else {
      for (const auto& line : str_split(text, '\n')) addItems(items, line, true);
    }
  }

  for (const auto& item : items) {
    std::string name = item;
    std::string address = interp_applySymbols(item);
    if (address == item) name = interp_reverseSymbol(address);
    if (name == address) {
      TopArrOfAnsiString parts = str_split(address, '.');
      if (parts.size() >= 2 && !parts[0].empty()) reverseDeviceSymbols(name, parts[0]);
    }
    std::string value;
    interp_run(value, (evalMode ? "eval fl=e " : "read fl=e ") + address, {.silent = true});
    if (isErr(value))
      out_line(" -> DIM ERROR: " + name + " (" + address + ")");
    else
      out_line(" -> " + name + " (" + address + ") = " + value);
  }
  result = "0";
}
