/*
 * Helpers over 8-bit strings: trimming and blank collapsing, ASCII case folding with case-blind
 * compare, search and replace, split and join, quoting and hex dumps, duration text to days, and
 * line reshaping. Every case-blind function goes through str_upperChar; str_durationToDays builds
 * on normalization, split and num_parseFloat.
 */
#include "common/text.h"

#include <cmath>

#include "common/globals.h"
#include "common/numbers.h"
#include "common/output.h"

void str_normalizeSpaces(std::string& result, const std::string& text) {
  // One pass: tabs count as blanks, characters up to 32 are trimmed at both
  // ends, and a run of blanks inside is kept as one.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  std::string_view core(text.data() + b, e - b);
  // Only tabs and double blanks need the slow path; other control characters inside are kept as
  // they are, so "  a\t\tb " becomes "a b".
  if (core.find('\t') == std::string_view::npos && core.find("  ") == std::string_view::npos) {
    result.assign(core);  // already tidy: the common case of composed lines
    return;
  }
  std::string out;
  out.reserve(e - b);
  bool lastBlank = false;
  for (size_t i = b; i < e; ++i) {
    char c = text[i] == '\t' ? ' ' : text[i];
    if (c == ' ') {
      if (lastBlank) continue;
      lastBlank = true;
    } else {
      lastBlank = false;
    }
    out.push_back(c);
  }
  result.swap(out);
}

std::string str_normalized(const std::string& text) {
  std::string r;
  str_normalizeSpaces(r, text);
  return r;
}

// ASCII only: bytes outside a..z, including those from 128 up, stay as they are.
char str_upperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
static char chrLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string str_upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = str_upperChar(c);
  return r;
}

std::string str_lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = chrLower(c);
  return r;
}

bool str_equalsCi(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (str_upperChar(a[i]) != str_upperChar(b[i])) return false;
  return true;
}

bool str_startsWithCi(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && str_equalsCi(s.substr(0, prefix.size()), prefix);
}

bool str_endsWithCi(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && str_equalsCi(s.substr(s.size() - suffix.size()), suffix);
}

size_t str_findCi(std::string_view s, std::string_view needle) {
  // An empty needle matches at 0, as std::string_view::find does.
  if (needle.empty()) return 0;
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (str_equalsCi(s.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

TopArrOfAnsiString str_split(const std::string& s, char sep) {
  TopArrOfAnsiString out;
  // One allocation for the parts (the vector never moves them as it grows).
  size_t parts = 1;
  // n separators give n + 1 parts, so "a,,b" split at ',' gives "a", "" and "b".
  for (char c : s) parts += c == sep;
  out.reserve(parts);
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

std::string str_join(const TopArrOfAnsiString& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r.append(sep);
    r.append(parts[i]);
  }
  return r;
}

std::string str_trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

void str_replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern would match at the same place for ever, so the text is left unchanged.
  if (from.empty()) return;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string::npos) break;
    out.append(s, start, p - start);
    out.append(to);
    start = p + from.size();
  }
  out.append(s, start, std::string::npos);
  s.swap(out);
}

void str_replaceAllCi(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // ASCII upper-casing keeps the length, so positions in the upper copy are positions in s, and
  // the original case survives outside matches.
  const std::string up = str_upper(s);
  const std::string pattern = str_upper(from);
  size_t p = up.find(pattern);
  if (p == std::string::npos) return;
  std::string out;
  out.reserve(s.size() + to.size());
  size_t last = 0;
  while (p != std::string::npos) {
    out.append(s, last, p - last);
    out.append(to);
    last = p + pattern.size();
    // Searching resumes after the match, so matches never overlap: "aaa" with "aa" replaced by "x"
    // gives "xa".
    p = up.find(pattern, last);
  }
  out.append(s, last, std::string::npos);
  s.swap(out);
}

bool str_keyValue(const std::string& word, std::string_view key, std::string& value) {
  if (!str_startsWithCi(word, key)) return false;
  // value keeps the word's own case: word "Size=10" with key "SIZE=" gives "10".
  value = word.substr(key.size());
  return true;
}

int32_t str_indexOf(const TopArrOfAnsiString& values, std::string_view s) {
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] == s) return static_cast<int32_t>(i);
  return -1;
}

std::string str_quotedLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

static const char kHex[] = "0123456789ABCDEF";

static std::string hexOfBytes(const uint8_t* p, size_t n) {
  std::string r = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) r.push_back('-');
    // High nibble first, bytes joined by '-': one byte 10 gives "[0A]".
    r.push_back(kHex[p[i] >> 4]);
    r.push_back(kHex[p[i] & 15]);
  }
  r.push_back(']');
  return r;
}

void str_bytesToHex(std::string& result, const TopArrOfByte& bytes) {
  result = hexOfBytes(bytes.data(), bytes.size());
}

std::string str_hexOf(std::string_view bytes) {
  // Unsigned bytes keep chars from 128 up from indexing kHex with negative values.
  return hexOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A duration's number: a decimal float; "NAN", "INF" and overflowing
// exponents are no duration.
static bool durationNumber(const std::string& s, double& n) { return num_parseFloat(s, n) && std::isfinite(n); }

double str_durationToDays(const std::string& text) {
  if (text.empty()) return -1.0;
  std::string s = str_upper(str_normalized(text));
  double total = 0;
  // Items split at '.', so no number carries a decimal point: "1.5H" fails on the unitless item
  // "1", while "1E3MS" is 1000 ms.
  for (const auto& item : str_split(s, '.')) {
    double n = 0;
    // MS is tested before the one-letter units, so "5MS" is milliseconds and "5M" minutes;
    // "1D.12H.30M" gives 1 + 0.5 + 30/1440, about 1.521 days.
    if (item.size() > 2 && item.compare(item.size() - 2, 2, "MS") == 0) {
      if (!durationNumber(item.substr(0, item.size() - 2), n)) return -1.0;
      total += n / 86400000.0;
      continue;
    }
    // An empty item (from ".." or an outer '.') or a bare unit letter makes the whole text
    // invalid.
    if (item.size() <= 1) return -1.0;
    char suffix = item.back();
    if (!durationNumber(item.substr(0, item.size() - 1), n)) return -1.0;
    switch (suffix) {
      case 'D': total += n; break;
      case 'H': total += n / 24.0; break;
      case 'M': total += n / 1440.0; break;
      case 'S': total += n / 86400.0; break;
      default: return -1.0;
    }
  }
  // Finite items can still sum past the double range; that too is reported as -1.
  return std::isfinite(total) ? total : -1.0;
}

void str_joinAndWrapLines(std::string& result, const std::string& text, bool echo) {
  result.clear();
  TopArrOfAnsiString lines = str_split(text, '\n');
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // A trailing '>' joins a line onto the next without the '>', so chains end up in their last
    // line; a line of just ">" is not joined.
    if (lines[i].size() > 1 && lines[i].back() == '>') {
      lines[i + 1] = lines[i].substr(0, lines[i].size() - 1) + lines[i + 1];
      lines[i].clear();
    }
  }
  // Width from promptMaxLen, at least 1 so the division below is defined.
  size_t w = static_cast<size_t>(promptMaxLen.load() > 0 ? promptMaxLen.load() : 1);
  for (const auto& line : lines) {
    if (line.empty()) continue;
    size_t n = line.size() / w;
    for (size_t i = 0; i <= n; ++i) {
      std::string piece = i * w < line.size() ? line.substr(i * w, w) : std::string();
      // Pieces after the first get a leading blank, so with w 4 "abcdefghij" gives "abcd", "
      // efgh", " ij".
      if (i > 0) piece.insert(piece.begin(), ' ');
      result += piece + "\n";
      if (echo) out_line(piece);
    }
  }
}

std::string str_linesToLf(const std::string& data) {
  std::string text;
  text.reserve(data.size() + 1);
  size_t i = 0;
  while (i < data.size()) {
    size_t e = data.find_first_of("\r\n", i);
    if (e == std::string::npos) e = data.size();
    text.append(data, i, e - i);
    text.push_back('\n');
    // CR LF counts as one break and a lone CR or LF as one each, so "a\r\nb" gives "a\nb\n" and
    // "a\r\r" gives "a\n\n".
    if (e < data.size() && data[e] == '\r' && e + 1 < data.size() && data[e + 1] == '\n') ++e;
    i = e + 1;
  }
  return text;
}
