// The example lines of the help and information texts, run as they stand
// (hosts, ports, folders and asked keys made local) and checked by their
// effect: a link example carries a line through to where it runs.
#include <fstream>
#include <regex>
#include <sstream>

#include "common/base64.h"
#include "interp/source.h"
#include "interp/subst.h"
#include "pages/example_runner.h"

namespace {

std::string sourceFile(const std::string& rel) { return example_sourceFile(rel); }

size_t indentOf(const std::string& l) {
  size_t n = l.find_first_not_of(' ');
  return n == std::string::npos ? l.size() : n;
}

// The lines under a text's "Example..." heading: indented lines up to the
// first one that is not; a deeper indented line continues the one before;
// a comment after two or more blanks is cut off.
std::vector<std::string> examplesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  bool inside = false;
  size_t base = 0;
  while (std::getline(in, l)) {
    if (!inside) {
      inside = l.rfind("Example", 0) == 0;
      base = 0;
      continue;
    }
    if (l.empty() || indentOf(l) == 0) {
      inside = false;
      continue;
    }
    std::string body = l.substr(indentOf(l));
    size_t comment = body.find("  ");
    if (comment != std::string::npos) body.erase(comment);
    if (base == 0 || indentOf(l) <= base) {
      base = indentOf(l);
      out.push_back(body);
    } else {
      out.back() += " " + body;
    }
  }
  return out;
}

std::string replaceAll(const std::string& s, const std::string& pattern, const std::string& with) {
  return example_replaceAll(s, pattern, with);
}

class TextExamples : public ExampleRunner {
 protected:
  void SetUp() override {
    ExampleRunner::SetUp();
    port_ = freeUdpPort();
  }
  // The example line made local: asked keys given, the peer's address and
  // both ports of a link the own loopback port (the DIM's transmit side
  // sends to its own receive side), shared files one file of the test's folder.
  std::string local(const std::string& line) const {
    std::string l = replaceAll(line, "KEY=_ASK_", "KEY=example-key");
    l = replaceAll(l, "10\\.0\\.0\\.5", "127.0.0.1");
    l = replaceAll(l, "\\b3333[01]\\b", std::to_string(port_));
    l = replaceAll(l, "/srv/share/to_[ab]\\.txt", path("box.txt"));
    l = replaceAll(l, "FILE=setup\\.txt", "FILE=" + path("setup.txt"));
    return l;
  }
  void runClean(const std::string& example) { ExampleRunner::runClean(local(example)); }
  int port_ = 0;
};

TEST_F(TextExamples, ExampleListsAreFound) {
  EXPECT_EQ(examplesOf(sourceFile("src/pages/texts/info/COM_UDP.txt")).size(), 3u);
  EXPECT_EQ(examplesOf(sourceFile("src/pages/texts/help/DIMSEND.txt")).size(), 4u);
  EXPECT_EQ(examplesOf(sourceFile("src/pages/texts/help/TESTCRYP.txt")).size(), 3u);
}

TEST_F(TextExamples, ComUdpExampleCarriesEncipheredLines) {
  newDim("link1", "str", 10);
  newDim("tank", "r64", 10);
  procRun();
  const auto lines = examplesOf(sourceFile("src/pages/texts/info/COM_UDP.txt"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(str_findCi(lines[0], "enc=cryp"), std::string::npos);
  for (const auto& l : lines) runClean(l);
  // Both sides code: the line arrives deciphered and runs.
  EXPECT_TRUE(valueIs("tank.0", "12.5")) << outMsg("LINK1", false) << outMsg("LINK1", true);
}

TEST_F(TextExamples, ComFileExampleCarriesEncipheredLines) {
  newDim("out1", "str", 10);
  newDim("in1", "str", 10);
  newDim("tank", "r64", 10);
  procRun();
  const auto lines = examplesOf(sourceFile("src/pages/texts/info/COM_FILE.txt"));
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) runClean(l);
  runClean("send out1 write tank.0 12.5");
  EXPECT_TRUE(valueIs("tank.0", "12.5")) << outMsg("IN1", false);
  // The mailbox held ciphertext only.
  EXPECT_EQ(exec("read fl=e tank.0"), "12.5");
}

TEST_F(TextExamples, WorkedStartUpFileLinkCarriesEncipheredLines) {
  // The worked zavor.ini, loaded as the start-up file is: its link lines.
  const std::string text = sourceFile("src/pages/texts/info/INSTALL.txt");
  std::string file;
  std::istringstream in(text.substr(text.find("A worked zavor.ini:")));
  std::string l;
  std::getline(in, l);
  while (std::getline(in, l) && l.rfind("  ", 0) == 0) file += l.substr(2) + "\n";
  std::string loaded;
  interp_loadSource(loaded, "RAM=" + b64_encode(file), true);
  std::vector<std::string> link;
  for (const auto& line : interp_splitSourceLines(loaded))
    if (str_findCi(line, "link1") != std::string::npos) link.push_back(line);
  ASSERT_EQ(link.size(), 3u) << loaded;
  newDim("tank", "r64", 10);
  procRun();
  for (const auto& line : link) runClean(line);
  runClean("send link1 write tank.0 12.5");
  EXPECT_TRUE(valueIs("tank.0", "12.5")) << outMsg("LINK1", false);
}

TEST_F(TextExamples, ComHelpAndSendExamples) {
  newDim("tank", "r64", 10);
  procRun();
  auto com = examplesOf(sourceFile("src/pages/texts/help/DIMCOM.txt"));
  ASSERT_GE(com.size(), 3u);
  ASSERT_EQ(str_upper(com.back()), "COM DIM=_ALL_ OFF");
  com.pop_back();  // stops the link: run after the SEND examples
  for (const auto& l : com) runClean(l);
  std::ofstream(path("setup.txt")) << "\\\\\\write tank.1 7\n";
  // Each line's effect at the other end, waited for before the next line.
  const std::vector<std::pair<std::string, std::function<bool()>>> effects = {
      {"write tank.0 12.5", [] { return valueIs("tank.0", "12.5"); }},
      {"macro file=setup.txt", [] { return valueIs("tank.1", "7"); }},  // the file travelled as RAM= text
      {"dim tank", [] { return valueIs("tank.0", "12.5") && valueIs("tank.1", "7"); }},
  };
  size_t checked = 0;
  for (const auto& l : examplesOf(sourceFile("src/pages/texts/help/DIMSEND.txt"))) {
    if (str_findCi(l, " plant ") != std::string::npos) continue;  // a NUV device network
    std::string r;
    test_runCaptured(local(l), r);
    EXPECT_EQ(r, "0") << l;
    for (const auto& [tail, effect] : effects)
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
        EXPECT_TRUE(effect()) << l << "\n" << outMsg("LINK1", false);
        ++checked;
      }
  }
  EXPECT_EQ(checked, effects.size());
  runClean("com dim=_all_ off");
}

TEST_F(TextExamples, TestcrypExamples) {
  const auto lines = examplesOf(sourceFile("src/pages/texts/help/TESTCRYP.txt"));
  ASSERT_EQ(lines.size(), 3u);
  std::string r;
  EXPECT_NE(test_runCaptured(lines[0], r).find("Supported hash:"), std::string::npos);
  EXPECT_NE(test_runCaptured(lines[1], r).find("Yes -> "), std::string::npos);
  // The encoding example gives a ciphertext that decodes to its text.
  const std::string out = test_runCaptured(lines[2], r);
  const size_t a = out.find(">>>"), b = out.find("<<<");
  ASSERT_NE(a, std::string::npos) << out;
  const std::string cipher = out.substr(a + 3, b - a - 3);
  ASSERT_FALSE(cipher.empty()) << lines[2];
  std::smatch m;
  const std::string ex = lines[2];
  ASSERT_TRUE(std::regex_search(ex, m, std::regex("zuva=(\\S+) key=(\\S+) text=(.*)$")));
  const std::string back =
      test_runCaptured("testcryp decode zuva=" + m[1].str() + " key=" + m[2].str() + " text=" + cipher, r);
  EXPECT_NE(back.find(">>>" + m[3].str() + "<<<"), std::string::npos) << back;
  // The modes the COM texts name encipher too.
  for (const char* mode : {"AES_SHA256_16", "aes_sha256"})
    EXPECT_EQ(test_runCaptured(std::string("testcryp encode zuva=") + mode + " text=x", r).find(">>><<<"),
              std::string::npos)
        << mode;
}

TEST_F(TextExamples, LoadsubExample) {
  // The example file as the help shows it, without its indent.
  const std::string text = sourceFile("src/pages/texts/help/LOADSUB.txt");
  std::istringstream in(text.substr(text.find("Example file:")));
  std::string l, file;
  std::getline(in, l);
  while (std::getline(in, l) && l.rfind("  ", 0) == 0) file += l.substr(2) + "\n";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("With it, \"([^\"]+)\" runs \"([^\"]+)\"")));
  std::ofstream(path("example.sub")) << file;
  newDim("tank", "r64", 10);
  exec("write fl=e tank.0 42");
  std::string r;
  test_runCaptured("loadsub fl=e file=" + path("example.sub"), r);
  ASSERT_NE(r, "") << file;
  EXPECT_EQ(exec(m[1].str()), "42");
  EXPECT_EQ(exec(m[2].str()), "42");
  // Lines that hold none of the patterns are left alone, words holding
  // "rd" among them.
  std::string out = test_runCaptured("printline word order", r);
  EXPECT_NE(out.find("word order"), std::string::npos) << out;
  substTable.store(nullptr);
}

}  // namespace

namespace {

TEST_F(TextExamples, ProcHelpSaysHowLinesRunSilently) {
  const std::string help = sourceFile("src/pages/texts/help/PROC.txt");
  ASSERT_NE(help.find("(IF CMP ... THEN PRINTLINE FL=E ...) keeps its own output"), std::string::npos);
  newDim("x", "i32", 2);
  std::string r;
  OutCapture cap;
  // A command with FL=E of its own is silenced; an IF whose FL= word stands
  // in its part shows its parts.
  interp_run(r, "printline fl=E plain", {.silent = true});
  EXPECT_EQ(cap.take(), "");
  interp_run(r, "if cmp x.0 = , 0 then printline fl=E inner", {.silent = true});
  const std::string out = cap.take();
  EXPECT_NE(out.find(" IF "), std::string::npos) << out;
  EXPECT_NE(out.find(" THEN "), std::string::npos) << out;
}

}  // namespace
