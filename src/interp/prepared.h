// Command lines prepared once: a line that runs again (a macro loop, every
// background pass, a link's repeated command) is tidied, substituted, split
// and matched to its handler only the first time. The preparation remembers
// the generations of what it was worked out from (the substitution and
// symbol tables, the DIM list, the command table); when any of them has
// changed it is made again, so LOADSUB, LOADSYM, DIMNEW and DIMDEL are seen
// by the very next line.
//
// A prepared line belongs to the thread that made it: each thread keeps its
// own bounded cache, and the holders of lines that run for ever (the process
// lines) keep a slot per line. Nothing on the read path takes a lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TpreparedLine;

// A command's own preparation of its words (EVAL's expression, CMP's two
// sides, ...), made with the line and dropped with it. run() either does the
// whole command, exactly as the handler would, and returns true, or returns
// false before it has done anything, and then the handler runs.
class TcompiledCommand {
 public:
  virtual ~TcompiledCommand() = default;
  virtual bool run(std::string& result) = 0;
};

// Builds a command's preparation from its words (words[0] the keyword), or
// returns nullptr when the words are better left to the handler.
using TcommandCompiler = std::unique_ptr<TcompiledCommand> (*)(const std::vector<std::string>& words);

// Attaches a compiler to a keyword group (any keyword of the group names it).
void interp_addCompiler(const std::string& keyword, TcommandCompiler compiler);

// The stamps a preparation depends on.
struct TprepStamp {
  uint64_t subst = 0, symbols = 0, dims = 0, commands = 0;
  static TprepStamp now();
  bool operator==(const TprepStamp&) const = default;
};

struct TpreparedLine {
  TprepStamp stamp;
  bool noSubst = false;
  std::string source;              // the line as given
  std::vector<std::string> words;  // after tidying, substitutions, symbols and the split
  // A compiled line keeps no words: should its command hand over to the
  // handler, they are worked out again from source.
  bool wordsKept = true;
  std::string keyword;             // words[0] upper case
  int32_t entry = -1;              // index in the command table, -1 none
  bool consoleOnly = false;        // keyword is one of the console-only commands
  std::unique_ptr<TcompiledCommand> compiled;
  size_t bytes() const;
};

// The source of the DIM list's generation (installed by the DIM module,
// which sits above this one).
void interp_setDimGenerationSource(uint64_t (*source)());
// The command table's generation (changes when a handler or compiler is attached).
uint64_t interp_commandGeneration();

// Prepares line as the dispatcher would run it (nothing runs).
void interp_prepareLine(TpreparedLine& p, const std::string& line, bool noSubst);
// Whether p still holds for line: made from it, with the same tables.
bool interp_preparedValid(const TpreparedLine& p, const std::string& line, bool noSubst);
// Runs a prepared line as interp_execCommand runs the line it was made from.
void interp_runPrepared(std::string& result, TpreparedLine& p, bool quiet);

// Runs one composed line through the caller's own preparation (made or
// renewed here when needed), as interp_execCommand would run the line.
void interp_execCommandIn(std::unique_ptr<TpreparedLine>& slot, std::string& result, const std::string& line,
                          bool quiet, bool noSubst);

// A slot for a line that a holder runs again and again (a process line). A
// copy of the holder starts with an empty slot: a preparation is never
// shared between threads.
class TlineSlot {
 public:
  TlineSlot() = default;
  TlineSlot(const TlineSlot&) {}
  TlineSlot& operator=(const TlineSlot&) {
    p_.reset();
    silentFrom.clear();
    silentLine.clear();
    silentAny = false;
    return *this;
  }
  TlineSlot(TlineSlot&&) noexcept = default;
  TlineSlot& operator=(TlineSlot&&) noexcept = default;
  std::unique_ptr<TpreparedLine>& get() { return p_; }
  // interp_execSilent's rewritten line, kept with the line it came from.
  std::string silentFrom, silentLine;
  bool silentNoSubstIn = false, silentNoSubst = false, silentRuns = false, silentAny = false;

 private:
  std::unique_ptr<TpreparedLine> p_;
};

// interp_execCommand through the calling thread's cache.
void interp_execCached(std::string& result, const std::string& line, bool quiet, bool noSubst);
// The line interp_execSilent runs for line: after a leading "NOSUB " (which
// sets noSubst) every FL= word gets an "e", or the first word " fl=e".
// False for an empty line.
bool interp_silentLine(std::string& out, const std::string& line, bool& noSubst);

// interp_execCommand and interp_execSilent through a slot of the caller.
void interp_execCommandSlot(TlineSlot& slot, std::string& result, const std::string& line, bool quiet,
                            bool noSubst);
void interp_execSilentSlot(TlineSlot& slot, std::string& result, const std::string& line, bool noSubst);

// Whether lines are prepared once (the default). Off, every line is worked
// out from its text each time, as a check that both ways agree.
void interp_setPreparedLines(bool on);
bool interp_preparedLines();

// The calling thread's cache of prepared lines: how many it holds, and
// emptying it (it is bounded: at its cap it is emptied and refilled).
size_t interp_preparedCacheSize();
void interp_clearPreparedCache();
// The cap of each thread's cache, in lines and in bytes of text.
constexpr size_t kPreparedCacheLines = 4096;
constexpr size_t kPreparedCacheBytes = size_t(1) << 20;
