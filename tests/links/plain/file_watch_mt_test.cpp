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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <vector>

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

}  // namespace
