// Source texts: the one line-oriented format of macro, substitution, symbol,
// process and configuration files, read from a file (FILE=) or from Base64
// text (RAM=).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/text.h"

class TcmdArgs;

// The loaded source of sourceWord ("FILE=<path>" or "RAM=<Base64>", keyword in any
// case): unless quiet, a header line (the shown path, or "RAM"), then the
// retained head lines (">" + text) and content lines, each ended by LF CR.
// "" when the word is neither of these or the source cannot be read.
void interp_loadSource(std::string& text, const std::string& sourceWord, bool quiet);
std::string interp_loadSource(const std::string& sourceWord, bool quiet);

// Cuts a text into lines at LF CR, CR LF, CR and LF (tried in this order).
TopArrOfAnsiString interp_splitSourceLines(const std::string& text);
// The lines of a loaded source text, trailing empty lines removed.
TopArrOfAnsiString interp_sourceLines(const std::string& text);
// The same lines as views into text (valid while text is neither changed nor
// dropped): a long source is split without copying its lines.
std::vector<std::string_view> interp_sourceLineViews(const std::string& text);
// A line of a loaded source without the characters up to 32 at its ends (a
// loaded source has no tabs and no runs of blanks: the line is then tidy).
std::string_view interp_trimmedLine(std::string_view line);

// A source read once and given line by line, as interp_loadSource puts its
// lines in its text: the header (unless quiet), then the retained head lines
// (">" + text) and content lines. Each line is a view, valid until the next
// call, into the text read or into a small buffer of the reader when it was
// tidied or joined: a long source is taken apart without copying the rest of
// its text. The reader keeps what it read; it is neither copied nor moved.
class TsourceReader {
 public:
  TsourceReader() = default;
  TsourceReader(const TsourceReader&) = delete;
  TsourceReader& operator=(const TsourceReader&) = delete;

  // Reads the source of sourceWord; false (no lines) when the word is
  // neither FILE= nor RAM= or the source cannot be read.
  bool open(const std::string& sourceWord, bool quiet);
  // The next line; false after the last one.
  bool next(std::string_view& line);
  // Starts again at the first line.
  void rewind();

 private:
  TfileData raw_;            // the file's bytes or the decoded Base64 text
  std::string header_;
  std::string_view text_;    // raw_ without the characters up to 32 at its ends
  size_t pos_ = 1;           // where the next raw line starts; past the end when done
  // The block of text_ being cut: breaks and untidy bytes from blockAt_ on.
  size_t blockAt_ = 0;
  uint64_t breaks_ = 0, untidy_ = 0;
  std::string joined_, tidy_;
  bool opened_ = false, quiet_ = false;
  bool fileBreaks_ = false;  // breaks as a text file's (LF CR ends two lines)
  bool headerDue_ = false, carrying_ = false;

  // The end of the raw line at pos_ (a CR or LF, or the end of text_), and
  // whether the line is tidy already.
  size_t cutLine(bool& plain);
};

// What a command prints while it loads a source for a handler: "...loading "
// + label + " file " + shown path + " ..." (also when sourceWord is neither
// FILE= nor RAM=, with an empty path) or "...loading " + label + " RAM data
// ...", then "...load error." or "...loaded.". Returns the loaded text with
// its header, "" on failure.
std::string interp_loadSourceShown(const TcmdArgs& a, const std::string& label, const std::string& sourceWord);
// The same messages around opening a reader; false on failure.
bool interp_openSourceShown(const TcmdArgs& a, const std::string& label, const std::string& sourceWord,
                            TsourceReader& reader);
