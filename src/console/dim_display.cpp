// The console's side of the DIM store: display hand-overs, reply symbols and
// the release of the list.
#include "console/console_loop.h"
#include "console/startup.h"
#include "dim/dim_store.h"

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

// The reply symbols of the device network answer here once they exist; until
// then no line has a symbol form and the console shows "[...???...]".
std::string con_reverseSymbols(const std::string&, const std::string&) { return ""; }

void main_releaseDimList() { dim_releaseAll(); }
