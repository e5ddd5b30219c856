// The general commands: FLAG, PROMPT, PRINTLINE, CLRS, HEAPSTS, FPCHEAPSTS.
#include "console/general_commands.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/console_io.h"
#include "common/globals.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/text.h"
#include "console/finish.h"
#include "console/line_editor.h"
#include "interp/interp.h"

namespace {

// The longest gap PRINTLINE's S= makes: far beyond any screen, and a line
// from a file or a link cannot make the program claim gigabytes.
constexpr int64_t kMaxGap = 1000;

// Pads on the left, so "42" in width 10 gets 8 spaces. A longer string is returned unchanged and
// pushes its label right.
std::string rightAligned(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Prints through out_line directly: an empty line, then the rule, title and rule, then each figure
// in 10 columns before its label, then an empty line.
void printFigures(const std::string& rule, const std::string& title,
                  const std::vector<std::pair<uint64_t, const char*>>& figures) {
  out_line("");
  out_line(rule);
  out_line(title);
  out_line(rule);
  for (const auto& f : figures) out_line(rightAligned(num_strU(f.first), 10) + f.second);
  out_line("");
}

// The allocator's peak of memory taken from the system ("max" of the totals
// that malloc_info reports), 0 when it cannot be read.
uint64_t mallocPeakBytes() {
  char* buf = nullptr;
  size_t len = 0;
  // malloc_info writes its XML into a growing memory buffer. buf and len hold the text only once
  // the stream is closed, hence fclose before reading.
  FILE* f = open_memstream(&buf, &len);
  if (!f) return 0;
  malloc_info(0, f);
  std::fclose(f);
  std::string xml(buf ? buf : "", len);
  std::free(buf);
  // The totals follow the last heap: the last <system type="max" size="N"/>.
  const std::string key = "<system type=\"max\" size=\"";
  // The search takes the last occurrence, and the digits run until the first non-digit. No digits
  // give 0.
  size_t p = xml.rfind(key);
  if (p == std::string::npos) return 0;
  uint64_t v = 0;
  for (size_t i = p + key.size(); i < xml.size() && xml[i] >= '0' && xml[i] <= '9'; ++i)
    v = v * 10 + static_cast<uint64_t>(xml[i] - '0');
  return v;
}

uint64_t heapLimitBytes() {
  struct rlimit rl;
  // Uses the soft data-size limit when it is finite, else physical pages times page size. A failed
  // sysconf (-1) gives 0.
  if (getrlimit(RLIMIT_DATA, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) return rl.rlim_cur;
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

// The words of HEAPSTS and FPCHEAPSTS (none of their own); true when the
// figures are to be printed.
bool figuresWanted(TcmdArgs& a) {
  // The predicate accepts no word, so nothing beyond the common words is taken. Figures come only
  // when examine succeeds, run is set and output is on.
  return a.examine([](const std::string&) { return false; }) && a.run && a.outputOn();
}

// Caps a figure at 4294967295; a 5 GiB figure shows as that. Only HEAPSTS caps its figures.
uint64_t clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v; }

}  // namespace

void cmd_flag(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  // A true return marks the word as handled by FLAG; false leaves it to examine as not one of
  // FLAG's words.
  a.examine([&](const std::string& w) {
    std::string u = str_upper(w);
    if (u == "ECHO_ON")
      flag_set(qsf_echo);
    else if (u == "ECHO_OFF")
      flag_clear(qsf_echo);
    else if (u == "BINECHO_ON")
      flag_set(qsf_binEcho);
    else if (u == "BINECHO_OFF")
      flag_clear(qsf_binEcho);
    else if (u == "MENU_ON" || u == "MENU_OFF")
      flag_clear(qsf_menu);
    else if (u == "INFO") {
      a.print("Flags:");
      a.print(flag_has(qsf_echo) ? "ECHO ON" : "ECHO OFF");
      a.print(flag_has(qsf_binEcho) ? "BINECHO ON" : "BINECHO OFF");
      a.print(flag_has(qsf_menu) ? "MENU ON" : "MENU OFF");
    } else {
      return false;
    }
    return true;
  });
}

void cmd_prompt(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  a.examine([&](const std::string& w) {
    std::string v;
    int64_t n = 0;
    if (str_keyValue(w, "MAXLEN=", v)) {
      // MAXLEN must lie between 10 and 250, so MAXLEN=5 reports parameter error "3" and changes
      // nothing.
      if (num_parseInt(v, n) && n >= 10 && n <= 250)
        promptMaxLen.store(static_cast<int>(n));
      else
        a.paramError(w, "3");
    } else if (str_keyValue(w, "MAXHIST=", v)) {
      // Lowering MAXHIST also cuts the stored history at once, so MAXHIST=0 empties it.
      if (num_parseInt(v, n) && n >= 0 && n <= 250) {
        promptMaxHist.store(static_cast<int>(n));
        promptHistory.cut(static_cast<size_t>(n));
      } else {
        a.paramError(w, "3");
      }
    } else if (str_equalsCi(w, "INFO")) {
      a.print("Prompt settings:");
      a.print("Command line length: " + std::to_string(promptMaxLen.load()));
      a.print("Command line max history: " + std::to_string(promptMaxHist.load()));
      a.print("Command line act. history: " + std::to_string(promptHistory.size()));
    } else {
      return false;
    }
    return true;
  });
}

void cmd_printLine(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::string line;
  // The words are walked here rather than through examine, so texts keep their order; a common
  // word that stops the command prints nothing.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (a.common(w)) {
      if (a.stopped()) return;
      continue;
    }
    std::string value;
    if (str_keyValue(w, "S=", value)) {
      int64_t n = 0;
      if (!num_parseInt(value, n)) {
        // An unreadable S= value drops all the text gathered so far.
        line.clear();
        continue;
      }
      // The size of a negative value is taken in unsigned arithmetic, so the most negative int64
      // does not overflow. The size is then capped at kMaxGap.
      uint64_t gap = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      if (gap > static_cast<uint64_t>(kMaxGap)) gap = kMaxGap;
      // S=N adds N-1 spaces because the next text word adds its own separator. "A S=3 B" gives "A"
      // with three spaces before "B", and S=0 or S=1 leaves a single space.
      if (gap > 1) line.append(gap - 1, ' ');
      continue;
    }
    std::string text = w;
    // A leading quote lets FL=... or HELP be printed as text. Only that quote is removed.
    if (str_startsWithCi(w, "\"FL=") || str_equalsCi(w, "\"HELP")) text = w.substr(1);
    // Every text word except the command's first one gets a separator, even when the word before
    // it was an S= word.
    if (i > 1) line.push_back(' ');
    line += text;
  }
  if (a.run) a.print(line);
}

void cmd_clrs(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  if (!a.examine([](const std::string&) { return false; })) return;
  if (!a.run) return;
  // CLRS takes no words of its own and gives "0" once the screen is cleared.
  term_current().clearScreen();
  result = "0";
}

void cmd_heapSts(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  if (!figuresWanted(a)) return;
  struct mallinfo2 m = mallinfo2();
  // From the system means arena plus mmapped blocks, and allocated means in-use plus mmapped. Free
  // large means free minus the fastbin free; overhead means arena beyond in-use and free. Both of
  // those are floored at 0. The uncommitted and error figures are always 0.
  const uint64_t fromSystem = m.arena + m.hblkhd;
  const uint64_t allocated = m.uordblks + m.hblkhd;
  const uint64_t freeLarge = m.fordblks > m.fsmblks ? m.fordblks - m.fsmblks : 0;
  const uint64_t overhead = m.arena > m.uordblks + m.fordblks ? m.arena - m.uordblks - m.fordblks : 0;
  printFigures("-----------", "HEAP STATUS",
               {{clamp32(fromSystem), ": Total amount of available addressable memory"},
                {0, ": Total amount of uncommitted memory"},
                {clamp32(fromSystem), ": Total amount of committed memory"},
                {clamp32(allocated), ": Total amount of allocated memory"},
                {clamp32(m.fordblks), ": Total amount of free memory"},
                {clamp32(m.fsmblks), ": Total amount of free small memory blocks"},
                {clamp32(freeLarge), ": Total amount of free large memory blocks"},
                {clamp32(m.keepcost), ": Total amount of free process memory"},
                {clamp32(overhead), ": Total bytes of overhead by memory manager"},
                {0, ": Last error code"}});
}

void cmd_fpcHeapSts(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  if (!figuresWanted(a)) return;
  struct mallinfo2 m = mallinfo2();
  const uint64_t size = m.arena + m.hblkhd;
  const uint64_t used = m.uordblks + m.hblkhd;
  uint64_t peak = mallocPeakBytes();
  // The peak is never shown below the current size, even when malloc_info gives 0.
  if (peak < size) peak = size;
  // The title comes from the first three letters of the typed keyword, so "fpcheapsts" gives "FPC
  // HEAP STATUS".
  printFigures("---------------", str_upper(words[0]).substr(0, 3) + " HEAP STATUS",
               {{heapLimitBytes(), ": Maximum allowed size for the heap, in bytes"},
                {peak, ": Maximum used size for the heap, in bytes"},
                {size, ": Current heap size, in bytes"},
                {used, ": Currently used heap size, in bytes"},
                {m.fordblks, ": Currently free memory on heap, in bytes"}});
}

void con_registerCommands() {
  // FINISH's handler comes from the finish module; all seven keywords are added here.
  interp_addCommand("FINISH", cmd_finish);
  interp_addCommand("CLRS", cmd_clrs);
  interp_addCommand("PRINTLINE", cmd_printLine);
  interp_addCommand("HEAPSTS", cmd_heapSts);
  interp_addCommand("FPCHEAPSTS", cmd_fpcHeapSts);
  interp_addCommand("FLAG", cmd_flag);
  interp_addCommand("PROMPT", cmd_prompt);
}
