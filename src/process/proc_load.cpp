// Process files: rewriting the loaded lines, keeping the valid ones and
// compiling each into its TprocLine.
#include <cmath>

#include "common/datetime.h"

#include "common/numbers.h"
#include "interp/interp.h"
#include "interp/subst.h"
#include "process/process_internal.h"

namespace {

// Every FL= word of the line is made silent: its "E"s become "e", or an "e"
// goes right after "FL=" when it has neither.
std::string silenceFlWords(const std::string& line) { return interp_flEcho(line, false, TflMark::Letters, ""); }

// A condition field as stored: CMP conditions run silently; a field that is
// no known condition becomes "0" (the line is then dropped).
std::string rewriteCondition(const std::string& field) {
  std::string f = str_normalized(field);
  if (str_startsWithCi(f, "CMP ")) return "CMP FL=e " + f.substr(4);
  if (str_startsWithCi(f, "EVERY ") || str_startsWithCi(f, "FOR ") || str_startsWithCi(f, "ID=") || f == "1")
    return f;
  return "0";
}

// The command field: each command of it silent ("e" after every FL= word, or
// " FL=e" after the first word).
std::string rewriteCommands(const std::string& field) {
  TopArrOfAnsiString cmds = str_split(field, '|');
  for (auto& c : cmds) {
    c = str_normalized(c);
    if (c.empty()) continue;
    c = interp_flEcho(c, false, TflMark::Append, " FL=e");
  }
  return str_join(cmds, "|");
}

std::string rewriteLine(const std::string& raw) {
  TopArrOfAnsiString fields = str_split(silenceFlWords(str_normalized(raw)), ';');
  if (fields.size() < 2) fields = {"0", ""};
  for (size_t i = 0; i + 1 < fields.size(); ++i) fields[i] = rewriteCondition(fields[i]);
  fields.back() = rewriteCommands(fields.back());
  return str_join(fields, ";");
}

bool keepable(const std::string& line) {
  for (const auto& f : str_split(line, ';'))
    if (f.empty() || f == "0") return false;
  return true;
}

int64_t daysToMs(double days) { return num_floatToInt64(std::round(days * 86400000.0)); }

std::string resolve(const std::string& s) { return interp_applySymbols(interp_applySubst(s)); }

}  // namespace

TprocCompiled proc_compileLines(const TopArrOfAnsiString& loaded) {
  TprocCompiled out;
  if (loaded.empty()) return out;
  out.lines.reserve(loaded.size());
  out.lines.push_back(loaded[0]);
  for (size_t i = 1; i < loaded.size(); ++i) {
    std::string line = rewriteLine(loaded[i]);
    if (keepable(line)) {
      out.lines.push_back(std::move(line));
    } else if (!loaded[i].empty() && loaded[i][0] != '>') {  // head lines are titles, never run
      out.notes.push_back("...process line [" + std::to_string(i) + "] skipped (it needs conditions and commands separated by \";\", no empty field and "
                          "only CMP, 1, FOR, EVERY or a leading ID= as conditions): \"" +
                          str_normalized(loaded[i]) + "\"");
    }
  }
  return out;
}

TopArrOfAnsiString TprocLine::conditions() const {
  TopArrOfAnsiString t;
  for (uint32_t i = 0; i < conditionCount; ++i) t.push_back(steps[i].text);
  return t;
}

TopArrOfAnsiString TprocLine::commands() const {
  TopArrOfAnsiString t;
  for (size_t i = conditionCount; i < steps.size(); ++i) t.push_back(steps[i].text);
  return t;
}

TprocLineSource proc_lineSource(const std::string& line, std::string* bad) {
  TprocLineSource src;
  std::string firstBad;
  TopArrOfAnsiString fields = str_split(line, ';');
  src.commands = str_split(fields.back(), '|');
  fields.pop_back();
  src.conditions = std::move(fields);
  TopArrOfAnsiString& conditions = src.conditions;
  for (size_t i = 0; i < conditions.size(); ++i) {
    std::string& c = conditions[i];
    std::string rest;
    if (i == 0 && str_keyValue(c, "ID=", rest)) {
      if (!rest.empty()) {
        src.id = rest;
        conditions.erase(conditions.begin());
        --i;
      } else {
        firstBad = c;
      }
      continue;
    }
    bool every = str_startsWithCi(c, "EVERY ");
    if (every || str_startsWithCi(c, "FOR ")) {
      double d = str_durationToDays(c.substr(every ? 6 : 4));
      if (d >= 0) {
        (every ? src.everyTime : src.forTime) = d;
      } else {
        if (firstBad.empty()) firstBad = c;
        c = "0";
      }
    } else if (str_startsWithCi(c, "ID=") && firstBad.empty()) {
      firstBad = c;  // an identifier anywhere but first is no condition
    }
  }
  if (bad) *bad = firstBad;
  return src;
}

TprocLine proc_compileRecord(const std::string& line, int64_t loadMono, double loadTime, std::string* note) {
  TprocLine pl;
  std::string bad;
  const TprocLineSource src = proc_lineSource(line, &bad);
  pl.runs = line.size() > 1 && line[0] != '>';
  pl.trueSince = loadTime;
  pl.trueSinceMono = loadMono;
  pl.forMs = daysToMs(src.forTime);
  pl.everyMs = daysToMs(src.everyTime);
  if (note && !bad.empty()) *note = "the condition \"" + bad + "\" never holds: the line never fires";
  // The steps are the texts with substitutions and symbols applied; the
  // stored line keeps them as they were loaded.
  pl.steps.reserve(src.conditions.size() + src.commands.size());
  for (const auto& c : src.conditions) pl.steps.emplace_back(resolve(c));
  for (const auto& c : src.commands) pl.steps.emplace_back(resolve(c));
  pl.conditionCount = static_cast<uint32_t>(src.conditions.size());
  return pl;
}

bool proc_install(const TopArrOfAnsiString& kept, const std::function<void(const std::string&)>& say) {
  // The stop outranks the command word: a process line that gives PROC RUN
  // while the thread is ending cannot keep it running.
  ++mainProc.halts;
  const int32_t remembered = mainProc.command.exchange(ps_end);
  proc_wake();  // a thread asleep before its pass ends now
  say("...process ending...");
  if (!proc_claimForStop()) {
    --mainProc.halts;
    mainProc.command.store(remembered);
    say("...process load refused: the background process did not end within " +
        num_formatFloat(static_cast<double>(proc_stopLimitMs()) / 1000.0) + " s; its lines stay installed");
    return false;
  }
  // Whatever happens below, the claim and the stop are given back.
  struct Release {
    ~Release() {
      --mainProc.halts;
      proc_releaseClaim();
    }
  } release;
  clk_sleepMs(proc_fixedWaitMs());
  say("...process ended. Copying commands...");

  const int64_t loadMono = clk_monoMs();
  const double loadTime = dt_nowProc();
  std::vector<TprocLine> records;
  records.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    std::string note;
    records.push_back(proc_compileRecord(kept[i], loadMono, loadTime, i > 0 ? &note : nullptr));
    if (!note.empty()) say("...process line [" + std::to_string(i) + "]: " + note);
  }
  {
    std::lock_guard<std::mutex> g(mainProc.mtx);
    mainProc.lines = kept;
    mainProc.procLines.swap(records);
  }
  mainProc.command.store(remembered);
  say("...process resumed.");
  return true;
}
