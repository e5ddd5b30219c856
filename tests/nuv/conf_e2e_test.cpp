// Device configuration through the real program and the nuvsim program on
// pseudo-terminals: NUVCONFR reads two output devices into a generated
// file, NUVCONFW clones one of them onto a blank device on another network
// with read-back, and password replies shown with BACK are masked, at the
// transmit thread's default sleep time and at a short one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>
#include <string>
#include <sys/stat.h>

#include "nuv/sim/sim_process.h"
#include "support/e2e.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

const std::string kMark = "\\\\\\";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs a line and waits for what it prints last.
void runUntil(ZavorProcess& z, const std::string& line, const std::string& last, std::chrono::milliseconds within) {
  size_t m = z.mark();
  z.sendLine(line);
  ASSERT_TRUE(z.expectSince(m, last, within)) << line << "\n" << e2e_tail(z);
}

// The block's content as the simulator holds it.
std::string dump(SimProcess& sim, const std::string& node, int block) {
  sim.command("dump " + node + " " + std::to_string(block));
  const std::string line = sim.readLine(5000ms);
  const std::string head = "BLOCK " + node + " " + std::to_string(block) + " ";
  return line.rfind(head, 0) == 0 ? line.substr(head.size()) : "(no dump: " + line + ")";
}

// Waits until the DIM's transmit thread takes lines.
bool txRunning(ZavorProcess& z, const std::string& dim) {
  for (int i = 0; i < 50; ++i) {
    size_t m = z.mark();
    z.sendLine("send " + dim + " PUT_INFO A1");
    if (z.expectSince(m, "...commad sent to DIM " + dim, 200ms)) return true;
  }
  return false;
}

std::string confFile(const TempDir& dir) {
  std::string found;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (dirent* e = readdir(d))
      if (std::regex_match(e->d_name, std::regex(R"(NUVCONF_N_\d{4}(\.\d\d){5}\.\d{3}\.qsconf)"))) found = e->d_name;
    closedir(d);
  }
  return found;
}

class ConfProgram : public ::testing::TestWithParam<int> {};

TEST_P(ConfProgram, ReadsCloneAndMasks) {
  SimProcess source({"--pty", "--device", "A1:do", "--device", "A2:do"});
  SimProcess blank({"--pty", "--device", "A1:do"});
  ASSERT_FALSE(source.first().empty() || blank.first().empty()) << "nuvsim did not start";
  source.command("block A1 13 12");               // OUT1PLSPRT 1.8
  source.command("block A1 3 64");                // OUT3LNKPRT O1 4*1M
  source.command("block A1 4 123456701234567");   // ADMPWD
  source.command("block A1 5 765432107654321");   // IO1PWD
  const std::string pwd = "123456701234567";

  TempDir dir;
  ZavorProcess z(dir);
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  const std::string ms = std::to_string(GetParam());
  runUntil(z, "dimnew name=N type=NUV", "...new DIM N:NUV created.", 5s);
  runUntil(z, "dimnew name=M type=NUV", "...new DIM M:NUV created.", 5s);
  runUntil(z, "com dim=N txms=" + ms + " conn on tx NUV232 " + source.where() + " 115200 rx _SHARE_",
           "...starting RX process for DIM N", 5s);
  runUntil(z, "com dim=M txms=" + ms + " conn on tx NUV232 " + blank.where() + " 115200 rx _SHARE_",
           "...starting RX process for DIM M", 5s);

  ASSERT_TRUE(txRunning(z, "N") && txRunning(z, "M")) << e2e_tail(z);

  size_t m = z.mark();
  runUntil(z, "nuvconfr dim=n dev=a1,a2 file=_ fl=v", "...saving configuration file ./NUVCONF_N_", 60s);
  const std::string shown = z.output().substr(m);
  EXPECT_NE(shown.find("...configuration data read from device N.A1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("...configuration data read from device N.A2"), std::string::npos) << shown;
  EXPECT_NE(shown.find(kMark + "ADMPWD= ***"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(pwd), std::string::npos) << shown;

  std::string name;
  ASSERT_TRUE(waitFor([&] { return !(name = confFile(dir)).empty(); }, 5000)) << e2e_tail(z);
  struct stat st {};
  ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = dir.read(name);
  EXPECT_EQ(count(text, kMark + "NUV= N."), 2u) << text;
  EXPECT_EQ(count(text, kMark + "END\n\n"), 2u) << text;
  EXPECT_NE(text.find(kMark + "OUT1PLSPRT= 1.8\n"), std::string::npos) << text;
  EXPECT_NE(text.find(kMark + "ADMPWD= " + pwd + "\n"), std::string::npos) << text;

  // A password reply shown with BACK, and its bytes with BINECHO.
  m = z.mark();
  z.sendLine("flag binecho_on");
  z.sendLine("send back N PUT_ADMPWD A1");
  ASSERT_TRUE(z.expectSince(m, "A1 GET_ADMPWD D0 ***", 5s)) << e2e_tail(z);
  ASSERT_TRUE(z.expectSince(m, "-**-**-", 5s)) << e2e_tail(z);
  EXPECT_EQ(z.output().substr(m).find(pwd), std::string::npos) << e2e_tail(z);
  runUntil(z, "send noback N PUT_INFO A2", "...commad sent", 5s);
  runUntil(z, "flag binecho_off", " > ", 5s);

  // The first device's block, written into the blank device of M.
  std::string clone = text.substr(0, text.find(kMark + "NUV= N.A2"));
  clone.replace(clone.find("NUV= N."), 7, "NUV= M.");
  dir.write("clone.qsconf", clone);
  m = z.mark();
  runUntil(z, "nuvconfw file=clone.qsconf fl=c", "...no configuration errors", 60s);
  const std::string written = z.output().substr(m);
  EXPECT_EQ(count(written, "...write OK"), 14u) << written;
  EXPECT_EQ(written.find(pwd), std::string::npos) << written;
  for (int block : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
    EXPECT_EQ(dump(blank, "A1", block), dump(source, "A1", block)) << "block " << block;
}

INSTANTIATE_TEST_SUITE_P(TxSleep, ConfProgram, ::testing::Values(100, 10),
                         [](const auto& info) { return "TXMS" + std::to_string(info.param); });

}  // namespace
