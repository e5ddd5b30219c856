#include "interp/source.h"

#include "common/base64.h"
#include "common/files.h"
#include "interp/interp.h"

namespace {

bool isHeadOrContent(const std::string& l) {
  if (l.size() <= 4 || l[3] == '>') return false;
  return l.compare(0, 3, ">>>") == 0 || l.compare(0, 3, "\\\\\\") == 0;
}

}  // namespace

TopArrOfAnsiString interp_splitSourceLines(const std::string& text) {
  TopArrOfAnsiString lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    // LF CR and CR LF are one break each.
    if (i + 1 < text.size() && ((c == '\n' && text[i + 1] == '\r') || (c == '\r' && text[i + 1] == '\n'))) ++i;
    start = ++i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

TopArrOfAnsiString interp_sourceLines(const std::string& text) {
  TopArrOfAnsiString lines = interp_splitSourceLines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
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
  std::string tidy;
  str_normalizeSpaces(tidy, raw);
  TopArrOfAnsiString lines = interp_splitSourceLines(tidy);
  for (auto& l : lines) l = str_normalized(l);
  // A line ending in ">" continues on the next one.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string& l = lines[i];
    if (l.size() > 1 && l.back() == '>') {
      l.pop_back();
      lines[i + 1] = l + lines[i + 1];
      l.clear();
    }
  }
  if (!quiet) text = header + "\n\r";
  for (const auto& l : lines) {
    if (!isHeadOrContent(l)) continue;
    if (l[0] == '>') text += '>';
    text.append(l, 3, std::string::npos);
    text += "\n\r";
  }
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
