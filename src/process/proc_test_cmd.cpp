// PROCTEST (PLT, TPL): shows installed process lines as the background
// process sees them, with every word resolved to its current value. It reads
// copies of the lines and changes nothing.
#include "common/datetime.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/text.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/process.h"

namespace {

// Milliseconds as seconds with three decimals ("12.500").
std::string secondsText(int64_t ms) {
  // Negative spans show as "0.000"; 12500 ms gives "12" plus "." plus "500", and 5 ms pads "5" to
  // "005" for "0.005".
  if (ms < 0) ms = 0;
  std::string frac = num_str(ms % 1000);
  while (frac.size() < 3) frac.insert(frac.begin(), '0');
  return num_str(ms / 1000) + "." + frac;
}

// Any interpreter answer starting with "_ERR", in any letter case, counts as a failure.
bool isErr(const std::string& r) { return str_startsWithCi(r, "_ERR"); }

struct Resolver {
  bool evalMode = false;
  // word + "(" + value + ")" when the word has a value, else the word.
  std::string word(const std::string& w) const {
    std::string r;
    // MODE=E selects "eval", any other MODE selects "read"; a word that fails, such as a keyword
    // or a literal, is printed bare.
    interp_run(r, (evalMode ? "eval fl=e " : "read fl=e ") + w, {.silent = true});
    return isErr(r) ? w : w + "(" + r + ")";
  }
};

struct Timing {
  std::string seconds, duration;
};

// stored is the line's source text, and pl is a copy of its compiled record, whose steps hold
// conditionCount conditions followed by the commands.
void showLine(int32_t n, const std::string& stored, const TprocLine& pl, const Resolver& res) {
  const int64_t nowMono = clk_monoMs();
  const TprocLineSource src = proc_lineSource(stored);
  std::string title = "PROCESS LINE " + num_str(n);
  if (!src.id.empty()) title += " (ID:" + src.id + ")";
  title += pl.enabled ? " [ENABLED -" : " [DISABLED -";
  title += pl.condOk ? " CONDITIONS OK -" : " NO CONDITIONS -";
  if (pl.fired)
    title += " COMMANDS EXECUTED (" + num_str(pl.runCount) + ") at " + dt_stamp(pl.lastRun) + "]";
  else
    title += " COMMANDS WAITING (" + num_str(pl.runCount) + ")]";
  out_line("");
  out_line(title + ":");
  out_line(" -> " + stored);
  out_line("CONDITIONS:");
  Timing forT, everyT;
  for (size_t i = 0; i < src.conditions.size(); ++i) {
    out_line(" [" + num_str(static_cast<int64_t>(i + 1)) + "]: " + src.conditions[i]);
    // A source condition with no compiled step gets empty text, so only its source form is
    // printed.
    const std::string cond = i < pl.conditionCount ? pl.steps[i].text : std::string();
    TopArrOfAnsiString words = str_split(cond, ' ');
    for (size_t k = 0; k < words.size(); ++k) {
      // The word after FOR or EVERY is kept as its duration for the summary line.
      const std::string next = k + 1 < words.size() ? words[k + 1] : std::string();
      if (str_equalsCi(words[k], "FOR")) {
        // Intervals are measured on the monotonic clock, as the process does.
        forT = {secondsText(pl.condOk ? nowMono - pl.trueSinceMono : 0), next};
        words[k] = "FOR " + forT.seconds + "s /";
      } else if (str_equalsCi(words[k], "EVERY")) {
        // Before the first run there is no monotonic stamp, so the process-clock difference in
        // days is scaled to milliseconds (0.5 days gives 43200000).
        int64_t ms = pl.fired ? nowMono - pl.lastRunMono
                              : static_cast<int64_t>((dt_nowProc() - pl.lastRun) * 86400000.0);
        everyT = {secondsText(ms), next};
        words[k] = "EVERY " + everyT.seconds + "s /";
      } else if (!words[k].empty()) {
        words[k] = res.word(words[k]);
      }
    }
    std::string resolved = str_join(words, " ");
    out_line("   --->   " + resolved);
    // The CMP is run again without substitution on this thread, to show the answer it gives now.
    if (str_startsWithCi(resolved, "CMP")) {
      std::string r;
      interp_run(r, cond, {.noSubst = true, .silent = true});
      out_line("   --->   = " + r);
    }
  }
  out_line("COMMANDS:");
  for (size_t i = 0; i < src.commands.size(); ++i) {
    out_line(" [" + num_str(static_cast<int64_t>(i + 1)) + "]: " + src.commands[i]);
    TopArrOfAnsiString words =
        str_split(i < pl.commandCount() ? pl.steps[pl.conditionCount + i].text : std::string(), ' ');
    for (auto& w : words)
      if (!w.empty()) w = res.word(w);
    out_line("   --->   " + str_join(words, " "));
  }
  // The FOR and EVERY values come from the last such word across all conditions, and are empty
  // when there is none.
  out_line(title);
  out_line(" [FOR: " + forT.seconds + "s / " + forT.duration + "] [EVERY: " + everyT.seconds + "s / " +
           everyT.duration + "]");
  out_line("");
}

}  // namespace

void cmd_procTest(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::string lineText, idText;
  Resolver res;
  std::string v;
  if (!a.examine([&](const std::string& w) {
        if (str_keyValue(w, "LINE=", v) || str_keyValue(w, "L", v))
          lineText = v;
        else if (str_keyValue(w, "ID=", v) || str_keyValue(w, "I", v))
          idText = v;
        else if (str_keyValue(w, "MODE=", v) || str_keyValue(w, "M", v))
          res.evalMode = str_equalsCi(v, "E");
        else
          return false;
        return true;
      }))
    return;
  // Nothing is shown unless the command runs, the result is still "0" and output is on.
  if (!a.run || result != "0" || !a.outputOn()) return;

  TopArrOfAnsiString stored;
  std::vector<std::string> ids;
  {
    // The lines are copied under the mutex so that printing does not hold the lock.
    std::lock_guard<std::mutex> g(mainProc.mtx);
    stored = mainProc.lines;
  }
  if (!idText.empty())
    for (const auto& line : stored) ids.push_back(proc_lineSource(line).id);
  TopArrOfAnsiString items = str_split(lineText, ',');
  // An empty LINE value adds no pointers.
  if (lineText.empty()) items.clear();
  TopArrOfAnsiString idItems = str_split(idText, ',');
  for (size_t n = 0; n < ids.size(); ++n)
    for (auto& item : idItems)
      if (!item.empty() && item == ids[n]) {
        items.push_back(num_str(static_cast<int64_t>(n)));
        item.clear();
      }
  for (const auto& item : items) {
    int64_t n = 0;
    if (!num_parseInt(item, n)) {
      out_line("");
      out_line("...wrong process line pointer \"" + item + "\"");
      continue;
    }
    TprocLine pl;
    if (n < 1 || n >= static_cast<int64_t>(stored.size()) || !proc_copyLine(static_cast<int32_t>(n), pl)) {
      out_line("");
      out_line("...process line pointer out of range " + item);
      continue;
    }
    showLine(static_cast<int32_t>(n), stored[static_cast<size_t>(n)], pl, res);
  }
  // Bad pointers are only printed; the command still answers "0".
  result = "0";
}
