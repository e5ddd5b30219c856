// The NUV sections of a symbol file, parsed when LOADSYM loads it: per NUV DIM
// the reply words shown as plant names, for all nodes or for one sending node.
#pragma once
#include <string>
#include <vector>

#include "common/text.h"

struct TnuvSymbolHead {
  std::string node;     // upper case; "" outside every node's part
  std::string word;     // the head's text after ">", upper case
  std::string shownAs;  // the line after the head, upper case
  // A ">NUVNODE=" or ">NUVNODEEND=" line: it marks a node's part, and counts
  // as a head only for reply lines without a sending node.
  bool nodeMark = false;
};

struct TnuvSymbolSection {
  std::string dim;                    // upper case
  std::vector<TnuvSymbolHead> heads;  // in table order; the first match wins
  // The symbol of a reply word (upper case), or nullptr. hasNode: the reply
  // line names a sending node (then node parts are recognised).
  const std::string* lookup(const std::string& wordUpper, bool hasNode, const std::string& nodeUpper) const;
};

struct TnuvSymbols {
  std::vector<TnuvSymbolSection> sections;  // the first section of each DIM
  const TnuvSymbolSection* find(const std::string& dimName) const;
};

// Parses the sections of tidied symbol-table lines (line 0 the header).
TnuvSymbols interp_parseNuvSections(const TopArrOfAnsiString& lines);
