// Saving a data log whatever its file: one past the size the whole-file
// readers take, reached plainly or through a symbolic link, keeps its newest
// part; one in a folder the program may not write is written in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "process/process_internal.h"
#include "support/e2e.h"
#include "support/small_disk.h"

namespace {

std::string contentOf(const std::string& path) {
  std::string data, err;
  return file_readAll(path, data, err) ? data : err;
}

// The records of an old log at the end of a sparse file past the readers'
// limit (64 MiB of nothing before them).
const std::string kOldTail =
    "\n<PUT>\n[2024.01.01.00.00.00.000] \nold 1\n\n<PUT>\n[2024.01.01.00.00.01.000] \nold 2\n\n";

void makeBigLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const off_t at = static_cast<off_t>(kFileReadMax) + (1 << 20);
  ASSERT_EQ(::pwrite(fd, kOldTail.data(), kOldTail.size(), at), static_cast<ssize_t>(kOldTail.size()));
  ::close(fd);
}

TEST(LogSaveFile, ALogPastTheReadLimitKeepsItsNewestPart) {
  struct Case {
    const char* name;
    bool throughLink;
  };
  for (const Case c : {Case{"the file itself", false}, Case{"a link to it", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.file("big.log");
    makeBigLog(target);
    std::string name = target;
    if (c.throughLink) {
      name = dir.file("tx.log");
      ASSERT_EQ(::symlink("big.log", name.c_str()), 0);
    }
    const std::string added = "\n<PUT>\n[2024.01.01.00.00.02.000] \nnew 3\n";
    std::string err;
    proc_mainThread_saveLogFile(err, added, name, 1);
    EXPECT_EQ(err, "");
    // The newest 1024 characters of old content and new records, then LF:
    // the old records are there, behind the nothing the file began with.
    const std::string all = std::string(1024, '\0') + kOldTail + added;
    EXPECT_TRUE(contentOf(target) == all.substr(all.size() - 1024) + "\n") << contentOf(target).size() << " bytes";
    struct stat st;
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.throughLink);
  }
}

TEST(LogSaveFile, ALogInAFolderItMayNotWriteIsWrittenInPlace) {
  if (!disk_canBeOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string f = dir.file("tx.log");
  dir.write("tx.log", kOldTail);
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  struct stat before;
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  const std::string added = "\n<PUT>\n[2024.01.01.00.00.02.000] \nnew 3\n";
  EXPECT_EQ(disk_asOtherUser([&] {
              std::string err;
              proc_mainThread_saveLogFile(err, added, f, 100);
              return err;
            }),
            "");
  EXPECT_EQ(contentOf(f), kOldTail + added + "\n");
  struct stat after;
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
