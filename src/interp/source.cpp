#include "interp/source.h"

#include "common/base64.h"
#include "common/files.h"
#include "interp/interp.h"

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

// A line with tabs as blanks, runs of blanks as one and the characters up to
// 32 at its ends removed: a view into the line itself when that is all it
// needs, else into buf.
std::string_view tidyLine(std::string_view l, std::string& buf) {
  bool plain = true;
  for (size_t k = 0; k < l.size() && plain; ++k)
    plain = l[k] != '\t' && !(l[k] == ' ' && k > 0 && l[k - 1] == ' ');
  if (plain) return interp_trimmedLine(l);
  std::string line(l);
  str_normalizeSpaces(buf, line);
  return buf;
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

void interp_loadSource(std::string& text, const std::string& sourceWord, bool quiet) {
  text.clear();
  std::string raw, header;
  if (str_startsWithCi(sourceWord, "FILE=")) {
    std::string path = sourceWord.substr(5);
    if (!file_readText(path, raw)) return;  // the caller reports the empty result
    header = file_joinedPath(path);
  } else if (str_startsWithCi(sourceWord, "RAM=")) {
    raw = b64_decodeLenient(sourceWord.substr(4));
    if (raw.empty()) return;
    header = "RAM";
  } else {
    return;
  }
  if (!quiet) text = header + "\n\r";
  text.reserve(text.size() + raw.size() + 2);
  // The lines are taken one by one as views into the text read (without the
  // characters up to 32 at its ends), each tidied on its own; only a line
  // that needs tidying, or that continues another (one ending in ">" goes on
  // in the next), is put together in a buffer.
  std::string joined, tidy;
  bool carrying = false;
  auto take = [&](std::string_view line, bool last) {
    std::string_view l = tidyLine(line, tidy);
    if (carrying) {
      joined.append(l);
      l = joined;
    }
    if (!last && l.size() > 1 && l.back() == '>') {
      if (!carrying) joined.assign(l);
      joined.pop_back();
      carrying = true;
      return;
    }
    if (isHeadOrContent(l)) {
      if (l[0] == '>') text += '>';
      text.append(l.substr(3));
      text += "\n\r";
    }
    carrying = false;
    joined.clear();
  };
  // Each line is taken once the next is seen: the last one never continues.
  std::string_view pending;
  bool havePending = false;
  forEachLine(interp_trimmedLine(raw), [&](std::string_view l) {
    if (havePending) take(pending, false);
    pending = l;
    havePending = true;
  });
  if (havePending) take(pending, true);
}

std::string interp_loadSource(const std::string& sourceWord, bool quiet) {
  std::string t;
  interp_loadSource(t, sourceWord, quiet);
  return t;
}

std::string interp_loadSourceShown(const TcmdArgs& a, const std::string& label, const std::string& sourceWord) {
  if (str_startsWithCi(sourceWord, "RAM="))
    a.print("...loading " + label + " RAM data ...");
  else
    a.print("...loading " + label + " file " +
            file_shownPath(str_startsWithCi(sourceWord, "FILE=") ? sourceWord.substr(5) : "") + " ...");
  std::string text = interp_loadSource(sourceWord, false);
  a.print(text.empty() ? "...load error." : "...loaded.");
  return text;
}
