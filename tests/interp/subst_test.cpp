/*
 * Checks the substitution and symbol tables that loadsub and loadsym build from a file or from
 * base64 text given as RAM=. A table lists >>> heads, each followed by lines opening with three
 * backslashes that give the patterns standing for that head. interp_applySubst replaces patterns
 * anywhere in a line, interp_applySymbols works on whole words and tidies blanks, and
 * interp_reverseSymbol maps a head back to its pattern. The dispatcher applies substitutions and
 * then symbols before calling a handler. The fixture registers the commands once per suite, and
 * clears the globals and both shared tables before and after each test so no table outlives its
 * test.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "interp/interp.h"
#include "interp/subst.h"
#include "support/e2e.h"

namespace {

// Base64 keeps the newlines of a table inside a single command word.
std::string ram(const std::string& text) { return "RAM=" + b64_encode(text); }

// Handler that records the words it was called with.
std::vector<std::string> gWords;
// The fixed result "rec" shows, through interp_run's return, that this handler was the one
// reached.
void cmd_record(std::string& result, std::vector<std::string>& words) {
  gWords = words;
  result = "rec";
}

class Subst : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    main_registerAllCommands();
    interp_addCommand("TESTCRYP", cmd_record);
  }
  void SetUp() override {
    globals_reset();
    // Once cleared, the accessors still give an empty table, as the HELP load in
    // LoadMessagesAndResults shows.
    substTable.store(nullptr);
    symbolTable.store(nullptr);
  }
  void TearDown() override { SetUp(); }

  // Loads a table through the dispatcher; returns the printed lines.
  static std::string load(const std::string& keyword, const std::string& source, std::string* result = nullptr) {
    // Output printed while cap lives is collected instead of shown. The command's own result is
    // passed back only when asked for.
    OutCapture cap;
    std::string r = interp_run(keyword + " " + source);
    if (result) *result = r;
    return cap.text();
  }
};

// Two heads: pippo and pluto both stand for resulting_text_1, and sometext stands for
// resulting_text_2.
const char* const kExample =
    ">>>resulting_text_1\n"
    "\\\\\\pippo\n"
    "\\\\\\pluto\n"
    ">>>resulting_text_2\n"
    "\\\\\\sometext\n";

struct LineCase {
  const char* before;
  const char* after;
};

void expectTable(std::string (*apply)(const std::string&), std::initializer_list<LineCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(apply(c.before), c.after) << c.before;
}

// Matching ignores case (PLUTO) and needs no word edges.
TEST_F(Subst, SubstitutionTable) {
  load("loadsub fl=e", ram(kExample));
  expectTable(interp_applySubst, {
                                     {"x pippo PLUTO", "x resulting_text_1 resulting_text_1"},
                                     {"sometext", "resulting_text_2"},
                                     {"xpippoy", "xresulting_text_1y"},  // also inside words
                                     {"nothing here", "nothing here"},
                                     {"", ""},
                                 });
}

// At a given place the first pattern in table order wins. With the longer pattern listed first the
// whole name is replaced. With the shorter one first, only ing.ext.l.auto is replaced and ".sts"
// is left.
TEST_F(Subst, OrderOfPatterns) {
  load("loadsub fl=e", ram(">>>FL0.STS.A1.M1\n\\\\\\ing.ext.l.auto.sts\n>>>A1 M1\n\\\\\\ing.ext.l.auto\n"));
  EXPECT_EQ(interp_applySubst("read ing.ext.l.auto.sts"), "read FL0.STS.A1.M1");
  load("loadsub fl=e", ram(">>>A1 M1\n\\\\\\ing.ext.l.auto\n>>>FL0.STS.A1.M1\n\\\\\\ing.ext.l.auto.sts\n"));
  EXPECT_EQ(interp_applySubst("read ing.ext.l.auto.sts"), "read A1 M1.sts");
}

// So "aa bb" becomes "cc cc": the line held bb, so the second pattern also catches the bb just
// made from aa.
TEST_F(Subst, ReplacementsDoNotChain) {
  // "a" becomes "b"; "b" is replaced only when the line itself held one.
  load("loadsub fl=e", ram(">>>bb\n\\\\\\aa\n>>>cc\n\\\\\\bb\n"));
  expectTable(interp_applySubst, {
                                     {"aa", "bb"},
                                     {"bb", "cc"},
                                     {"aa bb", "cc cc"},
                                 });
  // A head keeps its blank in the substitution table; the line is tidied
  // by the symbol step only.
  load("loadsub fl=e", ram(">>> x\n\\\\\\yy\n"));
  // The head's leading blank plus the line's own blank give two blanks.
  EXPECT_EQ(interp_applySubst("a yy"), "a  x");
  EXPECT_EQ(interp_applySymbols(interp_applySubst("a yy")), "a x");
  // Stored lines: the source name first, then each head as ">" plus its text, then its patterns.
  EXPECT_EQ(interp_substTable()->lines(), (TopArrOfAnsiString{"RAM", "> x", "yy"}));
}

TEST_F(Subst, BlankInsideAPatternMatchesOneBlank) {
  // The two blanks and the tab inside the pattern are stored as one blank.
  load("loadsub fl=e", ram(">>>XX\n\\\\\\a  \tb\n"));
  EXPECT_EQ(interp_substTable()->lines()[2], "a b");
  expectTable(interp_applySubst, {
                                     {"a b", "XX"},
                                     {"za bz", "zXXz"},
                                     {"ab", "ab"},
                                 });
  // As a symbol the pattern also needs word edges at both ends, so "upx" and "k1up" do not match.
  load("loadsym fl=e", ram(">>>YY\n\\\\\\k1  up\n"));
  expectTable(interp_applySymbols, {
                                       {"read k1 up", "read YY"},
                                       {"read k1 up now", "read YY now"},
                                       {"read k1 upx", "read k1 upx"},
                                       {"read k1up", "read k1up"},
                                   });
}

TEST_F(Subst, PatternsWithoutHeadDoNothing) {
  // The first pattern has no head above it, so it is dropped and counts as no entry.
  load("loadsub fl=e", ram("\\\\\\lonely\n>>>h1\n\\\\\\p1\n"));
  EXPECT_EQ(interp_applySubst("lonely p1"), "lonely h1");
  EXPECT_EQ(interp_substTable()->entryCount(), 1u);
}

TEST_F(Subst, SymbolTable) {
  // Heads and patterns are trimmed and their inner blanks collapsed, as the stored lines below
  // show.
  load("loadsym fl=e", ram(">>>nuv1.up.a2.k1\n\\\\\\k1up\n>>>  spaced   head\n\\\\\\  sp\n"));
  // Symbols ignore case and need whole words. Yet when the line also holds k1up as a whole word,
  // the k1up inside k1upx is replaced too; on its own, k1upx is left alone.
  expectTable(interp_applySymbols, {
                                       {"read k1up", "read nuv1.up.a2.k1"},
                                       {"read K1UP", "read nuv1.up.a2.k1"},
                                       {"read k1upx", "read k1upx"},
                                       {"read k1up k1upx", "read nuv1.up.a2.k1 nuv1.up.a2.k1x"},
                                       {"k1up", "nuv1.up.a2.k1"},
                                       {"sp x", "spaced head x"},
                                       {"  a   b  ", "a b"},  // always tidied
                                   });
  // Lines tidied, "> " became ">".
  EXPECT_EQ(interp_symbolTable()->lines(), (TopArrOfAnsiString{"RAM", ">nuv1.up.a2.k1", "k1up", ">spaced head", "sp"}));
  // The reverse lookup ignores case and gives back the pattern as stored. Text that is not a head
  // comes back unchanged.
  EXPECT_EQ(interp_reverseSymbol("NUV1.UP.A2.K1"), "k1up");
  EXPECT_EQ(interp_reverseSymbol("unknown.text"), "unknown.text");
}

TEST_F(Subst, ReverseSymbolPassesOverHeadsWithoutPattern) {
  // The first dup has no pattern under it, so the search goes on to the next dup. "last" has no
  // pattern at all and is returned as given.
  load("loadsym fl=e", ram(">>>dup\n>>>dup\n\\\\\\second\n>>>dup\n\\\\\\third\n>>>last\n"));
  EXPECT_EQ(interp_reverseSymbol("DUP"), "second");
  EXPECT_EQ(interp_reverseSymbol("last"), "last");
}

TEST_F(Subst, DispatcherAppliesSubstitutionsThenSymbols) {
  load("loadsub fl=e", ram(">>>testcryp go\n\\\\\\runit\n"));
  load("loadsym fl=e", ram(">>>dim.0\n\\\\\\go\n"));
  // runit becomes "testcryp go" by substitution, and then the symbol step turns go into dim.0.
  EXPECT_EQ(interp_run("runit now"), "rec");
  EXPECT_EQ(gWords, (std::vector<std::string>{"testcryp", "dim.0", "now"}));
  gWords.clear();
  EXPECT_EQ(interp_run("runit now", {.quiet = true, .noSubst = true}), "");  // noSubst: an unknown keyword
  EXPECT_TRUE(gWords.empty());
  std::string r;
  // nosub runs the rest of the line with fl=e put after the keyword and with neither table
  // applied, so go stays go.
  interp_run(r, "nosub testcryp go", {.silent = true});
  EXPECT_EQ(gWords, (std::vector<std::string>{"testcryp", "fl=e", "go"}));
}

TEST_F(Subst, LoadMessagesAndResults) {
  std::string r;
  // The result gives the source name and every stored line, each followed by a newline and a
  // carriage return.
  EXPECT_EQ(load("loadsub", ram(kExample), &r), "...loading Subst. RAM data ...\n...loaded.\n");
  EXPECT_EQ(r, "RAM\n\r>resulting_text_1\n\rpippo\n\rpluto\n\r>resulting_text_2\n\rsometext\n\r");
  // The first TYPE word names the table in the message; the second TYPE word is ignored.
  EXPECT_EQ(load("loadsub TYPE=symbols type=other", ram(kExample)), "...loading symbols RAM data ...\n...loaded.\n");
  TempDir dir;
  dir.write("s.sub", kExample);
  // FILE wins over RAM when both are given.
  EXPECT_EQ(load("LOADSUB", "FILE=" + dir.file("s.sub") + " RAM=ignored", &r),
            "...loading Subst. file " + dir.file("s.sub") + " ...\n...loaded.\n");
  // The header: the current directory joined with the path, an absolute one too.
  EXPECT_EQ(interp_substTable()->lines()[0], file_currentDir() + dir.file("s.sub").substr(1));
  // Neither word: an empty path, a load error.
  std::string out = load("loadsub", "", &r);
  // With no source the path is the current directory alone, so the load fails and the result is
  // empty.
  EXPECT_EQ(out, "...loading Subst. file " + file_currentDir() + " ...\n...load error.\n");
  EXPECT_EQ(r, "");
  // An unknown word is reported; the load still runs.
  EXPECT_EQ(load("loadsub xyz", ram(kExample), &r),
            "LOADSUB err.1: parameter \"XYZ\" not valid.\n...loading Subst. RAM data ...\n...loaded.\n");
  EXPECT_EQ(r.substr(0, 5), "RAM\n\r");
  // HELP loads nothing; FL=? returns the help text.
  substTable.store(nullptr);
  load("loadsub help", ram(kExample), &r);
  // HELP gives the result "0" and loads nothing.
  EXPECT_EQ(r, "0");
  EXPECT_EQ(interp_substTable()->lines().size(), 0u);
  EXPECT_EQ(load("loadsub fl=?", ram(kExample), &r), "");
  EXPECT_EQ(r, interp_helpOf("LOADSUB"));
  // Output off prints nothing.
  EXPECT_EQ(load("loadsym fl=e", ram(kExample)), "");
}

TEST_F(Subst, FailedLoadKeepsTheTable) {
  load("loadsym fl=e", ram(">>>nuv1.up.a2.k1\n\\\\\\k1up\n"));
  // The table pointer is kept so the check below can show that the failed load left the same
  // object in place.
  auto before = interp_symbolTable();
  std::string r = "x";
  EXPECT_EQ(load("loadsym", "FILE=missing.txt", &r),
            "...loading Subst. file " + file_currentDir() + "missing.txt ...\n...load error.\n");
  EXPECT_EQ(r, "");
  EXPECT_EQ(interp_symbolTable(), before);
  EXPECT_EQ(interp_applySymbols("read k1up"), "read nuv1.up.a2.k1");
  // The other table is a separate one.
  EXPECT_EQ(interp_substTable()->lines().size(), 0u);
}

TEST_F(Subst, NuvSections) {
  // NUVDIM= opens a named section and NUVDIMEND= closes it, even with no name. NUVNODE= and
  // NUVNODEEND= enclose heads that belong to one node. The second section reuses NUV_1 with other
  // case and a blank. It adds no section, and A2 still answers OUT_DEVICE.
  load("loadsym fl=e", ram(">>>NUVDIM=NUV_1\n"
                           ">>>a2\n\\\\\\out_device\n"
                           ">>>NUVNODE=a2\n>>>k1on\n\\\\\\door_open\n>>>NUVNODEEND=a2\n"
                           ">>>NUVDIMEND=NUV_1\n"
                           ">>>nuvdim= nuv_1\n>>>a2\n\\\\\\second_section\n"
                           ">>>NUVDIM=NET\n>>>A1\n\\\\\\KITCHEN\n>>>NUVDIMEND=\n"
                           ">>>NUVDIM=TAIL\n>>>last\n"));
  auto t = interp_symbolTable();
  // Sections are found regardless of case, and dim keeps the spelling NUV_1 from the first NUVDIM
  // line.
  const TnuvSymbolSection* s = t->nuv().find("nuv_1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dim, "NUV_1");
  auto lookup = [&](const TnuvSymbolSection* sec, const char* word, bool hasNode, const char* node) {
    // lookup gives a head's pattern in capitals, or null; "-" stands for null here.
    const std::string* r = sec->lookup(word, hasNode, node);
    return r ? *r : std::string("-");
  };
  EXPECT_EQ(lookup(s, "A2", true, "B1"), "OUT_DEVICE");
  EXPECT_EQ(lookup(s, "K1ON", true, "A2"), "DOOR_OPEN");
  // K1ON sits inside the a2 node, so it answers only for node A2 or when no node is given.
  EXPECT_EQ(lookup(s, "K1ON", true, "B1"), "-");  // only replies from A2
  EXPECT_EQ(lookup(s, "K1ON", false, ""), "DOOR_OPEN");
  // The lookup runs from head to pattern only.
  EXPECT_EQ(lookup(s, "OUT_DEVICE", true, "A2"), "-");
  // The section's lines still work as ordinary symbols.
  EXPECT_EQ(interp_applySymbols("send door_open"), "send k1on");
  const TnuvSymbolSection* net = t->nuv().find("NET");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(lookup(net, "A1", true, "A1"), "KITCHEN");
  // Heads match whole, so A10 is not A1.
  EXPECT_EQ(lookup(net, "A10", true, "A1"), "-");
  // A head on the last line has nothing to show.
  const TnuvSymbolSection* tail = t->nuv().find("tail");
  ASSERT_NE(tail, nullptr);
  // TAIL's only head, "last", is on the final line with no pattern, so the section holds no heads.
  EXPECT_TRUE(tail->heads.empty());
  EXPECT_EQ(t->nuv().find("OTHER"), nullptr);
  EXPECT_EQ(t->nuv().sections.size(), 3u);
}

TEST_F(Subst, LargeTablesKeepTheRules) {
  // Many patterns sharing prefixes, one of them inside another.
  std::string file;
  for (int i = 0; i < 500; ++i)
    file += ">>>R" + std::to_string(i) + "\n\\\\\\pat.x" + std::to_string(i) + ".end\n";
  load("loadsym fl=e", ram(file));
  // Each of the 500 heads has one pattern, and all the patterns share the prefix "pat.x".
  EXPECT_EQ(interp_symbolTable()->entryCount(), 500u);
  // pat.x7.endx becomes R7x because pat.x7.end also stands whole in the line. pat.x12.end gets
  // R12, not the entry of a shorter number.
  EXPECT_EQ(interp_applySymbols("a pat.x7.end pat.x499.end pat.x7.endx pat.x12.end"), "a R7 R499 R7x R12");
  load("loadsub fl=e", ram(file));
  // Substitution needs no word edges, so two patterns joined without a blank are both replaced.
  EXPECT_EQ(interp_applySubst("pat.x7.endpat.x8.end"), "R7R8");
}

}  // namespace
