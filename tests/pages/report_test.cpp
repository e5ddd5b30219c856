/*
 * Tests the REPORT command, which prints each listed item as its name, the address it resolves to
 * and its value. The fixture builds three DIMs, sets TANK.0 and X.3, loads a symbol table naming
 * TANK.0 tank_level with a NUV section for PLANT, and gives each test process its own temporary
 * folder. One test walks a table of command lines with their expected result and output; the other
 * reads items from files, including a missing one and one over the size cap.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "common/base64.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "interp/subst.h"
#include "support/run_line.h"

namespace fs = std::filesystem;

namespace {

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    main_registerAllCommands();
    globals_reset();
    dim_releaseAll();
    // Both tables are cleared so that substitutions or symbols from an earlier test cannot rename
    // the items reported here.
    substTable.store(nullptr);
    symbolTable.store(nullptr);
    interp_run("dimnew fl=e name=TANK type=r64 size=4");
    interp_run("dimnew fl=e name=X type=i32 size=5");
    interp_run("dimnew fl=e name=PLANT type=nuv");
    ASSERT_EQ(interp_run("put fl=e TANK.0 12.5"), "0");
    ASSERT_EQ(interp_run("put fl=e X.3 7"), "0");
    // A symbol table given as Base64 text, with a NUV section.
    const std::string sym =
        ">>>TANK.0\n\\\\\\tank_level\n"
        ">>>NUVDIM=PLANT\n>>>A2\n\\\\\\pump_room\n>>>NUVDIMEND=PLANT\n";
    // LOADSYM must give a non-empty result; the tank_level and NUV lookups below rely on this
    // table.
    ASSERT_NE(interp_run("loadsym fl=e ram=" + b64_encode(sym)), "");
    // The process id keeps the folders of concurrently running test programs apart; TearDown
    // removes the folder.
    dir = fs::temp_directory_path() / ("zavor_report_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    symbolTable.store(nullptr);
    dim_releaseAll();
  }
  // Returns what the line printed and stores the command's result in result.
  static std::string run(const std::string& line, std::string& result) { return test_runCaptured(line, result); }
  fs::path dir;
};

TEST_F(Report, ItemsNamesAndValues) {
  const std::string tankLine = " -> tank_level (TANK.0) = 12.5\n";
  const std::string xLine = " -> X.3 (X.3) = 7\n";
  struct Case {
    std::string line;
    std::string result;
    std::string output;
  };
  const Case cases[] = {
      // a symbol becomes its address; an address is named by its symbol
      {"report list=tank_level,X.3", "0", tankLine + xLine},
      {"rep list=TANK.0", "0", tankLine},
      {"report LIST= tank_level X.3 =LIST", "0", tankLine + xLine},
      {"rep ltank_level,,X.3,", "0", tankLine + xLine},
      {"report list= fl=e help =list", "0", " -> DIM ERROR: fl=e (fl=e)\n -> DIM ERROR: help (help)\n"},
      {"report list=X.9,nosuch.1,NOW", "0",
       " -> DIM ERROR: NOSUCH.1 (nosuch.1)\n -> DIM ERROR: NOW (NOW)\n"},
      {"report mode=e list=1+2", "0", " -> 1+2 (1+2) = 3\n"},
      {"report me list=X.3", "0", xLine},
      // a NUV DIM address without a symbol of its own goes through the reply
      // symbols of its DIM's section, which replace whole words only
      {"report list=plant.sts.a2.k1", "0", " -> PLANT.STS.A2.K1 (plant.sts.a2.k1) = 0\n"},
      {"report fl=e list=X.3", "0", ""},
      {"report list=X.3 bogus", "1", "REPORT err.1: parameter \"BOGUS\" not valid.\n"},
      {"report help list=X.3", "0", interp_helpOf("REPORT") + "\n"},
  };
  for (const auto& c : cases) {
    std::string r;
    std::string out = run(c.line, r);
    EXPECT_EQ(r, c.result) << c.line;
    // For this case the expected output is the X.9 error line followed by the table's lines, so
    // the case is checked here and skips the common check.
    if (c.line == "report list=X.9,nosuch.1,NOW") {
      EXPECT_EQ(out, " -> DIM ERROR: X.9 (X.9)\n" + c.output) << c.line;
      continue;
    }
    EXPECT_EQ(out, c.output) << c.line;
  }
  std::string r;
  // With FL=? the help text becomes the result and nothing is printed.
  EXPECT_EQ(run("report fl=? list=X.3", r), "");
  EXPECT_EQ(r, interp_helpOf("REP"));
  std::string out = run("report mode=E list=NOW", r);
  EXPECT_EQ(out.rfind(" -> NOW (NOW) = 2", 0), 0u) << out;
  // With echo off the report prints nothing, yet its result still reports success.
  interp_run("flag echo_off");
  EXPECT_EQ(run("report list=X.3", r), "");
  EXPECT_EQ(r, "0");
}

TEST_F(Report, ItemFiles) {
  const fs::path list = dir / "items.txt";
  // Gives three items: commas and line ends split them, blanks are trimmed and the empty line adds
  // none.
  std::ofstream(list) << "X.3,tank_level\n  X.3 \n\n";
  std::string r;
  std::string out = run("report file=" + list.string(), r);
  EXPECT_EQ(out, "...loading test file " + list.string() + " ...\n -> X.3 (X.3) = 7\n"
                 " -> tank_level (TANK.0) = 12.5\n -> X.3 (X.3) = 7\n");
  // Command items come first; a missing file leaves only them.
  out = run("report list=X.3 f" + (dir / "none.txt").string(), r);
  EXPECT_EQ(out, "...loading test file " + (dir / "none.txt").string() + " ...\n...load file error.\n"
                 " -> X.3 (X.3) = 7\n");
  // A file beyond the size cap is not read.
  {
    std::ofstream big(dir / "big.txt");
    // Each row is 1024 bytes with its newline, so 1100 rows make 1,126,400 bytes, above the
    // 1,048,576 of 1 MiB.
    std::string row(1023, 'X');
    for (int i = 0; i < 1100; ++i) big << row << "\n";
  }
  out = run("report list=X.3 file=" + (dir / "big.txt").string(), r);
  EXPECT_NE(out.find("...load file error: the file is larger than 1 MiB.\n -> X.3 (X.3) = 7\n"), std::string::npos);
  EXPECT_EQ(r, "0");
}

}  // namespace
