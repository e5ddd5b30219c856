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

}  // namespace
