/*
 * Tests the MACRO command end to end: each test writes macro text into a temporary directory or
 * Base64-encodes it as RAM data, runs a "macro ..." line through interp_run, and checks both the
 * printed output and which lines reached the recording command TESTCRYP. The fixture registers the
 * commands once per suite. Before each test it resets the globals, presets an accepted disclaimer
 * and changes into the temporary directory; afterwards it changes back. The cases cover line
 * order, _macroend, the e and v letters, listing, the nesting limit, FINISH, results and errors,
 * and the start-up file's disclaimer rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "console/console.h"
#include "console/finish.h"
#include "interp/interp.h"
#include "interp/macro.h"
#include "support/e2e.h"

namespace {

// Lines that reached the recording handler, as the dispatcher got them.
std::vector<std::string> gRan;
// Joins the words with one blank, so expectations such as "testcryp two x" show the tidied words
// the dispatcher received, not the raw file text.
void cmd_record(std::string& result, std::vector<std::string>& words) {
  gRan.push_back(str_join(words, " "));
  result = "rec";
}
// Stands in for FINISH: the dispatcher sets the finish flag on its "1".
void cmd_fakeFinish(std::string& result, std::vector<std::string>&) { result = "1"; }

// This head line accepts the disclaimer only under the conditions in the StartUpFileRule table;
// for example, a blank after ">>>" or a command line before it makes the file refused.
const char* const kAccept = ">>>I have read the safety disclaimer and accept it\n";

class Macro : public ::testing::Test {
 protected:
  // Registrations persist across tests, so any test that replaces a handler must restore it before
  // it ends.
  static void SetUpTestSuite() {
    main_registerAllCommands();
    interp_addCommand("TESTCRYP", cmd_record);
  }
  // A reply of "YES" lets every other test's macros run without going through the start-up rule;
  // here_ is read after chdir so it is the directory as the interpreter prints it, ending in "/".
  void SetUp() override {
    globals_reset();
    disclaimerReply = "YES";
    gRan.clear();
    old_ = file_currentDir();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    here_ = file_currentDir();
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_.c_str()), 0);
    globals_reset();
    disclaimerReply.clear();
    // A nest count other than zero means some nested run, skipped or finished early, left its
    // counter raised.
    EXPECT_EQ(macroNest.load(), 0);
  }
  // Returns what the command printed; the command's result goes through the optional pointer.
  std::string run(const std::string& line, std::string* result = nullptr) {
    OutCapture cap;
    std::string r = interp_run(line);
    if (result) *result = r;
    return cap.text();
  }
  TempDir dir_;
  std::string old_, here_;
};

TEST_F(Macro, RunsContentLinesInOrder) {
  // "\\\\\\" in C++ source is the three-backslash line marker. Head lines (">>>") and unmarked
  // text are loaded but not run, and r starts as "x" to prove the result is overwritten with "".
  dir_.write("m.txt", ">>>a head is not run\n\\\\\\testcryp one\ncomment\n\\\\\\testcryp  two\t x\n");
  std::string r = "x";
  EXPECT_EQ(run("macro file=m.txt", &r), "...loading macro file " + here_ + "m.txt ...\n...loaded.\n");
  EXPECT_EQ(r, "");
  EXPECT_EQ(gRan, (std::vector<std::string>{"testcryp one", "testcryp two x"}));
  gRan.clear();
  EXPECT_EQ(run("macro ram=" + b64_encode("\\\\\\testcryp r\n")), "...loading macro RAM data ...\n...loaded.\n");
  EXPECT_EQ(gRan, (std::vector<std::string>{"testcryp r"}));
}

TEST_F(Macro, AbsolutePathIsShownAsItIs) {
  dir_.write("m.txt", "\\\\\\testcryp abs\n");
  EXPECT_EQ(run("macro file=" + dir_.file("m.txt")), "...loading macro file " + dir_.file("m.txt") + " ...\n...loaded.\n");
  EXPECT_EQ(gRan.size(), 1u);
}

TEST_F(Macro, MacroEndStopsTheRun) {
  dir_.write("m.txt", "\\\\\\flag info\n\\\\\\_macroend\n\\\\\\flag info\n");
  std::string out = run("macro file=m.txt");
  // find equal to rfind means "Flags:" was printed exactly once, so the line after _macroend never
  // ran.
  EXPECT_EQ(out.find("Flags:"), out.rfind("Flags:"));
  EXPECT_NE(out.find("Flags:"), std::string::npos);
  EXPECT_EQ(run("macro fl=e file=m.txt"), "");
}

TEST_F(Macro, SilentMacroSilencesEveryLine) {
  dir_.write("m.txt",
             "\\\\\\testcryp a fl=E\n\\\\\\testcryp b\n\\\\\\testcryp FL=V c\n\\\\\\testcryp fl=Ee fl=x\n"
             "\\\\\\flag fl=E info\n\\\\\\prompt info\n\\\\\\nosuchcommand\n");
  EXPECT_EQ(run("macro fl=e file=m.txt"), "");
  // The e letter reaches every line: "fl=E" becomes "fl=e", a missing flag word is inserted after
  // the command ("testcryp fl=e b"), "FL=V" becomes "FL=eV", and every fl= word gets the letter.
  EXPECT_EQ(gRan, (std::vector<std::string>{"testcryp a fl=e", "testcryp fl=e b", "testcryp FL=eV c",
                                            "testcryp fl=ee fl=ex"}));
  // With the global echo off the lines are silenced too.
  gRan.clear();
  flag_clear(qsf_echo);
  run("macro file=m.txt");
  EXPECT_EQ(gRan[1], "testcryp fl=e b");
}

TEST_F(Macro, VerboseShowsEachLine) {
  dir_.write("m.txt", "\\\\\\testcryp  a\n>>>head\n\\\\\\testcryp b\n");
  EXPECT_EQ(run("macro fl=v file=m.txt"),
            "...loading macro file " + here_ + "m.txt ...\n...loaded.\n1> testcryp a ...\n3> testcryp b ...\n");
}

TEST_F(Macro, ListShowsLinesAndRunsNothing) {
  dir_.write("m.txt", ">>>head\n\\\\\\testcryp a\n");
  EXPECT_EQ(run("macro list file=m.txt"), "...loading macro file " + here_ + "m.txt ...\n...loaded.\n");
  EXPECT_EQ(run("macro list fl=V file=m.txt"), "...loading macro file " + here_ + "m.txt ...\n...loaded.\n"
                                                "[current macro nest = 0/5]\n"
                                                "Macro cmd line 0: " + here_ + "m.txt\n"
                                                "Macro cmd line 1: >head\n"
                                                "Macro cmd line 2: testcryp a\n\n");
  EXPECT_TRUE(gRan.empty());
}

TEST_F(Macro, NestingStopsAtTheLimit) {
  // The macro calls itself: five levels run, the sixth call is skipped with a message printed
  // because of fl=V, and each of the five callers still runs its "after" line.
  dir_.write("m.txt", "\\\\\\testcryp level\n\\\\\\macro fl=V file=m.txt\n\\\\\\testcryp after\n");
  std::string out = run("macro file=m.txt");
  EXPECT_EQ(std::count(gRan.begin(), gRan.end(), "testcryp level"), 5);
  EXPECT_EQ(std::count(gRan.begin(), gRan.end(), "testcryp after"), 5);  // each caller goes on
  EXPECT_NE(out.find(" !!! current macro nest 5 >= 5 !!!\n !!! macro skipped !!!\n"), std::string::npos);
  // Without the verbose letter the skip is silent.
  dir_.write("q.txt", "\\\\\\testcryp q\n\\\\\\macro file=q.txt\n");
  EXPECT_EQ(run("macro fl=e file=q.txt").find("!!!"), std::string::npos);
  EXPECT_EQ(macroNest.load(), 0);
}

TEST_F(Macro, FinishStopsTheMacro) {
  // The fake handler's "1" sets the finish flag, which stops both the inner and the outer macro;
  // the real handler is put back because registrations outlive the test.
  interp_addCommand("FINISH", cmd_fakeFinish);
  dir_.write("m.txt", "\\\\\\testcryp before\n\\\\\\finish\n\\\\\\testcryp after\n");
  dir_.write("outer.txt", "\\\\\\macro file=m.txt\n\\\\\\testcryp outer\n");
  run("macro file=outer.txt");
  EXPECT_TRUE(flag_has(qsf_finish));
  EXPECT_EQ(gRan, (std::vector<std::string>{"testcryp before"}));
  interp_addCommand("FINISH", cmd_finish);
}

TEST_F(Macro, ResultsAndErrors) {
  std::string r;
  // A failed load gives the result "" too; a bare "macro" shows only the directory as its file
  // name.
  EXPECT_EQ(run("macro file=missing.txt", &r), "...loading macro file " + here_ + "missing.txt ...\n...load error.\n");
  EXPECT_EQ(r, "");
  EXPECT_EQ(run("macro", &r), "...loading macro file " + here_ + " ...\n...load error.\n");
  dir_.write("m.txt", "\\\\\\testcryp a\n");
  // An invalid parameter is reported, but the macro still runs; help and fl=? return results
  // without running any line.
  EXPECT_EQ(run("macro xyz file=m.txt", &r),
            "MACRO err.1: parameter \"XYZ\" not valid.\n...loading macro file " + here_ + "m.txt ...\n...loaded.\n");
  EXPECT_EQ(r, "");
  EXPECT_EQ(gRan.size(), 1u);
  run("macro help file=m.txt", &r);
  EXPECT_EQ(r, "0");
  run("macro fl=e help xyz file=m.txt", &r);
  EXPECT_EQ(r, "1");
  run("macro fl=? file=m.txt", &r);
  EXPECT_EQ(r, interp_helpOf("MACRO"));
  EXPECT_EQ(gRan.size(), 1u);
}

// The start-up file: its first line accepts the disclaimer.
struct IniCase {
  const char* name;
  std::string text;
  // Whether the disclaimer reply ends as "YES" after the run.
  bool accepted;
};

TEST_F(Macro, StartUpFileRule) {
  const IniCase cases[] = {
      {"zavor.ini", std::string(kAccept) + "\\\\\\testcryp ran\n", true},
      {"zavor.ini", ">>>i  have read the SAFETY  disclaimer\tand accept it\n\\\\\\testcryp ran\n", true},
      {"ZAVOR.INI", std::string(kAccept) + ">>>a head also counts\n", true},
      {"zavor.ini", std::string(kAccept), false},
      {"zavor.ini", "\\\\\\testcryp ran\n", false},
      {"zavor.ini", "\\\\\\testcryp ran\n" + std::string(kAccept) + "\\\\\\testcryp ran\n", false},
      {"zavor.ini", ">>> I have read the safety disclaimer and accept it\n\\\\\\testcryp ran\n", false},
      {"./zavor.ini", std::string(kAccept) + "\\\\\\testcryp ran\n", false},
  };
  for (const auto& c : cases) {
    disclaimerReply.clear();
    gRan.clear();
    std::string file = c.name;
    // "./zavor.ini" is written as zavor.ini but, named that way, is not treated as the start-up
    // file: nothing runs and no refusal is printed.
    dir_.write(file == "./zavor.ini" ? "zavor.ini" : file, c.text);
    std::string out = run(std::string("macro file=") + c.name);
    EXPECT_EQ(disclaimerReply == "YES", c.accepted) << c.name << " " << c.text;
    EXPECT_EQ(!gRan.empty(), c.accepted && c.text.find("testcryp") != std::string::npos) << c.text;
    bool refusedShown = out.find("...safety disclaimer refused. Macro discharged.\n") != std::string::npos;
    EXPECT_EQ(refusedShown, !c.accepted && file != "./zavor.ini") << c.text;
    // Removing the file keeps, for example, zavor.ini and ZAVOR.INI from existing side by side in
    // the next case.
    std::remove(dir_.file(file).c_str());
  }
  // The refusal is silent with output off, and nothing runs before acceptance.
  disclaimerReply.clear();
  dir_.write("zavor.ini", "\\\\\\testcryp ran\n");
  EXPECT_EQ(run("macro fl=e file=zavor.ini"), "");
  // Without acceptance a RAM macro still loads but runs none of its lines.
  EXPECT_EQ(run("macro ram=" + b64_encode("\\\\\\testcryp ran\n")), "...loading macro RAM data ...\n...loaded.\n");
  EXPECT_TRUE(gRan.empty());
  // Once accepted, zavor.ini is an ordinary macro.
  disclaimerReply = "yes";
  run("macro file=zavor.ini");
  EXPECT_EQ(gRan.size(), 1u);
}

}  // namespace
