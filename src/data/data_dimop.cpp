// DIMOP: one operation element by element over a run of DIM elements, and
// the display form that lists a run's values in one line.
#include <algorithm>

#include "common/files.h"
#include "common/numbers.h"
#include "common/text.h"
#include "data/data_internal.h"
#include "dim/dim_store.h"
#include "dim/nuv_names.h"
#include "interp/interp.h"
#include "interp/source.h"

namespace {

enum class Source { Address, Literal, List, Display };

// The address of element index of the DIM that a resolved address names.
std::string elemAddress(const TdimAdrData& a, int64_t index) {
  if (a.isData) return a.name + "." + num_str(index);
  int64_t e = index / kNuvPageBytes, n = index % kNuvPageBytes / kNuvItems, i = index % kNuvItems;
  return a.name + "." + nuvEventNames[e] + "." + nuvAddrNodeNames[n] + "." + nuvDataNames[i];
}

// The operation of one element: every " SRC " of the OP text, then every
// " DST ", replaced by the source and destination texts; a leading "COPY "
// removed. The markers are first set in the OP text alone, so a source text
// that holds " DST " (a copied string) is taken as it stands.
std::string operationOf(const std::string& op, const std::string& src, const std::string& dst) {
  char markSrc = 0, markDst = 0;
  for (char c = 1; c < 32 && !markDst; ++c) {
    if (op.find(c) != std::string::npos) continue;
    (markSrc ? markDst : markSrc) = c;
  }
  std::string t = op;
  str_replaceAllCi(t, " SRC ", std::string(" ") + markSrc + " ");
  str_replaceAllCi(t, " DST ", std::string(" ") + markDst + " ");
  std::string out;
  for (char c : t) {
    if (c == markSrc) out += src;
    else if (c == markDst) out += dst;
    else out += c;
  }
  if (str_startsWithCi(out, "COPY ")) out.erase(0, 5);
  return out;
}

// List words merged for quotes: a lone quote, or a word that opens a quote
// without closing it, takes the following words up to one that ends in a quote.
TopArrOfAnsiString mergeQuoted(const TopArrOfAnsiString& words) {
  TopArrOfAnsiString items;
  for (size_t k = 0; k < words.size(); ++k) {
    std::string w = words[k];
    bool opens = w == "'" || (!w.empty() && w[0] == '\'' && (w.size() == 1 || w.back() != '\''));
    if (opens) {
      while (++k < words.size()) {
        w += ' ';
        w += words[k];
        if (!words[k].empty() && words[k].back() == '\'') break;
      }
    }
    items.push_back(std::move(w));
  }
  return items;
}

std::string numberedLine(const TopArrOfAnsiString& items) {
  std::string line;
  for (size_t i = 0; i < items.size(); ++i) line += " [" + std::to_string(i) + "]" + items[i];
  return line;
}

}  // namespace

std::string data_dimopListLine(const std::string& count, const std::string& dst) {
  return "dimop fl=e i=" + count + " dst=" + dst + " op= dst ";
}

std::string data_dimopCopyLine(const std::string& count, const std::string& dst, const std::string& values) {
  return str_normalized("DIMOP I=" + count + " DST=" + dst + " SRCSTART= " + values + " =SRCEND OP=COPY SRC");
}

void cmd_dimOp(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "0");
  std::string dst, src, op, sourceWord;
  bool haveDst = false, haveSrc = false, haveList = false;
  TopArrOfAnsiString list;
  int64_t count = 0;
  enum { none, inLiteral, inList } state = none;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (state == inLiteral) {
      if (w != "'") src += ' ';
      src += w;
      if (!w.empty() && w.back() == '\'') state = none;
      continue;
    }
    if (state == inList) {
      if (str_equalsCi(w, "=SRCEND")) state = none;
      else list.push_back(w);
      continue;
    }
    if (a.flagWord(w)) {
      if (a.stopped()) return;
      continue;
    }
    std::string v;
    if (str_equalsCi(w, "HELP")) {
      a.run = false;
      a.printHelp();
    } else if (str_keyValue(w, "DST=", v) || str_keyValue(w, "D=", v)) {
      dst = str_upper(v);
      haveDst = true;
    } else if (str_keyValue(w, "SRCSTART=", v)) {
      haveList = true;
      state = inList;
      if (!v.empty()) list.push_back(v);
    } else if (str_keyValue(w, "SRC=", v)) {
      haveSrc = true;
      if (!v.empty() && v[0] == '\'') {
        src = v;
        if (v != "''" && (v.size() == 1 || v.back() != '\'')) state = inLiteral;
      } else {
        src = str_upper(v);
      }
    } else if (str_keyValue(w, "FILE=", v) || str_keyValue(w, "RAM=", v)) {
      if (sourceWord.empty()) sourceWord = w;
    } else if (str_keyValue(w, "I=", v)) {
      if (!num_parseInt(v, count)) {
        a.print("...invalid number of items");
        a.run = false;
      }
    } else if (str_keyValue(w, "OP=", v)) {
      // Every further word belongs to the operation.
      op = str_upper(v);
      for (size_t j = i + 1; j < words.size(); ++j) op += " " + words[j];
      op += ' ';
      break;
    } else {
      a.paramError(w, "1");
    }
  }
  if (!a.run || !haveDst || count < -1) return;
  bool haveFile = !sourceWord.empty();
  Source kind;
  if (haveSrc && !haveList && !haveFile) kind = Source::Address;
  else if (haveList && !haveSrc && !haveFile) kind = Source::List;
  else if (haveFile && !haveSrc && !haveList) kind = Source::List;
  else if (!haveSrc && !haveList && !haveFile && str_equalsCi(op, " DST ")) kind = Source::Display;
  else return;

  if (haveFile) {
    std::string v;
    if (str_keyValue(sourceWord, "RAM=", v))
      a.print("...loading list RAM data ...");
    else
      a.print("...loading list file " + file_shownPath(sourceWord.substr(5)) + " ...");
    std::string text = interp_loadSource(sourceWord, true);
    if (text.empty()) {
      a.print("...load error.");
      return;
    }
    for (const auto& line : interp_splitSourceLines(text))
      for (auto& w : str_split(line, ' '))
        if (!w.empty()) list.push_back(std::move(w));
    a.print("...loaded:");
    a.print(numberedLine(list));
  }
  TopArrOfAnsiString items = mergeQuoted(list);
  TopArrOfAnsiString shownItems = kind == Source::Address ? str_split(src, '.') : items;
  if (!shownItems.empty() && !(shownItems.size() == 1 && shownItems[0].empty())) {
    a.print("...data sequence:");
    a.print(numberedLine(shownItems));
  }

  if (dst.find('.') == std::string::npos)
    if (TdimPtr d = dim_find(dst)) dst += d->isNuv() ? ".RX.D0.IO" : ".0";
  bool fixed = false;
  if (kind == Source::Address && str_startsWithCi(src, "<F>")) {
    src.erase(0, 3);
    fixed = true;
  }
  TdimAdrData da = dim_resolveAddress(dst);
  TdimAdrData sa;
  std::string srcSuffix;
  if (kind == Source::Address) {
    if (!src.empty() && src[0] != '\'') sa = dim_resolveAddress(src);
    if (sa.invalid) {
      kind = Source::Literal;
    } else if (sa.isData && sa.typeName == "STR") {
      srcSuffix = ">Q";
      src += srcSuffix;
    }
  }
  if (da.invalid) {
    a.print("...DIMOP error");
    return;
  }
  int64_t srcHigh = kind == Source::Address ? sa.highIndex
                    : kind == Source::List  ? static_cast<int64_t>(items.size()) - 1
                                            : da.highIndex;
  if (count == -1) count = std::max<int64_t>(da.highIndex, srcHigh) + 1;

  std::string output;
  int64_t dIdx = da.elemIndex, sIdx = kind == Source::Address ? sa.elemIndex : 0;
  bool advanceSrc = kind == Source::Address ? !fixed : kind == Source::List;
  for (int64_t p = 0; p < count; ++p) {
    if (dIdx > da.highIndex || (advanceSrc && sIdx > srcHigh)) break;
    std::string dText = p == 0 ? dst : elemAddress(da, dIdx);
    std::string sText = src;
    if (kind == Source::Address && !fixed && p > 0) sText = elemAddress(sa, sIdx) + srcSuffix;
    if (kind == Source::List) sText = items[static_cast<size_t>(sIdx)];
    std::string r;
    if (kind == Source::Display) {
      // A text is read as it stands and quoted with its own quotes doubled,
      // so that the copy line gives it back whole (through EVAL a quote in
      // the text would break the expression).
      bool str = da.typeName == "STR";
      r = interp_run((str ? "read fl=e " : "eval fl=e ") + dText);
      if (str_startsWithCi(r, "_ERR")) a.print("...DIMOP operation error");
      else if (str) r = str_quotedLiteral(r);
      output += r + " ";
    } else {
      std::string operation = operationOf(op, sText, dText);
      a.print("...DIMOP: " + dText + " <- " + operation);
      r = interp_run("putval fl=e " + dText + " " + operation);
      if (str_startsWithCi(r, "_ERR")) a.print("...DIMOP operation error");
    }
    ++dIdx;
    if (advanceSrc) ++sIdx;
  }
  if (kind == Source::Display) {
    result = output;
    a.print(" > " + output);
  }
}
