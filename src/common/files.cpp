#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/random.h"
#include "common/text.h"

namespace {

std::string errText(char digit, const std::string& name, const char* ending) {
  return std::string("Err.") + digit + ": file \"" + name + "\" " + ending;
}

}  // namespace

std::string file_currentDir() {
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return "";
  std::string d = buf;
  if (d.empty() || d.back() != '/') d.push_back('/');
  return d;
}

std::string file_shownPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return file_currentDir() + path;
}

std::string file_joinedPath(const std::string& path) {
  const size_t from = path.find_first_not_of('/');
  return file_currentDir() + (from == std::string::npos ? std::string() : path.substr(from));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Reads the regular file at path whole, through buffer: buffer.grow(n) gives
// room for n bytes keeping what was read, buffer.fit(n) ends the read at n
// bytes, buffer.drop() lets go after a failure. The file's size is only a
// hint (files of /proc show 0, a file may grow while it is read): the first
// buffer is one byte longer, so one read fills it and the next, which gives
// nothing, sees the end; when that byte is filled the buffer grows. The read
// stops one byte past the cap.
template <class Buffer>
bool readWhole(const std::string& path, Buffer& buffer, std::string& err) {
  err.clear();
  // Non-blocking, so that opening a FIFO never waits for its writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    err = errno == ENOENT || errno == ENOTDIR || path.empty() ? errText('1', path, "not found.")
                                                              : errText('3', path, "I/O error.");
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = errText('3', path, "I/O error.");
    return false;
  }
  const auto shown = static_cast<size_t>(st.st_size > 0 ? st.st_size : 0);
  size_t room = shown > 0 ? std::min(shown, kFileReadMax) + 1 : 4096, n = 0;
  char* p = buffer.grow(room);
  for (;;) {
    if (n == room) {
      room = std::min(room * 2, kFileReadMax + 1);
      p = buffer.grow(room);
    }
    ssize_t r = ::read(fd, p + n, room - n);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) break;
    n += r > 0 ? static_cast<size_t>(r) : 0;
    if (r < 0 || n > kFileReadMax) {
      err = errText('2', path, "read error.");
      buffer.drop();
      return false;
    }
  }
  buffer.fit(n);
  return true;
}

struct StringBuffer {
  std::string& s;
  char* grow(size_t n) {
    s.resize(n);
    return s.data();
  }
  void fit(size_t n) {
    s.resize(n);
    // A buffer that grew by doubling gives back what the text does not fill.
    if (s.capacity() > 4096 && s.capacity() - n > n / 8) s.shrink_to_fit();
  }
  void drop() {
    s.clear();
    s.shrink_to_fit();
  }
};

// From this size on a file's bytes get a mapping of their own, in huge pages
// where the system gives them.
constexpr size_t kMappedFrom = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

}  // namespace

bool file_readAll(const std::string& path, std::string& data, std::string& err) {
  data.clear();
  StringBuffer b{data};
  return readWhole(path, b, err);
}

TfileData::~TfileData() { clear(); }

void TfileData::clear() {
  if (map_) ::munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
  bytes_ = nullptr;
  size_ = 0;
  small_.clear();
  small_.shrink_to_fit();
}

void TfileData::adopt(std::string text) {
  clear();
  small_ = std::move(text);
  bytes_ = small_.data();
  size_ = small_.size();
}

char* TfileData::grow(size_t n) {
  if (!map_ && n < kMappedFrom) {
    small_.resize(n);
    bytes_ = small_.data();
    size_ = n;
    return small_.data();
  }
  // A new mapping, one huge page longer than the run of huge pages the
  // bytes need, so that an aligned run fits in it; what was read moves over.
  const size_t run = (n + kHugePage - 1) / kHugePage * kHugePage;
  void* m = ::mmap(nullptr, run + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<char*>(m);
  char* at = base + (kHugePage - reinterpret_cast<uintptr_t>(base) % kHugePage) % kHugePage;
  ::madvise(at, run, MADV_HUGEPAGE);  // a hint: without huge pages the mapping works as well
  if (size_) std::memcpy(at, bytes_, size_);
  clear();
  map_ = base;
  mapped_ = run + kHugePage;
  bytes_ = at;
  size_ = n;
  return at;
}

void TfileData::fit(size_t n) {
  size_ = n;
  if (!map_) {
    small_.resize(n);
    bytes_ = small_.data();
  }
}

void TfileData::drop() { clear(); }

bool file_readData(const std::string& path, TfileData& data, std::string& err) {
  data.clear();
  return readWhole(path, data, err);
}

namespace {

// The path a write lands on: symbolic links are followed to their last
// target, which may be missing. False when the chain is too long or cannot be read.
bool followLinks(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return false;
    link.resize(static_cast<size_t>(n));
    // A relative link is relative to the folder that holds it.
    size_t slash = target.rfind('/');
    target = link[0] == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
  }
  return false;
}

// Writes all of data to fd; a descriptor that takes nothing for a second
// (a FIFO whose reader stopped) fails the write.
bool writeFd(int fd, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pf {
        fd, POLLOUT, 0
      };
      if (::poll(&pf, 1, 1000) > 0) continue;
    }
    return false;
  }
  return true;
}

// Writes the file itself: a device node or FIFO, which must never be
// replaced, or (truncate) a regular file whose owner a new file could not
// keep. Opening does not wait: a FIFO without a reader is refused.
bool writeThrough(const std::string& target, const std::string& path, const std::string& data, std::string& err,
                  bool truncate = false) {
  int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
  if (fd < 0) {
    err = errText('3', path, "I/O error.");
    return false;
  }
  bool ok = writeFd(fd, data);
  if (::close(fd) != 0) ok = false;
  if (!ok) err = errText('2', path, "write error.");
  return ok;
}

}  // namespace

bool file_writeAtomic(const std::string& path, const std::string& data, std::string& err, int mode) {
  err.clear();
  std::string target;
  if (path.empty() || !followLinks(path, target)) {
    err = errText('3', path, "I/O error.");
    return false;
  }
  // What the name stands for, as the system follows it (also through links
  // of /proc that name no path, such as /dev/stdout).
  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    // Folders and block devices are refused; a character device or a FIFO
    // takes the data as it is.
    if (S_ISCHR(old.st_mode) || S_ISFIFO(old.st_mode)) return writeThrough(path, path, data, err);
    err = errText('3', path, "I/O error.");
    return false;
  }
  struct stat at;
  if (exists && (::stat(target.c_str(), &at) != 0 || at.st_dev != old.st_dev || at.st_ino != old.st_ino)) {
    // A regular file that no path names (a deleted file held open): nothing to rename over.
    err = errText('3', path, "I/O error.");
    return false;
  }
  // A regular or a missing file: a temporary file beside the link's target,
  // renamed into place, so a failure part way never loses the old content.
  std::string tmp = target + ".tmp" + std::to_string(rnd_next());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
  if (fd < 0) {
    err = errText('3', path, "I/O error.");
    return false;
  }
  if (exists) {
    // The file keeps its owner and mode. An owner this process may not give
    // (someone else's file it may write) is kept by writing the file itself.
    struct stat mine;
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return writeThrough(target, path, data, err, true);
    }
    // An owner-only mode (files that hold logs before enciphering, or device
    // passwords) also takes group and other rights from an existing file.
    const mode_t keep = (mode & 077) == 0 ? old.st_mode & 07700 : old.st_mode & 07777;
    ::fchmod(fd, keep);
  }
  const bool written = writeFd(fd, data) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) {
    err = errText('2', path, "write error.");
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errText('3', path, "I/O error.");
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool file_readText(const std::string& fileName, std::string& text) {
  std::string data;
  if (!file_readAll(fileName, data, text)) return false;
  text = str_linesToLf(data);
  return true;
}

bool file_writeText(const std::string& fileName, const std::string& text, std::string& errMsg) {
  return file_writeAtomic(fileName, text + "\n", errMsg);
}
