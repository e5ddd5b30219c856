// Reply symbols: the words of a displayed device reply shown as the plant
// names that the loaded symbol file gives them in the NUV DIM's section.
#pragma once
#include <string>

// result := line upper-cased and tidied, every word that has a symbol in the
// section of dimName replaced by it. The line is a displayed reply line:
// "[" + DIM name + "] " and the decoder's line, so word 2 is the sending node
// (when there are more than two words), whose node parts apply. Each word is
// looked up on its own; the first matching head wins. Empty only for an
// empty line.
void nuv_reverseSymbols(std::string& result, const std::string& dimName, const std::string& line);
