// What the dispatcher shares with the prepared-line code of its module.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "interp/interp.h"
#include "interp/prepared.h"

// The table entry of an upper-case keyword, -1 none.
int32_t interp_entryOf(const std::string& keywordUpper);
// The compiler of a table entry, when the entry also has its handler.
TcommandCompiler interp_compilerOf(int32_t entry);
// The words a line runs with: the silent rewrite (when asked for), tidied,
// substitutions and symbols (unless noSubst), split at blanks. work receives
// the tidy text the words were split from. False for a silent line that is
// empty.
bool interp_lineWords(std::vector<std::string>& words, std::string& work, const std::string& line, TrunOpts opts);
// What the dispatcher does with a line's words once they are known: the
// console-only refusal, "?", TEST, the keyword's handler (entry -1: none).
void interp_runWords(std::string& result, std::vector<std::string>& words, int32_t entry, bool quiet,
                     bool consoleOnly);
// The copy of the words a handler may change, one per nesting depth.
std::vector<std::string>& interp_wordCopy();
