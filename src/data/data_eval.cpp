// EVAL: builds one expression from the command's words (DIM values and date
// words replaced) and evaluates it.
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "data/data_internal.h"
#include "dim/dim_store.h"
#include "expr/expr.h"
#include "interp/interp.h"

void data_splitSpec(const std::string& word, std::string& address, std::string& typeSpec) {
  size_t gt = word.find('>');
  if (gt != std::string::npos && word.find('>', gt + 1) == std::string::npos) {
    address = str_upper(std::string_view(word).substr(0, gt));
    typeSpec = str_upper(std::string_view(word).substr(gt + 1));
  } else {
    address = str_upper(word);
    typeSpec.clear();
  }
}

bool data_dimWordText(std::string& text, const std::string& address, const std::string& typeSpec) {
  // Every address form, DIMSTAT items included, begins with a DIM's name and
  // a ".". Most words of an expression (operators, numbers, names) are not
  // addresses: they are not offered to the reader, which would run a DIMSTAT
  // line through the dispatcher for each of them.
  size_t dot = address.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  if (!dim_find(address.substr(0, dot))) return false;
  return dim_readValueText(text, address, typeSpec);
}

// What one word of the command contributes to the expression.
std::string eval_wordText(const std::string& w) {
  std::string address, typeSpec, value;
  if (w.size() > 1 && w[0] == '"') {
    // The address itself as a string literal.
    std::string rest = w.substr(1);
    data_splitSpec(rest, address, typeSpec);
    if (data_dimWordText(value, address, typeSpec)) return "'" + rest + "'";
  } else {
    data_splitSpec(w, address, typeSpec);
    if (data_dimWordText(value, address, typeSpec)) return value;
  }
  // Date words: "<D>" + date, or date + ".D", enter as their day count.
  std::string date;
  if (str_startsWithCi(w, "<D>"))
    date = w.substr(3);
  else if (w.size() >= 2 && str_endsWithCi(w, ".D"))
    date = w.substr(0, w.size() - 2);
  double serial;
  if (!date.empty() && dim_textToDate(date, serial)) return dim_floatText(serial);
  return w;
}

void eval_addPiece(std::string& text, bool& tidy, const std::string& piece) {
  if (piece.empty()) return;
  for (unsigned char c : piece) tidy = tidy || c <= ' ';
  if (!text.empty()) text += ' ';
  text += piece;
}

void eval_tidyText(std::string& text, bool tidy) {
  // Value texts may hold blanks of their own: tidy those.
  if (tidy) str_normalizeSpaces(text, std::string(text));
}

bool eval_readWords(TcmdArgs& a, TevalWords& out) {
  for (size_t i = 1; i < a.words.size(); ++i) {
    const std::string& w = a.words[i];
    if (a.flagWord(w)) {
      if (a.stopped()) return false;
      if (w.find_first_of("Vv", 3) != std::string::npos) out.verbose = true;
      if (w.find_first_of("Hh", 3) != std::string::npos) {
        out.help = true;
        return true;
      }
      continue;
    }
    out.expr.push_back(i);
  }
  return true;
}

void cmd_eval(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "_ERR_");
  TevalWords ew;
  if (!eval_readWords(a, ew)) return;
  if (ew.help) {
    a.run = false;
    a.printHelp();
  }
  const bool verbose = ew.verbose;
  bool tidy = false;
  std::string text;
  if (a.run)
    for (size_t i : ew.expr) eval_addPiece(text, tidy, eval_wordText(words[i]));
  result = "_ERR_";
  if (!a.run) return;
  std::string expr = std::move(text);
  eval_tidyText(expr, tidy);
  if (expr.empty()) return;
  bool out = a.outputOn();
  if (out && verbose) out_line("...eval. expr.: \"" + expr + "\"");
  try {
    result = expr_resultText(expr_evaluate(expr));
  } catch (const TexprError& e) {
    // A parser error is reported; any other failure reaches the dispatcher.
    if (out) out_line(std::string("...eval. error: ") + e.what());
    result = "_ERR_";
  }
  if (out) out_line(verbose ? "...eval. result: " + result : result);
}
