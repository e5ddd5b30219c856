// Running the examples that the texts and the README show: lines made local
// by the caller, run through the dispatcher as typed, checked for errors and
// by their effect.
#pragma once
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "links/link_fixture.h"
#include "support/run_line.h"

// A file of the source tree, by its path from the top.
inline std::string example_sourceFile(const std::string& rel) {
  const std::string here = __FILE__;
  const std::string path = here.substr(0, here.rfind("/tests/")) + "/" + rel;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string example_replaceAll(const std::string& s, const std::string& pattern, const std::string& with) {
  return std::regex_replace(s, std::regex(pattern, std::regex::icase), with);
}

class ExampleRunner : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    flag_set(qsf_echo);  // the examples show what they do
    disclaimerReply = "YES";  // as in a running program: macros run
  }
  // Runs a line; it must neither fail nor report an error. After a COM that
  // starts threads it waits for them, as an operator would before the next line.
  void runClean(const std::string& line) {
    std::string result;
    const std::string out = test_runCaptured(line, result);
    EXPECT_NE(result, "_ERR_") << line;
    EXPECT_EQ(str_findCi(out, "error"), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("Invalid command"), std::string::npos) << line << "\n" << out;
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("^com dim=(\\w+)", std::regex::icase)) ||
        str_upper(m[1].str()) == "_ALL_")
      return;
    const std::string dim = str_upper(m[1].str());
    const std::string words = " " + str_upper(line) + " ";
    const bool both = words.find(" ON ") != std::string::npos;
    if (both || words.find(" TXON ") != std::string::npos) {
      EXPECT_TRUE(waitFor([&] { return runs(dim, true); })) << line;
    }
    if (both || words.find(" RXON ") != std::string::npos) {
      EXPECT_TRUE(waitFor([&] { return runs(dim, false); })) << line;
    }
  }
  static bool valueIs(const std::string& address, const std::string& want) {
    return waitFor([&] { return interp_run("read fl=e " + address) == want; });
  }
};
