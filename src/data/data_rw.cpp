// READ, WRITE and PUT: single values between the command language and DIMs.
#include <functional>
#include <algorithm>
#include <cmath>

#include "common/datetime.h"
#include "common/numbers.h"
#include "common/text.h"
#include "data/data_internal.h"
#include "dim/dim_store.h"
#include "interp/interp.h"

namespace {

std::string normAddress(const std::string& a) { return str_upper(str_normalized(a)); }

// A float written into integer fields: truncated toward zero to a signed
// 64-bit integer and cut to each width, except that a U64 field takes values
// beyond the signed range whole (truncated, at most the U64 maximum).
bool setFloat(TdimVal& v, const std::string& text, std::string& error) {
  double f;
  if (!num_parseFloat(text, f) || !std::isfinite(f)) {
    error = "\"" + text + "\" is an invalid float";
    return false;
  }
  dim_valSetFloat(v, f);
  if (f >= 9223372036854775808.0) v.asU64 = num_floatToUInt64(f);
  v.asStr = text;
  return true;
}

bool setDate(TdimVal& v, const std::string& text, std::string& error) {
  double day;
  if (!dim_textToDate(text, day)) {
    error = "\"" + text + "\" is not a valid date and time";
    return false;
  }
  dim_valSetFloat(v, day);
  return true;
}

// Converts a WRITE value for a destination of the given kind into v (which
// holds the destination's current value). shown: the value as the messages
// show it. False with error on a conversion error.
bool convertValue(const std::string& value, bool strDest, bool u64Dest, TdimVal& v, std::string& shown,
                  std::string& error) {
  shown = value;
  if (strDest) {
    v.asStr = value == "'" ? std::string() : value;
    return true;
  }
  std::string up = str_upper(value);
  if (up == "NOW" || up == "NOWUTC") {
    double t = up == "NOW" ? dt_nowLocal() : dt_nowUtc();
    dim_valSetFloat(v, t);
    v.asStr = dt_stamp(t);
    return true;
  }
  if (value.size() >= 2 && value[0] == '$') {
    uint64_t u;
    if (!dim_textToUnsigned(value, u)) {
      error = "\"" + value + "\" is an invalid integer";
      return false;
    }
    dim_valSetIntBits(v, u);
    v.asR32 = static_cast<float>(u);
    v.asR64 = v.asDT = static_cast<double>(u);
    v.asStr = value;
    return true;
  }
  size_t parts = static_cast<size_t>(std::count(up.begin(), up.end(), '.')) + 1;
  bool hasE = up.find('E') != std::string::npos;
  if (parts == 2) return setFloat(v, value, error);
  if (hasE && parts <= 2) return setFloat(v, value, error);
  if (parts == 7 && str_startsWithCi(value, "<D>") && up.find('.') > 3) {
    shown = value.substr(3);
    if (!setDate(v, shown, error)) return false;
    v.asStr = dim_floatText(v.asDT);
    return true;
  }
  if (parts == 7) {
    if (!setDate(v, value, error)) return false;
    v.asStr = dt_stamp(v.asDT);
    return true;
  }
  if (parts == 8 && up.size() >= 2 && up.compare(up.size() - 2, 2, ".D") == 0) {
    shown = value.substr(0, value.size() - 2);
    if (!setDate(v, shown, error)) return false;
    v.asStr = dim_floatText(v.asDT);
    return true;
  }
  if (parts != 1) return true;  // nothing converted: the current value is written back
  int64_t s;
  uint64_t u;
  if (dim_textToSigned(value, s)) {
    dim_valSetIntBits(v, static_cast<uint64_t>(s));
  } else if (u64Dest && dim_textToUnsigned(value, u)) {
    // Beyond the signed range: only a U64 element takes it (whole); for any
    // other type it is no 64-bit signed value, a conversion error.
    dim_valSetIntBits(v, u);
  } else {
    error = "\"" + value + "\" is an invalid integer";
    return false;
  }
  v.asStr = value;
  double f;
  if (num_parseFloat(value, f) && std::isfinite(f)) {
    v.asR32 = static_cast<float>(f);
    v.asR64 = v.asDT = f;
  }
  return true;
}

}  // namespace

void cmd_dimRead(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "_ERR_");
  std::string word;
  bool have = false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (a.common(words[i])) {
      if (a.stopped()) return;
      continue;
    }
    if (!have) {
      word = words[i];
      have = true;
    }
  }
  if (!a.run || !have) return;
  std::string address, typeSpec, text;
  data_splitSpec(word, address, typeSpec);
  if (!dim_readValueText(text, address, typeSpec)) return;
  result = text;
  a.print(text);
}

namespace {

// WRITE's work once its words are known: the value converted to the
// destination's type (or copied from the element it names) and stored.
// access reads ('R') or writes ('W') the destination element. The result
// code: "0" written, "1" no destination, "2" no conversion, "3" not written.
std::string writeValue(const std::function<bool(TdimVal&, char)>& access, const std::string& dest,
                       const std::string& value, bool literal, bool verbose, const TcmdArgs* a) {
  auto print = [&](const std::string& line) {
    if (a) a->print(line);
  };
  std::string result;
  TdimVal buf;
  if (!access(buf, 'R')) {
    result = "1";
    if (verbose) print(dest + " error");
    return result;
  }
  const std::string destType = buf.typeName;
  bool strDest = destType == "STR";
  std::string shown = value;
  TdimVal copy = buf;
  // Only an address holds a "." (a decimal number or a word never names an element).
  if (value.find('.') != std::string::npos && dim_accessElement(normAddress(value), copy, 'R')) {
    // The value names another element: its value is copied.
    buf = copy;
    if (verbose) print(value + " ... DIM data read");
    if (strDest && literal) buf.asStr = value;
  } else {
    std::string error;
    if (!convertValue(value, strDest, destType == "U64", buf, shown, error)) {
      result = "2";
      if (verbose) print("...error writing \"" + value + "\" to " + dest + " [" + error + "]");
      return result;
    }
  }
  // A date-time outside the years 1..9999 (or NaN, an infinity) could be
  // stored but never shown: refused like any value that does not convert,
  // whether it enters a DT element or a DT element's date text enters an STR.
  bool badDate = destType == "DT" ? !dt_valid(buf.asDT)
                                  : strDest && buf.typeName == "DT" && !literal && !dt_valid(buf.asDT);
  if (badDate) {
    result = "2";
    if (verbose)
      print("...error writing \"" + value + "\" to " + dest + " [\"" + value + "\" is not a valid date and time]");
    return result;
  }
  if (!access(buf, 'W')) {
    result = "3";
    print("...error writing \"" + shown + "\" to " + dest);
    return result;
  }
  result = "0";
  if (verbose) print("...writing \"" + shown + "\" to " + dest);
  return result;
}

}  // namespace

std::string data_writeInteger(TdimH& dim, int32_t index, int64_t value) {
  // As writeValue with the value's decimal text: no element named, no date
  // word, a text for an STR element, else the integer.
  TdimVal buf;
  if (!dim_readElem(dim, index, buf)) return "1";
  buf.asStr = num_str(value);
  if (buf.typeName != "STR") {
    // The decimal text reads as the value, exactly as a float too.
    dim_valSetIntBits(buf, static_cast<uint64_t>(value));
    const auto f = static_cast<double>(value);
    buf.asR32 = static_cast<float>(f);
    buf.asR64 = buf.asDT = f;
  }
  if (buf.typeName == "DT" && !dt_valid(buf.asDT)) return "2";
  return dim_writeElem(dim, index, buf) ? "0" : "3";
}

std::string data_writeElement(TdimH& dim, int32_t index, const std::string& dest, const std::string& value) {
  return writeValue(
      [&](TdimVal& v, char mode) { return mode == 'R' ? dim_readElem(dim, index, v) : dim_writeElem(dim, index, v); },
      dest, value, false, false, nullptr);
}

void cmd_dimWrite(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "0");
  std::string dest;
  bool haveDest = false;
  std::vector<std::string> valueWords;
  for (size_t i = 1; i < words.size(); ++i) {
    // After the destination every word is value, HELP and FL= words included.
    if (haveDest) {
      valueWords.push_back(words[i]);
      continue;
    }
    if (a.common(words[i])) {
      if (a.stopped()) return;
      continue;
    }
    dest = str_upper(words[i]);
    haveDest = true;
  }
  if (!a.run || !haveDest || valueWords.empty()) return;
  bool verbose = a.hasLetterCi('V') && a.outputOn();
  bool literal = a.hasLetterCi('S');
  std::string value = str_join(valueWords, " ");

  result = writeValue([&](TdimVal& v, char mode) { return dim_accessElement(dest, v, mode); }, dest, value, literal,
                      verbose, &a);
}

bool put_readWords(TcmdArgs& a, TputWords& out) {
  for (size_t i = 1; i < a.words.size(); ++i) {
    const std::string& w = a.words[i];
    // After the destination every word is expression, FL= words included.
    if (out.haveDest) {
      out.expr.push_back(w);
      continue;
    }
    if (a.flagWord(w)) {
      if (a.stopped()) return false;
      if (w.find_first_of("Hh", 3) != std::string::npos) {
        out.help = true;
        return true;
      }
      continue;
    }
    out.dest = normAddress(w);
    out.haveDest = true;
  }
  return true;
}

void cmd_putVal(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "_ERR_");
  TputWords pw;
  if (!put_readWords(a, pw)) return;
  if (pw.help) {
    a.run = false;
    a.printHelp();
  }
  const std::string& dest = pw.dest;
  const std::vector<std::string>& exprWords = pw.expr;
  result = "_ERR_";
  if (!a.run || !pw.haveDest || exprWords.empty()) return;
  bool out = a.outputOn();
  bool verbose = out && a.hasLetterCi('V');
  std::string expr = str_join(exprWords, " ");

  TdimVal buf;
  if (!dim_accessElement(dest, buf, 'R')) {
    a.print("...destination DIM address error");
    return;
  }
  if (verbose) {
    a.print("..." + dest + " = \"" + buf.asStr + "\"");
    a.print("...expr = \"" + expr + "\"");
  }
  std::string r = interp_run((verbose ? "eval fl=V " : "eval fl=e ") + expr);
  if (verbose) a.print("...result = \"" + r + "\"");
  if (r == "_ERR_") {
    a.print("...expression error");
    return;
  }
  if (r.empty()) {
    if (buf.typeName != "STR") {
      // An empty text is no value for a numeric element.
      if (verbose) a.print("...error: an SRC value conversion error occurred");
      return;
    }
    r = "'";
  }
  std::string w = interp_run("write fl=e " + dest + " " + r);
  if (w == "0") result = "0";
  if (!verbose) return;
  if (w == "0")
    a.print("..." + dest + " = \"" + r + "\"");
  else if (w == "1")
    a.print("...error: destination DIM is not valid [" + dest + "]");
  else if (w == "2")
    a.print("...error: an SRC value conversion error occurred");
  else if (w == "3")
    a.print("...error: a write error occurred");
}
