// The FILE and UDP link functions called directly on a DIM, with real files in
// a scratch directory and real sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/datetime.h"
#include "common/files.h"
#include "dim/dim_store.h"
#include "links/core/link_table.h"
#include "links/io/udp.h"

namespace {

// Reads the real steady clock, not clk_monoMs, so the fake clock that the silence test installs
// does not move it, and that test can still time its real waits.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Binary mode keeps every byte, a carriage return too. A path that cannot be opened yields empty
// text.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Binary mode writes the bytes as given, so the raw cases can hold "\r\n" and lone "\r". An
// existing file is cut to the new data; empty data leaves an empty file.
void writeRaw(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Names come in readdir order, so callers compare only against lists of one name. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// The fake monotonic clock of the silence tests.
std::atomic<int64_t> fakeNow{0};
// Installed with clk_setMonoClock; the test thread moves time by storing into fakeNow, so the link
// code sees jumps of 15 s without waiting for them.
int64_t fakeClock() { return fakeNow.load(); }

// Each test gets a fresh scratch folder from mkdtemp and a DIM named LNK whose two sides the link
// functions are called on directly, with no side threads.
class LinkFns : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavor_lfu_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dim_ = dim_make("LNK", TdimType::Str, 4);
  }
  void TearDown() override {
    // Put back first, so that a test which stopped early cannot leave the fake clock to the tests
    // after it.
    clk_setMonoClock(nullptr);
    // Tests leave folders at 0555 and files at 0000; without the chmod, a user who is not root
    // could not delete their entries and rm -rf would fail.
    std::string cmd = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
  // Both helpers change a side only under the DIM's link mutex, as every access the fixture makes
  // to the sides does.
  void params(bool tx, TopArrOfAnsiString p) {
    std::lock_guard<std::mutex> g(dim_->linkMutex);
    dim_->side(tx).setParams(std::move(p));
  }
  // A null object stands for a side without its socket, which the "no socket" case and the silence
  // test use.
  void object(bool tx, std::shared_ptr<TdimLink> o) {
    std::lock_guard<std::mutex> g(dim_->linkMutex);
    (tx ? dim_->tx().link : dim_->rx().link) = std::move(o);
  }
  // Returns a copy of the side's accumulated notes, taken under the mutex, so it can be searched
  // after the lock is dropped.
  std::string outMsg(bool tx) {
    std::lock_guard<std::mutex> g(dim_->linkMutex);
    return (tx ? dim_->tx().proc : dim_->rx().proc).outMsg;
  }
  // The next search starts one character past the last match, so overlapping matches count:
  // count("aaa", "aa") is 2.
  static size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }
  std::string dir_;
  TdimPtr dim_;
};

}  // namespace

// ------------------------------------------------------------------ FILE

TEST_F(LinkFns, MailboxPathIsTheLastFileWord) {
  // Each case gives the same words to both sides. The key matches in any case of letters, the last
  // FILE= word wins, other words are ignored, and without one nothing is written.
  struct Case {
    TopArrOfAnsiString words;
    std::string expectFile;  // "" = nothing written
  } cases[] = {
      {{"FILE"}, ""},
      {{"FILE", "ENC=B64"}, ""},
      {{"FILE", "FILE=" + dir_ + "/a"}, "a"},
      {{"FILE", "file=" + dir_ + "/b", "FILE=" + dir_ + "/Mixed.Case"}, "Mixed.Case"},
      {{"FILE", "File=" + dir_ + "/c", "ZIP=Y"}, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    params(true, c.words);
    params(false, c.words);
    std::string text = "SEND line";
    // The send side reports success even without a mailbox path; only the receive side shows that
    // no path was found.
    EXPECT_TRUE(link_fileTx(*dim_, text));
    if (c.expectFile.empty()) {
      EXPECT_TRUE(listDir(dir_).empty());
      // Starts as "x" to show that a receive with nothing to take clears the text.
      std::string got = "x";
      EXPECT_FALSE(link_fileRx(*dim_, got));
      EXPECT_EQ(got, "");
      continue;
    }
    // Exactly one name: the mailbox, with its letter case kept, and no temporary file beside it.
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{c.expectFile});
    EXPECT_EQ(readAll(dir_ + "/" + c.expectFile), "SEND line\n");
    std::string got;
    EXPECT_TRUE(link_fileRx(*dim_, got));
    EXPECT_EQ(got, "SEND line\n");
    EXPECT_TRUE(listDir(dir_).empty());
  }
  // A FILE word without a path is not reported on either side.
  EXPECT_EQ(outMsg(true), "");
  EXPECT_EQ(outMsg(false), "");
}

TEST_F(LinkFns, MailboxIsWrittenOnlyWhenAbsentAndDropsAreCounted) {
  const std::string box = dir_ + "/box";
  params(true, {"FILE", "FILE=" + box});
  params(false, {"FILE", "FILE=" + box});
  std::string t1 = "first", t2 = "second", t3 = "third";
  EXPECT_TRUE(link_fileTx(*dim_, t1));
  // The mailbox from t1 is not read yet, so t2 and t3 are dropped. The call still returns true,
  // which means the line is not kept for later.
  EXPECT_TRUE(link_fileTx(*dim_, t2));  // still there: dropped
  EXPECT_TRUE(link_fileTx(*dim_, t3));
  EXPECT_EQ(readAll(box), "first\n");
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"box"});  // no temporary file left
  const std::string msg = outMsg(true);
  // The two drops share one note, whose count is 2 rather than one note for each line.
  EXPECT_EQ(count(msg, "still present"), 1u) << msg;
  EXPECT_NE(msg.find("FILE mailbox \"" + box + "\" still present: 2 line(s) dropped "), std::string::npos) << msg;
  EXPECT_EQ(msg[0], '[');

  std::string got;
  EXPECT_TRUE(link_fileRx(*dim_, got));
  EXPECT_EQ(got, "first\n");
  // The first receive removed the mailbox, so the path is free and the fourth line is written at
  // once.
  EXPECT_FALSE(link_fileRx(*dim_, got));  // read once, then gone
  EXPECT_EQ(got, "");
  std::string t4 = "fourth";
  EXPECT_TRUE(link_fileTx(*dim_, t4));
  EXPECT_TRUE(link_fileRx(*dim_, got));
  EXPECT_EQ(got, "fourth\n");
}

TEST_F(LinkFns, MailboxFromAnotherProgramIsReadAsAllItsLines) {
  const std::string box = dir_ + "/box";
  params(false, {"FILE", "FILE=" + box});
  struct Case {
    std::string raw;
    std::string text;
  } cases[] = {
      {"a\r\nb\nc", "a\nb\nc\n"},
      {"one\n", "one\n"},
      {"x\ry\n\n", "x\ny\n\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    writeRaw(box, c.raw);
    std::string got = "old";
    EXPECT_TRUE(link_fileRx(*dim_, got));
    EXPECT_EQ(got, c.text);
    EXPECT_FALSE(file_exists(box));
  }
  // Through a symbolic link: the target's lines, the link removed.
  const std::string target = dir_ + "/target";
  writeRaw(target, "via link\n");
  // The mailbox is a symbolic link. The side reads the target through it and removes only the
  // link, which the lstat below confirms.
  ASSERT_EQ(symlink(target.c_str(), box.c_str()), 0);
  std::string got;
  EXPECT_TRUE(link_fileRx(*dim_, got));
  EXPECT_EQ(got, "via link\n");
  struct stat st;
  EXPECT_NE(lstat(box.c_str(), &st), 0);
}

TEST_F(LinkFns, DirectoryMailboxIsReportedOnce) {
  const std::string box = dir_ + "/box";
  ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
  params(true, {"FILE", "FILE=" + box});
  params(false, {"FILE", "FILE=" + box});
  for (int i = 0; i < 3; ++i) {
    std::string t = "line";
    // A directory counts as a present mailbox: each of the three lines is dropped and counted in
    // the one note.
    EXPECT_TRUE(link_fileTx(*dim_, t));  // dropped like any line meeting a present mailbox
    std::string got = "x";
    EXPECT_FALSE(link_fileRx(*dim_, got));
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(count(outMsg(true), "is a directory"), 1u) << outMsg(true);
  // The dropped lines are counted, as at the other drop points.
  EXPECT_NE(outMsg(true).find("FILE mailbox \"" + box + "\" is a directory: 3 line(s) dropped "), std::string::npos)
      << outMsg(true);
  EXPECT_EQ(count(outMsg(false), "is a directory"), 1u) << outMsg(false);
  EXPECT_NE(outMsg(false).find("FILE mailbox \"" + box + "\" is a directory "), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(box.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The receive side leaves the directory where it is, still empty, and notes it once.
  EXPECT_TRUE(listDir(box).empty());
}

TEST_F(LinkFns, UnwritableMailboxKeepsTheLine) {
  const std::string box = dir_ + "/no/such/dir/box";
  params(true, {"FILE", "FILE=" + box});
  for (int i = 0; i < 2; ++i) {
    std::string t = "kept";
    // Missing folders make the write fail. It returns false so the side keeps the line, and the
    // two failures give one note.
    EXPECT_FALSE(link_fileTx(*dim_, t));  // the thread keeps it for a later pass
  }
  EXPECT_EQ(count(outMsg(true), "cannot be written"), 1u) << outMsg(true);
}

TEST_F(LinkFns, MailboxThatCannotBeTakenOrReadStaysAndIsReportedOnce) {
  struct Case {
    const char* name;
    mode_t dirMode, fileMode;
    const char* note;
  } cases[] = {
      {"no right to delete", 0555, 0644, "cannot be taken"},
      {"no right to read", 0777, 0000, "cannot be read"},
  };
  // mkdtemp makes the folder 0700; 0755 lets a reader running as another user reach the
  // subfolders.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared so that each case's note is counted on its own.
      std::lock_guard<std::mutex> g(dim_->linkMutex);
      dim_->rx().proc.outMsg.clear();
    }
    const std::string sub = dir_ + "/d" + std::to_string(n++);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string box = sub + "/box";
    writeRaw(box, "WRITE X.0 1\n");
    ASSERT_EQ(chmod(box.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(sub.c_str(), c.dirMode), 0);
    params(false, {"FILE", "FILE=" + box});
    // Root may read and delete anything: the reader then runs as another user.
    auto reader = [&]() -> bool {
      bool ok = true;
      for (int i = 0; i < 3; ++i) {
        std::string got = "x";
        ok = ok && !link_fileRx(*dim_, got) && got.empty();
      }
      return ok && count(outMsg(false), c.note) == 1;
    };
    if (geteuid() != 0) {
      EXPECT_TRUE(reader()) << outMsg(false);
    } else {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The group is set before the user, because a process that has dropped its user id can no
        // longer change its group. Exit 2 means no switch, exit 1 a failed check.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(reader() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the mailbox was taken or not reported once; 2: no other user";
    }
    // A caller that is not root cannot read a 0000 file itself, so the content is compared only
    // where it can be read.
    if (geteuid() == 0 || c.fileMode != 0) {
      EXPECT_EQ(readAll(box), "WRITE X.0 1\n");
    }
    EXPECT_TRUE(file_exists(box));
    // Nothing beside the mailbox: the failed looks left no renamed or temporary copy.
    EXPECT_EQ(listDir(sub), std::vector<std::string>{"box"});
  }
}

TEST_F(LinkFns, ReaderNeverSeesHalfAMailbox) {
  const std::string box = dir_ + "/box";
  params(true, {"FILE", "FILE=" + box});
  params(false, {"FILE", "FILE=" + box});
  // 262147 bytes ending in END. A whole mailbox then reads as 262148 bytes, the newline added,
  // with "END\n" as its last four.
  const std::string big = std::string(256 * 1024, 'q') + "END";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      std::string t = big;
      link_fileTx(*dim_, t);
    }
  });
  int whole = 0;
  int64_t end = nowMs() + 10000;
  while (whole < 10 && nowMs() < end) {
    std::string got;
    // Spins until the writer thread's next mailbox is there; the 10 s bound stops the loop if
    // fewer than 10 arrive.
    if (!link_fileRx(*dim_, got)) continue;
    ASSERT_EQ(got.size(), big.size() + 1);
    ASSERT_EQ(got.compare(got.size() - 4, 4, "END\n"), 0);
    ++whole;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(whole, 10);
}

namespace {

// A child process that runs body and hands back what it reports.
struct Tchild {
  // Both stay -1 when the pipe or the fork fails.
  pid_t pid = -1;
  int fd = -1;
};

// The child runs body, writes its report into the pipe and exits. The parent keeps only the read
// end.
Tchild spawn(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string report = body();
    size_t at = 0;
    // write may take part of the report, so the loop goes on from where the last write stopped.
    while (at < report.size()) {
      const ssize_t n = ::write(p[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // _exit leaves the child without running the parent's atexit handlers or the test framework's
    // end of run.
    _exit(0);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return {};
  }
  return {pid, p[0]};
}

// What the child reported; "" when it did not end normally.
std::string collect(const Tchild& c) {
  std::string got;
  char buf[4096];
  // Reads to end of file before waitpid, so a child with a large report cannot block on a full
  // pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(c.fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(c.fd);
  int status = 0;
  // A child that crashed or exited with another code counts as no report at all.
  if (waitpid(c.pid, &status, 0) != c.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return got;
}

// The number in "<head>: N line(s) dropped " of a side's messages (0 without one).
long droppedIn(const std::string& msg, const std::string& head) {
  const size_t at = msg.rfind(head + ": ");
  // For "... still present: 7 line(s) dropped " this gives 7: atol starts two characters past the
  // head and stops at the space.
  return at == std::string::npos ? 0 : std::atol(msg.c_str() + at + head.size() + 2);
}

}  // namespace

// A mailbox the receive side cannot read stays where it is, untouched, and
// is told once with its reason; a writer that meets it meanwhile finds it
// there every time (each of its lines counted as dropped), never a free path
// that a look of the reader left. Each row's reader runs in a process of its
// own (as another user, or with no descriptor left), beside a writer process.
TEST_F(LinkFns, UnreadableMailboxStaysUntouchedWhileAWriterRacesTheLooks) {
  struct Row {
    const char* what;
    std::function<bool(const std::string& box)> make;
    std::function<bool()> restrict;  // in the reader's process; false: cannot be had here
    const char* why;
  };
  const Row rows[] = {
      {"no right to read",
       [](const std::string& box) {
         writeRaw(box, "put fl=e X.0 1\n");
         return chmod(box.c_str(), 0) == 0;
       },
       [] { return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }, "Permission denied"},
      {"a FIFO", [](const std::string& box) { return mkfifo(box.c_str(), 0666) == 0; }, [] { return true; },
       "not a regular file"},
      {"over the read limit",
       [](const std::string& box) {
         writeRaw(box, "");
         // The empty file is stretched to one byte past kFileReadMax, so its size is over the
         // limit.
         return truncate(box.c_str(), static_cast<off_t>(kFileReadMax) + 1) == 0;
       },
       [] { return true; }, "more than 64 MiB"},
      {"no descriptor left", [](const std::string& box) {
         writeRaw(box, "put fl=e X.0 1\n");
         return true;
       },
       [] {
         // The lowest free number as the limit: no open can succeed.
         const int lowest = dup(0);
         // stdin must be open. Example: with descriptors 0 to 4 in use, dup gives 5, and a limit
         // of 5 allows only 0 to 4, all taken.
         if (lowest < 0) return false;
         ::close(lowest);
         rlimit r{};
         getrlimit(RLIMIT_NOFILE, &r);
         r.rlim_cur = static_cast<rlim_t>(lowest);
         return setrlimit(RLIMIT_NOFILE, &r) == 0;
       },
       "Too many open files"},
  };
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string sub = dir_ + "/d" + std::to_string(n++);
    // mkdir's mode is cut by the umask, so chmod sets 0777 for the writer and for a reader running
    // as another user.
    ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0777), 0);
    const std::string box = sub + "/box";
    ASSERT_TRUE(row.make(box)) << strerror(errno);
    struct stat before;
    // Kept to show afterwards that the same file, with its size and mode unchanged, still stands
    // at the path.
    ASSERT_EQ(lstat(box.c_str(), &before), 0);
    // A DIM of its own for the writer, so that its notes stay apart from the reader's notes on
    // dim_.
    TdimPtr w = dim_make("W", TdimType::Str, 4);
    {
      std::lock_guard<std::mutex> g(w->linkMutex);
      w->tx().setParams({"FILE", "FILE=" + box});
    }
    params(false, {"FILE", "FILE=" + box});
    // Both run for the same while, and make some looks and lines however
    // late they start; what is checked is what they did.
    const int64_t until = nowMs() + 400;
    // Each child makes at least 1000 tries even if the 400 ms pass before it starts.
    constexpr long kAtLeast = 1000;
    // Runs in a forked copy, so its DIM changes stay in the child; the line count and drop count
    // come back as text over the pipe.
    Tchild writer = spawn([&] {
      long lines = 0;
      while (lines < kAtLeast || nowMs() < until) {
        std::string t = "put fl=e X.1 1";
        ++lines;
        link_fileTx(*w, t);
      }
      std::lock_guard<std::mutex> g(w->linkMutex);
      return std::to_string(lines) + " " +
             std::to_string(droppedIn(w->tx().proc.outMsg, "FILE mailbox \"" + box + "\" still present"));
    });
    Tchild reader = spawn([&]() -> std::string {
      if (!row.restrict()) return "cannot";
      long looks = 0, taken = 0;
      while (looks < kAtLeast || nowMs() < until) {
        std::string got = "x";
        ++looks;
        // A look counts as taking something if it returns true or leaves any text.
        if (link_fileRx(*dim_, got) || !got.empty()) ++taken;
      }
      const std::string msg = outMsg(false);
      const std::string note = "FILE mailbox \"" + box + "\" cannot be read: " + row.why + " ";
      // The report is "taken notes exact looks" followed by the whole message text, which the
      // parsing below ignores but the failure output shows.
      return std::to_string(taken) + " " + std::to_string(count(msg, "cannot be read")) + " " +
             std::to_string(count(msg, note)) + " " + std::to_string(looks) + " " + msg;
    });
    ASSERT_GE(writer.pid, 0);
    ASSERT_GE(reader.pid, 0);
    // Both children already run; collecting the writer first does not hold the reader back.
    const std::string wrote = collect(writer);
    const std::string read = collect(reader);
    if (read == "cannot") {
      std::printf("%s: the reader's restriction cannot be had here; row skipped\n", row.what);
      continue;
    }
    long lines = -1, dropped = -1;
    // A child that reported nothing leaves these at -1, which fails the checks below.
    std::istringstream(wrote) >> lines >> dropped;
    long taken = -1, notes = -1, exact = -1, looks = -1;
    std::istringstream(read) >> taken >> notes >> exact >> looks;
    // The mailbox is the one made, as it was; nothing beside it.
    struct stat after;
    ASSERT_EQ(lstat(box.c_str(), &after), 0) << "the mailbox is gone";
    // Same inode: the reader neither replaced the mailbox nor left a moment in which the writer
    // could put a new one there.
    EXPECT_EQ(after.st_ino, before.st_ino) << "another file stands at the mailbox path";
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(listDir(sub), std::vector<std::string>{"box"});
    // The writer met it every time: every line counted, none written.
    EXPECT_GT(lines, 0);
    // Equal counts mean every line of the writer met the mailbox, so no look of the reader ever
    // freed the path.
    EXPECT_EQ(dropped, lines) << wrote;
    // The reader took nothing and told why, once.
    EXPECT_GT(looks, 0) << read;
    EXPECT_EQ(taken, 0) << read;
    EXPECT_EQ(notes, 1) << read;
    EXPECT_EQ(exact, 1) << read;
  }
}

// The transmit side tells each outage of its folder and its end: a write
// that fails is noted once while it lasts, the first write that works again
// says so, and the next outage is a note of its own.
TEST_F(LinkFns, EachOutageOfTheMailboxFolderIsToldAndSoIsItsEnd) {
  const std::string sub = dir_ + "/out";
  const std::string box = sub + "/box";
  params(true, {"FILE", "FILE=" + box});
  params(false, {"FILE", "FILE=" + box});
  const std::string down = "FILE mailbox \"" + box + "\" cannot be written ";
  const std::string up = "FILE mailbox \"" + box + "\" can be written again ";
  struct Step {
    bool folder;   // the folder is there
    bool written;  // the line is written (else kept)
    // Trace: two steps without the folder give one down note, and the folder back gives the up
    // note; the second outage gives a second down note, and the next write gives the second up
    // note.
    size_t downs, ups;
  } steps[] = {
      {false, false, 1, 0}, {false, false, 1, 0}, {true, true, 1, 1}, {true, true, 1, 1},
      {false, false, 2, 1}, {false, false, 2, 1}, {true, true, 2, 2},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    if (s.folder) {
      // The folder stays across steps 2 and 3, so a folder already there counts too.
      ASSERT_TRUE(mkdir(sub.c_str(), 0755) == 0 || errno == EEXIST);
    } else {
      ASSERT_EQ(std::system(("rm -rf '" + sub + "'").c_str()), 0);
    }
    std::string t = "line";
    EXPECT_EQ(link_fileTx(*dim_, t), s.written);
    const std::string msg = outMsg(true);
    EXPECT_EQ(count(msg, down), s.downs) << msg;
    EXPECT_EQ(count(msg, up), s.ups) << msg;
    if (s.written) {
      std::string got;
      // Each written line is taken, so the next write finds the path free instead of dropping its
      // line.
      EXPECT_TRUE(link_fileRx(*dim_, got));
      EXPECT_EQ(got, "line\n");
    }
  }
}

// ------------------------------------------------------------------ UDP

TEST_F(LinkFns, UdpTransmitSendsOneDatagramOrNamesTheFailure) {
  auto rx = std::make_shared<TlinkUdp>();
  // Port 0 lets the system choose; boundPort reads it back for the send words.
  ASSERT_TRUE(rx->openReceive("127.0.0.1", "0"));
  const std::string port = std::to_string(rx->boundPort());
  auto tx = std::make_shared<TlinkUdp>();
  // The sending socket is not connected, so each datagram goes to the host and port in the side's
  // words.
  ASSERT_TRUE(tx->openTransmit("0.0.0.0"));

  struct Case {
    const char* name;
    TopArrOfAnsiString words;
    std::string text;
    bool socket;
    std::string result;   // the text after the call
    std::string message;  // "" = no note
    bool arrives;
  } cases[] = {
      {"sent", {"UDP", "127.0.0.1", port}, "SEND a b", true, "", "", true},
      {"by name", {"UDP", "localhost", port}, std::string("bin\0\xff", 5), true, "", "", true},
      {"line ends kept", {"UDP", "127.0.0.1", port}, "a\nb\r\nc", true, "", "", true},
      {"empty text", {"UDP", "127.0.0.1", port}, "", true, "", "", false},
      {"no port word", {"UDP", "127.0.0.1"}, "x", true, "ERR_parameters", "parameter error...", false},
      {"kind only", {"UDP"}, "x", true, "ERR_parameters", "parameter error...", false},
      {"bad port", {"UDP", "127.0.0.1", "abc"}, "x", true, "ERR_transmit", "cannot transmit: invalid port ", false},
      {"no socket", {"UDP", "127.0.0.1", port}, "x", false, "ERR_transmit", "cannot transmit: socket not created ",
       false},
      {"too large", {"UDP", "127.0.0.1", port}, std::string(70000, 'z'), true, "ERR_send", "cannot send: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(dim_->linkMutex);
      // Cleared so that each case's note is judged alone.
      dim_->tx().proc.outMsg.clear();
    }
    params(true, c.words);
    object(true, c.socket ? tx : nullptr);
    std::string text = c.text;
    EXPECT_TRUE(link_udpTx(*dim_, text));
    EXPECT_EQ(text, c.result);
    std::string msg = outMsg(true);
    if (c.message.empty()) {
      EXPECT_EQ(msg, "");
    } else {
      // The note follows the bracketed head at a fixed place and does not end in a newline.
      EXPECT_EQ(msg.find("] " + c.message), 24u) << msg;
      EXPECT_NE(msg.back(), '\n');
    }
    std::string got;
    if (c.arrives) {
      ASSERT_TRUE(rx->recvDatagram(got, 1000));
      EXPECT_TRUE(got == c.text);
    } else {
      // The short wait is enough to show that no datagram was sent.
      EXPECT_FALSE(rx->recvDatagram(got, 100));
    }
  }
}

TEST_F(LinkFns, UdpReceiveFilterComparesSenderAddresses) {
  auto rx = std::make_shared<TlinkUdp>();
  ASSERT_TRUE(rx->openReceive("0.0.0.0", "0"));
  const std::string port = std::to_string(rx->boundPort());
  object(false, rx);
  // Senders on three loopback addresses.
  std::shared_ptr<TlinkUdp> from[3];
  for (int i = 0; i < 3; ++i) {
    from[i] = std::make_shared<TlinkUdp>();
    // Three sources: every 127.x address reaches the loopback listener, so only the sender address
    // differs.
    ASSERT_TRUE(from[i]->openTransmit("127.0.0." + std::to_string(i + 1)));
    ASSERT_TRUE(from[i]->connect("127.0.0.1", port));
  }
  struct Case {
    std::string filter;
    bool accept[3];
  } cases[] = {
      {"ANY", {true, true, true}},
      {"any", {true, true, true}},
      {"127.0.0.1", {true, false, false}},
      {"127.0.0.1/127.0.0.3", {true, false, true}},
      {"/127.0.0.2/", {false, true, false}},
      {"10.0.0.1/ANY", {true, true, true}},
      {"127.0.0.10", {false, false, false}},
      {"", {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    params(false, {"UDP", c.filter, port});
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const std::string line = "WRITE X.0 " + std::to_string(i);
      ASSERT_EQ(from[i]->sendString(line), static_cast<int>(line.size()));
      // A fresh last-receive time keeps the silence check out of these cases.
      int64_t lastRx = clk_monoMs();
      std::string text = "x";
      EXPECT_EQ(link_udpRx(*dim_, text, lastRx), c.accept[i]);
      // A refused datagram leaves empty text, not the "x" it started with.
      EXPECT_EQ(text, c.accept[i] ? line : "");
      // A refused datagram is consumed: nothing is left for the next call.
      EXPECT_FALSE(rx->canRead(0));
    }
  }
  EXPECT_EQ(outMsg(false), "");
}

TEST_F(LinkFns, UdpReceiveReportsSilenceAfter15Seconds) {
  auto rx = std::make_shared<TlinkUdp>();
  ASSERT_TRUE(rx->openReceive("127.0.0.1", "0"));
  auto tx = std::make_shared<TlinkUdp>();
  ASSERT_TRUE(tx->openTransmit("127.0.0.1"));
  ASSERT_TRUE(tx->connect("127.0.0.1", std::to_string(rx->boundPort())));
  params(false, {"UDP", "ANY", std::to_string(rx->boundPort())});
  object(false, rx);
  // Starts well above zero so that fake times never come near zero.
  fakeNow = 1000000;
  clk_setMonoClock(fakeClock);
  int64_t lastRx = fakeNow;

  struct Step {
    int64_t advanceMs;
    bool send;
    bool result;
    std::string text;
  } steps[] = {
      {0, false, true, ""},
      {15000, false, true, ""},  // exactly 15 s: not yet
      {1, false, false, "ERR_timeout"},
      {5000, false, false, "ERR_timeout"},  // again on every silent pass
      {0, true, true, "alive"},             // a datagram restarts the clock
      {14000, false, true, ""},
      {1001, false, false, "ERR_timeout"},
  };
  int64_t start = nowMs();
  for (const Step& s : steps) {
    // The trace shows fake milliseconds since the start.
    SCOPED_TRACE(fakeNow - 1000000);
    fakeNow += s.advanceMs;
    if (s.send) {
      ASSERT_EQ(tx->sendString(s.text), static_cast<int>(s.text.size()));
    }
    std::string text = "x";
    EXPECT_EQ(link_udpRx(*dim_, text, lastRx), s.result);
    EXPECT_EQ(text, s.text);
    if (s.send) {
      // A received datagram sets lastRx to the fake clock's time.
      EXPECT_EQ(lastRx, fakeNow.load());
    }
  }
  // Each silent pass waits its one second, no longer.
  EXPECT_LT(nowMs() - start, 8000);

  // A receive side without its socket reports silence too, without waiting.
  object(false, nullptr);
  lastRx = fakeNow;
  std::string text;
  int64_t t0 = nowMs();
  // A fresh lastRx with no time passed is not silence yet, even without a socket.
  EXPECT_TRUE(link_udpRx(*dim_, text, lastRx));
  fakeNow += 15001;
  EXPECT_FALSE(link_udpRx(*dim_, text, lastRx));
  EXPECT_EQ(text, "ERR_timeout");
  // Without a socket there is no one-second wait for a datagram, so both calls return at once.
  EXPECT_LT(nowMs() - t0, 1000);
}

TEST_F(LinkFns, UdpRoundTripCarriesBinaryAndLargeTexts) {
  auto a = std::make_shared<TlinkUdp>();
  auto b = std::make_shared<TlinkUdp>();
  ASSERT_TRUE(b->openReceive("127.0.0.1", "0"));
  ASSERT_TRUE(a->openTransmit("0.0.0.0"));
  params(true, {"UDP", "127.0.0.1", std::to_string(b->boundPort())});
  params(false, {"UDP", "127.0.0.1", std::to_string(b->boundPort())});
  object(true, a);
  object(false, b);
  std::string every;
  // Every byte value once, including zero, which a C string would cut.
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  // Three payloads: every byte value, the largest datagram the code allows made of zero bytes, and
  // a single byte.
  for (const std::string& payload : {every, std::string(kUdpMaxDatagram, '\0'), std::string("x")}) {
    SCOPED_TRACE(payload.size());
    std::string t = payload;
    ASSERT_TRUE(link_udpTx(*dim_, t));
    // A successful send leaves empty text; on failure the ERR_ text and the note show.
    ASSERT_EQ(t, "") << outMsg(true);
    int64_t lastRx = clk_monoMs();
    std::string got;
    ASSERT_TRUE(link_udpRx(*dim_, got, lastRx));
    EXPECT_TRUE(got == payload);
  }
}
