// The page files the "?" hint names, written by the real program in its own
// folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e.h"

using namespace std::chrono_literals;

namespace {

// Collects the names in dir that start with prefix and end with ext, in the directory's own order.
std::vector<std::string> filesLike(const std::string& dir, const std::string& prefix, const std::string& ext) {
  std::vector<std::string> r;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // The size check rejects a name that is only the extension, such as ".qsinfo".
    if (n.rfind(prefix, 0) == 0 && n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
      r.push_back(n);
  }
  return r;
}

TEST(PagesSession, HintedPageFilesAreWrittenBesideTheProgram) {
  TempDir dir;
  dir.write("zavor.ini", ">>>I have read the safety disclaimer and accept it\n\\\\\\flag fl=e info\n");
  ZavorProcess z(dir, {"LOGO=0"});
  ASSERT_TRUE(z.expect(" > \r\n")) << z.output();
  // Output before the mark is ignored by expectSince, so the startup text cannot satisfy the next
  // match.
  size_t m = z.mark();
  z.sendLine("?");
  ASSERT_TRUE(z.expectSince(m, "\"INFOPAGE FL=e FILE=_\"")) << z.output();
  m = z.mark();
  z.sendLine("infopage fl=e file=_");
  z.sendLine("man fl=e file=_");
  z.sendLine("info com:udp");
  // The INFO line is sent after both page commands, so its output appearing means the lines before
  // it have been handled.
  ASSERT_TRUE(z.expectSince(m, "Info: COM:UDP")) << z.output();
  auto info = filesLike(dir.path(), "ZAVOR_V3.5_INFO_", ".qsinfo");
  auto man = filesLike(dir.path(), "ZAVOR_V3.5_MAN_", ".qsman");
  // Exactly one file each shows every command wrote once and nothing else matched.
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(man.size(), 1u);
  EXPECT_EQ(dir.read(info[0]).rfind("ZAVOR_V3.5\nInfo: INTRO INSTALL EVAL PUT PUTVAL ", 0), 0u);
  EXPECT_EQ(dir.read(man[0]).rfind("ZAVOR_V3.5\nCommands: END QUIT EXIT FINISH INFO ", 0), 0u);
  EXPECT_NE(dir.read(man[0]).find("\n\n[COM]\nHelp: DIMCOM\n"), std::string::npos);
  z.sendLine("quit fl=e");
  EXPECT_TRUE(z.waitExit(10s));
}

}  // namespace
