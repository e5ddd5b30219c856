// Command lines prepared once: a line that runs again (a macro loop, every
// background pass, a link's repeated command) is tidied, substituted, split
// and matched to its handler only the first time. The preparation remembers
// what it was worked out from: the texts the substitution and symbol tables
// were applied to (as a small set of their three-character pieces), the
// names of the DIMs it looked up and the generation of the tables and the DIM
// list it was last found valid at. When a table changed a pattern that could
// occur in one of those texts, a DIM of one of those names was made or
// deleted, or the command table changed, it is made again, so LOADSUB,
// LOADSYM, DIMNEW and DIMDEL are seen by the very next line; a change that
// cannot touch it (another DIM's name, patterns that do not occur in its
// texts, a line run without substitutions whose command composes none)
// leaves it as it is.
//
// A preparation keeps what running it needs and no more: no copy of the
// line (the caller gives the line at every run), its words as one text only
// when the tables changed them, and a command's compiled form when it has one.
//
// A prepared line belongs to the thread that made it: each thread keeps its
// own bounded cache, and the holders of lines that run for ever (the process
// lines) keep a slot per line. Nothing on the read path takes a lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interp/interp.h"

// A command's own preparation of its words (EVAL's expression, CMP's two
// sides, ...), made with the line and dropped with it. run() either does the
// whole command, exactly as the handler would, and returns true, or returns
// false before it has done anything, and then the handler runs.
class TcompiledCommand {
 public:
  virtual ~TcompiledCommand() = default;
  virtual bool run(std::string& result) = 0;
  // Heap bytes the form holds (its own block included).
  virtual size_t bytes() const = 0;
};

// Builds a command's preparation from its words (words[0] the keyword), or
// returns nullptr when the words are better left to the handler.
using TcommandCompiler = std::unique_ptr<TcompiledCommand> (*)(const std::vector<std::string>& words);

// Attaches a compiler to a keyword group (any keyword of the group names it).
void interp_addCompiler(const std::string& keyword, TcommandCompiler compiler);

// How a prepared line gets its words when the handler runs.
enum class TprepWords : uint8_t {
  none,      // a silent line that is empty: nothing runs
  fromLine,  // the line as given is already its tidy, unchanged form: split it
  kept,      // the tables changed the line: the words are in text
  derived,   // not kept (a compiled line): worked out again from the line
};

struct TpreparedLine {
  uint64_t tablesAt = 0;  // the tables' generation it was last found valid at
  uint64_t tableText = 0; // the pieces of the texts the tables were applied to
  uint64_t dimsAt = 0;    // the DIM list's generation it was last found valid at
  uint64_t dimNames = 0;  // buckets of the DIM names its preparation looked up
  std::unique_ptr<std::string> text;  // the words joined by blanks, when kept
  std::unique_ptr<TcompiledCommand> compiled;
  int16_t entry = -1;     // index in the command table, -1 none
  TprepWords words = TprepWords::derived;
  bool consoleOnly = false;  // the keyword is one of the console-only commands
  bool noSubst = false;      // made without substitutions (slots only)
  bool silent = false;       // made as a silent line (slots only)
  bool echoOff = false;      // made with output off (slots only)
  size_t bytes() const;
};

// The tables' generation: it changes with every load of a substitution or
// symbol table and whenever a handler or compiler is attached.
uint64_t interp_tablesGeneration();
// A table was replaced; these patterns (upper case) differ between the old
// table and the new one. Changes come one at a time (a lock).
void interp_tablePatternsChanged(const std::vector<std::string_view>& patternsUpper);
// The command table changed: every preparation is made again.
void interp_commandsChanged();
// A preparation notes each text that the tables in force are applied to (or
// would be, were they not empty) while it is made.
void interp_notePreparedTableText(std::string_view text);

// The DIM module tells of every DIM made or deleted (its upper-case name; ""
// for all of them at once). Changes come one at a time (the DIM list's lock).
void interp_dimListChanged(std::string_view upperName);
// A compiler notes each DIM name (upper case) whose presence or absence its
// form depends on; the line is made again when a DIM of that name comes or goes.
void interp_notePreparedDimName(std::string_view upperName);

// Prepares line as interp_run would run it with these options (nothing runs).
void interp_prepareLine(TpreparedLine& p, const std::string& line, TrunOpts opts);
// Whether p, made for some line, still holds under the tables and DIM list
// in force (it may note that it does, for a cheaper check next time).
bool interp_preparedValid(TpreparedLine& p);
// The words a prepared line runs with (line: the line it was made from).
// False for a silent line that is empty.
bool interp_preparedWords(std::vector<std::string>& words, const TpreparedLine& p, const std::string& line,
                          TrunOpts opts);

// A slot for one line that a holder runs again and again (a process line):
// the holder keeps the line unchanged while the slot lives, or gives it a
// new slot. A copy of the holder starts with an empty slot: a preparation is
// never shared between threads.
class TlineSlot {
 public:
  TlineSlot() = default;
  TlineSlot(const TlineSlot&) {}
  TlineSlot& operator=(const TlineSlot&) {
    made_ = false;
    p_ = TpreparedLine();
    return *this;
  }
  TlineSlot(TlineSlot&&) noexcept = default;
  TlineSlot& operator=(TlineSlot&&) noexcept = default;
  // The preparation, nullptr before the first run.
  const TpreparedLine* prepared() const { return made_ ? &p_ : nullptr; }
  // Asks the processor to fetch the compiled form ahead of the run: a holder
  // that runs many lines in turn calls it a line or two before.
  void prefetch() const {
    if (!made_ || !p_.compiled) return;
    const auto* form = reinterpret_cast<const char*>(p_.compiled.get());
    __builtin_prefetch(form);
    __builtin_prefetch(form + 64);
  }

 private:
  friend struct TslotAccess;
  TpreparedLine p_;
  uint32_t lineSize_ = 0;  // the length of the line it was made for
  bool made_ = false;
  bool running_ = false;  // a run through this slot is under way on this thread
};

// interp_run's prepared path: through the slot when one is given, else the
// calling thread's cache. The nesting bound is checked by the caller.
void interp_runPreparedLine(std::string& result, const std::string& line, TrunOpts opts, TlineSlot* slot);

// Whether lines are prepared once (the default). Off, every line is worked
// out from its text each time, as a check that both ways agree.
void interp_setPreparedLines(bool on);
bool interp_preparedLines();

// The calling thread's cache of prepared lines: how many it holds, and
// emptying it (it is bounded: at its cap it is emptied and refilled).
size_t interp_preparedCacheSize();
void interp_clearPreparedCache();
// How many lines this thread has prepared so far (for tests).
uint64_t interp_preparationCount();
// The cap of each thread's cache, in lines and in bytes of text.
constexpr size_t kPreparedCacheLines = 4096;
constexpr size_t kPreparedCacheBytes = size_t(1) << 20;
