// Text forms of the expression language's conversion functions: dates and
// times, formatfloat and formatdatetime.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/datetime.h"
#include "common/numbers.h"
#include "common/text.h"
#include "expr/expr_internal.h"

namespace {

// Pads to at least two digits with leading zeros ("%02d": 7 gives "07"); a wider value such as 123
// is printed whole, and the 16-byte buffer holds any int.
std::string twoDigits(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Zero-pads to the given width through the "*" width argument, e.g. padded(7, 4) gives "0007"; a
// value wider than width is not cut.
std::string padded(int v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*d", width, v);
  return b;
}

// The serial goes through expr_checkDate before dt_decode, so a serial that check rejects throws
// instead of being decoded.
TdateParts partsOf(double serial) {
  expr_checkDate(serial);
  return dt_decode(serial);
}

// Unsigned decimal fields separated by sep; false unless count is within
// [minFields, maxFields] and every field is 1..maxDigits digits.
bool fields(std::string_view s, char sep, size_t minFields, size_t maxFields, int maxDigits, int* out, size_t& count) {
  // Splits s at each sep, e.g. "12:30" with ':' gives out {12, 30} and count 2; the minimum count
  // is checked only after the last field.
  count = 0;
  size_t p = 0;
  while (true) {
    size_t q = s.find(sep, p);
    std::string_view f = s.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p);
    // An empty field ("2024--01", a trailing sep) or a long one fails; testing count against
    // maxFields before the write keeps out within its maxFields slots, so "1:2:3:4" fails on the
    // fourth field.
    if (f.empty() || static_cast<int>(f.size()) > maxDigits || count >= maxFields) return false;
    int v = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      // maxDigits is at most 4 at every call here, so v stays at or below 9999 and cannot overflow
      // int.
      v = v * 10 + (c - '0');
    }
    out[count++] = v;
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  return count >= minFields;
}

bool dateOf(std::string_view s, double& out) {
  int f[3];
  size_t n;
  // Exactly three '-'-separated fields of up to four digits: year, month, day.
  if (!fields(s, '-', 3, 3, 4, f, n)) return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f[0] < 1 || f[1] < 1 || f[1] > 12 || f[2] < 1) return false;
  bool leap = (f[0] % 4 == 0 && f[0] % 100 != 0) || f[0] % 400 == 0;
  // February gets a 29th day in a leap year: "2024-02-29" passes, "1900-02-29" fails (divisible by
  // 100 but not 400).
  if (f[2] > mdays[f[1] - 1] + (f[1] == 2 && leap ? 1 : 0)) return false;
  out = dt_encode(f[0], f[1], f[2]);
  return true;
}

bool timeOf(std::string_view s, double& out) {
  int ms = 0;
  // An optional ".zzz" part is milliseconds; it is split off before the colon fields, and its
  // three-digit cap keeps it at 999 or below.
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    int z[1];
    size_t n;
    if (!fields(s.substr(dot + 1), '.', 1, 1, 3, z, n)) return false;
    ms = z[0];
    s = s.substr(0, dot);
  }
  int f[3] = {0, 0, 0};
  size_t n;
  if (!fields(s, ':', 2, 3, 2, f, n)) return false;
  // Milliseconds need seconds too: "12:30:15.500" is accepted and "12:30.500" is not.
  if (dot != std::string_view::npos && n != 3) return false;
  if (f[0] > 23 || f[1] > 59 || f[2] > 59) return false;
  // Fraction of a day: "12:00" gives 43200000 / 86400000 = 0.5; "06:00:00.000" gives 0.25.
  out = (f[0] * 3600000.0 + f[1] * 60000.0 + f[2] * 1000.0 + ms) / 86400000.0;
  return true;
}

// ---- formatfloat ----

struct TfloatPattern {
  // Literal text met before the first digit placeholder or point goes to prefix, and later text
  // goes to suffix.
  std::string prefix, suffix;
  int intZeros = 0;     // digits always shown before the point
  int decZeros = 0;     // digits always shown after the point
  int decMax = 0;       // digits at most after the point
  bool thousands = false;
  bool exponent = false;
  bool expPlus = false;  // E+: the exponent's sign always shown
  int expDigits = 0;
};

// Reads one section of a formatfloat format. For example "#,##0.0#" gives intZeros 1, thousands
// true, decMax 2 and decZeros 1; '#' before the point adds nothing, and only '0' forces integer
// digits.
TfloatPattern patternOf(const std::string& sec) {
  TfloatPattern p;
  bool seenDigit = false, afterPoint = false;
  auto literal = [&](char c) { (seenDigit ? p.suffix : p.prefix) += c; };
  for (size_t i = 0; i < sec.size(); ++i) {
    char c = sec[i];
    if (c == '"' || c == '\'') {
      size_t j = sec.find(c, i + 1);
      if (j == std::string::npos) j = sec.size();
      for (size_t k = i + 1; k < j; ++k) literal(sec[k]);
      // Lands on the closing quote, which the loop's ++i then skips; an unclosed quote takes the
      // rest of the section as literal text.
      i = j;
    } else if ((c == '0' || c == '#') && !p.exponent) {
      seenDigit = true;
      if (afterPoint) {
        ++p.decMax;
        // decZeros becomes the position of the last '0' after the point, so "0.#0" gives decZeros
        // 2: a '#' before a later '0' is still always shown.
        if (c == '0') p.decZeros = p.decMax;
      } else if (c == '0') {
        ++p.intZeros;
      }
    } else if (c == '.' && !afterPoint && !p.exponent) {
      afterPoint = true;
      // The point counts as a digit, so literals after "." go to the suffix.
      seenDigit = true;
    } else if (c == ',' && !p.exponent) {
      p.thousands = true;
    } else if ((c == 'E' || c == 'e') && i + 1 < sec.size() && (sec[i + 1] == '+' || sec[i + 1] == '-') &&
               !p.exponent) {
      p.exponent = true;
      p.expPlus = sec[i + 1] == '+';
      // Literal text between the digits and the E is dropped, and only text after the exponent
      // digits is kept as suffix.
      p.suffix.clear();
      i += 2;
      while (i < sec.size() && sec[i] == '0') ++p.expDigits, ++i;
      // The '0's after "E+" or "E-" set the exponent's minimum width; --i undoes the loop's ++i so
      // the first non-zero character is read next. An E with no sign after it is literal text.
      --i;
    } else {
      literal(c);
    }
  }
  return p;
}

// Trims trailing zeros of the fraction in digits down to keep places.
void trimFraction(std::string& digits, int keep) {
  size_t point = digits.find('.');
  if (point == std::string::npos) return;
  // Example: "1.2500" with keep 1 becomes "1.25", and "3.000" with keep 0 becomes "3", because a
  // bare trailing point is removed too.
  size_t minLen = point + 1 + static_cast<size_t>(keep);
  while (digits.size() > minLen && digits.back() == '0') digits.pop_back();
  if (digits.back() == '.') digits.pop_back();
}

std::string groupThousands(const std::string& intPart) {
  std::string out;
  int n = static_cast<int>(intPart.size());
  for (int i = 0; i < n; ++i) {
    // A comma goes before each digit whose count of remaining digits is a multiple of three:
    // "1234567" becomes "1,234,567".
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += intPart[i];
  }
  return out;
}

// The digits of a (not negative, finite) in the given form with places digits
// after the point. The buffer holds the longest such text: 309 integer digits
// of the largest double, the point and the places.
std::string digitsOf(double a, std::chars_format form, int places) {
  std::string buf(static_cast<size_t>(places) + 330, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, form, places);
  // A failed conversion surfaces as an EConvertError fault, not as a short or empty text.
  if (r.ec != std::errc()) throw TexprFault("EConvertError", "Invalid float format");
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// Formats |v| and adds a '-' only when withSign is set; the negative and zero sections pass false
// because they carry their own text.
std::string applyPattern(const TfloatPattern& p, double v, bool withSign) {
  std::string body;
  bool negative = v < 0;
  double a = std::fabs(v);
  if (p.exponent) {
    std::string s = digitsOf(a, std::chars_format::scientific, p.decMax);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    // Example: 1234.5 with "0.00E+00" gives to_chars text "1.23e+03", mantissa "1.23" and exp10 3,
    // then padding gives "03" and body "1.23E+03".
    int exp10 = std::atoi(s.c_str() + e + 1);
    trimFraction(mant, p.decZeros);
    std::string ed = std::to_string(exp10 < 0 ? -exp10 : exp10);
    while (static_cast<int>(ed.size()) < p.expDigits) ed.insert(ed.begin(), '0');
    body = mant + "E" + (exp10 < 0 ? "-" : (p.expPlus ? "+" : "")) + ed;
    // A zero value prints no sign even when its sign bit is set.
    negative = negative && a != 0;
  } else {
    std::string s = digitsOf(a, std::chars_format::fixed, p.decMax);
    trimFraction(s, p.decZeros);
    size_t point = s.find('.');
    std::string ip = s.substr(0, point), fp = point == std::string::npos ? "" : s.substr(point);
    // A lone "0" before the point is dropped when the pattern asks for no integer zeros: 0.5 with
    // "#.##" gives ".5".
    if (ip == "0" && p.intZeros == 0) ip.clear();
    while (static_cast<int>(ip.size()) < p.intZeros) ip.insert(ip.begin(), '0');
    if (p.thousands) ip = groupThousands(ip);
    body = ip + fp;
    bool zero = body.find_first_of("123456789") == std::string::npos;
    // No sign when every shown digit is zero: -0.001 with "0.00" gives "0.00", not "-0.00".
    negative = negative && !zero;
  }
  return p.prefix + (negative && withSign ? "-" : "") + body + p.suffix;
}

// Sections at ";" outside quotes.
TopArrOfAnsiString sectionsOf(const std::string& f) {
  // Starts with one empty section, so a format without ';' gives a single section. Quote
  // characters stay in the section text for patternOf, and a ';' inside quotes does not split.
  TopArrOfAnsiString out(1);
  char quote = 0;
  for (char c : f) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

// ---- formatdatetime ----


size_t runOf(const std::string& f, size_t i, char c) {
  // Length of the run of letter c at i, ignoring ASCII case through | 0x20 (c must be lowercase):
  // "YYyy" gives 4.
  size_t j = i;
  while (j < f.size() && (f[j] | 0x20) == c) ++j;
  return j - i;
}

}  // namespace

// Sunday first; the day-name lookups index these tables with dayOfWeek - 1, so dayOfWeek 1 is
// Sunday.
const char* const expr_shortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const expr_longDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
const char* const expr_shortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const expr_longMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};

std::string expr_dateToStr(double serial) {
  TdateParts d = partsOf(serial);
  // "YYYY-MM-DD" with the year zero-padded to four digits; the time of day is ignored.
  return padded(d.year, 4) + "-" + twoDigits(d.month) + "-" + twoDigits(d.day);
}

std::string expr_timeToStr(double serial) {
  TdateParts d = partsOf(serial);
  // "hh:mm:ss"; milliseconds are not shown.
  return twoDigits(d.hour) + ":" + twoDigits(d.minute) + ":" + twoDigits(d.second);
}

bool expr_strToDate(const std::string& s, double& out) { return dateOf(str_trim(s), out); }
bool expr_strToTime(const std::string& s, double& out) { return timeOf(str_trim(s), out); }

bool expr_strToDateTime(const std::string& s, double& out) {
  std::string t = str_trim(s);
  size_t blank = t.find(' ');
  // With no blank the text must be a date alone; the time after the first blank is trimmed again,
  // so "2024-01-05  12:00" gives the date's serial + 0.5.
  if (blank == std::string::npos) return dateOf(t, out);
  double d, tm;
  if (!dateOf(std::string_view(t).substr(0, blank), d) || !timeOf(str_trim(t.substr(blank + 1)), tm)) return false;
  out = d + tm;
  return true;
}

std::string expr_formatFloat(const std::string& format, double v) {
  // An empty format gives the general form with 15 significant digits.
  if (format.empty()) return num_formatFloat(v, 15);
  TopArrOfAnsiString sec = sectionsOf(format);
  // Sections are positive;negative;zero. -2.5 with "0.0;(0.0)" gives "(2.5)". -0.0 is not < 0, so
  // it falls through to the zero test; an empty section is skipped for the first one.
  if (v < 0 && sec.size() >= 2 && !sec[1].empty()) return applyPattern(patternOf(sec[1]), v, false);
  // The zero section is picked on the exact value, so 0.001 still uses section 0 even when it
  // prints as "0.00".
  if (v == 0 && sec.size() >= 3 && !sec[2].empty()) return applyPattern(patternOf(sec[2]), v, false);
  return applyPattern(patternOf(sec[0]), v, true);
}

std::string expr_formatDateTime(const std::string& format, double serial) {
  // The serial is checked and decoded first, so a bad date throws whatever the format is.
  TdateParts d = partsOf(serial);
  std::string f = format.empty() ? "c" : format;
  // 12-hour display holds for every 'h' once "am/pm" or "a/p" appears anywhere, even after the
  // hour; hour12 maps 0 and 12 to 12.
  bool twelve = str_findCi(f, "am/pm") != std::string::npos || str_findCi(f, "a/p") != std::string::npos;
  int hour12 = d.hour % 12 == 0 ? 12 : d.hour % 12;
  std::string out;
  bool afterHour = false;  // "m" right after an hour means minutes
  for (size_t i = 0; i < f.size();) {
    char c = f[i], lc = static_cast<char>(c | 0x20);
    if (c == '"' || c == '\'') {
      size_t j = f.find(c, i + 1);
      if (j == std::string::npos) j = f.size();
      // Quoted text is copied without its quotes; an unclosed quote copies to the end, and i = j +
      // 1 then ends the loop.
      out.append(f, i + 1, j - i - 1);
      i = j + 1;
      continue;
    }
    if (str_startsWithCi(std::string_view(f).substr(i), "am/pm")) {
      // Only the first letter picks the case: "AM/PM" and "Am/pm" both give upper case, and
      // "am/PM" gives lower case.
      bool up = c == 'A';
      out += d.hour < 12 ? (up ? "AM" : "am") : (up ? "PM" : "pm");
      i += 5;
      continue;
    }
    if (str_startsWithCi(std::string_view(f).substr(i), "a/p")) {
      bool up = c == 'A';
      out += d.hour < 12 ? (up ? "A" : "a") : (up ? "P" : "p");
      i += 3;
      continue;
    }
    // Letters are read as whole runs of the same letter, whatever their case; every other
    // character is one step.
    size_t n = (lc >= 'a' && lc <= 'z') ? runOf(f, i, lc) : 1;
    switch (lc) {
      case 'c':
        out += expr_dateToStr(serial) + " " + expr_timeToStr(serial);
        break;
      case 'y':
        // "y" and "yy" give two digits (2024 gives "24"); three or more give four digits.
        out += n <= 2 ? twoDigits(d.year % 100) : padded(d.year, 4);
        break;
      case 'm':
        // After an hour, "m" or "mm" means minutes: in "hh:mm" the ':' is no letter and keeps
        // afterHour set. "mmm" is always a month name.
        if (afterHour && n <= 2) out += n == 1 ? std::to_string(d.minute) : twoDigits(d.minute);
        else if (n == 1) out += std::to_string(d.month);
        else if (n == 2) out += twoDigits(d.month);
        else out += (n == 3 ? expr_shortMonthNames : expr_longMonthNames)[d.month - 1];
        break;
      case 'd':
        // "d" gives the day, "dd" the padded day, "ddd" and "dddd" the short and long weekday,
        // five or more the whole date.
        if (n == 1) out += std::to_string(d.day);
        else if (n == 2) out += twoDigits(d.day);
        else if (n <= 4) out += (n == 3 ? expr_shortDayNames : expr_longDayNames)[d.dayOfWeek - 1];
        else {
          out += expr_dateToStr(serial);
        }
        break;
      case 'h':
        out += n == 1 ? std::to_string(twelve ? hour12 : d.hour) : twoDigits(twelve ? hour12 : d.hour);
        break;
      case 'n':
        out += n == 1 ? std::to_string(d.minute) : twoDigits(d.minute);
        break;
      case 's':
        out += n == 1 ? std::to_string(d.second) : twoDigits(d.second);
        break;
      case 'z':
        // Any run longer than one ("zz" or "zzz") gives milliseconds padded to three digits.
        out += n == 1 ? std::to_string(d.ms) : padded(d.ms, 3);
        break;
      case 't':
        // "t" gives hh:mm in 24-hour form, and a longer run gives hh:mm:ss.
        out += n == 1 ? twoDigits(d.hour) + ":" + twoDigits(d.minute) : expr_timeToStr(serial);
        break;
      case '/':
        // The date separator is always written as '-'.
        out += '-';
        break;
      default:
        // Any other letter run or character is copied as it stands.
        out.append(f, i, n);
        break;
    }
    // Only 'h' sets afterHour; 'n', 's' and 'z' keep it, so "h:nn:mm" still reads the last "mm" as
    // minutes; any other letter clears it.
    if (lc == 'h') afterHour = true;
    else if (lc >= 'a' && lc <= 'z' && lc != 'n' && lc != 's' && lc != 'z') afterHour = false;
    i += n;
  }
  return out;
}
