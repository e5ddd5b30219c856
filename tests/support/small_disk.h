// A small filesystem of a test's own, to be filled, freed and made read-only
// under a running program: a tmpfs mounted inside the test's private mount
// namespace (see namespaces.h; disk_nsFlags gives the unshare flags). And a
// piece of a test run as another user, for files this process could not
// give their owner or folders it may not write (root only: as root nothing
// is refused).
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

// The unshare flags of the namespace: as root a mount namespace alone, so
// that another user can still be taken on inside; else a user namespace too.
inline const char* disk_nsFlags() { return ::geteuid() == 0 ? "-m" : "-rm"; }

class SmallDisk {
 public:
  SmallDisk() = default;
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // Mounts a tmpfs of kb KiB on the folder at (which must exist), open to
  // every user (mode 1777); false with errno set when it cannot.
  bool mount(const std::string& at, size_t kb) {
    const std::string opts = "size=" + std::to_string(kb) + "k,mode=1777";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
    dir_ = at;
    opts_ = opts;
    return true;
  }
  // Mounts it on a folder "fs" made in the folder parent, which is opened
  // to other users (a test's scratch folder).
  bool mountIn(const std::string& parent, size_t kb) {
    if (::chmod(parent.c_str(), 0755) != 0) return false;
    const std::string at = parent + "/fs";
    return ::mkdir(at.c_str(), 0755) == 0 && mount(at, kb);
  }
  const std::string& dir() const { return dir_; }
  // A file on it that every user may write, with the given text; its path
  // ("" when it could not be made).
  std::string put(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "";
    const bool ok =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, 0666) == 0;
    return ::close(fd) == 0 && ok ? path : "";
  }
  // Fills it: a file of its own written until the filesystem takes no more.
  // Any user may fill and free it.
  bool fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    for (;;) {
      const ssize_t w = ::write(fd, block.data(), block.size());
      if (w > 0) continue;
      const bool full = w < 0 && (errno == ENOSPC || errno == EDQUOT);
      ::close(fd);
      return full;
    }
  }
  void free() const { ::unlink(filler().c_str()); }
  // Remounts it read-only, or writable again (root or the namespace's own user).
  bool readOnly(bool ro) const {
    const unsigned long flags = MS_REMOUNT | (ro ? MS_RDONLY : 0);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, opts_.c_str()) == 0;
  }

 private:
  std::string filler() const { return dir_ + "/filler"; }
  std::string dir_, opts_;
};

// Whether this process can act as another user: it is root, and user 65534
// exists in its user namespace (not so in one made for a user other than root).
inline bool disk_canBeOtherUser() {
  if (::geteuid() != 0) return false;
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 0, outside = 0, count = 0;
  while (map >> inside >> outside >> count)
    if (inside <= 65534 && 65534 - inside < count) return true;
  return false;
}

// Runs fn in a child process as user and group 65534 and returns what fn
// returned (empty: all went well; else what did not), or why it did not run.
inline std::string disk_asOtherUser(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(p[0]);
    std::string r;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      r = "cannot become user 65534";
    else
      r = fn();
    const char* s = r.data();
    size_t n = r.size();
    while (n > 0) {
      const ssize_t w = ::write(p[1], s, n);
      if (w <= 0) break;
      s += w;
      n -= static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(p[0], buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "the child ended abnormally";
  return out;
}
