// The console's side of the DIM store: display hand-overs, reply symbols and
// the release of the list.
#include "console/console_loop.h"
#include "console/startup.h"
#include "dim/dim_store.h"
#include "nuv/nuv_symbols.h"

std::vector<TdimShow> con_takeDimDisplays() {
  std::vector<TdimShow> out;
  for (const auto& d : dim_snapshot()) {
    if (!d->show.ready()) continue;
    TdimShow s;
    s.lines = d->show.take();
    if (s.lines.empty()) continue;
    s.dimName = d->name;
    s.nuvBackSym = d->typeName == "NUV" && d->backSym.load();
    out.push_back(std::move(s));
  }
  return out;
}

// The symbolic form of a displayed reply line; empty (shown as "[...???...]")
// only for an empty line.
std::string con_reverseSymbols(const std::string& dimName, const std::string& line) {
  std::string sym;
  nuv_reverseSymbols(sym, dimName, line);
  return sym;
}

void main_releaseDimList() { dim_releaseAll(); }
