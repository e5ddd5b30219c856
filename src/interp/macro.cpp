#include "interp/macro.h"

#include <algorithm>

#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "interp/interp.h"
#include "interp/source.h"

std::atomic<int32_t> macroNest{0};
std::atomic<int32_t> macroNestMax{5};
const char* const iniAcceptLine = ">I HAVE READ THE SAFETY DISCLAIMER AND ACCEPT IT";

namespace {

// Holds one level of macroNest while a macro runs.
class TnestLevel {
 public:
  // Enters a level unless the limit is reached; entered() tells which.
  explicit TnestLevel(bool wanted, bool& tooDeep) {
    int32_t n = macroNest.load();
    for (;;) {
      if (n >= macroNestMax.load()) {
        tooDeep = true;
        return;
      }
      if (!wanted) return;
      if (macroNest.compare_exchange_weak(n, n + 1)) break;
    }
    entered_ = true;
  }
  ~TnestLevel() {
    if (!entered_) return;
    int32_t n = macroNest.load();
    while (n > 0 && !macroNest.compare_exchange_weak(n, n - 1)) {
    }
  }
  bool entered() const { return entered_; }
  TnestLevel(const TnestLevel&) = delete;
  TnestLevel& operator=(const TnestLevel&) = delete;

 private:
  bool entered_ = false;
};

bool accepted() { return str_upper(disclaimerReply) == "YES"; }

}  // namespace

void cmd_macro(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::string source;
  bool haveSource = false, list = false;
  if (!a.examine([&](const std::string& w) {
        if (str_startsWithCi(w, "FILE=") || str_startsWithCi(w, "RAM=")) {
          if (!haveSource) source = w;
          haveSource = true;
        } else if (str_equalsCi(w, "LIST")) {
          list = true;
        } else {
          return false;
        }
        return true;
      }))
    return;
  if (!a.run) return;
  result = "";
  const bool out = a.outputOn();
  const bool verbose = a.hasLetterCi('v');
  // The source is read once; its lines are taken one at a time, as views.
  TsourceReader reader;
  if (!interp_openSourceShown(a, "macro", source, reader)) return;
  std::string_view l;

  if (list && out && verbose) {
    out_line("[current macro nest = " + std::to_string(macroNest.load()) + "/" + std::to_string(macroNestMax.load()) +
             "]");
    for (size_t i = 0; reader.next(l); ++i)
      out_line("Macro cmd line " + std::to_string(i) + ": " + str_normalized(std::string(l)));
    out_line("");
    reader.rewind();
  }

  // The start-up file accepts the disclaimer with its first line, when a
  // line follows it.
  if (str_startsWithCi(source, "FILE=") && str_upper(source.substr(5)) == "ZAVOR.INI" && !accepted()) {
    std::string_view first;
    if (reader.next(l) && reader.next(first) && str_equalsCi(first, iniAcceptLine) && reader.next(l))
      disclaimerReply = "YES";
    else
      a.print("...safety disclaimer refused. Macro discharged.");
    reader.rewind();
  }

  bool tooDeep = false;
  TnestLevel level(accepted() && !list, tooDeep);
  if (tooDeep && out && verbose) {
    out_line(" !!! current macro nest " + std::to_string(macroNest.load()) + " >= " +
             std::to_string(macroNestMax.load()) + " !!!");
    out_line(" !!! macro skipped !!!");
  }
  if (!level.entered()) return;
  // A line of a macro whose MACRO command has output off runs with its own
  // echo off too.
  const TrunOpts opts{.quiet = !out, .echoOff = !out};
  std::string line, r;
  reader.next(l);  // the header
  for (size_t i = 1; reader.next(l); ++i) {
    // A line that ran FINISH ends the program: nothing more runs.
    if (flag_has(qsf_finish)) break;
    if (l.size() <= 1 || l[0] == '>') continue;
    line.assign(interp_trimmedLine(l));
    if (str_equalsCi(line, "_MACROEND")) break;
    if (out && verbose) out_line(std::to_string(i) + "> " + line + " ...");
    interp_run(r, line, opts);
  }
}
