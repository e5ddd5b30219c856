#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/base64.h"
#include "common/files.h"
#include "interp/source.h"
#include "support/e2e.h"

namespace {

std::string ram(const std::string& text) { return "RAM=" + b64_encode(text); }

// The retained lines of a source text, checked for their LF CR endings.
TopArrOfAnsiString retainedFrom(const std::string& sourceWord) {
  std::string text = interp_loadSource(sourceWord, true);
  TopArrOfAnsiString lines = interp_sourceLines(text);
  std::string rejoined;
  for (const auto& l : lines) rejoined += l + "\n\r";
  EXPECT_EQ(rejoined, text) << "every line ends with LF CR";
  return lines;
}

TopArrOfAnsiString retained(const std::string& source) { return retainedFrom(ram(source)); }

// The same text read from a file.
TopArrOfAnsiString retainedFromFile(const TempDir& dir, const std::string& source) {
  dir.write("src.txt", source);
  return retainedFrom("FILE=" + dir.file("src.txt"));
}

struct SourceCase {
  const char* text;
  TopArrOfAnsiString lines;
};

TEST(SourceText, FormatTable) {
  const SourceCase cases[] = {
      // head and content lines; comments dropped
      {"# comment\n>>>head\n\\\\\\cmd one\nplain text\n", {">head", "cmd one"}},
      // tabs and runs of blanks are tidied, also after the marker
      {">>>I  have\tread   it  \n\\\\\\  read \t x.0\n", {">I have read it", " read x.0"}},
      // one character after the marker: four characters, dropped
      {">>>a\n\\\\\\b\n", {}},
      {">>>ab\n\\\\\\bc\n", {">ab", "bc"}},
      // four ">" or a marker followed by ">" is a comment
      {">>>>x\n\\\\\\>xy\n\\\\\\ok!\n", {"ok!"}},
      // continuation happens before retention
      {"\\\\\\read a >\n\\\\\\xx\n", {"read a \\\\\\xx"}},
      {">>>\n\\\\\\cmd\n", {}},
      {"\\\\\\a >\nb >\nc\n", {"a b c"}},
      {"\\\\\\ab>\ncd\n", {"abcd"}},
      // each joined line is trimmed first, control characters at its ends too
      {"\\\\\\a >\n \x01" "b\t>\n\tc \n", {"a b c"}},
      // a lone ">" does not continue
      {">\n\\\\\\abcd\n", {"abcd"}},
      // the last line is never joined
      {"\\\\\\abcd >", {"abcd >"}},
      // the four line breaks; two breaks in a row leave an empty line
      {"\\\\\\l1x\r\n\\\\\\l2x\n\r\\\\\\l3x\r\\\\\\l4x\n\\\\\\l5x", {"l1x", "l2x", "l3x", "l4x", "l5x"}},
      {"\\\\\\a >\n\n\\\\\\next", {"a ", "next"}},
      // a head with a blank after ">>>" keeps it
      {">>> spaced\n", {"> spaced"}},
      {"", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(retained(c.text), c.lines) << c.text;
    EXPECT_EQ(retainedFromFile(dir, c.text), c.lines) << "from a file: " << c.text;
  }
}

TEST(SourceText, FileLinesEndAsTheFileHelperReadsThem) {
  // A file is read line by line first, where LF CR ends two lines; Base64
  // text is cut at LF CR as one break. So a continuation across LF CR joins
  // only in RAM= text; from a file it meets the empty line between.
  TempDir dir;
  const std::string text = "\\\\\\read a >\n\r\\\\\\xx\n";
  EXPECT_EQ(retained(text), (TopArrOfAnsiString{"read a \\\\\\xx"}));
  EXPECT_EQ(retainedFromFile(dir, text), (TopArrOfAnsiString{"read a ", "xx"}));
}

TEST(SourceText, HeaderLines) {
  TempDir dir;
  dir.write("m.txt", "\\\\\\info\n");
  EXPECT_EQ(interp_loadSource("ram=" + b64_encode("\\\\\\info\n"), false), "RAM\n\rinfo\n\r");
  // An absolute path is joined to the current directory too, with one "/".
  EXPECT_EQ(interp_loadSource("FILE=" + dir.file("m.txt"), false),
            file_currentDir() + dir.file("m.txt").substr(1) + "\n\rinfo\n\r");
  EXPECT_EQ(interp_loadSource("FILE=//" + dir.file("m.txt"), false),
            file_currentDir() + dir.file("m.txt").substr(1) + "\n\rinfo\n\r");
  EXPECT_EQ(interp_loadSource("file=" + dir.file("m.txt"), true), "info\n\r");
  // A relative path is joined to the current directory.
  std::string cwd = file_currentDir();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string shown = interp_loadSource("FILE=m.txt", false);
  std::string here = file_currentDir();
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(shown, here + "m.txt\n\rinfo\n\r");
  EXPECT_EQ(here.back(), '/');
  EXPECT_EQ(here.find("//"), std::string::npos);
  // A source with nothing retained still has its header.
  EXPECT_EQ(interp_loadSource(ram("comment only\n"), false), "RAM\n\r");
}

TEST(SourceText, UnreadableSourcesGiveNothing) {
  TempDir dir;
  EXPECT_EQ(interp_loadSource("FILE=" + dir.file("missing.txt"), false), "");
  EXPECT_EQ(interp_loadSource("FILE=" + dir.path(), false), "");  // a directory
  EXPECT_EQ(interp_loadSource("FILE=", false), "");
  EXPECT_EQ(interp_loadSource("RAM=", false), "");
  EXPECT_EQ(interp_loadSource("RAM=!!!", false), "");  // decodes to nothing
  EXPECT_EQ(interp_loadSource("DATA=abc", false), "");
  EXPECT_EQ(interp_loadSource("", false), "");
}

TEST(SourceText, RamRoundTripKeepsEveryByte) {
  std::string body;
  for (int c = 33; c < 256; ++c) body.push_back(static_cast<char>(c));
  std::string text = interp_loadSource(ram("\\\\\\" + body + "\n"), false);
  EXPECT_EQ(text, "RAM\n\r" + body + "\n\r");
}

TEST(SourceText, SplitLines) {
  EXPECT_EQ(interp_splitSourceLines("a\n\rb\r\nc\rd\ne"), (TopArrOfAnsiString{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(interp_splitSourceLines("a\n\nb"), (TopArrOfAnsiString{"a", "", "b"}));
  EXPECT_EQ(interp_splitSourceLines("a\n\r\n\r"), (TopArrOfAnsiString{"a", "", ""}));
  EXPECT_EQ(interp_sourceLines("a\n\r\n\r"), (TopArrOfAnsiString{"a"}));
  EXPECT_EQ(interp_splitSourceLines(""), (TopArrOfAnsiString{""}));
  // The views are the same lines, pointing into the text itself.
  const std::string text = "a\n\rbc\r\n\rd\n\r\n\r";
  const auto views = interp_sourceLineViews(text);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), interp_sourceLines(text));
  EXPECT_EQ(views[1].data(), text.data() + 3);
}

TEST(TextFiles, WriteAndReadBack) {
  TempDir dir;
  std::string err = "old";
  ASSERT_TRUE(file_writeText(dir.file("t.txt"), "abc", err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(dir.read("t.txt"), "abc\n");
  std::string text;
  ASSERT_TRUE(file_readText(dir.file("t.txt"), text));
  EXPECT_EQ(text, "abc\n");
  // Replacing keeps no temporary file behind.
  ASSERT_TRUE(file_writeText(dir.file("t.txt"), "x\ny", err));
  EXPECT_EQ(dir.read("t.txt"), "x\ny\n");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(TextFiles, LineEnds) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"a\r\nb\rc\n\nd", "a\nb\nc\n\nd\n"},
      {"", ""},
      {"\n", "\n"},
      {"x", "x\n"},
      {"a\n\rb", "a\n\nb\n"},
  };
  for (const auto& [in, out] : cases) {
    dir.write("l.txt", in);
    std::string text;
    ASSERT_TRUE(file_readText(dir.file("l.txt"), text));
    EXPECT_EQ(text, out) << in;
  }
}

TEST(TextFiles, ErrorTexts) {
  TempDir dir;
  std::string text;
  const std::string missing = dir.file("missing.txt");
  EXPECT_FALSE(file_readText(missing, text));
  EXPECT_EQ(text, "Err.1: file \"" + missing + "\" not found.");
  EXPECT_FALSE(file_readText("missing.txt", text));
  EXPECT_EQ(text, "Err.1: file \"missing.txt\" not found.");  // the name as passed
  EXPECT_FALSE(file_readText(dir.path(), text));
  EXPECT_EQ(text, "Err.3: file \"" + dir.path() + "\" I/O error.");
  // Reading the start of the own address space fails part way.
  EXPECT_FALSE(file_readText("/proc/self/mem", text));
  EXPECT_EQ(text, "Err.2: file \"/proc/self/mem\" read error.");

  std::string err;
  const std::string nowhere = dir.file("no/such/dir.txt");
  EXPECT_FALSE(file_writeText(nowhere, "abc", err));
  EXPECT_EQ(err, "Err.3: file \"" + nowhere + "\" I/O error.");
}

TEST(TextFiles, WriteErrorKeepsTheOldFile) {
  TempDir dir;
  std::string err;
  ASSERT_TRUE(file_writeText(dir.file("w.txt"), "old", err));
  // Files may grow to 4 bytes only: the write fails part way.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = file_writeText(dir.file("w.txt"), "a much longer text", err);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Err.2: file \"" + dir.file("w.txt") + "\" write error.");
  EXPECT_EQ(dir.read("w.txt"), "old\n");
}

// file_readText on a thread; a read still blocked after 60 s is failed and
// then released by opening the FIFO for writing and closing it again. The
// bound is generous: a 64 MiB read in a sanitizer build on a busy machine
// takes many seconds, a blocked read never ends.
bool readBounded(const std::string& path, std::string& text, const std::string& fifo = "") {
  auto done = std::async(std::launch::async, [&] { return file_readText(path, text); });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << path << ": the read blocks";
    if (!fifo.empty()) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return done.get();
}

TEST(TextFiles, OnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A file just at the cap is read whole; one byte more is a read error.
  const std::string atCap = dir.file("cap.bin"), overCap = dir.file("over.bin");
  ASSERT_EQ(::truncate((dir.write("cap.bin", ""), atCap).c_str(), static_cast<off_t>(kFileReadMax)), 0);
  ASSERT_EQ(::truncate((dir.write("over.bin", ""), overCap).c_str(), static_cast<off_t>(kFileReadMax) + 1), 0);
  struct Case {
    std::string path;
    const char* error;  // "" for a good read
  };
  const Case cases[] = {
      {fifo, "Err.3: file \"%\" I/O error."},
      {"/dev/zero", "Err.3: file \"%\" I/O error."},
      {"/dev/null", "Err.3: file \"%\" I/O error."},
      {overCap, "Err.2: file \"%\" read error."},
      {atCap, ""},
      {"/proc/self/status", ""},  // regular, though its size shows 0
  };
  for (const Case& c : cases) {
    std::string text;
    bool ok = readBounded(c.path, text, c.path == fifo ? fifo : "");
    std::string want = c.error;
    if (want.empty()) {
      EXPECT_TRUE(ok) << c.path;
      if (c.path == atCap) EXPECT_EQ(text.size(), kFileReadMax + 1) << "one LF added";
      else EXPECT_NE(text.find("Name:"), std::string::npos) << c.path;
    } else {
      want.replace(want.find('%'), 1, c.path);
      EXPECT_FALSE(ok) << c.path;
      EXPECT_EQ(text, want);
    }
  }
  // Every loader of a named file gives the empty result for them at once.
  for (const std::string& path : {fifo, std::string("/dev/zero"), overCap}) {
    auto done = std::async(std::launch::async, [&] { return interp_loadSource("FILE=" + path, false); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << path << ": the load blocks";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(done.get(), "") << path;
  }
}

}  // namespace
