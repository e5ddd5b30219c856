/*
 * Parses and formats the program's numbers: signed integers in decimal or, after "$", hex; floats
 * with inf and nan; and the plain or E text that floats print as. Both integer parsers share
 * parseMagnitude, which reads the sign, the base and an unsigned 64-bit magnitude. Each parser
 * then applies its own range rule. The float-to-integer conversions clamp out-of-range values
 * instead of overflowing.
 */
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the magnitude; neg tells the sign. Returns false on any bad character
// or a magnitude above limit.
bool parseMagnitude(std::string_view s, bool& neg, uint64_t& mag, bool& hex) {
  neg = false;
  hex = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  }
  // A text that is empty or holds only a sign or "$" has no digit and is refused.
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (hex) {
      int d = hexDigit(s[i]);
      if (d < 0) return false;
      // Checked before the shift, since a 17th hex digit would push bits out of the top.
      if (v > (std::numeric_limits<uint64_t>::max() >> 4)) return false;
      v = (v << 4) | static_cast<uint64_t>(d);
    } else {
      if (s[i] < '0' || s[i] > '9') return false;
      uint64_t d = static_cast<uint64_t>(s[i] - '0');
      // Rearranged so the test cannot overflow itself: v*10+d fits exactly when v is at most
      // (max-d)/10.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
    }
  }
  mag = v;
  return true;
}

}  // namespace

bool num_parseInt(std::string_view s, int64_t& out) {
  bool neg, hex;
  uint64_t mag;
  if (!parseMagnitude(s, neg, mag, hex)) return false;
  if (hex && !neg) {
    // "$FFFFFFFFFFFFFFFF" is the 64-bit pattern, as hex texts of I64 values show it.
    out = static_cast<int64_t>(mag);
    return true;
  }
  // A magnitude of 2^63 is allowed here, so "-9223372036854775808" gives INT64_MIN; 0 - mag wraps
  // in unsigned arithmetic before the cast.
  if (neg) {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(0 - mag);
    return true;
  }
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = static_cast<int64_t>(mag);
  return true;
}

bool num_parseUInt64(std::string_view s, uint64_t& out) {
  bool neg, hex;
  uint64_t mag;
  if (!parseMagnitude(s, neg, mag, hex)) return false;
  // A negative value wraps to its two's-complement pattern: "-1" gives 18446744073709551615.
  if (neg) {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = 0 - mag;
    return true;
  }
  out = mag;
  return true;
}

bool num_parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    ++i;
  }
  std::string_view rest = s.substr(i);
  // Compares without regard to case by setting bit 0x20 of each character, so "INF" and "Inf"
  // match; b must be lowercase.
  auto ieq = [](std::string_view a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if ((a[k] | 0x20) != b[k]) return false;
    return true;
  };
  if (ieq(rest, "inf")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (ieq(rest, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Validate the shape: digits [. digits] [E [sign] digits]; at least one digit in the mantissa.
  size_t j = 0, digits = 0;
  while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j, ++digits;
  if (j < rest.size() && rest[j] == '.') {
    ++j;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j, ++digits;
  }
  // ".5" and "5." pass, but a lone "." does not.
  if (digits == 0) return false;
  if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
    ++j;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    size_t ed = 0;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j, ++ed;
    if (ed == 0) return false;
  }
  if (j != rest.size()) return false;
  double v = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
  // from_chars leaves v unset on this error. The exponent's sign decides the result, since the
  // leading sign was already stripped: "1e999" has no '-' after its E and becomes infinity, while
  // "1e-999" becomes 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives infinity, underflow zero.
    bool big = false;
    size_t e = rest.find_first_of("eE");
    if (e != std::string_view::npos) big = rest.find('-', e) == std::string_view::npos;
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

std::string num_formatFloat(double v, int digits) {
  if (std::isnan(v)) return "Nan";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  // The scientific form rounds to the wanted significant digits and tells
  // the decimal exponent; the plain form is built from its digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  std::string sci(buf, r.ptr);
  size_t ep = sci.find('e');
  // For 1234.5 at 3 digits, sci is "1.23e+03", so exp10 is 3 and d is "123".
  int exp10 = std::atoi(sci.c_str() + ep + 1);
  std::string sign = sci[0] == '-' ? "-" : "";
  std::string d;  // significant digits without trailing zeros
  for (size_t i = sign.size(); i < ep; ++i)
    if (sci[i] != '.') d.push_back(sci[i]);
  while (d.size() > 1 && d.back() == '0') d.pop_back();
  // Exponents below -5 or from 15 up use the E form: 1.5e-7 prints as "1.5E-7".
  if (exp10 < -5 || exp10 >= 15) {
    std::string m = d.substr(0, 1);
    if (d.size() > 1) m += "." + d.substr(1);
    return sign + m + "E" + std::to_string(exp10);
  }
  std::string out;
  if (exp10 < 0) {
    // For 0.00123, exp10 is -3, so two zeros follow "0.", giving "0.00123".
    out = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + d;
  } else {
    size_t intLen = static_cast<size_t>(exp10) + 1;
    // For 1200, d is "12" and intLen is 4, padded to "1200"; 12.5 gives d "125", intLen 2 and
    // "12.5".
    if (d.size() <= intLen) {
      out = d + std::string(intLen - d.size(), '0');
    } else {
      out = d.substr(0, intLen) + "." + d.substr(intLen);
    }
  }
  return sign + out;
}

std::string num_str(int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string num_strU(uint64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string num_hex(uint64_t v, int width) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[v & 15]);
    v >>= 4;
  } while (v);
  while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
  return "$" + digits;
}

int64_t num_floatToInt64(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63, the first double outside int64; casting that or more would be
  // undefined, so the value clamps.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

uint64_t num_floatToUInt64(double v) {
  if (std::isnan(v) || v <= 0) {
    // Values of -1 or less wrap as the integer parser does: -1.0 gives 18446744073709551615.
    // Values between -1 and 0 give 0.
    if (!std::isnan(v) && v <= -1.0) return static_cast<uint64_t>(num_floatToInt64(v));
    return 0;
  }
  // The literal rounds to 2^64, outside uint64, so every value from there up clamps to the
  // maximum.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}
