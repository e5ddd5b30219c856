/*
 * Replaces the words of an upper-cased, tidied reply line by the symbols in the DIM's NUV section.
 * With no section, the tidied line comes back unchanged.
 */
#include "nuv/nuv_symbols.h"

#include "common/text.h"
#include "interp/subst.h"

void nuv_reverseSymbols(std::string& result, const std::string& dimName, const std::string& line) {
  const std::string tidy = str_normalized(str_upper(line));
  // A blank line gives an empty result without touching the symbol table.
  if (tidy.empty()) {
    result.clear();
    return;
  }
  TopArrOfAnsiString words = str_split(tidy, ' ');
  // The table stays alive (and its sections valid) while it is held here.
  const auto table = interp_symbolTable();
  if (const TnuvSymbolSection* section = table->nuv().find(dimName)) {
    // For the words "[D]", "X" and "N", every lookup gets "N" as the node. A two-word line gives
    // no node.
    const bool hasNode = words.size() > 2;
    const std::string node = hasNode ? words[2] : std::string();
    for (auto& w : words)
      if (const std::string* shown = section->lookup(w, hasNode, node)) w = *shown;
  }
  result = str_join(words, " ");
}
