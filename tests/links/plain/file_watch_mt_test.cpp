// A FILE receive side never reads later than a look at every pass would:
// whatever happens to its mailbox's folder (the folder above renamed and
// made again, a file system mounted on it, a symbolic link naming it
// switched, a directory at the mailbox path, a writer that holds the
// mailbox open, a folder on a file system whose changes are not reported),
// the next mailbox is taken within about a second, and a line sent every
// second all arrive. The program watches with one inotify instance, and a
// side wakes only for its own mailbox.
#include "links/link_fixture.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <vector>

#include "common/files.h"
#include "links/plain/file_watch.h"
#include "support/namespaces.h"

namespace {

constexpr const char* kInsideVar = "ZAVOR_FILE_WATCH_NS";
// A mailbox is to be taken within this (about a second, with room for a
// loaded machine); a side that waited for a fallback look took 9 s and more.
constexpr int64_t kTakenWithinMs = 3000;
// Lines sent one a second after the change.
constexpr int kLines = 4;

class FileWatch : public LinkTest {
 public:
  void TearDown() override {
    filewatch_resetLocalTypes();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    LinkTest::TearDown();
  }
  int64_t passes(const std::string& name) { return dim(name)->rx().proc.cycles.load(); }
  void mkdirs(const std::string& p) { ASSERT_EQ(system(("mkdir -p '" + p + "'").c_str()), 0) << p; }
  // R receives from box, T sends to it, both at 10 ms (R and T, or the
  // names given).
  void openPair(const std::string& box, const std::string& r = "R", const std::string& t = "T") {
    r_ = r;
    t_ = t;
    newDim(r_);
    newDim(t_);
    ASSERT_EQ(exec("com fl=e dim=" + r_ + " rxms=10 rxconn rxon rx FILE FILE=" + box), "0");
    ASSERT_EQ(exec("com fl=e dim=" + t_ + " txms=10 txconn txon tx FILE FILE=" + box), "0");
    ASSERT_TRUE(waitFor([&] { return runs(r_, false) && runs(t_, true); }));
  }
  int got(int i) { return get(r_ + "." + std::to_string(i)); }
  void send(int i) {
    ASSERT_EQ(exec("send fl=e " + t_ + " put fl=e " + r_ + "." + std::to_string(i) + " " + std::to_string(i)), "0");
  }
  // A line sent now is taken within the bound.
  void takenSoon(int i, const std::string& what) {
    const int64_t t0 = clk_monoMs();
    send(i);
    EXPECT_TRUE(waitFor([&] { return got(i) == i; }, kTakenWithinMs))
        << what << ": not taken within " << kTakenWithinMs << " ms\n"
        << outMsg(r_, false) << outMsg(t_, true);
    last_ms = clk_monoMs() - t0;
  }
  // Lines from..from+kLines-1 sent one a second: every one arrives.
  void sequenceArrives(int from, const std::string& what) {
    for (int i = from; i < from + kLines; ++i) {
      send(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    int arrived = 0;
    waitFor([&] {
      arrived = 0;
      for (int i = from; i < from + kLines; ++i) arrived += got(i) == i;
      return arrived == kLines;
    }, kTakenWithinMs);
    EXPECT_EQ(arrived, kLines) << what << ": lines sent a second apart were lost\n"
                               << outMsg(r_, false) << outMsg(t_, true);
  }
  bool mountTmpfs(const std::string& at) {
    if (::mount("zavor_test", at.c_str(), "tmpfs", 0, "mode=0700") != 0) return false;
    mounts_.push_back(at);
    return true;
  }
  int64_t last_ms = 0;
  std::vector<std::string> mounts_;
  std::string r_ = "R", t_ = "T";
};

// One row: how the folder is laid out (the mailbox path both sides use), and
// what happens to it while the sides run.
struct Trow {
  const char* what;
  std::function<std::string(FileWatch&, const std::string& base)> layout;
  std::function<void(FileWatch&, const std::string& base)> change;
};

void runRow(FileWatch& t, const Trow& row, const std::string& base, const std::string& tag) {
  SCOPED_TRACE(row.what);
  const std::string box = row.layout(t, base);
  t.openPair(box, "R" + tag, "T" + tag);
  // Before the change the link carries lines.
  t.takenSoon(1, std::string(row.what) + ", before the change");
  // The side is idle when the change comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  row.change(t, base);
  t.takenSoon(2, std::string(row.what) + ", the first line after the change");
  std::printf("%s: the next mailbox taken %lld ms after it was sent\n", row.what, static_cast<long long>(t.last_ms));
  t.sequenceArrives(3, row.what);
}

std::vector<Trow> rows() {
  return {
      {"the folder above renamed and made again",
       [](FileWatch& t, const std::string& b) {
         t.mkdirs(b + "/up/in");
         return b + "/up/in/box";
       },
       [](FileWatch& t, const std::string& b) {
         ASSERT_EQ(std::rename((b + "/up").c_str(), (b + "/up.old").c_str()), 0);
         t.mkdirs(b + "/up/in");
       }},
      {"the mailbox's own folder renamed and made again",
       [](FileWatch& t, const std::string& b) {
         t.mkdirs(b + "/in");
         return b + "/in/box";
       },
       [](FileWatch& t, const std::string& b) {
         ASSERT_EQ(std::rename((b + "/in").c_str(), (b + "/in.old").c_str()), 0);
         t.mkdirs(b + "/in");
       }},
      {"a symbolic link naming the folder switched",
       [](FileWatch& t, const std::string& b) {
         t.mkdirs(b + "/a");
         t.mkdirs(b + "/b");
         EXPECT_EQ(::symlink("a", (b + "/cur").c_str()), 0);
         return b + "/cur/box";
       },
       [](FileWatch&, const std::string& b) {
         ASSERT_EQ(::symlink("b", (b + "/next").c_str()), 0);
         ASSERT_EQ(std::rename((b + "/next").c_str(), (b + "/cur").c_str()), 0);
       }},
  };
}

TEST_F(FileWatch, TheNextMailboxIsTakenWithinASecondWhateverHappensToTheFolder) {
  procRun();
  const std::vector<Trow> table = rows();
  for (size_t i = 0; i < table.size(); ++i) {
    runRow(*this, table[i], path("c" + std::to_string(i)), std::to_string(i));
    exec("com fl=e dim=_ALL_ off");
    if (HasFatalFailure()) return;
  }
}

// A file system mounted on the folder: in a mount namespace of the test's
// own (the outer test starts it).
TEST_F(FileWatch, MountedOnTheFolderInside) {
  if (!ns_inside(kInsideVar)) GTEST_SKIP() << "runs only inside the test's own mount namespace";
  procRun();
  const Trow row{"a file system mounted on the folder",
                 [](FileWatch& t, const std::string& b) {
                   t.mkdirs(b + "/in");
                   return b + "/in/box";
                 },
                 [](FileWatch& t, const std::string& b) { ASSERT_TRUE(t.mountTmpfs(b + "/in")) << strerror(errno); }};
  runRow(*this, row, path("m"), "M");
  // And unmounted again: the folder below is the mailbox's folder again.
  exec("com fl=e dim=_ALL_ off");
  const Trow back{"the file system unmounted again",
                  [](FileWatch& t, const std::string& b) {
                    t.mkdirs(b + "/in");
                    EXPECT_TRUE(t.mountTmpfs(b + "/in")) << strerror(errno);
                    return b + "/in/box";
                  },
                  [](FileWatch& t, const std::string& b) {
                    ASSERT_EQ(::umount2((b + "/in").c_str(), MNT_DETACH), 0) << strerror(errno);
                    t.mounts_.pop_back();
                  }};
  runRow(*this, back, path("u"), "U");
}

TEST_F(FileWatch, MountedOnTheFolder) {
  ns_runInside(kInsideVar, "-rm", "FileWatch.MountedOnTheFolderInside", "a file system mounted on the folder");
}

// A directory put at the mailbox path is told within about a pass; once it
// is gone, lines go again.
TEST_F(FileWatch, ADirectoryAtTheMailboxPathIsToldWithinAPass) {
  procRun();
  const std::string box = path("box");
  openPair(box);
  takenSoon(1, "before the directory");
  // The side is idle when the directory comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::mkdir(box.c_str(), 0700), 0);
  const std::string note = "FILE mailbox \"" + box + "\" is a directory ";
  EXPECT_TRUE(waitFor([&] { return outMsg("R", false).find(note) != std::string::npos; }, kTakenWithinMs))
      << outMsg("R", false);
  ASSERT_EQ(::rmdir(box.c_str()), 0);
  sequenceArrives(2, "after the directory went");
}

// A mailbox its writer holds open is taken once closed or, at the latest,
// once it has not changed for a second; an empty one waits for its close.
TEST_F(FileWatch, AMailboxItsWriterHoldsOpenIsTakenWithinASecondOfItsLastChange) {
  procRun();
  const std::string box = path("box");
  openPair(box);
  takenSoon(1, "before the writer");
  // The side is idle when the writer comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Written in place and held open.
  int fd = ::open(box.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const std::string line = "put fl=e R.2 2\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_TRUE(waitFor([&] { return get("R.2") == 2; }, kTakenWithinMs)) << outMsg("R", false);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // An empty one held open stays until its writer writes and closes it.
  fd = ::open(box.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(::access(box.c_str(), F_OK), 0) << "an empty mailbox its writer holds open was taken";
  const std::string line3 = "put fl=e R.3 3\n";
  ASSERT_EQ(::write(fd, line3.data(), line3.size()), static_cast<ssize_t>(line3.size()));
  ::close(fd);
  EXPECT_TRUE(waitFor([&] { return get("R.3") == 3; }, kTakenWithinMs)) << outMsg("R", false);
  sequenceArrives(4, "after the writer");
}

// On a file system whose changes a watch would not all see (the seam says
// none is local), the side looks at every pass, as without a watch.
TEST_F(FileWatch, AFolderOnAFileSystemThatIsNotLocalIsLookedAtEveryPass) {
  filewatch_setLocalTypes({});
  procRun();
  const std::string box = path("box");
  openPair(box);
  takenSoon(1, "not local");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t before = passes("R");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // At RXMS=10 about 100 looks a second; a side that waited for events
  // would make next to none.
  EXPECT_GE(passes("R") - before, 20);
  sequenceArrives(2, "not local");
  // A folder that the seam counts as local again is watched within a second
  // or so, and the side sleeps.
  filewatch_resetLocalTypes();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int64_t idle0 = passes("R");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(passes("R") - idle0, 10);
  takenSoon(9, "local again");
}

// The descriptors of this process that are inotify instances.
int inotifyInstances() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char buf[256];
    const std::string p = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (len <= 0) continue;
    buf[len] = 0;
    if (std::string(buf) == "anon_inode:inotify") ++n;
  }
  ::closedir(d);
  return n;
}

// Twenty sides in one folder: one inotify instance serves them all, and 200
// files of other names written there wake none of them.
TEST_F(FileWatch, WritesOfOtherFilesInTheFolderWakeNoSide) {
  procRun();
  constexpr int kSides = 20;
  for (int i = 0; i < kSides; ++i) {
    const std::string n = "S" + std::to_string(i);
    newDim(n);
    ASSERT_EQ(exec("com fl=e dim=" + n + " rxms=10 rxconn rxon rx FILE FILE=" + path("box" + std::to_string(i))),
              "0");
  }
  for (int i = 0; i < kSides; ++i) ASSERT_TRUE(waitFor([&] { return runs("S" + std::to_string(i), false); }));
  EXPECT_LE(inotifyInstances(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto all = [&] {
    int64_t n = 0;
    for (int i = 0; i < kSides; ++i) n += passes("S" + std::to_string(i));
    return n;
  };
  const int64_t before = all();
  const uint64_t wakes0 = filewatch_sideWakeups();
  for (int i = 0; i < 200; ++i) {
    std::ofstream f(path("other" + std::to_string(i)));
    f << "x\n";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Each side may pass once by its own longest idle wait meanwhile.
  EXPECT_LE(all() - before, kSides) << "passes of " << kSides << " sides during 200 writes of other files";
  EXPECT_EQ(filewatch_sideWakeups() - wakes0, 0u);
  // Their own mailboxes still wake them.
  {
    std::ofstream f(path("box7"));
    f << "put fl=e S7.1 7\n";
  }
  EXPECT_TRUE(waitFor([&] { return get("S7.1") == 7; }, kTakenWithinMs)) << outMsg("S7", false);
}

// A mailbox the side cannot read is left where it is and looked at again
// after the side's sleep time: the side's looks make no event that wakes it
// (a side that woke itself would pass as fast as it can), and a mailbox that
// becomes readable without an event is taken at a look of its own.
TEST_F(FileWatch, AnUnreadableMailboxIsLookedAtOnceAPassAndWakesNothing) {
  struct Row {
    const char* what;
    std::function<void(const std::string& box, const std::string& line)> make;
    std::function<void(const std::string& box, const std::string& line)> mend;  // makes it readable, with line
    bool eventless;  // the mend makes no event the side wakes for
  };
  const Row rows[] = {
      {"a FIFO", [](const std::string& box, const std::string&) { ASSERT_EQ(::mkfifo(box.c_str(), 0600), 0); },
       [](const std::string& box, const std::string& line) {
         {
           std::ofstream f(box + ".new");
           f << line;
         }
         ASSERT_EQ(std::rename((box + ".new").c_str(), box.c_str()), 0);
       },
       false},
      {"over the read limit",
       [](const std::string& box, const std::string& line) {
         {
           std::ofstream f(box);
           f << line;
         }
         ASSERT_EQ(::truncate(box.c_str(), static_cast<off_t>(kFileReadMax) + 1), 0);
       },
       // Cut back to its line: a change the watch does not report.
       [](const std::string& box, const std::string& line) {
         ASSERT_EQ(::truncate(box.c_str(), static_cast<off_t>(line.size())), 0);
       },
       true},
  };
  procRun();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string r = "R" + std::to_string(n);
    const std::string box = path("box" + std::to_string(n++));
    const std::string line = "put fl=e " + r + ".1 1\n";
    newDim(r);
    ASSERT_EQ(exec("com fl=e dim=" + r + " rxms=10 rxconn rxon rx FILE FILE=" + box), "0");
    ASSERT_TRUE(waitFor([&] { return runs(r, false); }));
    row.make(box, line);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return outMsg(r, false).find("cannot be read") != std::string::npos; }))
        << outMsg(r, false);
    // Twenty looks by the side's own time, none of them woken by the watch.
    const uint64_t wakes0 = filewatch_sideWakeups();
    EXPECT_TRUE(waitPasses([&] { return passes(r); }, 20)) << "the side does not look again by itself";
    EXPECT_EQ(filewatch_sideWakeups() - wakes0, 0u) << "the side's looks woke it";
    const std::string msg = outMsg(r, false);
    EXPECT_EQ(msg.find("cannot be read"), msg.rfind("cannot be read")) << msg;
    row.mend(box, line);
    if (HasFatalFailure()) return;
    if (row.eventless) {
      // Taken by the side's next look (the one under way may have come
      // before the change), without an event.
      const uint64_t wakes1 = filewatch_sideWakeups();
      EXPECT_TRUE(waitPasses([&] { return passes(r); }, 2));
      EXPECT_NE(::access(box.c_str(), F_OK), 0) << "not taken at the side's looks";
      EXPECT_EQ(filewatch_sideWakeups() - wakes1, 0u);
    }
    EXPECT_TRUE(waitFor([&] { return get(r + ".1") == 1; })) << outMsg(r, false);
    exec("com fl=e dim=" + r + " off");
    exec("com fl=e dim=" + r + " disc");
  }
}

// A side's watch on its own, without the side's thread: what the side may take.
class FileWatchSide : public FileWatch {
 protected:
  void SetUp() override {
    FileWatch::SetUp();
    dim_ = dim_make("W", TdimType::Str, 4);
  }
  void TearDown() override {
    filewatch_holdEvents(false);
    watch_.reset();
    FileWatch::TearDown();
  }
  void watch(const std::string& box) {
    watch_ = std::make_unique<TfileWatch>(dim_, box);
    ASSERT_TRUE(waitFor([&] { return watch_->watching(); }));
  }
  // Waits until the watch has woken the side since mark.
  bool wokenSince(uint64_t mark) {
    return waitFor([&] { return filewatch_sideWakeups() > mark; });
  }
  bool mayTake(const std::string& box) {
    int64_t next = -1;
    return watch_->mayTake(box, next);
  }
  TdimPtr dim_;
  std::unique_ptr<TfileWatch> watch_;
};

// A mailbox made by link() or symlink() has no writer to wait for: taken as
// soon as the watch tells of it, empty or not. One made in place is taken
// once its writer closed it.
TEST_F(FileWatchSide, AMailboxNoWriterHoldsOpenIsTakenAtOnce) {
  struct Row {
    const char* what;
    std::function<int(const std::string& src, const std::string& box)> make;  // a descriptor to close, or -1
    bool whole;   // the source file has a line
    bool atOnce;  // may be taken before any close
  };
  const Row rows[] = {
      {"link() of a whole file", [](auto& src, auto& box) { return ::link(src.c_str(), box.c_str()) == 0 ? -1 : -2; },
       true, true},
      {"link() of an empty file", [](auto& src, auto& box) { return ::link(src.c_str(), box.c_str()) == 0 ? -1 : -2; },
       false, true},
      {"symlink() to a whole file",
       [](auto& src, auto& box) { return ::symlink(src.c_str(), box.c_str()) == 0 ? -1 : -2; }, true, true},
      {"symlink() to an empty file",
       [](auto& src, auto& box) { return ::symlink(src.c_str(), box.c_str()) == 0 ? -1 : -2; }, false, true},
      {"made in place and held open, written",
       [](auto&, auto& box) {
         const int fd = ::open(box.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         return fd >= 0 && ::write(fd, "x\n", 2) == 2 ? fd : -2;
       },
       true, false},
      {"made in place and held open, empty",
       [](auto&, auto& box) { return ::open(box.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600); }, false, false},
  };
  const std::string box = path("box");
  watch(box);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string src = path("src" + std::to_string(n++));
    {
      std::ofstream f(src);
      if (row.whole) f << "put fl=e W.0 1\n";
    }
    const uint64_t mark = filewatch_sideWakeups();
    const int fd = row.make(src, box);
    ASSERT_NE(fd, -2) << strerror(errno);
    ASSERT_TRUE(wokenSince(mark));
    EXPECT_EQ(mayTake(box), row.atOnce);
    if (fd >= 0) {
      const uint64_t closed = filewatch_sideWakeups();
      ::close(fd);
      EXPECT_TRUE(wokenSince(closed)) << "the close did not wake the side";
      EXPECT_TRUE(mayTake(box));
    }
    ASSERT_EQ(::unlink(box.c_str()), 0);
  }
}

// Events lost to a full queue tell nothing of a writer: a mailbox whose
// close was among them is taken once it has not changed for a while, empty
// or not, instead of waiting for a close that will not be told.
TEST_F(FileWatchSide, AfterAQueueOverflowAMailboxIsTakenOnceSettled) {
  long queue = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  if (queue <= 0 || queue > 1000000) GTEST_SKIP() << "the queue size " << queue << " is not known or too large";
  const std::string box = path("box");
  const std::string others[2] = {path("other0"), path("other1")};
  for (const std::string& o : others) std::ofstream{o};
  watch(box);
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "written" : "empty");
    const uint64_t mark = filewatch_sideWakeups();
    const int fd = ::open(box.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    if (whole) {
      ASSERT_EQ(::write(fd, "x\n", 2), 2);
    }
    ASSERT_TRUE(wokenSince(mark));
    EXPECT_FALSE(mayTake(box));
    // The close goes among events past the queue's end.
    filewatch_holdEvents(true);
    // Changes to two other files in turn, so that none is merged with the one before.
    for (long i = 0; i <= queue; ++i) ::chmod(others[i % 2].c_str(), i % 4 < 2 ? 0600 : 0644);
    ::close(fd);
    const uint64_t held = filewatch_sideWakeups();
    filewatch_holdEvents(false);
    EXPECT_TRUE(wokenSince(held)) << "the overflow woke no side";
    EXPECT_TRUE(waitFor([&] { return mayTake(box); }, 3 * TfileWatch::kSettleMs))
        << "a mailbox whose close was lost is never taken";
    ASSERT_EQ(::unlink(box.c_str()), 0);
  }
}

constexpr const char* kFreshVar = "ZAVOR_FILE_WATCH_FRESH";

// The scheduler state letters of this process's threads but the calling one.
std::vector<char> otherThreadStates() {
  std::vector<char> states;
  const std::string self = std::to_string(::gettid());
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return states;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size()) states.push_back(all[close + 2]);
  }
  ::closedir(d);
  return states;
}

// The program's first FILE side opened when no descriptor was left: the
// watcher has no wake token then; once descriptors are free again it waits
// (it never runs for ever on nothing to wait for), and a later side is
// watched. Runs in a program of its own, whose first watch this is.
TEST_F(FileWatch, AWatcherMadeWithoutDescriptorsWaitsAndWatchesLater) {
  if (!ns_inside(kFreshVar)) GTEST_SKIP() << "runs only in a program of its own";
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checks open a pipe the first time they meet a
  // type, and fail where no descriptor is left.
  GTEST_SKIP() << "not under the address and undefined-behaviour sanitizers";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  {
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TfileWatch first(TdimPtr(), path("box"));
    EXPECT_FALSE(first.watching());
    first.close();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  }
  // Every other thread is seen waiting at some look (a thread that runs on
  // nothing never is).
  for (int look = 0; look < 200; ++look) {
    const std::vector<char> states = otherThreadStates();
    if (std::all_of(states.begin(), states.end(), [](char c) { return c == 'S'; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_LT(look, 199) << "a thread never waits: " << std::string(states.begin(), states.end());
  }
  TfileWatch later(TdimPtr(), path("box2"));
  EXPECT_TRUE(waitFor([&] { return later.watching(); }, 5000)) << "the side opened later is not watched";
}

TEST_F(FileWatch, AWatcherMadeWithoutDescriptors) {
  if (ns_inside(kFreshVar)) GTEST_SKIP() << "the outer run";
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  EXPECT_EQ(ns_run(std::string(kFreshVar) + "=1 '" + buf +
                   "' --gtest_filter='FileWatch.AWatcherMadeWithoutDescriptorsWaitsAndWatchesLater'"),
            0)
      << "the run in a program of its own failed (output above)";
}

}  // namespace
