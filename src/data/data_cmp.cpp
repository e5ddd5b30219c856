// CMP, IF and DIMEXE: EVAL turned into control flow.
#include "common/globals.h"
#include "common/numbers.h"
#include "common/text.h"
#include "data/data_internal.h"
#include "interp/interp.h"

namespace {

bool isCmpOperator(const std::string& w) {
  return w == "=" || w == ">" || w == "<" || w == ">=" || w == "<=" || w == "<>";
}

template <typename T>
bool holds(const std::string& op, const T& a, const T& b) {
  if (op == "=") return a == b;
  if (op == "<>") return !(a == b);
  if (op == ">") return a > b;
  if (op == "<") return a < b;
  if (op == ">=") return a >= b;
  // Any other operator, the empty one included, falls through to "<=". Callers act on the answer
  // only when an operator was given.
  return a <= b;
}

// A decimal integer text (optional sign, digits) within the Integer range.
bool plainInteger(const std::string& s, int64_t& v) {
  // A lone "+" or "-" leaves no digits and is rejected by the next check. num_parseInt then
  // enforces the Integer range.
  size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i >= s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return num_parseInt(s, v);
}

}  // namespace

// Both sides are compared as numbers when each parses as a float ("10" > "9" holds, mode 'N'), and
// otherwise as byte-wise strings ("abc" < "abd", mode 'S'). Two plain integers within range
// compare as int64_t, so 9007199254740993 and 9007199254740992 stay unequal.
bool cmp_holds(const std::string& op, const std::string& r1, const std::string& r2, char& mode) {
  mode = 'S';
  double d1, d2;
  int64_t i1, i2;
  if (num_parseFloat(r1, d1) && num_parseFloat(r2, d2)) {
    mode = 'N';
    // Two integers compare exactly (doubles merge neighbours above 2^53).
    return plainInteger(r1, i1) && plainInteger(r2, i2) ? holds(op, i1, i2) : holds(op, d1, d2);
  }
  return holds(op, r1, r2);
}

bool cmp_holdsInt(const std::string& op, int64_t a, int64_t b) { return holds(op, a, b); }

// Works on a copy of the words. Flag words and the first operator word are blanked but kept, so
// each still adds one blank to its expression text.
bool cmp_readWords(TcmdArgs& a, TcmpWords& out) {
  std::vector<std::string> w = a.words;
  for (size_t i = 1; i < w.size(); ++i) {
    if (a.flagWord(w[i])) {
      if (a.stopped()) return false;
      // A "V" or "v" at the flag word's fourth character or later turns on verbose output.
      if (w[i].find_first_of("Vv", 3) != std::string::npos) out.verbose = true;
      w[i].clear();
      continue;
    }
    if (str_equalsCi(w[i], "HELP")) {
      out.help = true;
      return true;
    }
    if (out.op.empty() && isCmpOperator(w[i])) {
      out.op = w[i];
      w[i].clear();
    }
  }
  // The count includes the command word, the blanked operator and the flags. For example, "CMP = 1
  // , 2" has exactly five words.
  out.enough = w.size() >= 5;
  if (!out.enough) return true;
  int side = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    // Every "," is skipped. The first one moves the collection to the second side, and any later
    // one is dropped without ending it.
    if (w[i] == ",") {
      side = 1;
      continue;
    }
    out.expr[side] += ' ';
    out.expr[side] += w[i];
  }
  return true;
}

void cmd_cmp(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "-1");
  TcmpWords cw;
  if (!cmp_readWords(a, cw)) return;
  if (cw.help) {
    a.printHelp();
    result = "0";
    return;
  }
  const bool verbose = cw.verbose;
  const std::string& op = cw.op;
  const std::string* expr = cw.expr;
  bool echo = a.outputOn();
  result = "-1";
  if (!cw.enough) {
    if (echo) a.print("...CMP format error");
    return;
  }
  const std::string eval = echo && verbose ? "eval fl=E " : "eval fl=e ";
  std::string r1 = interp_run(eval + expr[0]);
  std::string r2 = interp_run(eval + expr[1]);
  if (r1 == "_ERR_" || r2 == "_ERR_") {
    if (echo) a.print(verbose ? "...CMP eval. error: Exp1=" + r1 + " Exp2=" + r2 : result);
    return;
  }
  char mode = 'S';
  bool holdsNow = cmp_holds(op, r1, r2, mode);
  // Without an operator, both sides are still evaluated, but the result stays "-1".
  if (!op.empty()) result = holdsNow ? "1" : "0";
  if (!echo) return;
  if (verbose)
    a.print(std::string("...CMP[") + mode + "] \"" + r1 + "\" " + op + " \"" + r2 + "\" = " + result);
  else
    a.print(result);
}

void data_ifApplyEcho(std::string& text, bool echo) { text = interp_flEcho(text, echo, TflMark::Letters, ""); }

void cmd_if(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "-1");
  std::string part[3];  // condition, then, else
  int cur = -1;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Flags are recognised only before the first keyword. After that, every word joins the current
    // part, the keyword itself included.
    if (cur < 0 && a.flagWord(w)) {
      if (a.stopped()) return;
      continue;
    }
    if (str_equalsCi(w, "HELP")) {
      a.run = false;
      a.printHelp();
      break;
    }
    if (str_equalsCi(w, "CMP")) cur = 0;
    else if (str_equalsCi(w, "THEN")) cur = 1;
    else if (str_equalsCi(w, "ELSE")) cur = 2;
    if (cur < 0) continue;
    part[cur] += ' ';
    part[cur] += w;
  }
  if (!a.run) {
    result = "0";
    return;
  }
  for (int k = 0; k < 3; ++k) {
    part[k] = str_normalized(part[k]);
    // Drops the first five characters of the THEN and ELSE parts, the keyword and the character
    // after it.
    if (k > 0) part[k].erase(0, 5);
    data_ifApplyEcho(part[k], a.echo);
  }
  a.print(" IF " + part[0]);
  a.print(" THEN " + part[1]);
  a.print(" ELSE " + part[2]);
  result = "-1";
  // A condition that does not start with CMP is printed but never evaluated, and the result stays
  // "-1".
  if (!str_startsWithCi(part[0], "CMP ")) return;
  std::string c = interp_run(part[0]);
  // A condition result other than "1" or "0" (for example "-1" or "_ERR_") runs neither branch.
  const std::string* chosen = c == "1" ? &part[1] : c == "0" ? &part[2] : nullptr;
  if (!chosen) return;
  result = c;
  // A non-empty branch's own result replaces the condition's value.
  if (!chosen->empty()) interp_run(result, *chosen);
}

void cmd_dimExe(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "0");
  std::string address;
  for (size_t i = 1; i < words.size(); ++i) {
    if (a.common(words[i])) {
      if (a.stopped()) return;
      continue;
    }
    // Only the first non-flag word counts as the address, and later ones are ignored.
    if (address.empty()) address = str_upper(words[i]);
  }
  if (!a.run || address.empty()) return;
  // Each step of a chain of DIM commands nests one dispatcher call deeper; at
  // the dispatcher's bound the chain ends with an error result, which every
  // step of it passes back.
  if (interp_nestDepth() >= kDispatchNestMax) {
    a.print("...error: DIM commands nested too deeply.");
    result = "_ERR_";
    return;
  }
  // The element's text is read and run as a command line. A nested DIMEXE is refused with the
  // result left at "0", so one DIMEXE cannot chain into another.
  std::string text = str_normalized(interp_run("read fl=e " + address));
  if (str_startsWithCi(text, "DIMEXE")) {
    a.print("...nested DIMEXE commands are not allowed.");
    return;
  }
  if (text.empty() || text == "_ERR_") {
    a.print("...error: invalid command.");
    return;
  }
  a.print("...executing DIM command \"" + text + "\"");
  interp_run(result, text, {.quiet = !a.outputOn()});
}
