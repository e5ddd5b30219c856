#include "interp/source.h"

#include <algorithm>
#include <cstdint>

#include "common/base64.h"
#include "common/files.h"
#include "interp/interp.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool isHeadOrContent(std::string_view l) {
  if (l.size() <= 4 || l[3] == '>') return false;
  return l.substr(0, 3) == ">>>" || l.substr(0, 3) == "\\\\\\";
}

// Calls f with each line of text (cut at LF CR, CR LF, CR and LF), as a view
// into text: nothing is copied.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  for (;;) {
    size_t i = text.find_first_of("\n\r", start);
    if (i == std::string_view::npos) break;
    f(text.substr(start, i - start));
    // LF CR and CR LF are one break each.
    if (i + 1 < text.size() && text[i + 1] != text[i] && (text[i + 1] == '\n' || text[i + 1] == '\r')) ++i;
    start = i + 1;
  }
  f(text.substr(start));
}

// What a block of 64 bytes of text from at holds: bit k of breaks is a CR
// or LF at at + k, bit k of untidy a tab or a blank right after another
// (bits past the end of text are clear). Sixteen bytes at a time where the
// processor has the instructions for it: this is nearly the whole cost of
// taking a long macro file apart.
void scanBlock(std::string_view text, size_t at, uint64_t& breaks, uint64_t& untidy) {
  const char* p = text.data() + at;
  const size_t n = std::min<size_t>(64, text.size() - at);
  uint64_t blanks = 0, tabs = 0;
  breaks = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), tab = _mm_set1_epi8('\t'),
                blank = _mm_set1_epi8(' ');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto mask = [&](__m128i m) { return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << i; };
    breaks |= mask(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    tabs |= mask(_mm_cmpeq_epi8(v, tab));
    blanks |= mask(_mm_cmpeq_epi8(v, blank));
  }
#endif
  for (; i < n; ++i) {
    breaks |= uint64_t(p[i] == '\n' || p[i] == '\r') << i;
    tabs |= uint64_t(p[i] == '\t') << i;
    blanks |= uint64_t(p[i] == ' ') << i;
  }
  const uint64_t blankBefore = at > 0 && text[at - 1] == ' ' ? 1 : 0;
  untidy = tabs | (blanks & ((blanks << 1) | blankBefore));
}

}  // namespace

std::string_view interp_trimmedLine(std::string_view l) {
  size_t b = 0, e = l.size();
  while (b < e && static_cast<unsigned char>(l[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(l[e - 1]) <= 32) --e;
  return l.substr(b, e - b);
}

TopArrOfAnsiString interp_splitSourceLines(const std::string& text) {
  TopArrOfAnsiString lines;
  forEachLine(text, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

std::vector<std::string_view> interp_sourceLineViews(const std::string& text) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view l) { lines.push_back(l); });
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TopArrOfAnsiString interp_sourceLines(const std::string& text) {
  TopArrOfAnsiString lines;
  for (std::string_view l : interp_sourceLineViews(text)) lines.emplace_back(l);
  return lines;
}

bool TsourceReader::open(const std::string& sourceWord, bool quiet) {
  opened_ = false;
  raw_.clear();
  if (str_startsWithCi(sourceWord, "FILE=")) {
    const std::string path = sourceWord.substr(5);
    std::string err;
    if (!file_readData(path, raw_, err)) return false;
    header_ = file_joinedPath(path);
    // A text file ends its lines as the text file reader does: CR LF is one
    // break, LF CR two.
    fileBreaks_ = true;
  } else if (str_startsWithCi(sourceWord, "RAM=")) {
    raw_.adopt(b64_decodeLenient(sourceWord.substr(4)));
    if (raw_.view().empty()) return false;
    header_ = "RAM";
    fileBreaks_ = false;
  } else {
    return false;
  }
  opened_ = true;
  quiet_ = quiet;
  rewind();
  return true;
}

void TsourceReader::rewind() {
  // The characters up to 32 at the ends of the whole text go first.
  text_ = opened_ ? interp_trimmedLine(raw_.view()) : std::string_view();
  pos_ = opened_ ? 0 : text_.size() + 1;
  blockAt_ = SIZE_MAX - 64;
  headerDue_ = opened_ && !quiet_;
  carrying_ = false;
}

inline size_t TsourceReader::cutLine(bool& plain) {
  plain = true;
  for (size_t at = pos_;;) {
    if (at >= text_.size()) return text_.size();
    if (at < blockAt_ || at >= blockAt_ + 64) {
      blockAt_ = at;
      scanBlock(text_, blockAt_, breaks_, untidy_);
    }
    const unsigned off = static_cast<unsigned>(at - blockAt_);
    const uint64_t b = breaks_ >> off << off, u = untidy_ >> off << off;
    if (b) {
      const auto k = static_cast<unsigned>(__builtin_ctzll(b));
      if (u & ((uint64_t(1) << k) - 1)) plain = false;
      return blockAt_ + k;
    }
    if (u) plain = false;
    at = blockAt_ + 64;
  }
}

bool TsourceReader::next(std::string_view& line) {
  if (headerDue_) {
    headerDue_ = false;
    line = header_;
    return true;
  }
  // Each raw line is tidied on its own (tabs as blanks, runs of blanks as
  // one, the characters up to 32 at its ends removed): a view into the text
  // read when it is tidy already. A line ending in ">" goes on in the next
  // (the last one never does); only such lines are put together in a buffer.
  while (pos_ <= text_.size()) {
    bool plain;
    const size_t cut = cutLine(plain);
    std::string_view l = text_.substr(pos_, cut - pos_);
    const bool last = cut == text_.size();
    pos_ = cut + 1;
    if (!last && pos_ < text_.size()) {
      const char c = text_[cut], d = text_[pos_];
      if (fileBreaks_ ? c == '\r' && d == '\n' : d != c && (d == '\n' || d == '\r')) ++pos_;
    }
    if (plain) {
      l = interp_trimmedLine(l);
    } else {
      str_normalizeSpaces(tidy_, std::string(l));
      l = tidy_;
    }
    if (carrying_) {
      joined_.append(l);
      l = joined_;
    }
    if (!last && l.size() > 1 && l.back() == '>') {
      if (!carrying_) joined_.assign(l);
      joined_.pop_back();
      carrying_ = true;
      continue;
    }
    carrying_ = false;
    if (isHeadOrContent(l)) {
      // A head line keeps one ">" of its three.
      line = l.substr(l[0] == '>' ? 2 : 3);
      return true;
    }
  }
  return false;
}

namespace {

// The text of the reader's lines, each ended by LF CR.
std::string textOf(TsourceReader& reader) {
  std::string text;
  std::string_view line;
  while (reader.next(line)) {
    text.append(line);
    text += "\n\r";
  }
  return text;
}

}  // namespace

void interp_loadSource(std::string& text, const std::string& sourceWord, bool quiet) {
  text.clear();
  TsourceReader reader;
  if (reader.open(sourceWord, quiet)) text = textOf(reader);  // else the caller reports the empty result
}

std::string interp_loadSource(const std::string& sourceWord, bool quiet) {
  std::string t;
  interp_loadSource(t, sourceWord, quiet);
  return t;
}

bool interp_openSourceShown(const TcmdArgs& a, const std::string& label, const std::string& sourceWord,
                            TsourceReader& reader) {
  if (str_startsWithCi(sourceWord, "RAM="))
    a.print("...loading " + label + " RAM data ...");
  else
    a.print("...loading " + label + " file " +
            file_shownPath(str_startsWithCi(sourceWord, "FILE=") ? sourceWord.substr(5) : "") + " ...");
  const bool ok = reader.open(sourceWord, false);
  a.print(ok ? "...loaded." : "...load error.");
  return ok;
}

std::string interp_loadSourceShown(const TcmdArgs& a, const std::string& label, const std::string& sourceWord) {
  TsourceReader reader;
  return interp_openSourceShown(a, label, sourceWord, reader) ? textOf(reader) : std::string();
}
