// Writing a named file: what the name stands for is written, never replaced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "support/e2e.h"
#include "support/namespaces.h"
#include "support/small_disk.h"

namespace {

namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Names in a folder other than the given ones: left-over temporary files.
std::vector<std::string> othersIn(const std::string& dir, std::vector<std::string> known) {
  std::vector<std::string> rest;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (std::find(known.begin(), known.end(), n) == known.end()) rest.push_back(n);
  }
  return rest;
}

TEST(FileWrite, RegularFileKeepsModeAndOwner) {
  TempDir dir;
  const std::string f = dir.file("kept.txt");
  dir.write("kept.txt", "old content");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  }
  std::string err;
  ASSERT_TRUE(file_writeText(f, "new", err)) << err;
  EXPECT_EQ(dir.read("kept.txt"), "new\n");
  struct stat st = statOf(f);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // A new file takes the mode it is given (the data logs' 0600); an
  // owner-only mode keeps an existing file to its owner, and its owner.
  ASSERT_TRUE(file_writeAtomic(dir.file("new.log"), "x", err, 0600)) << err;
  EXPECT_EQ(statOf(dir.file("new.log")).st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_TRUE(file_writeAtomic(f, "log", err, 0600)) << err;
  EXPECT_EQ(statOf(f).st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(statOf(f).st_uid, 65534u);
  }
  EXPECT_TRUE(othersIn(dir.path(), {"kept.txt", "new.log"}).empty());
}

TEST(FileWrite, SomeoneElsesWritableFileIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A file of root's that another user may write (group): a file the other
  // user made could not keep root as its owner, so the file itself is written.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string f = dir.file("shared.txt");
  dir.write("shared.txt", "old content, longer than the new");
  ASSERT_EQ(::chown(f.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0660), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::string err;
    _exit(file_writeText(f, "new", err) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read("shared.txt"), "new\n");
  struct stat st = statOf(f);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(othersIn(dir.path(), {"shared.txt"}).empty());
}

TEST(FileWrite, SymbolicLinksStayAndTheirTargetIsWritten) {
  TempDir dir, other;
  other.write("target.txt", "old");
  ASSERT_EQ(::chmod(other.file("target.txt").c_str(), 0640), 0);
  // A chain: an absolute link to a relative one, to the target.
  ASSERT_EQ(::symlink("target.txt", other.file("rel").c_str()), 0);
  ASSERT_EQ(::symlink(other.file("rel").c_str(), dir.file("link").c_str()), 0);
  std::string err;
  ASSERT_TRUE(file_writeText(dir.file("link"), "through the link", err)) << err;
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("link")).st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(other.file("rel")).st_mode));
  EXPECT_EQ(other.read("target.txt"), "through the link\n");
  EXPECT_EQ(statOf(other.file("target.txt")).st_mode & 07777, 0640u);
  // A link to a missing file makes the file where the link points.
  ASSERT_EQ(::symlink("made.txt", dir.file("dangling").c_str()), 0);
  ASSERT_TRUE(file_writeText(dir.file("dangling"), "made", err)) << err;
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("dangling")).st_mode));
  EXPECT_EQ(dir.read("made.txt"), "made\n");
  EXPECT_TRUE(othersIn(dir.path(), {"link", "dangling", "made.txt"}).empty());
  EXPECT_TRUE(othersIn(other.path(), {"rel", "target.txt"}).empty());
  // A loop is refused.
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  EXPECT_FALSE(file_writeText(dir.file("loop"), "x", err));
  EXPECT_EQ(err, "Err.3: file \"" + dir.file("loop") + "\" I/O error.");
}

TEST(FileWrite, DevicesAndFifosAreWrittenThroughFoldersRefused) {
  std::string err;
  TempDir dir;
  // A null device takes the data and stays a device: a node of its own where
  // device nodes can be made, so that a fault never replaces the system's.
  const bool ownNode = ::mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const std::string null = ownNode ? dir.file("null") : "/dev/null";
  if (ownNode) {
    ASSERT_TRUE(file_writeText(null, "discarded", err)) << err;
    EXPECT_TRUE(S_ISCHR(statOf(null).st_mode));
  }
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
  // No reader: refused at once, the FIFO stays.
  EXPECT_FALSE(file_writeText(fifo, "nobody reads", err));
  EXPECT_EQ(err, "Err.3: file \"" + fifo + "\" I/O error.");
  EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
  // With a reader the data goes through it, more than the pipe holds at once.
  const std::string big(1 << 20, 'f');
  std::string got;
  int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  std::thread reader([&] {
    // Until the writer comes a read finds nothing; the reader waits for all of it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[65536];
    while (got.size() < big.size() + 1 && std::chrono::steady_clock::now() < end) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n > 0)
        got.append(buf, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool ok = file_writeText(fifo, big, err);
  reader.join();
  ::close(rfd);
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(got.size(), big.size() + 1);
  EXPECT_TRUE(got == big + "\n");
  EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
  EXPECT_EQ(statOf(fifo).st_mode & 07777, 0640u);
  // A link to a device is followed to the device.
  if (ownNode) {
    ASSERT_EQ(::symlink(null.c_str(), dir.file("tonull").c_str()), 0);
    ASSERT_TRUE(file_writeText(dir.file("tonull"), "x", err)) << err;
    EXPECT_TRUE(S_ISLNK(statOf(dir.file("tonull")).st_mode));
    EXPECT_TRUE(S_ISCHR(statOf(null).st_mode));
  }
  // A link into /proc that names no path (as /dev/stdout does) reaches the pipe itself.
  int pp[2];
  ASSERT_EQ(::pipe(pp), 0);
  const std::string fdLink = "/proc/self/fd/" + std::to_string(pp[1]);
  ASSERT_EQ(::symlink(fdLink.c_str(), dir.file("out").c_str()), 0);
  EXPECT_TRUE(file_writeText(dir.file("out"), "to the pipe", err)) << err;
  char buf[64] = {};
  EXPECT_EQ(::read(pp[0], buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "to the pipe\n");
  ::close(pp[0]);
  ::close(pp[1]);
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("out")).st_mode));
  // A folder is refused and stays.
  EXPECT_FALSE(file_writeText(dir.path(), "x", err));
  EXPECT_EQ(err, "Err.3: file \"" + dir.path() + "\" I/O error.");
  EXPECT_TRUE(othersIn(dir.path(), {"pipe", "null", "tonull", "out"}).empty());
}

// Texts for the rewrites in place: an old one, and new ones longer than it,
// shorter, and the old one continued.
std::string textOf(char c, size_t n) {
  std::string t;
  for (size_t i = 0; t.size() < n; ++i) t += c + std::to_string(i) + "\n";
  t.resize(n);
  return t;
}
const std::string kOld = textOf('o', 3000);
struct NewText {
  const char* name;
  std::string text;
};
const std::vector<NewText> kNewTexts = {
    {"longer", textOf('L', 9000)}, {"shorter", textOf('s', 1500)}, {"continued", kOld + textOf('c', 700)}};

std::string contentOf(const std::string& path) {
  std::string data, err;
  return file_readAll(path, data, err) ? data : err;
}

// Writes text to path (as another user when asked); what went wrong, or "".
std::string rewrite(const std::string& path, const std::string& text, bool otherUser) {
  auto write = [&] {
    std::string err;
    return file_writeAtomic(path, text, err) ? std::string() : "refused: " + err;
  };
  return otherUser ? disk_asOtherUser(write) : write();
}

TEST(FileWrite, AFileNoTemporaryCanReplaceIsRewrittenInPlace) {
  if (!disk_canBeOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    mode_t folderMode;  // the folder is root's
    uid_t fileOwner;
    mode_t fileMode;
  };
  const std::vector<Case> cases = {
      {"its own file in a folder it may not write", 0755, 65534, 0640},
      {"root's file it may write in a shared folder", 01777, 0, 0666},
  };
  for (const auto& c : cases) {
    for (const auto& t : kNewTexts) {
      SCOPED_TRACE(std::string(c.name) + ", " + t.name);
      TempDir dir;
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      const std::string folder = dir.file("in"), f = folder + "/page.txt";
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
      dir.write("in/page.txt", kOld);
      ASSERT_EQ(::chown(f.c_str(), c.fileOwner, c.fileOwner), 0);
      ASSERT_EQ(::chmod(f.c_str(), c.fileMode), 0);
      const struct stat before = statOf(f);
      EXPECT_EQ(rewrite(f, t.text, true), "");
      EXPECT_TRUE(contentOf(f) == t.text) << contentOf(f).size() << " bytes";
      const struct stat after = statOf(f);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, c.fileOwner);
      EXPECT_EQ(after.st_mode & 07777, c.fileMode);
      EXPECT_TRUE(othersIn(folder, {"page.txt"}).empty());
    }
  }
}

constexpr const char* kDiskVar = "ZAVOR_FILES_DISK_NS";

// On a full or read-only filesystem: a text that needs more room than the
// file has is refused and the old text stays whole; one that needs none is
// written whole; once there is room again the longer one is written whole.
TEST(FileWriteOnASmallDisk, FullOrReadOnlyLeavesTheOldTextOrTheWholeNew) {
  if (!ns_inside(kDiskVar)) GTEST_SKIP() << "runs only inside the test's own mount namespace";
  struct Case {
    const char* name;
    bool otherUser;  // root's file, 0666, written by another user: in place
    bool readOnly;
  };
  std::vector<Case> cases = {{"its own file", false, false}, {"a read-only filesystem", false, true}};
  if (disk_canBeOtherUser()) cases.push_back({"root's file another user may write", true, false});
  const std::string& longer = kNewTexts[0].text;
  const std::string& shorter = kNewTexts[1].text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallDisk disk;
    ASSERT_TRUE(disk.mountIn(dir.path(), 256)) << strerror(errno);
    const std::string f = disk.put("page.txt", kOld);
    ASSERT_NE(f, "");
    ASSERT_TRUE(disk.fill());
    if (c.readOnly) {
      ASSERT_TRUE(disk.readOnly(true)) << strerror(errno);
    }
    EXPECT_NE(rewrite(f, longer, c.otherUser), "");
    EXPECT_TRUE(contentOf(f) == kOld) << contentOf(f).size() << " bytes";
    if (c.readOnly) {
      EXPECT_NE(rewrite(f, shorter, c.otherUser), "");
      EXPECT_TRUE(contentOf(f) == kOld);
      ASSERT_TRUE(disk.readOnly(false)) << strerror(errno);
    } else {
      EXPECT_EQ(rewrite(f, shorter, c.otherUser), "");
      EXPECT_TRUE(contentOf(f) == shorter) << contentOf(f).size() << " bytes";
    }
    EXPECT_TRUE(othersIn(disk.dir(), {"page.txt", "filler"}).empty());
    disk.free();
    EXPECT_EQ(rewrite(f, longer, c.otherUser), "");
    EXPECT_TRUE(contentOf(f) == longer) << contentOf(f).size() << " bytes";
    EXPECT_TRUE(othersIn(disk.dir(), {"page.txt"}).empty());
  }
}

TEST(FileWrite, FullOrReadOnlyDiskLeavesTheOldTextOrTheWholeNew) {
  ns_runInside(kDiskVar, disk_nsFlags(), "FileWriteOnASmallDisk.*", "a full or read-only filesystem");
}

TEST(FileRead, TailOfAFileOfAnySize) {
  TempDir dir;
  const std::string f = dir.file("big");
  // Past the limit of the whole-file readers, made sparse.
  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFileReadMax) + 4096), 0);
  ASSERT_EQ(::pwrite(fd, "end\n", 4, static_cast<off_t>(kFileReadMax) + 4092), 4);
  ::close(fd);
  std::string data, err;
  bool whole = true;
  ASSERT_TRUE(file_readTail(f, 6, data, err, &whole)) << err;
  EXPECT_EQ(data, std::string("\0\0end\n", 6));
  EXPECT_FALSE(whole);
  ASSERT_TRUE(file_readTail(f, 0, data, err, &whole)) << err;
  EXPECT_EQ(data, "");
  dir.write("small", "abc");
  ASSERT_TRUE(file_readTail(dir.file("small"), 100, data, err, &whole)) << err;
  EXPECT_EQ(data, "abc");
  EXPECT_TRUE(whole);
  EXPECT_FALSE(file_readTail(dir.file("none"), 100, data, err));
  EXPECT_EQ(err, "Err.1: file \"" + dir.file("none") + "\" not found.");
  EXPECT_FALSE(file_readTail(dir.path(), 100, data, err));
  EXPECT_EQ(err, "Err.3: file \"" + dir.path() + "\" I/O error.");
}

}  // namespace
