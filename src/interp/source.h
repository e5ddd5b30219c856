// Source texts: the one line-oriented format of macro, substitution, symbol,
// process and configuration files, read from a file (FILE=) or from Base64
// text (RAM=).
#pragma once
#include <string>
#include <string_view>
#include <vector>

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

// What a command prints while it loads a source for a handler: "...loading "
// + label + " file " + shown path + " ..." (also when sourceWord is neither
// FILE= nor RAM=, with an empty path) or "...loading " + label + " RAM data
// ...", then "...load error." or "...loaded.". Returns the loaded text with
// its header, "" on failure.
std::string interp_loadSourceShown(const TcmdArgs& a, const std::string& label, const std::string& sourceWord);
