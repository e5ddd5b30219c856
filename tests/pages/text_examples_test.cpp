// The example lines of the help and information texts, run as they stand
// (hosts, ports, folders and asked keys made local) and checked by their
// effect: a link example carries a line through to where it runs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

#include "common/base64.h"
#include "console/console_loop.h"
#include "interp/source.h"
#include "interp/subst.h"
#include "pages/example_runner.h"
#include "process/process_internal.h"

namespace {

std::string sourceFile(const std::string& rel) { return example_sourceFile(rel); }

size_t indentOf(const std::string& l) {
  size_t n = l.find_first_not_of(' ');
  return n == std::string::npos ? l.size() : n;
}

// One "Example..." heading of a text and the lines under it.
struct ExampleBlock {
  std::string heading;
  std::vector<std::string> lines;
  std::vector<std::string> comments;  // one per line, "" when none
};

// The blocks under a text's "Example..." headings: indented lines up to the
// first one that is not; a deeper indented line continues the one before;
// a comment after two or more blanks is cut off. A heading with a line
// behind its colon ("Example: send ...") holds that line.
std::vector<ExampleBlock> exampleBlocksOf(const std::string& text) {
  std::vector<ExampleBlock> out;
  std::istringstream in(text);
  std::string l;
  bool inside = false;
  size_t base = 0;
  while (std::getline(in, l)) {
    if (!inside) {
      inside = l.rfind("Example", 0) == 0;
      base = 0;
      if (!inside) continue;
      out.push_back({l, {}, {}});
      const size_t colon = l.find(": ");
      if (colon != std::string::npos && l.find_first_not_of(' ', colon + 1) != std::string::npos) {
        out.back().lines.push_back(l.substr(l.find_first_not_of(' ', colon + 1)));
        out.back().comments.emplace_back();
        inside = false;
      }
      continue;
    }
    if (l.empty() || indentOf(l) == 0) {
      inside = false;
      continue;
    }
    std::string body = l.substr(indentOf(l));
    std::string comment;
    const size_t commentAt = body.find("  ");
    if (commentAt != std::string::npos) {
      comment = body.substr(body.find_first_not_of(' ', commentAt));
      body.erase(commentAt);
    }
    if (base == 0 || indentOf(l) <= base) {
      base = indentOf(l);
      out.back().lines.push_back(body);
      out.back().comments.push_back(comment);
    } else {
      out.back().lines.back() += " " + body;
    }
  }
  return out;
}

std::vector<std::string> examplesOf(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& b : exampleBlocksOf(text)) out.insert(out.end(), b.lines.begin(), b.lines.end());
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

// The first example file of a help as it shows it, without its indent, and
// the two lines of its "With it, "..." runs "..."" sentence (in m[1], m[2],
// which point into text).
bool helpExampleFile(const std::string& page, std::string& text, std::string& file, std::smatch& m) {
  text = sourceFile("src/pages/texts/help/" + page + ".txt");
  std::istringstream in(text.substr(text.find("Example file:")));
  std::string l;
  std::getline(in, l);
  file.clear();
  while (std::getline(in, l) && l.rfind("  ", 0) == 0) file += l.substr(2) + "\n";
  return std::regex_search(text, m, std::regex("With it, \"([^\"]+)\" runs \"([^\"]+)\""));
}

TEST_F(TextExamples, LoadsubExample) {
  std::string text, file;
  std::smatch m;
  ASSERT_TRUE(helpExampleFile("LOADSUB", text, file, m));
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

TEST_F(TextExamples, LoadsymExample) {
  std::string text, file;
  std::smatch m;
  ASSERT_TRUE(helpExampleFile("LOADSYM", text, file, m));
  std::ofstream(path("example.sym")) << file;
  ASSERT_EQ(exec("dimnew fl=e name=nuv1 type=nuv"), "0");
  std::string r;
  test_runCaptured("loadsym fl=e file=" + path("example.sym"), r);
  ASSERT_NE(r, "") << file;
  OutCapture quiet;
  EXPECT_EQ(exec(m[1].str()), exec(m[2].str()));
  EXPECT_NE(exec(m[1].str()), "_ERR_");
  symbolTable.store(nullptr);
  EXPECT_EQ(exec(m[1].str()), "_ERR_");  // without the table k1up is no address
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

namespace {

// Every example of every help and information text, run in a system set up
// as the examples take it: the DIMs they name with the values their
// comments show, the files they name in the working folder, the process
// file of the PROC help. A few cannot run here; the table below names them.

// The top of the source tree as an absolute path (the examples run in a
// folder of their own).
std::string sourceRoot() {
  static const std::string root = [] {
    const std::string here = __FILE__;
    return std::filesystem::absolute(here.substr(0, here.rfind("/tests/"))).string();
  }();
  return root;
}

std::string textOf(const std::string& rel) {
  std::ifstream f(sourceRoot() + "/" + rel, std::ios::binary);
  EXPECT_TRUE(f.good()) << rel;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The text files by their path from the top, help texts first.
std::vector<std::string> textFiles() {
  std::vector<std::string> out;
  for (const char* dir : {"src/pages/texts/help", "src/pages/texts/info"}) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sourceRoot() + "/" + dir))
      names.push_back(std::string(dir) + "/" + e.path().filename().string());
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

std::string baseName(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }

// Texts whose examples have tests of their own above (links that carry
// lines to themselves, ciphers, substitution and symbol files).
const std::vector<std::string> kOwnTests = {"DIMCOM.txt", "DIMSEND.txt", "TESTCRYP.txt", "COM_UDP.txt",
                                            "COM_FILE.txt"};

// The examples that cannot run here, and why.
struct Skip {
  const char* pattern;  // a regular expression on the example line
  const char* why;
};
const std::vector<Skip> kSkips = {
    {"^send( fl=\\S+)?( back| backsym)? plant\\b", "a command for the devices of a NUV network"},
    {"^nuvconf[rw]\\b", "reads or writes the configuration of NUV devices"},
    {"^(quit|end)\\b", "ends the program"},
    {"^os exe=/usr/bin/ping", "pings a host of another network"},
    {"^\\(QS-", "a device's reply as the console shows it, not a command"},
    {"^\\.\\.\\.", "words between the lines of an example"},
};

const Skip* skipOf(const std::string& line) {
  for (const auto& s : kSkips)
    if (std::regex_search(line, std::regex(s.pattern, std::regex::icase))) return &s;
  return nullptr;
}

// The process lines the texts show ("\\\" lines of the PROC help's file and
// of the pages), without the lines of substitution, symbol and start-up
// files.
std::vector<std::string> processLinesOf(const std::string& rel, const std::string& text) {
  std::vector<std::string> out;
  const std::string name = baseName(rel);
  if (name == "LOADSUB.txt" || name == "LOADSYM.txt" || name == "INSTALL.txt") return out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (indentOf(l) == 0 || indentOf(l) == l.size()) continue;
    std::string body = l.substr(indentOf(l));
    if (body.rfind("\\\\\\", 0) == 0) out.push_back(body);
  }
  return out;
}

// What an example's comment or text says it gives, checked after it ran:
// the example beginning with `line` must give `result` (when not empty),
// print `printed` (when not empty) and leave `address` holding `value`. With
// a `comment` pattern the "*" in result or value is what the example's own
// comment says (the pattern's first group).
struct Claim {
  std::string line;
  std::string result;
  std::string printed;
  std::string address, value;
  std::string comment = "";
};
const std::vector<Claim> kClaims = {
    {"read tank.3", "*", "", "", "", "^(\\S+)$"},
    {"read fl=e x.0>hi32", "*", "", "", "", "^(\\S+), silently$"},
    {"read s.0>qs", "*", "", "", "", "^(\\S+)$"},
    {"eval 7 / 2", "*", "", "", "", "^(\\S+)$"},
    {"write fl=s s.1 tank.0", "0", "", "s.1", "*", "^stores the text (\\S+)$"},
    {"write x.1 y.4", "0", "", "x.1", "3", "^copies y.4 into x.1$"},
    {"read fl=e TANK.0", "12.25", "", "", ""},
    {"eval tank.0 * 2 + 1", "25.5", "", "", ""},
    {"put tank.1 tank.0 * 2", "0", "", "tank.1", "24.5"},
    {"put s.0 'level '", "0", "", "s.0", "level 12"},
    {"put x.1 x.0 * 2", "0", "", "x.1", "14"},
    {"write s.0 pump on", "0", "", "s.0", "pump on"},
    {"cmp tank.0 > , 10", "1", "", "", ""},
    {"cmp = 'abc' , s.0>qs", "1", "", "", ""},
    {"printline level S=10 ok", "", "level          ok", "", ""},
    {"if cmp tank.0 > , 90 then", "", "", "pump.0", "1"},
    {"exe cmd.0", "12.25", "", "", ""},
    {"dimop dst=x i=5 srcstart=", "", "", "x.4", "5"},
    {"dimop dst=a src=0 i=-1 op=copy src", "", "", "a.3", "0"},
    {"proc file=plant.proc run", "", "...process resumed.", "", ""},
    {"plt line=1,3", "0", "PROCESS LINE 3", "", ""},
    {"proctest id=pump mode=e", "0", "(ID:pump)", "", ""},
    {"report list=tank_level,pump_state,X.3", "0", "tank_level (TANK.0) = 12.25", "", ""},
    {"info dimsplit=8 dim=TANK", "0", "12.25", "", ""},
};

// The start-up files the examples name, in the working folder.
void writeExampleFiles(const std::string& dir) {
  // The PROC help's example file, as a process file.
  const std::string proc = textOf("src/pages/texts/help/PROC.txt");
  std::istringstream in(proc.substr(proc.find("Example file lines:")));
  std::string l, file;
  std::getline(in, l);
  while (std::getline(in, l) && l.rfind("  ", 0) == 0) file += l.substr(2) + "\n";
  std::ofstream(dir + "/plant.proc") << file;
  std::ofstream(dir + "/start_links.txt") << "\\\\\\printline links started\n";
  std::ofstream(dir + "/go.txt") << "\\\\\\write pump.0 2\n";
  std::ofstream(dir + "/watch.txt") << "tank.0,x.0\npump.0\n";
  std::ofstream(dir + "/names.sym") << ">>>TANK.0\n\\\\\\tank_level\n>>>PUMP.0\n\\\\\\pump_state\n";
}

class AllTextExamples : public TextExamples {
 protected:
  void SetUp() override {
    TextExamples::SetUp();
    sourceRoot();  // made absolute before the folder changes
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    writeExampleFiles(dir_);
  }
  void TearDown() override {
    substTable.store(nullptr);
    symbolTable.store(nullptr);
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << cwd_;
    TextExamples::TearDown();
  }
  // A system as the examples of one text take it.
  void freshSystem(const std::string& name) {
    exec("com fl=e dim=_ALL_ off");
    exec("com fl=e dim=_ALL_ disc");
    if (proc_threadAlive()) exec("proc fl=e end");
    ASSERT_TRUE(waitFor([] { return !proc_threadAlive(); }, 5000));
    proc_resetState();
    dim_releaseAll();
    substTable.store(nullptr);
    symbolTable.store(nullptr);
    globals_reset();
    main_registerAllCommands();
    flag_set(qsf_echo);
    disclaimerReply = "YES";
    exec("loadsym fl=e file=names.sym");
    if (name == "DIMNEW.txt") return;  // its examples make the DIMs
    // OS keeps a program's answers in STR elements: its T is one.
    const char* t = name == "OS.txt" ? "t str" : "t dt";
    for (const char* d : {"tank r64", "s str", t, "x i32", "y i32", "a r64", "b r64", "cmd str", "pump i32",
                          "alarm i32", "frame i32", "link1 str", "plant nuv"}) {
      const std::string w(d);
      newDim(w.substr(0, w.find(' ')), w.substr(w.find(' ') + 1), 10);
    }
    exec("write fl=e tank.0 12.25");
    exec("write fl=e tank.3 7.25");
    exec("write fl=e s.0 abc");
    exec("write fl=e x.0 7");
    exec("write fl=e y.4 3");
    exec("write fl=e cmd.0 read tank.0");
    if (name == "PROCTEST.txt") exec("proc fl=e file=plant.proc");
  }
  std::string cwd_;
};

TEST_F(AllTextExamples, EveryExampleRunsAsItsTextSays) {
  std::set<const Skip*> skipsUsed;
  std::set<std::string> claimsChecked;
  size_t ran = 0;
  for (const auto& rel : textFiles()) {
    const std::string name = baseName(rel);
    if (std::find(kOwnTests.begin(), kOwnTests.end(), name) != kOwnTests.end()) continue;
    std::vector<std::string> lines, comments;
    for (const auto& b : exampleBlocksOf(textOf(rel))) {
      if (b.heading.rfind("Example file", 0) == 0) continue;
      lines.insert(lines.end(), b.lines.begin(), b.lines.end());
      comments.insert(comments.end(), b.comments.begin(), b.comments.end());
    }
    if (lines.empty()) continue;
    SCOPED_TRACE(rel);
    freshSystem(name);
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      if (const Skip* skip = skipOf(line)) {
        skipsUsed.insert(skip);
        continue;
      }
      ++ran;
      std::string result;
      std::string out;
      if (str_startsWithCi(line, "nosub ")) {
        // NOSUB is a word of the typed line, read by the console.
        OutCapture cap;
        con_handleTypedLine(local(line));
        out = cap.text();
      } else {
        out = test_runCaptured(local(line), result);
      }
      EXPECT_NE(result, "_ERR_") << line << "\n" << out;
      EXPECT_EQ(out.find("Invalid command"), std::string::npos) << line << "\n" << out;
      EXPECT_EQ(out.find(" err."), std::string::npos) << line << "\n" << out;
      // Pages and manuals print texts that speak of errors; other lines
      // must not report one.
      const std::string cmd = str_upper(line.substr(0, line.find(' ')));
      // (HEAPSTS names a field "Last error code".)
      if (cmd != "INFO" && cmd != "MAN" && cmd != "INFOPAGE" && cmd != "HEAPSTS" && cmd != "FPCHEAPSTS") {
        for (const char* bad : {"error", "skipped", "out of range", "wrong", "unknown", "not valid", "no exists"}) {
          EXPECT_EQ(str_findCi(out, bad), std::string::npos) << line << "\n" << out;
        }
      }
      if (cmd == "CMP") {
        EXPECT_TRUE(result == "0" || result == "1") << line << " gave " << result;
      }
      if (cmd == "PUT" || cmd == "WRITE") {
        EXPECT_EQ(result, "0") << line << "\n" << out;
      }
      for (const auto& c : kClaims) {
        if (line.rfind(c.line, 0) != 0 || (line.size() > c.line.size() && line[c.line.size()] != ' ')) continue;
        claimsChecked.insert(c.line);
        std::string said;
        if (!c.comment.empty()) {
          std::smatch m;
          EXPECT_TRUE(std::regex_search(comments[k], m, std::regex(c.comment))) << line << "  " << comments[k];
          if (m.size() > 1) said = m[1].str();
        }
        const std::string wantResult = c.result == "*" ? said : c.result;
        const std::string wantValue = c.value == "*" ? said : c.value;
        if (!wantResult.empty()) {
          EXPECT_EQ(result, wantResult) << line << "\n" << out;
        }
        if (!c.printed.empty()) {
          EXPECT_NE(out.find(c.printed), std::string::npos) << line << "\n" << out;
        }
        if (!c.address.empty()) {
          EXPECT_EQ(exec("read fl=e " + c.address), wantValue) << line;
        }
      }
    }
  }
  EXPECT_GT(ran, 60u);
  // Every claim met its example and every skip its lines: a text that
  // changed its examples changes these tables too.
  for (const auto& c : kClaims) EXPECT_EQ(claimsChecked.count(c.line), 1u) << "no example begins " << c.line;
  for (const auto& s : kSkips) EXPECT_EQ(skipsUsed.count(&s), 1u) << "no example is skipped as " << s.why;
}

TEST_F(AllTextExamples, EveryProcessLineOfTheTextsLoadsAndCanFire) {
  for (const auto& rel : textFiles()) {
    const std::string text = textOf(rel);
    for (const auto& line : processLinesOf(rel, text)) {
      SCOPED_TRACE(rel + ": " + line);
      const TprocCompiled c = proc_compileLines({"header", line.substr(3)});
      EXPECT_TRUE(c.notes.empty()) << (c.notes.empty() ? "" : c.notes[0]);
      ASSERT_EQ(c.lines.size(), 2u);
      // A line whose conditions are only FOR, EVERY and ID= never holds.
      bool canHold = false;
      for (const auto& field : str_split(c.lines[1], ';'))
        if (field == "1" || str_startsWithCi(field, "CMP ")) canHold = true;
      EXPECT_TRUE(canHold) << c.lines[1];
    }
  }
  // The PROC help's file loads whole and runs: its NUVUPDATE line fires.
  freshSystem("PROC.txt");
  std::string r;
  const std::string out = test_runCaptured("proc file=plant.proc run", r);
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  ASSERT_TRUE(waitFor([] {
    TprocLine l;
    return proc_copyLine(1, l) && l.runCount > 0;
  }));
  EXPECT_EQ(exec("plt fl=e line=1,3"), "0");
}

}  // namespace

namespace {

// Example lines the pages show in their prose rather than under an
// "Example" heading, with what the page says they do. (The other indented
// command lines of the pages are forms with placeholders, or open serial
// ports, modems and device networks.)
struct ProseExample {
  const char* file;
  const char* line;
  std::function<void(const std::string& result, const std::string& out)> check;
};

TEST_F(AllTextExamples, ExamplesInThePagesProseDoWhatTheySay) {
  freshSystem("prose");
  const std::vector<ProseExample> examples = {
      {"info/EVAL.txt", "eval fl=h",
       [](const std::string& r, const std::string& out) {
         EXPECT_EQ(r, "_ERR_");
         EXPECT_NE(out.find("Help: EVAL"), std::string::npos) << out;
       }},
      {"info/EVAL.txt", "eval fl=?",
       [](const std::string& r, const std::string& out) {
         EXPECT_EQ(r.rfind("\nHelp: EVAL\n", 0), 0u) << r;
         EXPECT_EQ(out, "");
       }},
      {"info/EVAL.txt", "eval help + 1",
       [](const std::string& r, const std::string& out) {
         EXPECT_EQ(r, "_ERR_");
         EXPECT_NE(str_findCi(out, "Unknown identifier: help"), std::string::npos) << out;
       }},
      {"info/PUT.txt", "put fl=h",
       [](const std::string& r, const std::string& out) {
         EXPECT_NE(r, "0");
         EXPECT_NE(out.find("Help: PUTVAL/PUT"), std::string::npos) << out;
       }},
      {"info/PUT.txt", "put fl=? x.0 1",
       [](const std::string& r, const std::string& out) {
         EXPECT_EQ(r.rfind("\nHelp: PUTVAL/PUT\n", 0), 0u) << r;
         EXPECT_EQ(out, "");
         EXPECT_EQ(exec("read fl=e x.0"), "7");  // nothing written
       }},
      {"info/PUT.txt", "put x.0 help",
       [](const std::string& r, const std::string&) {
         EXPECT_EQ(r, "_ERR_");
         EXPECT_EQ(exec("read fl=e x.0"), "7");
       }},
      {"info/COM_NUV_CMD_WRITE_ADMPWD.txt", "write fl=s plant.a1.admpwd 123456",
       [](const std::string& r, const std::string& out) { EXPECT_EQ(r, "0") << out; }},
      {"info/COM_NUV_QS-IO1.txt", "dimnew name=PLANT_RX_A3 type=u16 size=300",
       [](const std::string& r, const std::string&) {
         EXPECT_EQ(r, "0");
         EXPECT_EQ(exec("read fl=e plant_rx_a3.299"), "0");
       }},
      {"info/COM_NUV_QS-IO1.txt", "dimnew name=PLANT_RX_A3_D type=str size=16",
       [](const std::string& r, const std::string&) { EXPECT_EQ(r, "0"); }},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(std::string(e.file) + ": " + e.line);
    // The page shows the line as a line of its own.
    const std::string page = textOf(std::string("src/pages/texts/") + e.file);
    const std::string shown = std::string("\n  ") + e.line;
    const size_t at = page.find(shown);
    ASSERT_NE(at, std::string::npos);
    const size_t end = at + shown.size();
    EXPECT_TRUE(end == page.size() || page[end] == ' ' || page[end] == '\n');
    std::string result;
    const std::string out = test_runCaptured(e.line, result);
    e.check(result, out);
  }
}

}  // namespace
