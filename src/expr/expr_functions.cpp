// The built-in functions of the expression language.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/datetime.h"
#include "common/numbers.h"
#include "common/text.h"
#include "expr/expr_internal.h"

namespace {

using V = TexprValue;
// Short names for the result and argument types in kFunctions.
constexpr TexprType B = TexprType::Boolean, I = TexprType::Integer, F = TexprType::Float, D = TexprType::DateTime,
                    S = TexprType::String;

// A conversion failure is a TexprFault, so per expr.h EVAL does not catch it.
[[noreturn]] void convertError(const std::string& message) { throw TexprFault("EConvertError", message); }

// Each float result of the math functions goes through expr_checkFloat before it is wrapped as a
// Float value.
V fl(double v) { return V::floating(expr_checkFloat(v)); }

// ---- math ----
V fCos(const V* a, const TexprClock&) { return fl(std::cos(a[0].f)); }
V fSin(const V* a, const TexprClock&) { return fl(std::sin(a[0].f)); }
V fArctan(const V* a, const TexprClock&) { return fl(std::atan(a[0].f)); }
V fAbs(const V* a, const TexprClock&) { return fl(std::fabs(a[0].f)); }
// sqr is the square, not the square root: sqr(3) = 9.
V fSqr(const V* a, const TexprClock&) { return fl(a[0].f * a[0].f); }
V fSqrt(const V* a, const TexprClock&) { return fl(std::sqrt(a[0].f)); }
V fExp(const V* a, const TexprClock&) { return fl(std::exp(a[0].f)); }
V fLn(const V* a, const TexprClock&) {
  // Zero and negative arguments throw EInvalidOp before std::log is called.
  if (a[0].f <= 0) throw TexprFault("EInvalidOp", "Invalid floating point operation");
  return fl(std::log(a[0].f));
}
V fLog(const V* a, const TexprClock&) {
  if (a[0].f <= 0) throw TexprFault("EInvalidOp", "Invalid floating point operation");
  return fl(std::log10(a[0].f));
}
// trunc rounds toward zero, so the sign is kept: frac(-2.75) = -0.75.
V fFrac(const V* a, const TexprClock&) { return fl(a[0].f - std::trunc(a[0].f)); }
V fInt(const V* a, const TexprClock&) { return fl(std::trunc(a[0].f)); }
// nearbyint follows the current rounding mode, which by default rounds halves to even: round(2.5)
// = 2 and round(3.5) = 4.
V fRound(const V* a, const TexprClock&) { return V::integer(expr_floatToInteger(std::nearbyint(a[0].f))); }
// Toward zero: trunc(-2.7) = -2; expr_floatToInteger turns the double into an Integer.
V fTrunc(const V* a, const TexprClock&) { return V::integer(expr_floatToInteger(std::trunc(a[0].f))); }
// Not wrapped in fl: expr_power handles invalid and overflowing results itself and throws.
V fPower(const V* a, const TexprClock&) { return V::floating(expr_power(a[0].f, a[1].f)); }

// ---- strings ----
V fLength(const V* a, const TexprClock&) { return V::integer(static_cast<int64_t>(a[0].s.size())); }

// copy(s, start, count): 1-based start (below 1 counts as 1), count clipped at the end.
V fCopy(const V* a, const TexprClock&) {
  const std::string& s = a[0].s;
  int64_t len = static_cast<int64_t>(s.size());
  // copy("hello", 2, 3) gives "ell"; a start of 0 counts as 1, so copy("hello", 0, 2) gives "he".
  int64_t index = a[1].i - 1, count = a[2].i;
  if (index < 0) index = 0;
  if (index >= len || count <= 0) return V::string("");
  // Clipped at the end: copy("hello", 4, 10) gives "lo".
  if (count > len - index) count = len - index;
  return V::string(s.substr(static_cast<size_t>(index), static_cast<size_t>(count)));
}

// delete(s, start, count): nothing when start is outside the text.
V fDelete(const V* a, const TexprClock&) {
  std::string s = a[0].s;
  int64_t len = static_cast<int64_t>(s.size());
  int64_t index = a[1].i, count = a[2].i;
  // Unlike copy, a start below 1 is not moved to 1: the text comes back unchanged. delete("hello",
  // 2, 2) gives "hlo".
  if (index < 1 || index > len || count <= 0) return V::string(std::move(s));
  // A count past the end deletes the rest: delete("hello", 4, 99) gives "hel".
  if (count > len - index + 1) count = len - index + 1;
  s.erase(static_cast<size_t>(index - 1), static_cast<size_t>(count));
  return V::string(std::move(s));
}

V fPos(const V* a, const TexprClock&) {
  // The first argument is searched for in the second; an empty search text gives 0, not 1.
  if (a[0].s.empty()) return V::integer(0);
  size_t p = a[1].s.find(a[0].s);
  // 1-based: pos("l", "hello") = 3; no match gives 0.
  return V::integer(p == std::string::npos ? 0 : static_cast<int64_t>(p) + 1);
}
V fLowercase(const V* a, const TexprClock&) { return V::string(str_lower(a[0].s)); }
V fUppercase(const V* a, const TexprClock&) { return V::string(str_upper(a[0].s)); }

// stringreplace(text, old, new, replace all, ignore case)
V fStringReplace(const V* a, const TexprClock&) {
  const std::string &s = a[0].s, &from = a[1].s, &to = a[2].s;
  bool all = a[3].b, ci = a[4].b;
  // An empty old text returns the input unchanged; searching for it would otherwise match at the
  // same place again and again.
  if (from.empty()) return V::string(s);
  std::string out;
  size_t p = 0;
  while (true) {
    size_t q;
    if (ci) {
      // Case-insensitive search in the tail from p; the offset is added back so q indexes s.
      q = str_findCi(std::string_view(s).substr(p), from);
      if (q != std::string::npos) q += p;
    } else {
      q = s.find(from, p);
    }
    if (q == std::string::npos) break;
    // Checked before each append, so out never grows past kExprTextMax.
    expr_checkTextSize(out.size() + (q - p) + to.size());
    out.append(s, p, q - p);
    out += to;
    // The search resumes after the match, so replaced text is never searched again: "a" replaced
    // by "aa" in "aa" gives "aaaa".
    p = q + from.size();
    if (!all) break;
  }
  expr_checkTextSize(out.size() + (s.size() - p));
  out.append(s, p, std::string::npos);
  return V::string(std::move(out));
}

// comparetext(a, b): the difference of the first differing characters
// (ASCII letters compared upper-cased), else of the lengths.
V fCompareText(const V* a, const TexprClock&) {
  const std::string &x = a[0].s, &y = a[1].s;
  size_t n = std::min(x.size(), y.size());
  for (size_t k = 0; k < n; ++k) {
    // Bytes are compared as unsigned after upper-casing: comparetext("abc", "ABD") = 'C' - 'D' =
    // -1.
    int cx = static_cast<unsigned char>(str_upperChar(x[k])), cy = static_cast<unsigned char>(str_upperChar(y[k]));
    if (cx != cy) return V::integer(cx - cy);
  }
  // When one text starts the other, the lengths decide: comparetext("ab", "abc") = -1; equal texts
  // give 0.
  return V::integer(static_cast<int64_t>(x.size()) - static_cast<int64_t>(y.size()));
}

// ---- date and time ----
V fDate(const V*, const TexprClock& c) { return V::dateTime(std::floor(c.nowLocal)); }
// Uses floor rather than trunc, so date() is the start of the local day and time() is its fraction
// in [0, 1).
V fTime(const V*, const TexprClock& c) { return V::dateTime(c.nowLocal - std::floor(c.nowLocal)); }
V fNow(const V*, const TexprClock& c) { return V::dateTime(c.nowLocal); }

TdateParts partsOf(double serial) {
  // Checked before decoding, as in formatting, so each extract function throws on a rejected
  // serial.
  expr_checkDate(serial);
  return dt_decode(serial);
}
V fDayOfWeek(const V* a, const TexprClock&) { return V::integer(partsOf(a[0].f).dayOfWeek); }
V fYear(const V* a, const TexprClock&) { return V::integer(partsOf(a[0].f).year); }
V fMonth(const V* a, const TexprClock&) { return V::integer(partsOf(a[0].f).month); }
V fDay(const V* a, const TexprClock&) { return V::integer(partsOf(a[0].f).day); }
V fHour(const V* a, const TexprClock&) { return V::integer(partsOf(a[0].f).hour); }
V fMin(const V* a, const TexprClock&) { return V::integer(partsOf(a[0].f).minute); }
V fSec(const V* a, const TexprClock&) { return V::integer(partsOf(a[0].f).second); }
V fMsec(const V* a, const TexprClock&) { return V::integer(partsOf(a[0].f).ms); }

bool validDate(int64_t y, int64_t m, int64_t d) {
  // Years 1..9999 only; the month is checked before it indexes mdays.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // encodedate(2023, 2, 29) is false and (2024, 2, 29) is true.
  return d <= mdays[m - 1] + (m == 2 && leap ? 1 : 0);
}
bool validTime(int64_t h, int64_t n, int64_t s, int64_t ms) {
  // Half-open ranges: 24:00:00.000 and 60 seconds are rejected.
  return h >= 0 && h < 24 && n >= 0 && n < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}
double timeOf(int64_t h, int64_t n, int64_t s, int64_t ms) {
  // Fraction of a day: (6, 0, 0, 0) gives 21600000 / 86400000 = 0.25.
  return (static_cast<double>(h) * 3600000.0 + static_cast<double>(n) * 60000.0 + static_cast<double>(s) * 1000.0 +
          static_cast<double>(ms)) /
         86400000.0;
}
V fEncodeDate(const V* a, const TexprClock&) {
  // Validation runs before the int casts, so the casts only see values in range.
  if (!validDate(a[0].i, a[1].i, a[2].i)) convertError("Invalid argument to date encode");
  return V::dateTime(dt_encode(static_cast<int>(a[0].i), static_cast<int>(a[1].i), static_cast<int>(a[2].i)));
}
V fEncodeTime(const V* a, const TexprClock&) {
  if (!validTime(a[0].i, a[1].i, a[2].i, a[3].i)) convertError("Invalid argument to time encode");
  return V::dateTime(timeOf(a[0].i, a[1].i, a[2].i, a[3].i));
}
V fEncodeDateTime(const V* a, const TexprClock&) {
  // A bad time here gets the same "date encode" message as a bad date.
  if (!validDate(a[0].i, a[1].i, a[2].i) || !validTime(a[3].i, a[4].i, a[5].i, a[6].i))
    convertError("Invalid argument to date encode");
  return V::dateTime(dt_encode(static_cast<int>(a[0].i), static_cast<int>(a[1].i), static_cast<int>(a[2].i)) +
                     timeOf(a[3].i, a[4].i, a[5].i, a[6].i));
}

V nameOf(const char* const* names, int64_t count, int64_t i) {
  // 1-based, so shortdayname(1) is "Sun" and longmonthname(12) is "December"; 0 or a number past
  // the end throws ERangeError.
  if (i < 1 || i > count) throw TexprFault("ERangeError", "Range check error");
  return V::string(names[i - 1]);
}
V fShortDayName(const V* a, const TexprClock&) { return nameOf(expr_shortDayNames, 7, a[0].i); }
V fLongDayName(const V* a, const TexprClock&) { return nameOf(expr_longDayNames, 7, a[0].i); }
V fShortMonthName(const V* a, const TexprClock&) { return nameOf(expr_shortMonthNames, 12, a[0].i); }
V fLongMonthName(const V* a, const TexprClock&) { return nameOf(expr_longMonthNames, 12, a[0].i); }

// ---- boolean ----
int shiftCount(int64_t n) {
  // Shifting a 64-bit value by 64 or more, or by a negative count, is undefined in C++, so such
  // counts throw.
  if (n < 0 || n > 63) throw TexprFault("ERangeError", "Shift count out of range: " + num_str(n));
  return static_cast<int>(n);
}
V fShl(const V* a, const TexprClock&) {
  // Shifting as uint64_t keeps the sign bit from causing undefined behaviour: shl(1, 63) gives
  // INT64_MIN.
  return V::integer(static_cast<int64_t>(static_cast<uint64_t>(a[0].i) << shiftCount(a[1].i)));
}
V fShr(const V* a, const TexprClock&) {
  // A logical shift fills with zero bits: shr(-1, 60) = 15.
  return V::integer(static_cast<int64_t>(static_cast<uint64_t>(a[0].i) >> shiftCount(a[1].i)));
}
// Shared by ifs, iff, ifd and ifi; it returns the whole chosen argument, whose type the table
// gives for each name.
V fIfs(const V* a, const TexprClock&) { return a[0].b ? a[1] : a[2]; }

// ---- conversion ----

// Reads a text into a value of the function's result type.
using TtextReader = bool (*)(const std::string& s, V& v);

bool readInteger(const std::string& s, V& v) {
  // v takes the Integer type before parsing, so a success leaves a correctly typed value; on
  // failure the callers discard v.
  v = V::integer(0);
  return num_parseInt(s, v.i);
}
bool readFloat(const std::string& s, V& v) {
  v = V::floating(0);
  // Infinity and NaN texts do not count as floats.
  return num_parseFloat(s, v.f) && std::isfinite(v.f);
}
// "true"/"false" in any case, or a number (true when not 0).
bool readBoolean(const std::string& s, V& v) {
  V n;
  if (str_equalsCi(s, "true")) v = V::boolean(true);
  else if (str_equalsCi(s, "false")) v = V::boolean(false);
  else if (readFloat(s, n)) v = V::boolean(n.f != 0);
  else return false;
  return true;
}
template <bool (*R)(const std::string&, double&)>
bool readDate(const std::string& s, V& v) {
  // Adapts the expr_strToDate kind of parser, which writes a double, to TtextReader by first
  // giving v the DateTime type.
  v = V::dateTime(0);
  return R(s, v.f);
}

// strtoint and its kin: a text that does not convert is a conversion fault.
V converted(TtextReader r, const V* a, const char* what) {
  V v;
  // The message quotes the input: strtoint("x") fails with "\"x\" is not a valid integer".
  if (!r(a[0].s, v)) convertError("\"" + a[0].s + "\" is not a valid " + what);
  return v;
}
// strtointdef and its kin: such a text gives the second argument.
V convertedOr(TtextReader r, const V* a) {
  V v;
  // strtointdef("x", 5) gives 5; the table makes the second argument's type the result type.
  return r(a[0].s, v) ? v : a[1];
}

V fIntToStr(const V* a, const TexprClock&) { return V::string(num_str(a[0].i)); }
// The same general form with 15 significant digits as formatfloat with an empty format.
V fFloatToStr(const V* a, const TexprClock&) { return V::string(num_formatFloat(a[0].f, 15)); }
// The same "-1"/"0" texts as a Boolean result.
V fBoolToStr(const V* a, const TexprClock&) { return V::string(a[0].b ? "-1" : "0"); }
V fDateToStr(const V* a, const TexprClock&) { return V::string(expr_dateToStr(a[0].f)); }
V fTimeToStr(const V* a, const TexprClock&) { return V::string(expr_timeToStr(a[0].f)); }
V fStrToInt(const V* a, const TexprClock&) { return converted(readInteger, a, "integer"); }
V fStrToFloat(const V* a, const TexprClock&) { return converted(readFloat, a, "float"); }
V fStrToBool(const V* a, const TexprClock&) { return converted(readBoolean, a, "boolean"); }
V fStrToDate(const V* a, const TexprClock&) { return converted(readDate<expr_strToDate>, a, "date"); }
V fStrToTime(const V* a, const TexprClock&) { return converted(readDate<expr_strToTime>, a, "time"); }
V fStrToDateTime(const V* a, const TexprClock&) {
  return converted(readDate<expr_strToDateTime>, a, "date and time");
}
V fStrToIntDef(const V* a, const TexprClock&) { return convertedOr(readInteger, a); }
V fStrToFloatDef(const V* a, const TexprClock&) { return convertedOr(readFloat, a); }
V fStrToBoolDef(const V* a, const TexprClock&) { return convertedOr(readBoolean, a); }
V fStrToDateDef(const V* a, const TexprClock&) { return convertedOr(readDate<expr_strToDate>, a); }
V fStrToTimeDef(const V* a, const TexprClock&) { return convertedOr(readDate<expr_strToTime>, a); }
V fStrToDateTimeDef(const V* a, const TexprClock&) { return convertedOr(readDate<expr_strToDateTime>, a); }
V fFormatFloat(const V* a, const TexprClock&) { return V::string(expr_formatFloat(a[0].s, a[1].f)); }
V fFormatDateTime(const V* a, const TexprClock&) { return V::string(expr_formatDateTime(a[0].s, a[1].f)); }

// ---- aggregates: an evaluation of EVAL aggregates no data set ----
V fCount(const V*, const TexprClock&) { return V::integer(0); }
V fAggregate(const V*, const TexprClock&) { return V::floating(0); }

// Each entry reads as lowercase name, result type, argument count, argument types and
// implementation; the argument types fix which field of each a[k] the implementation reads.
const TexprFunc kFunctions[] = {
    {"cos", F, 1, {F}, fCos},
    {"sin", F, 1, {F}, fSin},
    {"arctan", F, 1, {F}, fArctan},
    {"abs", F, 1, {F}, fAbs},
    {"sqr", F, 1, {F}, fSqr},
    {"sqrt", F, 1, {F}, fSqrt},
    {"exp", F, 1, {F}, fExp},
    {"ln", F, 1, {F}, fLn},
    {"log", F, 1, {F}, fLog},
    {"frac", F, 1, {F}, fFrac},
    {"int", F, 1, {F}, fInt},
    {"round", I, 1, {F}, fRound},
    {"trunc", I, 1, {F}, fTrunc},
    {"power", F, 2, {F, F}, fPower},
    {"length", I, 1, {S}, fLength},
    {"copy", S, 3, {S, I, I}, fCopy},
    {"delete", S, 3, {S, I, I}, fDelete},
    {"pos", I, 2, {S, S}, fPos},
    {"lowercase", S, 1, {S}, fLowercase},
    {"uppercase", S, 1, {S}, fUppercase},
    {"stringreplace", S, 5, {S, S, S, B, B}, fStringReplace},
    {"comparetext", I, 2, {S, S}, fCompareText},
    {"date", D, 0, {}, fDate},
    {"time", D, 0, {}, fTime},
    {"now", D, 0, {}, fNow},
    {"dayofweek", I, 1, {D}, fDayOfWeek},
    {"extractyear", I, 1, {D}, fYear},
    {"extractmonth", I, 1, {D}, fMonth},
    {"extractday", I, 1, {D}, fDay},
    {"extracthour", I, 1, {D}, fHour},
    {"extractmin", I, 1, {D}, fMin},
    {"extractsec", I, 1, {D}, fSec},
    {"extractmsec", I, 1, {D}, fMsec},
    {"encodedate", D, 3, {I, I, I}, fEncodeDate},
    {"encodetime", D, 4, {I, I, I, I}, fEncodeTime},
    {"encodedatetime", D, 7, {I, I, I, I, I, I, I}, fEncodeDateTime},
    {"shortdayname", S, 1, {I}, fShortDayName},
    {"shortmonthname", S, 1, {I}, fShortMonthName},
    {"longdayname", S, 1, {I}, fLongDayName},
    {"longmonthname", S, 1, {I}, fLongMonthName},
    {"shl", I, 2, {I, I}, fShl},
    {"shr", I, 2, {I, I}, fShr},
    {"ifs", S, 3, {B, S, S}, fIfs},
    {"iff", F, 3, {B, F, F}, fIfs},
    {"ifd", D, 3, {B, D, D}, fIfs},
    {"ifi", I, 3, {B, I, I}, fIfs},
    {"inttostr", S, 1, {I}, fIntToStr},
    {"strtoint", I, 1, {S}, fStrToInt},
    {"strtointdef", I, 2, {S, I}, fStrToIntDef},
    {"floattostr", S, 1, {F}, fFloatToStr},
    {"strtofloat", F, 1, {S}, fStrToFloat},
    {"strtofloatdef", F, 2, {S, F}, fStrToFloatDef},
    {"booltostr", S, 1, {B}, fBoolToStr},
    {"strtobool", B, 1, {S}, fStrToBool},
    {"strtobooldef", B, 2, {S, B}, fStrToBoolDef},
    {"datetostr", S, 1, {D}, fDateToStr},
    {"timetostr", S, 1, {D}, fTimeToStr},
    {"strtodate", D, 1, {S}, fStrToDate},
    {"strtotime", D, 1, {S}, fStrToTime},
    {"strtodatetime", D, 1, {S}, fStrToDateTime},
    {"strtodatedef", D, 2, {S, D}, fStrToDateDef},
    {"strtotimedef", D, 2, {S, D}, fStrToTimeDef},
    {"strtodatetimedef", D, 2, {S, D}, fStrToDateTimeDef},
    {"formatfloat", S, 2, {S, F}, fFormatFloat},
    {"formatdatetime", S, 2, {S, D}, fFormatDateTime},
    {"count", I, 0, {}, fCount},
    {"sum", F, 1, {F}, fAggregate},
    {"avg", F, 1, {F}, fAggregate},
    {"min", F, 1, {F}, fAggregate},
    {"max", F, 1, {F}, fAggregate},
};

}  // namespace

const TexprFunc* expr_findFunction(std::string_view lowerName) {
  // Built once on first use; the keys are string_views into the static table's name strings, which
  // live as long as the program.
  static const std::unordered_map<std::string_view, const TexprFunc*> byName = [] {
    std::unordered_map<std::string_view, const TexprFunc*> m;
    for (const auto& f : kFunctions) m.emplace(f.name, &f);
    return m;
  }();
  // The name must already be lowercase: "cos" is found and "COS" gives nullptr.
  auto it = byName.find(lowerName);
  return it == byName.end() ? nullptr : it->second;
}
