/*
 * Checks the line dispatcher behind interp_run: how it splits a line into words, finds a handler
 * by keyword in any letter case, reads FL= words, echo and quiet settings, and turns handler
 * exceptions into the result "_ERR_". The suite registers all real commands once, then attaches
 * test handlers to chosen keyword groups. These record the words they get, throw, or call
 * interp_run again, so nesting, recursion depth and word rewriting can be seen from outside.
 * globals_reset runs before and after each test so flags such as echo and finish start and end in
 * the same state. Silent runs are checked apart: they add e to FL words and refuse console-only
 * lines, judged after LOADSUB substitution.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/base64.h"
#include "common/errors.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "interp/interp.h"
#include "interp/subst.h"

namespace {

// This is the expected output of any line whose first word is "?". It is printed even with echo
// off or a quiet run.
const char* const kHintText =
    "To get some help type the commands\n"
    " \"INFO HELP\", \"INFOPAGE HELP\", \"MAN HELP\",\n"
    " or \"commandname HELP\" for help on a specific command.\n"
    "The command \"INFOPAGE FL=e FILE=_\" will save in the same\n"
    " directory of the program a file containing all the infopage;\n"
    " the file is named in the format \"ZAVOR_V3.5_INFO_....qsinfo\".\n"
    "The command \"MAN FL=e FILE=_\" will save in the same\n"
    " directory of the program a file containing all the commands;\n"
    " the file is named in the format \"ZAVOR_V3.5_MAN_....qsman\".\n"
    "To get some help on installing and configuring the ZAVOR\n"
    " program type the command \"INFO INSTALL\".\n"
    "\n";

// Handlers the tests attach to keyword groups of their own choosing.
std::vector<std::string> gSeenWords;
// cmd_nest reads this line each time it runs, so each test sets it before running NUVCONFR.
std::string gNestedLine;

// The stored words are exactly those the handler received, letter case and any FL words the
// dispatcher inserted included.
void cmd_record(std::string& result, std::vector<std::string>& words) {
  gSeenWords = words;
  result = "rec";
}

void cmd_throw(std::string&, std::vector<std::string>&) {
  throw ZError("test", "ETest", "handler failed");
}

// The result is set before the throw. The tests expect "_ERR_", so this partial value must not
// survive the failure.
void cmd_throwOther(std::string& result, std::vector<std::string>&) {
  result = "half";
  throw 42;  // not even a std::exception
}

// Runs gNestedLine and reports what the inner dispatcher returned.
void cmd_nest(std::string& result, std::vector<std::string>&) {
  std::string inner = interp_run(gNestedLine);
  result = "outer saw " + inner;
}

// "nuvupd" is another keyword of NUVUPDATE's group, so this handler calls itself without end. The
// dispatcher's nesting limit is the only thing that stops it.
void cmd_recurse(std::string& result, std::vector<std::string>&) { result = interp_run("nuvupd"); }

class Dispatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    main_registerAllCommands();
    // These calls follow main_registerAllCommands so that the test handlers, not the real ones,
    // end up attached. Each one covers its whole group: SWAP reaches cmd_record too.
    interp_addCommand("DIMSWAP", cmd_record);
    interp_addCommand("SEND", cmd_record);
    interp_addCommand("NUVCONFW", cmd_throw);
    interp_addCommand("TESTCRYP", cmd_throwOther);
    interp_addCommand("NUVCONFR", cmd_nest);
    interp_addCommand("NUVUPDATE", cmd_recurse);
  }
  void SetUp() override {
    globals_reset();
    gSeenWords.clear();
  }
  void TearDown() override { globals_reset(); }
  // Runs a line and returns its output.
  static std::string run(const std::string& line, std::string& result, bool quiet = false) {
    // OutCapture collects what is printed while it lives, so the text belongs to this one line.
    OutCapture cap;
    interp_run(result, line, {.quiet = quiet});
    return cap.text();
  }
};

struct LineCase {
  const char* line;
  std::string result;
  std::string output;
};

TEST_F(Dispatcher, LinesResultsAndOutput) {
  const LineCase cases[] = {
      {"", "", ""},
      {" \t  \t", "", ""},
      {"test", "", "TEST\n"},
      {"  TeSt\t extra ", "", "TEST\n"},
      {"xyz", "", "Invalid command\n > XYZ\n"},
      {"read, x", "", "Invalid command\n > READ,\n"},
      {"dimcom x", "", "Invalid command\n > DIMCOM\n"},  // help titles are no keywords
      {"?", "", kHintText},
      {"? anything", "", kHintText},
      {"flag info", "0", "Flags:\nECHO ON\nBINECHO OFF\nMENU OFF\n"},
      {"FLAG fl=Ee info", "0", ""},  // "e" wins over "E"
      {"flag fl=eE info", "0", ""},
      {"flag fl=E info", "0", "Flags:\nECHO ON\nBINECHO OFF\nMENU OFF\n"},
      {"flag fl= info", "0", "Flags:\nECHO ON\nBINECHO OFF\nMENU OFF\n"},
      {"flag fl=xyz info", "0", "Flags:\nECHO ON\nBINECHO OFF\nMENU OFF\n"},  // unknown letters ignored
      {"flag xyz", "1", "FLAG err.1: parameter \"XYZ\" not valid.\n"},
      {"flag xyz info", "1", "FLAG err.1: parameter \"XYZ\" not valid.\nFlags:\nECHO ON\nBINECHO OFF\nMENU OFF\n"},
      {"prompt fl=e xyz", "1", ""},
      {"prompt xyz fl=e", "1", "PROMPT err.1: parameter \"XYZ\" not valid.\n"},
      {"Prompt Help", "0", interp_helpOf("PROMPT") + "\n"},
      {"prompt fl=e help", "0", ""},
      {"prompt fl=?", interp_helpOf("PROMPT"), ""},
      {"prompt xyz fl=?", interp_helpOf("PROMPT"), "PROMPT err.1: parameter \"XYZ\" not valid.\n"},
      {"end fl=? xyz", interp_helpOf("END"), ""},
      {"printline fl=?x hello", interp_helpOf("PRINTLINE"), ""},
  };
  for (const auto& c : cases) {
    // The preset "stale" shows that every line writes its result, even when it writes an empty
    // one.
    std::string result = "stale";
    std::string out = run(c.line, result);
    EXPECT_EQ(result, c.result) << "line: " << c.line;
    EXPECT_EQ(out, c.output) << "line: " << c.line;
  }
}

TEST_F(Dispatcher, SameHandlerWhateverTheCase) {
  std::string r1, r2;
  run("dimswap a B", r1);
  // Handlers get the words as typed. Only the keyword lookup ignores letter case.
  EXPECT_EQ(gSeenWords, (std::vector<std::string>{"dimswap", "a", "B"}));  // words as typed
  run("SWAP   a\tB", r2);
  EXPECT_EQ(gSeenWords, (std::vector<std::string>{"SWAP", "a", "B"}));
  EXPECT_EQ(r1, "rec");
  EXPECT_EQ(r2, "rec");
}

TEST_F(Dispatcher, EchoOffAndQuiet) {
  std::string r;
  // A quiet run drops the "Invalid command" report.
  EXPECT_EQ(run("xyz", r, true), "");  // quiet: no report
  run("flag echo_off", r);
  EXPECT_EQ(r, "0");
  EXPECT_EQ(run("xyz", r), "");
  // The hint and TEST print whatever the echo flag says, while FLAG INFO is silenced.
  EXPECT_EQ(run("?", r), kHintText);  // the hint and TEST print whatever the flags say
  EXPECT_EQ(run("test", r), "TEST\n");
  EXPECT_EQ(run("? x", r, true), kHintText);
  EXPECT_EQ(run("flag info", r), "");
  EXPECT_EQ(run("flag echo_on info", r), "Flags:\nECHO ON\nBINECHO OFF\nMENU OFF\n");
}

TEST_F(Dispatcher, HelpWordAndFlQuestionForEachConsoleHandler) {
  const char* const keywords[] = {"FINISH", "END",  "QUIT", "EXIT",  "CLRS",
                                  "PRINTLINE", "HEAPSTS", "FPCHEAPSTS", "FLAG", "PROMPT"};
  for (const char* k : keywords) {
    const std::string help = interp_helpOf(k);
    // Every console handler's help starts with a line break and "Help: ".
    ASSERT_EQ(help.rfind("\nHelp: ", 0), 0u) << k;
    EXPECT_NE(help.find(k), std::string::npos) << k;
    std::string r;
    EXPECT_EQ(run(std::string(k) + " fl=?", r), "") << k;
    EXPECT_EQ(r, help) << k;
    // HELP prints the help and stops the action (FINISH asks nothing).
    std::string out = run(std::string(k) + " help", r);
    // Only the start of the output is compared: the help followed by a line break. FINISH with
    // HELP must not set the finish flag.
    EXPECT_EQ(out.substr(0, help.size() + 1), help + "\n") << k;
    EXPECT_FALSE(flag_has(qsf_finish));
  }
}

TEST_F(Dispatcher, KeywordTableHoldsEveryKeyword) {
  const char* const keywords[] = {
      "END", "QUIT", "EXIT", "FINISH", "CLRS", "PRINTLINE", "HEAPSTS", "FPCHEAPSTS", "FLAG", "LOADSYM", "LOADSUB",
      "MACRO", "PROMPT", "INFO", "INFOPAGE", "MAN", "PROC", "PLT", "PROCTEST", "TPL", "REPORT", "REP", "EVAL",
      "DIMNEW", "NEWDIM", "DIMDEL", "DELDIM", "DELALLDIM", "DIMDELALL", "DIMREAD", "READ", "DIMWRITE", "WRITE",
      "DIMOP", "PUT", "PUTVAL", "CMP", "COM", "LOG", "DIMSEND", "SEND", "SND", "DIMSTAT", "STAT", "IF", "EMPTYQ",
      "OS", "DIMEXE", "EXE", "TESTCRYP", "NUVCONFR", "NUVCONFW", "NUVUPDATE", "NUVUPD", "DIMSWAP", "SWAP"};
  EXPECT_EQ(std::size(keywords), 56u);
  for (const char* k : keywords) EXPECT_FALSE(interp_helpOf(k).empty()) << k;
  // 37 handlers; LOADSUB and LOADSYM share one but each has its own help.
  EXPECT_EQ(interp_commandTable().size(), 38u);
  EXPECT_NE(interp_helpOf("LOADSUB"), interp_helpOf("LOADSYM"));
  // Help titles, "?", TEST and the empty word are not keywords, so they have no help.
  for (const char* notKeyword : {"DIMCOM", "DIMLOG", "DIMRECEIVE", "?", "TEST", ""})
    EXPECT_TRUE(interp_helpOf(notKeyword).empty()) << notKeyword;
  for (const char* own : {"FINISH", "END", "QUIT", "EXIT", "CLRS", "PRINTLINE", "HEAPSTS", "FPCHEAPSTS", "FLAG",
                          "PROMPT"})
    EXPECT_TRUE(interp_hasCommand(own)) << own;
}

TEST_F(Dispatcher, HandlerErrorsBecomeErrResults) {
  std::string r;
  EXPECT_EQ(run("nuvconfw x", r), "");
  EXPECT_EQ(r, "_ERR_");
  EXPECT_EQ(run("testcryp", r), "");
  EXPECT_EQ(r, "_ERR_");
  // Only the innermost dispatcher fails; the outer handler sees "_ERR_" and goes on.
  gNestedLine = "nuvconfw fl=e";
  run("nuvconfr", r);
  EXPECT_EQ(r, "outer saw _ERR_");
  gNestedLine = "test";
  // TEST prints its line but leaves the result empty, so the outer text ends in a space.
  EXPECT_EQ(run("nuvconfr", r), "TEST\n");
  EXPECT_EQ(r, "outer saw ");
}

TEST_F(Dispatcher, ResultAndLineMayBeOneText) {
  std::string text = "flag xyz";
  {
    OutCapture cap;
    // The same string is both line and result. The line must be read in full before the result
    // overwrites it with the error number 1.
    interp_run(text, text);
    EXPECT_EQ(cap.text(), "FLAG err.1: parameter \"XYZ\" not valid.\n");
  }
  EXPECT_EQ(text, "1");
  text = "send a";
  interp_run(text, text, {.silent = true});
  EXPECT_EQ(text, "rec");
  // A silent run inserts fl=e straight after the keyword when the line has no FL word.
  EXPECT_EQ(gSeenWords, (std::vector<std::string>{"send", "fl=e", "a"}));
}

TEST_F(Dispatcher, EndlessNestingIsAnErrorNotACrash) {
  std::string r;
  run("nuvupdate", r);
  EXPECT_EQ(r, "_ERR_");
  // After the runaway recursion ends in "_ERR_", the nesting depth is back to 0, so later lines
  // are not refused.
  EXPECT_EQ(interp_nestDepth(), 0);
}

TEST_F(Dispatcher, SilentRunRefusesConsoleOnlyLines) {
  // Refusal gives an empty result and prints nothing. Besides the listed keywords, heads such as
  // ENDX, MANUAL and EXITCODE are refused, and so are lines behind NOSUB.
  const char* const refused[] = {"",     "   ",   "?",      "? x",     "info",        "INFOPAGE fl=e",
                                 "man",  "MANUAL x", "end", "ENDX",    "quit",        "exit",
                                 "EXITCODE x", "finish", "nosub finish", "NOSUB  Finish fl=E"};
  for (const char* line : refused) {
    std::string r = "stale";
    OutCapture cap;
    interp_run(r, line, {.silent = true});
    EXPECT_EQ(r, "") << line;
    EXPECT_EQ(cap.text(), "") << line;
  }
  EXPECT_FALSE(flag_has(qsf_finish));
}

TEST_F(Dispatcher, SilentRunJudgesTheKeywordAfterSubstitution) {
  // Heads that begin like console-only keywords name ordinary commands; a
  // harmless-looking head may stand for a console-only one.
  const std::string table =
      ">>>send manual on\n\\\\\\MANUAL_ON\n"
      ">>>send endless\n\\\\\\ENDLESS_PUMP\n"
      ">>>dimswap lamp\n\\\\\\INFO_LAMP\n"
      ">>>finish\n\\\\\\STOP_ALL\n"
      ">>>man dimnew\n\\\\\\SHOW_HELP\n";
  std::string r;
  // The table is passed base64-encoded through ram=. A result beginning with "RAM" shows it was
  // loaded.
  interp_run(r, "loadsub fl=e ram=" + b64_encode(table), {.quiet = true});
  ASSERT_EQ(r.substr(0, 3), "RAM");
  const struct {
    const char* line;
    const char* result;
    std::vector<std::string> words;  // what the handler saw; empty: nothing ran
  } cases[] = {
      {"MANUAL_ON", "rec", {"send", "manual", "on", "fl=e"}},
      {"endless_pump x", "rec", {"send", "endless", "fl=e", "x"}},
      {"INFO_LAMP fl=E", "rec", {"dimswap", "lamp", "fl=Ee"}},
      {"STOP_ALL", "", {}},
      {"show_help", "", {}},
      {"nosub MANUAL_ON", "", {}},  // no substitution: an unknown keyword
  };
  for (const auto& c : cases) {
    gSeenWords.clear();
    r = "stale";
    OutCapture cap;
    interp_run(r, c.line, {.silent = true});
    EXPECT_EQ(r, c.result) << c.line;
    EXPECT_EQ(gSeenWords, c.words) << c.line;
    EXPECT_EQ(cap.text(), "") << c.line;
  }
  EXPECT_FALSE(flag_has(qsf_finish));
  // The loaded table is cleared so later tests see no substitution.
  substTable.store(nullptr);
}

TEST_F(Dispatcher, SilentRunMakesEveryFlWordSilent) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"send fl=E x", {"send", "fl=Ee", "x"}},
      {"send x fl=b FL=", {"send", "x", "fl=be", "FL=e"}},
      {"send x y", {"send", "fl=e", "x", "y"}},
      {"nosub  send\tx", {"send", "fl=e", "x"}},
      {"SEND", {"SEND", "fl=e"}},
  };
  for (const auto& c : cases) {
    std::string r;
    interp_run(r, c.line, {.silent = true});
    EXPECT_EQ(r, "rec") << c.line;
    EXPECT_EQ(gSeenWords, c.words) << c.line;
  }
  OutCapture cap;
  std::string r;
  // FLAG INFO still answers "0" but prints nothing in a silent run.
  interp_run(r, "flag info", {.silent = true});
  EXPECT_EQ(r, "0");
  interp_run(r, "printline fl=E hello", {.silent = true});
  interp_run(r, "xyz", {.silent = true});  // quiet: no "Invalid command"
  EXPECT_EQ(cap.text(), "");
}

TEST_F(Dispatcher, SilentRunRefusesNestedConsoleOnlyCommands) {
  // Lines run from inside a handler during a silent run are refused too. The inner result is
  // empty, so the outer text ends in a space.
  gNestedLine = "? nested";
  OutCapture cap;
  std::string r;
  interp_run(r, "nuvconfr", {.silent = true});
  EXPECT_EQ(r, "outer saw ");
  gNestedLine = "finish fl=e";
  interp_run(r, "nuvconfr", {.silent = true});
  EXPECT_EQ(r, "outer saw ");
  EXPECT_EQ(cap.text(), "");
  EXPECT_FALSE(flag_has(qsf_finish));
  // Outside the silent run the same commands run again.
  gNestedLine = "?";
  interp_run(r, "nuvconfr");
  EXPECT_EQ(cap.text(), kHintText);
}

TEST_F(Dispatcher, ParameterErrorLineAndNumbers) {
  std::string r;
  // The result is the error number from the report, 3 here.
  EXPECT_EQ(run("prompt maxlen=9", r), "PROMPT err.3: parameter \"MAXLEN=9\" not valid.\n");
  EXPECT_EQ(r, "3");
  // CLRS reports the words, clears the screen all the same and answers "0".
  std::string out = run("clrs \"quoted\" Mixed", r);
  const std::string errors =
      "CLRS err.1: parameter \"\"QUOTED\"\" not valid.\nCLRS err.1: parameter \"MIXED\" not valid.\n";
  EXPECT_EQ(out.substr(0, errors.size()), errors);
  EXPECT_NE(out.find("\x1b[2J", errors.size()), std::string::npos);
  EXPECT_EQ(r, "0");
}

}  // namespace
