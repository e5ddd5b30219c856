#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/files.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "interp/subst.h"
#include "pages/pages.h"
#include "pages/pages_internal.h"
#include "process/process_internal.h"
#include "support/run_line.h"

namespace fs = std::filesystem;

namespace {

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    main_registerAllCommands();
    globals_reset();
    dim_releaseAll();
    substTable.store(nullptr);
    symbolTable.store(nullptr);
  }
  void TearDown() override {
    substTable.store(nullptr);
    symbolTable.store(nullptr);
    dim_releaseAll();
  }
  // Runs a line; returns its output, the result in result.
  static std::string run(const std::string& line, std::string& result) { return test_runCaptured(line, result); }
  static std::string result(const std::string& line) {
    OutCapture cap;
    return interp_run(line);
  }
};

// The bracketed names of a report's blocks, in order ("BOGUS ERROR" for an
// ERROR block).
std::vector<std::string> blockNames(const std::string& report) {
  std::vector<std::string> names;
  size_t p = 0;
  while ((p = report.find("\n\n[", p)) != std::string::npos) {
    size_t e = report.find(']', p);
    std::string n = report.substr(p + 3, e - p - 3);
    if (report.compare(e + 1, 6, " ERROR") == 0) n += " ERROR";
    names.push_back(n);
    p = e;
  }
  return names;
}

// A temporary working directory for the test's lifetime.
struct TempDir {
  fs::path old = fs::current_path();
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("zavor_pages_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~TempDir() {
    fs::current_path(old);
    fs::remove_all(dir);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(dir)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(Pages, CatalogueIntegrity) {
  // Every key leads to its page, and the page's first line is its title.
  size_t keys = 0;
  for (const auto& p : info_pages())
    for (const char* k : p.keys) {
      ++keys;
      std::string t = info_pageText(k);
      ASSERT_FALSE(t.empty()) << k;
      EXPECT_EQ(t.substr(0, t.find('\n', 1) + 1), std::string("\nInfo: ") + p.title + "\n") << k;
      if (std::string(k) != "COM:RS232") {
        EXPECT_GT(t.size(), 200u) << k << ": page not written yet";
      }
    }
  EXPECT_EQ(keys, 96u);
  EXPECT_EQ(info_pages().size(), 69u);
  // Every help text begins with its title and a line of dashes.
  EXPECT_EQ(pages_helpTitles().size(), 40u);
  for (const auto& title : pages_helpTitles()) {
    const std::string& h = pages_helpText(title);
    EXPECT_EQ(h.substr(0, 7 + title.size() + 2), "\nHelp: " + title + "\n-") << title;
    EXPECT_GT(h.size(), 200u) << title << ": help not written yet";
  }
  // Every keyword of the dispatcher's table has a help text that names it.
  for (const auto& e : interp_commandTable())
    for (const auto& k : e.keywords) {
      if (k == "DIMCOM" || k == "DIMLOG") continue;  // help titles, no keywords
      const std::string& h = interp_helpOf(k);
      ASSERT_EQ(h.rfind("\nHelp: ", 0), 0u) << k;
      std::string title = h.substr(7, h.find('\n', 1) - 7);
      EXPECT_NE(str_indexOf(pages_helpTitles(), title), -1) << k;
      EXPECT_NE(h.find(k), std::string::npos) << k;
    }
  // Every default name exists.
  for (const auto& k : pages_defaultInfoList()) EXPECT_FALSE(info_pageText(k).empty()) << k;
  for (const auto& k : pages_defaultManList()) EXPECT_FALSE(interp_helpOf(k).empty()) << k;
  EXPECT_EQ(pages_defaultInfoList().size(), 94u);
  EXPECT_EQ(pages_defaultManList().size(), 56u);
}

TEST_F(Pages, PageLookup) {
  struct Case {
    const char* request;
    const char* title;  // "" when no page
  };
  const Case cases[] = {
      {"com:nuv:cmd:set_pwm", "COM:NUV:CMD:SET_PWM"},
      {"COM:NUV:CMD:SET_PWM_X", "COM:NUV:CMD:SET_PWM"},
      {"COM:NUV:CMD:SETP", "COM:NUV:CMD:SET"},
      {"COM:NUV:CMD:SET_CRC7", "COM:NUV:CMD:SET_CRC"},
      {"COM:NUV:CMD:SETNUVNODE", "COM:NUV:CMD:SETNUVNODE"},
      {"COM:NUV:CMD", "COM:NUV:CMD"},
      {"COM:NUV:CMDX", ""},
      {"COM:NUV:CMD:PUT_IO1PWD", "COM:NUV:CMD:PUT_ADMPWD/IO1PWD/IO2PWD/IO3PWD"},
      {"COM:NUV:CMD:PUT_IO", "COM:NUV:CMD:PUT_IO"},
      {"COM:NUV:CMD:PUT_IOX", "COM:NUV:CMD:PUT_IO"},
      {"COM:NUV:CMD:PUT_WATCH1PRT", "COM:NUV:CMD:PUT_WATCH1PRT/WATCH2PRT/WATCHCORR"},
      {"COM:NUV:CMD:PUT_WATCH", "COM:NUV:CMD:PUT_WATCH"},
      {"COM:NUV:CMD:WRITE_OUTMAP", "COM:NUV:CMD:WRITE_OUTMAP"},
      {"COM:NUV:CMD:WRITE_OUT1LOCKPRT", "COM:NUV:CMD:WRITE_OUT1LOCKPRT/OUT2LOCKPRT/OUT3LOCKPRT"},
      {"COM:NUV:CMD:WRITE_OUTLOCK", "COM:NUV:CMD:WRITE_OUTLOCK"},
      {"COM:NUV:CMD:WRITE", "COM:NUV:CMD:WRITE"},
      {"COM:NUV:CMD:WRITEALL", "COM:NUV:CMD:WRITE"},
      {"COM:NUV:COMENABLE2", "COM:NUV:COMENABLE"},
      {"putval", "PUT/PUTVAL"},
      {"Commands", "CMD/COMMAND/COMMANDS"},
      {"COM:POP3", "COM:EMAIL/COM:SMTP/COM:IMAP/COM:POP3"},
      {"COM:UDPX", ""},
      {"INTROX", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string t = info_pageText(c.request);
    if (!*c.title) {
      EXPECT_EQ(t, "") << c.request;
      continue;
    }
    EXPECT_EQ(t.substr(0, t.find('\n', 1)), std::string("\nInfo: ") + c.title) << c.request;
  }
}

TEST_F(Pages, InfoWords) {
  std::string r;
  // A page, then a refused word: the page is printed, the error follows.
  std::string out = run("info INTRO bogus", r);
  EXPECT_EQ(r, "1");
  EXPECT_EQ(out, info_pageText("INTRO") + "\nINFO err.1: parameter \"BOGUS\" not valid.\n");
  // FL=? gives the help and prints nothing.
  out = run("info fl=? INTRO", r);
  EXPECT_EQ(r, interp_helpOf("INFO"));
  EXPECT_EQ(out, "");
  // Without words nothing happens; with echo off nothing is printed.
  EXPECT_EQ(run("info", r), "");
  EXPECT_EQ(r, "0");
  EXPECT_EQ(run("info fl=e intro bogus", r), "");
  EXPECT_EQ(r, "1");
  // HELP prints the help and the words after it still act.
  out = run("info help com:nuv:cmd:set_pwm", r);
  EXPECT_EQ(r, "0");
  EXPECT_EQ(out, interp_helpOf("INFO") + "\n" + info_pageText("COM:NUV:CMD:SET_PWM") + "\n");
  // Empty tables.
  out = run("info sub_file sym_file sub_data sym_data", r);
  EXPECT_EQ(out, "Substitutions list is empty\nSymbols list is empty\nSubstitutions list is empty\n"
                 "Symbols list is empty\n");
  // A loaded table: its source and its lines.
  substTable.store(TsubstTable::build(TsubstTable::substitutions, {"source: subst.txt", ">AAA", "bbb"}));
  out = run("info sub_file sub_data", r);
  EXPECT_EQ(out, "Substitutions file path:\nsource: subst.txt\n[3 entries]\n source: subst.txt\n >AAA\n bbb\n");
}

TEST_F(Pages, InfoDimListings) {
  ASSERT_EQ(result("dimnew fl=e name=abc type=i16 size=20"), "0");
  auto listing = [](const std::string& names, int cols, bool hex) {
    OutCapture cap;
    dim_showInfo(names, cols, hex);
    return cap.text();
  };
  std::string r;
  EXPECT_EQ(run("info dim", r), listing("", 4, false));
  EXPECT_EQ(run("info dimsplit=8 dim=abc", r), listing("ABC", 8, false));
  EXPECT_EQ(run("info dim=abc dimsplit=8", r), listing("ABC", 0, false));
  EXPECT_EQ(run("info dimsplit=3 dimh=abc", r), listing("ABC", 3, true));
  EXPECT_EQ(run("info dimsplit=x dim=abc", r), listing("ABC", 0, false));
  EXPECT_NE(listing("ABC", 8, false), listing("ABC", 0, false));
  EXPECT_EQ(r, "0");
}

TEST_F(Pages, DefaultInfoPageReport) {
  std::string r;
  std::string out = run("infopage", r);
  EXPECT_EQ(r, "0");
  ASSERT_GT(out.size(), 4u);
  std::string report = out.substr(1, out.size() - 3);
  EXPECT_EQ(out, "\n" + report + "\n\n");
  std::string head = "ZAVOR_V3.5\nInfo: " + str_join(pages_defaultInfoList(), " ") + "\n\n\n";
  EXPECT_EQ(report.substr(0, head.size()), head);
  auto names = blockNames(report);
  // 94 names; PUTVAL, COMMAND, COMMANDS and three e-mail keys share a page
  // shown before, and PUT_OUTLOCK's page was shown under PUT_OUT1LOCKPRT,
  // whose title begins with the full PUT_OUTLOCK key.
  EXPECT_EQ(names.size(), 87u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "COM:NUV:CMD:PUT_OUTLOCK"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "COM:NUV:CMD:WRITE_OUTLOCK"), 1);
  for (const auto& n : names) EXPECT_FALSE(str_endsWithCi(n, " ERROR")) << n;
  // Shared pages once, under the first name; a shortened title part repeats.
  EXPECT_EQ(std::count(names.begin(), names.end(), "PUTVAL"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "COM:IMAP"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "COM:NUV:CMD:PUT_IO1PWD"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "COM:NUVUSB"), 0);
  // A block is the bracketed name followed directly by the page.
  EXPECT_NE(report.find("\n\n[INTRO]" + info_pageText("INTRO") + "\n\n["), std::string::npos);
}

TEST_F(Pages, DefaultManReportChangesNothing) {
  TempDir tmp;
  ASSERT_EQ(result("dimnew fl=e name=keep type=i32 size=5"), "0");
  uint32_t flags = globalFlags.load();
  auto dims = dim_snapshot();
  int32_t procStatus = mainProc.status.load();
  std::string r;
  std::string out = run("man", r);
  EXPECT_EQ(r, "0");
  auto names = blockNames(out);
  EXPECT_EQ(names.size(), 42u);
  for (const auto& n : names) EXPECT_FALSE(str_endsWithCi(n, " ERROR")) << n;
  EXPECT_NE(out.find("\nCommands: END QUIT EXIT FINISH INFO"), std::string::npos);
  // Shown under the first name of its title; PLT is not in the PROCTEST title.
  EXPECT_EQ(names[0], "END");
  EXPECT_EQ(std::count(names.begin(), names.end(), "DIMSTAT"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "STAT"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "PLT"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "LOADSYM"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "LOADSUB"), 1);
  // Nothing acted.
  EXPECT_EQ(globalFlags.load(), flags);
  EXPECT_FALSE(flag_has(qsf_finish));
  EXPECT_EQ(dim_snapshot(), dims);
  EXPECT_EQ(mainProc.status.load(), procStatus);
  EXPECT_TRUE(tmp.files().empty());
}

TEST_F(Pages, NamedPagesAndErrors) {
  std::string r;
  struct Case {
    const char* line;
    const char* result;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"infopage BOGUS", "0", {"BOGUS ERROR"}},
      {"infopage put putval intro", "0", {"PUT", "INTRO"}},
      // A shared page stands under the first of its keys the line names.
      {"infopage putval put", "0", {"PUTVAL"}},
      {"man dimsend send", "0", {"DIMSEND"}},
      {"infopage com:nuvusb com:rs232", "0", {"COM:NUVUSB", "COM:RS232"}},
      {"infopage intro x=1", "1", {"INTRO"}},
      {"man send snd dimsend", "0", {"SEND"}},
      {"man stat dimstat", "0", {"STAT"}},
      {"man quit end bogus dimcom", "0", {"QUIT", "BOGUS ERROR", "DIMCOM ERROR"}},
      {"man help", "0", {}},
      {"infopage intro help", "0", {}},
  };
  for (const auto& c : cases) {
    std::string out = run(c.line, r);
    EXPECT_EQ(r, c.result) << c.line;
    EXPECT_EQ(blockNames(out), c.blocks) << c.line;
  }
  EXPECT_EQ(run("man help", r), interp_helpOf("MAN") + "\n");
  EXPECT_EQ(run("infopage fl=? intro", r), "");
  EXPECT_EQ(r, interp_helpOf("INFOPAGE"));
  // The ERROR block's exact form.
  std::string out = run("infopage bogus", r);
  EXPECT_EQ(out, "\nZAVOR_V3.5\nInfo: BOGUS\n\n\n\n\n[BOGUS] ERROR\n\n\n\n");
}

TEST_F(Pages, Searches) {
  std::string r;
  const std::string intro = info_pageText("INTRO");
  auto lines = str_split(intro, '\n');
  ASSERT_GT(lines.size(), 4u);
  // Pick a word of the page's third line; list every line holding it.
  std::string word = lines[3].substr(0, lines[3].find(' '));
  ASSERT_FALSE(word.empty());
  std::string hits, numbered = "\n\n[INTRO]";
  std::string ihits;
  for (size_t n = 0; n < lines.size(); ++n) {
    if (lines[n].find(word) != std::string::npos) hits += "> INTRO line " + std::to_string(n) + "\n";
    if (str_findCi(lines[n], str_lower(word)) != std::string::npos)
      ihits += "> INTRO line " + std::to_string(n) + "\n";
    if (n > 0) {
      std::string num = std::to_string(n);
      numbered += "\n" + std::string(3 - std::min<size_t>(3, num.size()), ' ') + num + ": " + lines[n];
    }
  }
  std::string out = run("infopage intro bogus s=" + word, r);
  EXPECT_EQ(out, "\nZAVOR_V3.5\nInfo: INTRO BOGUS\nSearch:   " + word + "\n" + hits + "\n\n" + numbered +
                     "\n\n[BOGUS] ERROR\n\n" + "\n\n");
  // Case-insensitive unless S= came first.
  out = run("infopage intro is=" + str_lower(word), r);
  EXPECT_EQ(out, "\nZAVOR_V3.5\nInfo: INTRO\nISearch:  " + str_lower(word) + "\n" + ihits + "\n\n" + numbered + "\n\n");
  out = run("infopage intro s=zz is=" + str_lower(word), r);
  EXPECT_NE(out.find("\nInfo: INTRO\nSearch:   " + str_lower(word) + "\n"), std::string::npos);
  // No hit: head only. An empty pattern: no search.
  EXPECT_EQ(run("infopage intro search=qqqNOWHEREqqq", r), "\nZAVOR_V3.5\nInfo: INTRO\nSearch:   qqqNOWHEREqqq\n\n\n\n\n");
  EXPECT_EQ(run("infopage intro s=", r), run("infopage intro", r));
  EXPECT_EQ(run("man eval is=", r), run("man eval", r));
}

TEST_F(Pages, PageFiles) {
  TempDir tmp;
  std::string r;
  for (const char* cmd : {"infopage", "man"}) {
    std::string out = run(std::string(cmd) + " fl=E intro eval file=_", r);
    EXPECT_EQ(r, "0") << cmd;
    auto files = tmp.files();
    ASSERT_EQ(files.size(), 1u) << cmd;
    const bool man = std::string(cmd) == "man";
    std::string stem = man ? "ZAVOR_V3.5_MAN_" : "ZAVOR_V3.5_INFO_";
    EXPECT_EQ(files[0].rfind(stem, 0), 0u);
    EXPECT_EQ(files[0].size(), stem.size() + 23 + (man ? 6 : 7)) << files[0];
    std::string report = slurp(tmp.dir / files[0]);
    std::string saving = std::string("\n...saving ZAVOR ") + (man ? "manual" : "info") + " pages file ./" + files[0] + "\n";
    EXPECT_EQ(out, "\n" + report + "\n\n" + saving);
    fs::remove(tmp.dir / files[0]);
  }
  // A named file is overwritten; an earlier parameter error stays.
  std::ofstream("named.txt") << "old content that is longer than the new report";
  EXPECT_EQ(run("man fl=e eval y=2 file=named.txt", r), "");
  EXPECT_EQ(r, "1");
  std::string report = slurp(tmp.dir / "named.txt");
  EXPECT_EQ(report.rfind("ZAVOR_V3.5\nCommands: EVAL\n\n\n\n\n[EVAL]\nHelp: EVAL\n", 0), 0u);
  EXPECT_EQ(report.back(), interp_helpOf("EVAL").back());
  // An unwritable path: the error line, nothing else changes.
  std::string out = run("infopage intro file=nodir/sub/x.qsinfo", r);
  EXPECT_EQ(r, "0");
  EXPECT_NE(out.find("\n...saving ZAVOR info pages file nodir/sub/x.qsinfo\n"
                     "...error saving ZAVOR info pages file nodir/sub/x.qsinfo\n"),
            std::string::npos);
  EXPECT_EQ(tmp.files(), std::vector<std::string>{"named.txt"});
}

TEST_F(Pages, ManOfWordsWithoutAHandlerGoesTheDispatchersWay) {
  std::string r;
  // "?" prints its hint, TEST its line; both have no help page.
  std::string out = run("man ? test bogus", r);
  const size_t hint = out.find("To get some help type the commands\n");
  const size_t test = out.find("\nTEST\n");
  const size_t report = out.find("ZAVOR_V3.5\nCommands: ? TEST BOGUS\n");
  ASSERT_NE(hint, std::string::npos) << out;
  ASSERT_NE(test, std::string::npos) << out;
  ASSERT_NE(report, std::string::npos) << out;
  EXPECT_LT(hint, test);
  EXPECT_LT(test, report);
  EXPECT_NE(out.find("\n\n[?] ERROR\n\n\n\n[TEST] ERROR\n\n\n\n[BOGUS] ERROR\n\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Invalid command"), std::string::npos) << out;
  // A command still gets its help without its handler running.
  EXPECT_NE(run("man finish", r).find("[FINISH]"), std::string::npos);
  EXPECT_FALSE(flag_has(qsf_finish));
}

TEST_F(Pages, PageFilesWriteWhatTheNameStandsFor) {
  TempDir tmp;
  std::string r;
  // A link stays a link and its target, of mode 0640, keeps its mode.
  std::ofstream("target.txt") << "old";
  fs::permissions("target.txt", fs::perms(0640));
  fs::create_symlink("target.txt", "link.txt");
  run("man fl=e eval file=link.txt", r);
  EXPECT_TRUE(fs::is_symlink("link.txt"));
  EXPECT_EQ(slurp("target.txt").rfind("ZAVOR_V3.5\nCommands: EVAL\n", 0), 0u);
  EXPECT_EQ(fs::status("target.txt").permissions() & fs::perms::all, fs::perms(0640));
  // A null device (a node of its own, so a fault never replaces the
  // system's) takes the report and stays what it is.
  std::string out;
  if (::mknod("null", S_IFCHR | 0666, makedev(1, 3)) == 0) {
    out = run("man eval file=null", r);
    EXPECT_EQ(out.find("...error saving"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_character_file("null"));
  } else {
    std::ofstream("null");  // no right to make device nodes here
  }
  // A FIFO nobody reads is refused with the command's own line, and stays.
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  out = run("infopage intro file=pipe", r);
  EXPECT_NE(out.find("...error saving ZAVOR info pages file pipe\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_fifo("pipe"));
  EXPECT_EQ(tmp.files(), (std::vector<std::string>{"link.txt", "null", "pipe", "target.txt"}));
}

TEST_F(Pages, PageFilesOnlyAtTheConsole) {
  TempDir tmp;
  std::string r, out;
  std::thread t([&] {
    OutCapture cap;
    interp_run(r, "infopage fl=E intro file=_");
    out = cap.text();
  });
  t.join();
  EXPECT_EQ(r, "1");
  EXPECT_NE(out.find("...page files are written only at the console"), std::string::npos);
  EXPECT_TRUE(tmp.files().empty());
  // The background process's silent lines never reach the commands at all.
  {
    OutCapture cap;
    interp_run(r, "if cmp fl=e = 1 , 1 then man file=x.qsman", {.silent = true});
    EXPECT_EQ(r, "");
    interp_run(r, "if cmp fl=e = 1 , 1 then man fl=e file=x.qsman");
    EXPECT_EQ(r, "0");  // on the console the same line writes the file
  }
  EXPECT_EQ(tmp.files(), std::vector<std::string>{"x.qsman"});
  fs::remove(tmp.dir / "x.qsman");
  EXPECT_TRUE(tmp.files().empty());
}

}  // namespace
