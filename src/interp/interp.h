// The command dispatcher, the keyword table and the conventions every
// command handler follows.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

// A command handler: words[0] is the keyword as typed, the rest its parameters.
using THandler = void (*)(std::string& result, std::vector<std::string>& words);

struct TcmdEntry {
  std::vector<std::string> keywords;  // upper case, first one is the title keyword
  THandler handler = nullptr;         // nullptr: not built yet (keyword not in the table)
  std::string help;                   // "\nHelp: ..." text
};

// Attaches a handler to its keyword group (any keyword of the group names it).
// The table is assembled once at start, before other threads run.
void interp_addCommand(const std::string& keyword, THandler handler);
// Replaces the help text of the keyword's group.
void interp_setHelp(const std::string& keyword, const std::string& help);
// The help text of the group that keyword belongs to ("" when unknown).
const std::string& interp_helpOf(const std::string& keyword);
// Whether a handler is attached to keyword.
bool interp_hasCommand(const std::string& keyword);
// Every keyword group in table order (groups without a handler included).
const std::vector<TcmdEntry>& interp_commandTable();

class TlineSlot;

// How interp_run runs a line.
struct TrunOpts {
  bool quiet = false;    // no "Invalid command" report
  bool noSubst = false;  // substitutions and symbols skipped
  // As the background process runs a line: console-only commands refused at
  // every depth, a leading "NOSUB " taken as noSubst, every FL= word given
  // an "e" (or the first word " fl=e"), quiet; an empty line runs nothing,
  // and a failure outside the dispatcher's own frame gives "_ERR_EXC_".
  bool silent = false;
  // As a macro whose output is off runs its lines: every FL= word of the
  // tidy line turned to output off, or " fl=e" after a line's first word.
  bool echoOff = false;
};

// Runs one command line. A holder that runs the same line again and again
// passes its own slot for the line's preparation; without one the calling
// thread's cache serves. result and line may be the same text.
void interp_run(std::string& result, const std::string& line, TrunOpts opts = {}, TlineSlot* slot = nullptr);
inline std::string interp_run(const std::string& line, TrunOpts opts = {}) {
  std::string r;
  interp_run(r, line, opts);
  return r;
}

// How interp_flEcho marks a FL= word with the echo letter ("e" silent, "E"
// output on).
enum class TflMark {
  // A word that holds "e" or "E" after "FL=" gets all of them turned to the
  // letter; a word without either gets the letter right after "FL=".
  Letters,
  // The letter is appended to the word.
  Append,
};
// Rewrites every FL= word of a command line (words split at blanks) to silence
// (echo false) or restore (echo true) its output. A line without any FL=
// word gets whenNone appended to its first word ("" adds nothing).
std::string interp_flEcho(const std::string& line, bool echo, TflMark mark, const char* whenNone);

// Console-only commands (FINISH and its synonyms, "?", INFO, INFOPAGE, MAN) are
// refused on a thread marked with this, at every nesting depth.
void interp_setConsoleOnlyRefused(bool refused);
bool interp_consoleOnlyRefused();
bool interp_isConsoleOnly(const std::string& keywordUpper);

// Greatest nesting of dispatcher calls on one thread; deeper lines give "_ERR_".
constexpr int kDispatchNestMax = 64;
int interp_nestDepth();


// The common handler conventions: FL= letters, HELP, the parameter error line
// and "output on".
class TcmdArgs {
 public:
  TcmdArgs(std::string& result, std::vector<std::string>& words, const char* startResult = "0");

  // Handles a FL= word and the word HELP; true when word was one of them.
  // After a FL= word with "?", stopped() is true and result holds the help.
  bool common(const std::string& word);
  // Only a FL= word (EVAL and PUT take HELP as data).
  bool flagWord(const std::string& word);
  // The standard examination of words[1..]: common words first, then own(word);
  // own returning false is a parameter error. Returns false when FL=? stopped it.
  template <typename F>
  bool examine(F own, const std::string& errNumber = "1") {
    for (size_t i = 1; i < words.size(); ++i) {
      if (common(words[i])) {
        if (stopped_) return false;
        continue;
      }
      if (!own(words[i])) paramError(words[i], errNumber);
    }
    return true;
  }

  bool stopped() const { return stopped_; }
  bool outputOn() const;
  // A handler letter given in any FL= word (case-sensitive).
  bool hasLetter(char c) const;
  // A handler letter in either case.
  bool hasLetterCi(char c) const;
  // result := number, and with output on the parameter error line.
  void paramError(const std::string& word, const std::string& number = "1");
  // Prints a line when output is on.
  void print(const std::string& line) const;
  // Shows the help text (used by HELP).
  void printHelp() const;

  std::string& result;
  std::vector<std::string>& words;
  bool run = true;
  bool echo = true;
  std::string letters;  // every FL= letter seen, in order

 private:
  bool stopped_ = false;
};
