// The start-up file and macros through the real program in a temporary
// directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

// The acceptance head of the start-up file. The first test shows that matching it ignores case,
// doubled blanks, tabs and trailing blanks.
const char* const kAccept = ">>>I have read the safety disclaimer and accept it\n";
// When the start-up file is not accepted, this line is printed and the program then asks the
// kQuestion line before going on.
const char* const kRefused = "...safety disclaimer refused. Macro discharged.";
const char* const kQuestion = "Press ENTER to quit";

// Lines of the terminal output, carriage returns removed.
std::vector<std::string> outputLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream is(out);
  std::string l;
  while (std::getline(is, l)) {
    // Terminal lines end with a carriage return before the newline. Removing it lets countLines
    // compare whole lines exactly.
    l.erase(std::remove(l.begin(), l.end(), '\r'), l.end());
    lines.push_back(l);
  }
  return lines;
}

// Counts lines equal to the text, not lines containing it, so "outer after" is not counted as
// "after".
size_t countLines(const std::string& out, const std::string& line) {
  auto lines = outputLines(out);
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Ends the program the normal way: finish asks for confirmation, "y" answers it, and the process
// must exit within 15 seconds. A failing ASSERT here leaves only this helper, and the caller goes
// on.
void finish(ZavorProcess& p) {
  p.sendLine("finish");
  ASSERT_TRUE(p.expect("Exit ? (Y/N)"));
  p.sendLine("y");
  EXPECT_TRUE(p.waitExit(15s));
}

TEST(StartUpFile, AcceptedRunsItsCommands) {
  const char* const heads[] = {
      ">>>I HAVE READ THE SAFETY DISCLAIMER AND ACCEPT IT\n",
      ">>>i have read the safety disclaimer and accept it\n",
      ">>>I  have read\tthe safety   disclaimer and accept it  \n",
  };
  // Each variant gets its own directory and process, so no run sees another run's file.
  for (const char* head : heads) {
    TempDir dir;
    // A plain line may come before the acceptance head. The double blank inside the command is
    // expected back as a single blank.
    dir.write("zavor.ini", std::string("comment line\n") + head + "\\\\\\printline ini  ran\n");
    ZavorProcess p(dir, {"LOGO=0"});
    ASSERT_TRUE(p.expect("ini ran")) << head << p.output();
    ASSERT_TRUE(p.expect("(press \"? ENTER\" for help)"));
    std::string out = p.output();
    // The loading message names the full path of the file inside the temporary directory.
    EXPECT_NE(out.find("...loading macro file " + dir.path() + "/zavor.ini ..."), std::string::npos);
    EXPECT_EQ(out.find(kRefused), std::string::npos);
    EXPECT_EQ(out.find(kQuestion), std::string::npos);
    // The console runs: a typed line is handled.
    p.sendLine("printline typed");
    EXPECT_TRUE(p.expect("typed\r\n"));
    finish(p);
  }
}

TEST(StartUpFile, RefusedAsksTheOperator) {
  struct Case {
    const char* what;
    std::string ini;
  };
  // Refusal covers a file with no head, a head with no command after it, and a head with a command
  // line before it.
  const Case cases[] = {
      {"no acceptance line", "\\\\\\printline ini ran\n"},
      {"acceptance line only", kAccept},
      {"acceptance line not first", "\\\\\\printline ini ran\n" + std::string(kAccept) + "\\\\\\printline ini ran\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("zavor.ini", c.ini);
    ZavorProcess p(dir, {"LOGO=0"});
    ASSERT_TRUE(p.expect(kQuestion)) << c.what << p.output();
    EXPECT_NE(p.output().find(kRefused), std::string::npos) << c.what;
    // An empty reply counts as NO, after which the program exits on its own.
    p.sendLine("");
    ASSERT_TRUE(p.expect("Your reply is \"NO\"")) << c.what;
    EXPECT_TRUE(p.waitExit());
    // In the third case even the command placed before the head did not run, so the whole file is
    // judged before any of its commands runs.
    EXPECT_EQ(p.output().find("ini ran"), std::string::npos) << c.what;
  }
}

TEST(StartUpFile, MissingFileAsksTheOperator) {
  TempDir dir;
  // No zavor.ini is written, so loading fails and the same question is asked.
  ZavorProcess p(dir, {"LOGO=0"});
  ASSERT_TRUE(p.expect(kQuestion)) << p.output();
  EXPECT_NE(p.output().find("...load error."), std::string::npos);
  p.sendLine("YES");
  ASSERT_TRUE(p.expect("Your reply is \"YES\""));
  p.sendLine("printline accepted");
  EXPECT_TRUE(p.expect("accepted\r\n"));
  finish(p);
}

TEST(StartUpFile, ProgramNamedWithSuffixERunsItSilently) {
  TempDir dir;
  dir.write("zavor.ini", std::string(kAccept) + "\\\\\\printline silent ran\n\\\\\\loadsub file=s.sub\n");
  dir.write("s.sub", ">>>printline substituted\n\\\\\\hello\n");
  // The program is started as zavor_e. Its banner shows that name in capitals, and the start-up
  // file runs with no loading message and no printed output.
  ZavorProcess p(dir, {"LOGO=0"}, "zavor_e");
  ASSERT_TRUE(p.expect("(press \"? ENTER\" for help)")) << p.output();
  // The start-up file loaded a table that turns hello into printline substituted, so this output
  // proves the file ran.
  p.sendLine("hello");
  ASSERT_TRUE(p.expect("substituted\r\n")) << p.output();  // the start-up file ran
  std::string out = p.output();
  EXPECT_NE(out.find("ZAVOR_E"), std::string::npos);
  EXPECT_EQ(out.find("...loading"), std::string::npos);
  EXPECT_EQ(out.find("silent ran"), std::string::npos);
  EXPECT_EQ(out.find(kQuestion), std::string::npos);
  finish(p);
}

TEST(Macros, NestToTheLimitAndOneBeyond) {
  TempDir dir;
  dir.write("zavor.ini", std::string(kAccept) + "\\\\\\printline ready\n");
  // m.txt prints one line and then calls itself, so only the nesting limit stops it.
  dir.write("m.txt", "\\\\\\printline level\n\\\\\\macro fl=V file=m.txt\n");
  ZavorProcess p(dir, {"LOGO=0"});
  ASSERT_TRUE(p.expect("(press \"? ENTER\" for help)")) << p.output();
  p.sendLine("macro file=m.txt");
  ASSERT_TRUE(p.expect(" !!! macro skipped !!!")) << p.output();
  p.sendLine("printline alive");
  ASSERT_TRUE(p.expect("alive\r\n"));
  std::string out = p.output();
  // The console's call is level one and calls two to five follow. The sixth call hits the limit of
  // 5: it prints the nest message once and is skipped.
  EXPECT_EQ(countLines(out, "level"), 5u);
  EXPECT_EQ(countLines(out, " !!! current macro nest 5 >= 5 !!!"), 1u);
  EXPECT_EQ(countLines(out, " !!! macro skipped !!!"), 1u);
  // The depth is back at 0: a new run nests five levels again.
  p.sendLine("macro fl=V file=m.txt");
  p.sendLine("printline again");
  ASSERT_TRUE(p.expect("again\r\n"));
  EXPECT_EQ(countLines(p.output(), "level"), 10u);
  finish(p);
}

TEST(Macros, FinishInAMacroStopsIt) {
  TempDir dir;
  dir.write("zavor.ini", std::string(kAccept) + "\\\\\\printline ready\n");
  // finish fl=e ends the program without the Y/N question, since the test only waits for the exit.
  dir.write("f.txt", "\\\\\\printline before\n\\\\\\finish fl=e\n\\\\\\printline after\n");
  dir.write("outer.txt", "\\\\\\macro file=f.txt\n\\\\\\printline outer after\n");
  ZavorProcess p(dir, {"LOGO=0"});
  ASSERT_TRUE(p.expect("(press \"? ENTER\" for help)")) << p.output();
  p.sendLine("macro file=outer.txt");
  ASSERT_TRUE(p.waitExit(15s)) << p.output();
  std::string out = p.output();
  EXPECT_EQ(countLines(out, "before"), 1u);
  // Neither the rest of f.txt nor the rest of outer.txt ran.
  EXPECT_EQ(countLines(out, "after"), 0u);
  EXPECT_EQ(countLines(out, "outer after"), 0u);
}

}  // namespace
