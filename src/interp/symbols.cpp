/*
 * Parses the NUV sections of a symbol table's tidied lines and answers lookups in them.
 * interp_parseNuvSections walks the lines once: each ">NUVDIM=" line opens a section, which
 * collects every later line starting with ">" that has a following line, pairing it with that
 * line, until ">NUVDIMEND=" or the next ">NUVDIM=". While it collects, it tracks the node named by
 * the last ">NUVNODE=" line. TnuvSymbols::find picks a section by its normalized, upper-case DIM
 * name, and TnuvSymbolSection::lookup tries that section's heads in order.
 */
#include "interp/symbols.h"

namespace {

bool startsWith(const std::string& s, const char* p) { return str_startsWithCi(s, p); }

bool endsSection(const std::string& l) { return startsWith(l, ">NUVDIMEND=") || startsWith(l, ">NUVDIM="); }

std::string after(const std::string& l, size_t n) { return str_upper(str_normalized(l.substr(n))); }

}  // namespace

const std::string* TnuvSymbolSection::lookup(const std::string& wordUpper, bool hasNode,
                                             const std::string& nodeUpper) const {
  for (const auto& h : heads) {
    // With a sending node, node-mark heads are skipped. Without one, every head is tried, marks
    // included, and node parts are ignored.
    if (hasNode && h.nodeMark) continue;
    // A head with an empty node lies outside every node's part and matches any sending node.
    if (hasNode && !h.node.empty() && h.node != nodeUpper) continue;
    if (h.word == wordUpper) return &h.shownAs;
  }
  return nullptr;
}

const TnuvSymbolSection* TnuvSymbols::find(const std::string& dimName) const {
  std::string up = str_upper(str_normalized(dimName));
  for (const auto& s : sections)
    if (s.dim == up) return &s;
  return nullptr;
}

TnuvSymbols interp_parseNuvSections(const TopArrOfAnsiString& lines) {
  TnuvSymbols out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& open = lines[i];
    if (open.size() <= 8 || !startsWith(open, ">NUVDIM=")) continue;
    TnuvSymbolSection sec;
    sec.dim = after(open, 8);
    // A later section with the same DIM is dropped whole. Its lines are never collected, because
    // only ">NUVDIM=" lines start a section.
    if (out.find(sec.dim)) continue;  // only the first section of a DIM counts
    std::string node;
    // A ">NUVDIM=" line also ends the current section, and the outer loop then opens it as its own
    // section.
    for (size_t j = i + 1; j < lines.size() && !endsSection(lines[j]); ++j) {
      const std::string& l = lines[j];
      // A mark line is itself stored as a head with an empty node, so it can match only when the
      // reply names no sending node.
      bool mark = false;
      if (startsWith(l, ">NUVNODE=")) {
        node = after(l, 9);
        mark = true;
      } else if (startsWith(l, ">NUVNODEEND=")) {
        node.clear();
        mark = true;
      }
      // A head needs a following line, its symbol.
      if (l.size() > 1 && l[0] == '>' && j + 1 < lines.size())
        sec.heads.push_back({mark ? std::string() : node, str_upper(l.substr(1)), str_upper(lines[j + 1]), mark});
    }
    out.sections.push_back(std::move(sec));
  }
  return out;
}
