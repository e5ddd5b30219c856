// Reply symbols: displayed reply lines with the plant names of the NUV DIM's
// section of the loaded symbol file, and the console line that shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "console/console_loop.h"
#include "dim/store_fixture.h"
#include "nuv/nuv_symbols.h"

namespace {

// A symbol file with sections for two DIMs; the lines also serve as ordinary
// symbols for typed commands.
const char* const kSymbolFile =
    ">>>NUVDIM=NET\n"
    ">>>A1\n\\\\\\kitchen\n"
    ">>>K1ON\n\\\\\\light_switch\n"
    ">>>NUVNODE=b2\n"
    ">>>k1on\n\\\\\\door_open\n"
    ">>>A1\n\\\\\\not_this_one\n"
    ">>>O3off\n\\\\\\pump_stopped\n"
    ">>>NUVNODEEND=b2\n"
    ">>>O2on\n\\\\\\fan_running\n"
    ">>>NUVDIMEND=NET\n"
    ">>>A3\n\\\\\\outside_every_section\n"
    ">>>nuvdim=  other \n"
    ">>>A3\n\\\\\\garage\n"
    ">>>NUVNODE=A3\n"
    ">>>K2ON\n\\\\\\gate\n"
    // the section ends inside the node part: the part runs to the end
    ">>>NUVDIM=other\n"
    ">>>A3\n\\\\\\second_section_of_other\n"
    ">>>NUVDIM=LAST\n"
    ">>>A1\n";

struct SymbolCase {
  const char* dim;
  const char* line;
  const char* expected;
};

const std::vector<SymbolCase> kCases = {
    // The sending node word and the data words get their symbols.
    {"NET", "[NET] (QS-DO1) A1 GET_IO D0 O3off O2on O1on", "[NET] (QS-DO1) KITCHEN GET_IO D0 O3OFF FAN_RUNNING O1ON"},
    // Case and blanks of the line do not matter; the result is upper case and tidied.
    {"net", "  [net]\t(qs-di1)   a1  k1on ", "[NET] (QS-DI1) KITCHEN LIGHT_SWITCH"},
    // A node part serves only its node; a head before it wins for every node.
    {"NET", "[NET] (QS-DO1) B2 GET_IO D0 O3off O2on O1on", "[NET] (QS-DO1) B2 GET_IO D0 PUMP_STOPPED FAN_RUNNING O1ON"},
    {"NET", "[NET] (QS-DI1) B2 K1ON A1", "[NET] (QS-DI1) B2 LIGHT_SWITCH KITCHEN"},
    {"NET", "[NET] (QS-DI1) B3 O3OFF", "[NET] (QS-DI1) B3 O3OFF"},
    // Whole words only.
    {"NET", "[NET] (...) A10 XA1 A1.", "[NET] (...) A10 XA1 A1."},
    // Without a sending node (two words or fewer) node parts are not parts:
    // every head of the section counts, the earliest first.
    {"NET", "O3OFF K1ON", "PUMP_STOPPED LIGHT_SWITCH"},
    // Heads outside every section are not reply symbols; the DIM's name picks
    // the first section of that name.
    {"NET", "[NET] (...) A3 GET_IO", "[NET] (...) A3 GET_IO"},
    {"OTHER", "[OTHER] (QS-DI1) A3 KEYPRESS K2ON", "[OTHER] (QS-DI1) GARAGE KEYPRESS GATE"},
    // A head on the table's last line has no symbol.
    {"LAST", "[LAST] (...) A1 X", "[LAST] (...) A1 X"},
    // A DIM without a section: the line upper-cased and tidied.
    {"NOSUCH", "[NOSUCH]  (QS-DO1) a1 put_io d0", "[NOSUCH] (QS-DO1) A1 PUT_IO D0"},
    // Only an empty line gives an empty result.
    {"NET", "   ", ""},
    {"NET", "", ""},
};

class NuvSymbols : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    ASSERT_NE(run("loadsym fl=e ram=" + b64_encode(kSymbolFile)), "");
  }
  static std::string reverse(const std::string& dim, const std::string& line) {
    std::string r = "before";
    nuv_reverseSymbols(r, dim, line);
    return r;
  }
};

TEST_F(NuvSymbols, ReplyLinesWithTheirSymbols) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.dim) + ": " + c.line);
    EXPECT_EQ(reverse(c.dim, c.line), c.expected);
  }
}

// Each word is looked up on its own: a word without a symbol that passes
// through a node part left open at the section's end does not hide the
// section's earlier heads from the words after it.
TEST_F(NuvSymbols, AWordWithoutSymbolDoesNotHideLaterOnes) {
  EXPECT_EQ(reverse("OTHER", "[OTHER] (QS-DI1) A4 NOSYMBOL A3"), "[OTHER] (QS-DI1) A4 NOSYMBOL GARAGE");
}

TEST(NuvSymbolsEmpty, NoTableLoaded) {
  symbolTable.store(nullptr);
  std::string r;
  nuv_reverseSymbols(r, "NET", "[NET] (QS-DO1)  A1 PUT_IO d0");
  EXPECT_EQ(r, "[NET] (QS-DO1) A1 PUT_IO D0");
}

// The console prints the symbolic form under each reply line of a NUV DIM
// shown with symbols, from the line's first line (a BINECHO hex line follows
// it), and "[...???...]" only for an empty line.
TEST_F(NuvSymbols, TheConsoleShowsTheSymbolicForm) {
  std::vector<TdimShow> dims(2);
  dims[0] = {"NET", true, {"[NET] (QS-DO1) A1 GET_IO D0 O3off O2on O1on\r\n[FA-07]", ""}};
  dims[1] = {"NET", false, {"[NET] (QS-DO1) A1 PUT_IO D0"}};
  OutCapture cap;
  con_printHandOvers({}, dims);
  EXPECT_EQ(cap.text(),
            " RX> [NET] (QS-DO1) A1 GET_IO D0 O3off O2on O1on\r\n[FA-07]\n"
            "[[NET] (QS-DO1) KITCHEN GET_IO D0 O3OFF FAN_RUNNING O1ON]\n"
            " RX> \n[...???...]\n"
            " RX> [NET] (QS-DO1) A1 PUT_IO D0\n");
}

}  // namespace
