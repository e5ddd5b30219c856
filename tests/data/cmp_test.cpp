// CMP, IF and DIMEXE.
#include "data/data_internal.h"
#include "dim/store_fixture.h"

class DataCmp : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("D", "I32", 10);
    make("S", "STR", 10);
    ASSERT_EQ(run("write fl=e D.1 4"), "0");
    out.take();
  }
  static std::string rd(const std::string& address) { return run("read fl=e " + address); }
  static void store(const std::string& address, const std::string& text) {
    ASSERT_EQ(run("write fl=e " + address + " " + text), "0");
  }
};

TEST_F(DataCmp, CmpResults) {
  struct {
    const char* line;  // after "cmp fl=e "
    const char* result;
  } cases[] = {
      {"5 , 3 >", "1"},
      {"> 5 , 3", "1"},
      {"5 > , 3", "1"},
      {"5 , 3 <", "0"},
      {"= 1 , 1.0", "1"},
      {"<> 1 , 2", "1"},
      {">= 2 , 2", "1"},
      {"<= 3 , 2", "0"},
      {"= 1 < 2 , true", "1"},
      {"= 'abc' , 'abd'", "0"},
      {"< 'abc' , 'abd'", "1"},
      {"> 'abc' , 'ab'", "1"},
      {"= 'a b' , 'a' + ' b'", "1"},
      {"> 'b' , 'abc'", "1"},
      {"< '10' , '9'", "0"},  // texts that are numbers compare as numbers
      {"< 'x10' , 'x9'", "1"},
      // both sides fail in EVAL (unknown identifiers)
      {"= abc , abd", "-1"},
      {"= 1 , 1 / 0", "-1"},
      // five entries with the flag word: an empty second side
      {"= 1 ,", "-1"},
      // no operator
      {"5 , 3", "-1"},
      // a later operator word stays in its expression
      {"= 1 , 1 = 1", "0"},
      {"= -1 , 1 = 1", "1"},
      // later lone commas are dropped; a joined comma does not split
      {"= 1 , , 1", "1"},
      {"= 1, 1", "-1"},
      // dates compare as texts, in date order
      {"< encodedate(2024, 1, 9) , encodedate(2024, 1, 10)", "1"},
      {"> encodedate(2024, 2, 1) , encodedate(2024, 1, 31)", "1"},
      // integers compare exactly, also above 2^53
      {"= 9007199254740993 , 9007199254740992", "0"},
      {"> 9007199254740993 , 9007199254740992", "1"},
      {"<> 9223372036854775807 , 9223372036854775806", "1"},
      {"= 9223372036854775807 , 9223372036854775807", "1"},
      {"= 0.1 + 0.2 , 0.3", "1"},  // the 15-digit result texts are equal
      // DIM words
      {"D.1 , 5 >", "0"},
      {"D.1 , 4 =", "1"},
      {"= D.1 * 2 , 8", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(std::string("cmp fl=e ") + c.line), c.result) << c.line;
  EXPECT_EQ(out.take(), "");
}

TEST_F(DataCmp, CmpOutputAndFlags) {
  struct {
    const char* line;
    const char* result;
    const char* shown;
  } cases[] = {
      {"cmp 5 , 3 >", "1", "1\n"},
      {"cmp fl=V 5 , 3 >", "1", "5\n3\n...CMP[N] \"5\" > \"3\" = 1\n"},
      {"cmp fl=v = 'abc' , 'abd'", "0", "abc\nabd\n...CMP[S] \"abc\" = \"abd\" = 0\n"},
      {"cmp fl=V 5 , 3", "-1", "5\n3\n...CMP[N] \"5\"  \"3\" = -1\n"},
      {"cmp fl=V = abc , 1", "-1",
       "...eval. error: Unknown identifier: abc\n_ERR_\n1\n...CMP eval. error: Exp1=_ERR_ Exp2=1\n"},
      {"cmp = abc , 1", "-1", "-1\n"},
      {"cmp = 1 ,", "-1", "...CMP format error\n"},
      {"cmp fl=e = 1 ,", "-1", ""},
      {"cmp fl=eV 5 , 3 >", "1", ""},
      {"cmp HELP 5 , 3 >", "0", nullptr},
      {"cmp fl=e HELP", "0", ""},
  };
  for (const auto& c : cases) {
    out.take();
    EXPECT_EQ(run(c.line), c.result) << c.line;
    std::string shown = c.shown ? c.shown : interp_helpOf("CMP") + "\n";
    EXPECT_EQ(out.take(), shown) << c.line;
  }
  EXPECT_EQ(run("cmp 5 , 3 > fl=?"), interp_helpOf("CMP"));
  EXPECT_EQ(out.take(), "");
}

TEST_F(DataCmp, IfChoosesItsCommand) {
  struct {
    const char* line;
    const char* result;
    const char* s0;  // S.0 afterwards
  } cases[] = {
      {"if cmp fl=e = 1 , 1 then write fl=e S.0 yes else write fl=e S.0 no", "0", "yes"},
      {"IF CMP fl=e = 1 , 2 THEN write fl=e S.0 yes ELSE write fl=e S.0 no", "0", "no"},
      {"if fl=e cmp fl=e = 1 , 1", "1", ""},
      {"if cmp fl=e = 1 , 2 then write fl=e S.0 yes", "0", ""},
      {"if cmp fl=e = 1 , 1 else write fl=e S.0 no", "1", ""},
      // the chosen command's own result
      {"if cmp fl=e = 1 , 1 then write fl=e Y.0 1", "1", ""},
      // no condition, or an unusable one: nothing runs
      {"if then write fl=e S.0 yes", "-1", ""},
      {"if write fl=e S.0 yes", "-1", ""},
      {"if cmp fl=e = abc , 1 then write fl=e S.0 yes else write fl=e S.0 no", "-1", ""},
      {"if cmp fl=e 1 , 1 then write fl=e S.0 yes else write fl=e S.0 no", "-1", ""},
      // a THEN after ELSE moves the following words back to the then-part
      {"if cmp fl=e = 1 , 1 then write fl=e S.0 a else b THEN c", "0", "a THEN c"},
      // a CMP word inside a part joins the condition
      {"if cmp fl=e = 1 , 1 then write fl=e S.0 a cmp = 2", "-1", ""},
      // words before the first part are dropped
      {"if junk more cmp fl=e = 1 , 1 then write fl=e S.0 yes", "0", "yes"},
      // HELP anywhere: the help, nothing runs
      {"if cmp fl=e = 1 , 1 then write fl=e S.0 HELP", "0", ""},
  };
  for (const auto& c : cases) {
    store("S.0", "'");
    flag_clear(qsf_echo);
    EXPECT_EQ(run(c.line), c.result) << c.line;
    flag_set(qsf_echo);
    EXPECT_EQ(rd("S.0"), c.s0) << c.line;
  }
}

TEST_F(DataCmp, IfEchoOfItsParts) {
  struct {
    const char* text;
    bool echo;
    const char* rewritten;
  } cases[] = {
      {"put FL=V X.0 5", false, "put FL=eV X.0 5"},
      {"put FL=V X.0 5", true, "put FL=EV X.0 5"},
      {"write fl=e X.0 1", true, "write fl=E X.0 1"},
      {"write fl=Ee X.0 1", false, "write fl=ee X.0 1"},
      {"write fl=Ee X.0 1", true, "write fl=EE X.0 1"},
      {"cmp fl=e = 1 , fl=V 2", true, "cmp fl=E = 1 , fl=EV 2"},
      {"read X.0", false, "read X.0"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    data_ifApplyEcho(t, c.echo);
    EXPECT_EQ(t, c.rewritten) << c.text;
  }
  // IF FL=e runs its then-part silently; the console shows IF's three lines
  // only with echo.
  EXPECT_EQ(run("if fl=e cmp fl=e = 1 , 1 then put FL=V D.0 5"), "0");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(rd("D.0"), "5");
  EXPECT_EQ(run("if cmp fl=e = 1 , 1 then write D.0 6 else write D.0 7"), "0");
  EXPECT_EQ(out.take(), " IF cmp fl=E = 1 , 1\n THEN write D.0 6\n ELSE write D.0 7\n1\n");
  // A part without FL= keeps its command's echo: CMP shows its result.
  EXPECT_EQ(run("if fl=e cmp = 1 , 1"), "1");
  EXPECT_EQ(out.take(), "1\n");
  // A FL= word inside a part belongs to that part's command (CMP returns its help).
  EXPECT_EQ(run("if fl=e cmp fl=e = 1 , 1 fl=?"), "-1");
  EXPECT_EQ(run("if fl=? cmp fl=e = 1 , 1"), interp_helpOf("IF"));
}

TEST_F(DataCmp, DimExe) {
  store("S.0", "write fl=e D.0 5");
  store("S.1", "DIMEXE S.0");
  store("S.2", "exe fl=e S.0");
  store("S.4", "xyz");
  struct {
    const char* line;
    const char* result;
    const char* shown;  // nullptr: the help
    const char* d0;     // D.0 afterwards
  } cases[] = {
      {"exe S.0", "0", "...executing DIM command \"write fl=e D.0 5\"\n", "5"},
      {"dimexe fl=e s.0", "0", "", "5"},
      {"dimexe S.1", "0", "...nested DIMEXE commands are not allowed.\n", "0"},
      {"dimexe S.2", "0", "...executing DIM command \"exe fl=e S.0\"\n", "5"},
      {"exe S.3", "0", "...error: invalid command.\n", "0"},
      {"exe Y.0", "0", "...error: invalid command.\n", "0"},
      {"exe fl=e S.3", "0", "", "0"},
      {"exe S.4", "", "...executing DIM command \"xyz\"\nInvalid command\n > XYZ\n", "0"},
      {"exe fl=e S.4", "", "", "0"},
      {"exe HELP S.0", "0", nullptr, "0"},
      {"exe fl=e", "0", "", "0"},
  };
  for (const auto& c : cases) {
    store("D.0", "0");
    out.take();
    EXPECT_EQ(run(c.line), c.result) << c.line;
    std::string shown = c.shown ? c.shown : interp_helpOf("EXE") + "\n";
    EXPECT_EQ(out.take(), shown) << c.line;
    EXPECT_EQ(rd("D.0"), c.d0) << c.line;
  }
  EXPECT_EQ(run("exe S.0 fl=?"), interp_helpOf("DIMEXE"));
}

TEST_F(DataCmp, NestingIsBounded) {
  // A text that runs itself, an IF that runs itself through EXE, and two
  // texts that run each other: each ends in an error result.
  store("S.0", "exe fl=e S.0");
  store("S.1", "if fl=e cmp fl=e = 1 , 1 then exe fl=e S.1");
  store("S.2", "exe fl=e S.3");
  store("S.3", "if fl=e cmp fl=e = D.1 , 4 then exe fl=e S.2");
  // The chain of EXE ends in "_ERR_"; where an IF's condition can no longer
  // be evaluated, the IF fails with "-1" and the chain passes that back.
  struct {
    const char* line;
    const char* result;
  } cases[] = {{"exe fl=e S.0", "_ERR_"},
               {"exe fl=e S.1", "-1"},
               {"exe fl=e S.2", "-1"},
               {"if fl=e cmp fl=e = 1 , 1 then exe fl=e S.1", "-1"}};
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.result) << c.line;
  EXPECT_EQ(out.take(), "");
  store("S.8", "exe S.8");
  EXPECT_EQ(run("exe S.8"), "_ERR_");
  EXPECT_NE(out.take().find("...error: DIM commands nested too deeply.\n"), std::string::npos);
  // A short chain still runs.
  store("S.5", "write fl=e D.2 8");
  store("S.6", "exe fl=e S.5");
  store("S.7", "exe fl=e S.6");
  EXPECT_EQ(run("exe fl=e S.7"), "0");
  EXPECT_EQ(rd("D.2"), "8");
}

TEST_F(DataCmp, ConsoleOnlyCommandsStayRefusedInside) {
  store("S.0", "finish");
  store("S.1", "if cmp fl=e = 1 , 1 then finish");
  std::string r;
  interp_run(r, "exe S.0", {.silent = true});
  EXPECT_EQ(r, "");
  interp_run(r, "exe S.1", {.silent = true});
  EXPECT_EQ(r, "");
  interp_run(r, "if cmp = 1 , 1 then info", {.silent = true});
  EXPECT_EQ(r, "");
  EXPECT_FALSE(flag_has(qsf_finish));
}
