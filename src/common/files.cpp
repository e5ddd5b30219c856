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
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/random.h"
#include "common/text.h"

namespace {

std::string errText(char digit, const std::string& name, const std::string& ending) {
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
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the regular file at path for reading (links followed), its stat in
// st; -1 with err set when it is missing, cannot be opened or is no regular
// file. Non-blocking, so that opening a FIFO never waits for its writer.
int openRegular(const std::string& path, struct stat& st, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    err = errno == ENOENT || errno == ENOTDIR || path.empty() ? errText('1', path, "not found.")
                                                              : errText('3', path, "I/O error.");
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    err = errText('3', path, "I/O error.");
    return -1;
  }
  return fd;
}

template <class Buffer>
bool readWhole(const std::string& path, Buffer& buffer, std::string& err) {
  err.clear();
  struct stat st;
  const int fd = openRegular(path, st, err);
  if (fd < 0) return false;
  Closer closer{fd};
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

bool file_readTail(const std::string& path, size_t maxBytes, std::string& data, std::string& err, bool* whole,
                   size_t spare) {
  data.clear();
  err.clear();
  struct stat st;
  const int fd = openRegular(path, st, err);
  if (fd < 0) return false;
  Closer closer{fd};
  const auto size = static_cast<uint64_t>(st.st_size > 0 ? st.st_size : 0);
  const uint64_t from = size > maxBytes ? size - maxBytes : 0;
  if (whole) *whole = from == 0;
  data.reserve(static_cast<size_t>(size - from) + spare);
  data.resize(static_cast<size_t>(size - from));
  size_t n = 0;
  while (n < data.size()) {
    const ssize_t r = ::pread(fd, data.data() + n, data.size() - n, static_cast<off_t>(from + n));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errText('2', path, "read error.");
      data.clear();
      data.shrink_to_fit();
      return false;
    }
    if (r == 0) break;  // cut shorter meanwhile
    n += static_cast<size_t>(r);
  }
  data.resize(n);
  return true;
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
// (a FIFO whose reader stopped) fails the write. On failure errno tells why.
bool writeFd(int fd, const char* p, size_t n) {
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
      errno = EAGAIN;
    }
    if (w == 0) errno = EIO;
    return false;
  }
  return true;
}

// Writes n bytes at offset at; returns how many were written (all of them
// unless a write failed, errno then tells why).
size_t pwriteAll(int fd, const char* p, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

bool preadAll(int fd, char* p, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Writes the file itself: a device node or FIFO, which must never be
// replaced. Opening does not wait: a FIFO without a reader is refused.
bool writeThrough(const std::string& path, const std::string& data, std::string& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    err = errText('3', path, "I/O error.");
    return false;
  }
  bool ok = writeFd(fd, data.data(), data.size());
  if (::close(fd) != 0) ok = false;
  if (!ok) err = errText('2', path, "write error.");
  return ok;
}

// Whether the filesystem that holds path says it has room for n more bytes
// and takes writes (true when it does not say).
bool roomFor(const std::string& path, size_t n) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0 || v.f_frsize == 0) return true;
  if (v.f_flag & ST_RDONLY) return false;
  const uint64_t blocks = ::geteuid() == 0 ? v.f_bfree : v.f_bavail;
  return blocks * v.f_frsize >= n + v.f_frsize;
}

constexpr size_t kInPlaceChunk = size_t(64) << 10;

// Rewrites an existing regular file in place, for a file that no temporary
// can replace: none can be made in its folder (no right to write there),
// the filesystem has no room for a second copy, or a new file could not be
// given the file's owner. The file is never cut before the new text is in
// it whole, and a lack of space can only strike while the old text is
// still untouched:
//  1. The part of the new text that lies past the old end is written first
//     and synced, so every block the new text needs exists. When that fails
//     (a full disk, a quota) the file is cut back to its old length: the old
//     text stays as it was.
//  2. The old bytes are then overwritten where they differ from the new
//     text, a chunk at a time. Those blocks exist already, so a filesystem
//     that overwrites in place has no space to run out of here; only a
//     device error can stop this part way, and the error text then says
//     which bytes hold the new text (the first k) and that the rest is old.
//  3. Only then is what is left of the old text past the new end cut off.
// So a text that continues the old one (a log under its cap) is only
// appended, and one no longer than the old (a log at its cap) needs no
// space at all. keep is the mode the file is to have (set where this
// process may).
bool writeInPlace(const std::string& target, const std::string& path, const struct stat& old, const std::string& data,
                  mode_t keep, std::string& err) {
  bool canRead = true;
  int fd = ::open(target.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    canRead = false;  // write-only: every chunk is written
    fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    err = errText('3', path, "I/O error.");
    return false;
  }
  Closer closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != old.st_dev || st.st_ino != old.st_ino || !S_ISREG(st.st_mode)) {
    err = errText('3', path, "I/O error.");  // replaced meanwhile
    return false;
  }
  if ((st.st_mode & 07777) != keep) (void)::fchmod(fd, keep);
  const auto oldSize = static_cast<uint64_t>(st.st_size > 0 ? st.st_size : 0);
  const uint64_t newSize = data.size();
  if (newSize > oldSize) {
    const auto grow = static_cast<size_t>(newSize - oldSize);
    if (pwriteAll(fd, data.data() + oldSize, grow, oldSize) != grow || ::fsync(fd) != 0) {
      err = errText('2', path,
                    ::ftruncate(fd, static_cast<off_t>(oldSize)) == 0
                        ? "write error."
                        : "write error: the old text is followed by part of the new from byte " +
                              std::to_string(oldSize) + ".");
      return false;
    }
  }
  const auto common = static_cast<size_t>(std::min(oldSize, newSize));
  std::string buf(canRead ? std::min(kInPlaceChunk, common) : 0, '\0');
  bool changed = false;
  for (size_t at = 0; at < common; at += kInPlaceChunk) {
    const size_t len = std::min(kInPlaceChunk, common - at);
    if (canRead && preadAll(fd, buf.data(), len, at) && std::memcmp(buf.data(), data.data() + at, len) == 0) continue;
    const size_t w = pwriteAll(fd, data.data() + at, len, at);
    changed = changed || w > 0;
    if (w == len) continue;
    // Without the part past the old end the file is the new text up to
    // here and the old after it.
    const bool cut = newSize <= oldSize || ::ftruncate(fd, static_cast<off_t>(oldSize)) == 0;
    const uint64_t newBytes = at + w;
    std::string why = "write error.";
    if (changed || !cut) {
      why = "write error: its first " + std::to_string(newBytes) + " bytes hold the new text, ";
      why += cut ? "the rest the old." : "then the old, then the new from byte " + std::to_string(oldSize) + ".";
    }
    err = errText('2', path, why);
    return false;
  }
  if (newSize < oldSize && ::ftruncate(fd, static_cast<off_t>(newSize)) != 0) {
    err = errText('2', path,
                  "write error: the new text is followed by the rest of the old from byte " +
                      std::to_string(newSize) + ".");
    return false;
  }
  if (::fsync(fd) != 0) {
    err = errText('2', path, "write error.");
    return false;
  }
  return true;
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
    if (S_ISCHR(old.st_mode) || S_ISFIFO(old.st_mode)) return writeThrough(path, data, err);
    err = errText('3', path, "I/O error.");
    return false;
  }
  struct stat at;
  if (exists && (::stat(target.c_str(), &at) != 0 || at.st_dev != old.st_dev || at.st_ino != old.st_ino)) {
    // A regular file that no path names (a deleted file held open): nothing to rename over.
    err = errText('3', path, "I/O error.");
    return false;
  }
  // The file keeps its mode; an owner-only mode (files that hold logs before
  // enciphering, or device passwords) also takes group and other rights from
  // an existing file.
  const mode_t keep =
      exists ? ((mode & 077) == 0 ? old.st_mode & 07700 : old.st_mode & 07777) : static_cast<mode_t>(mode);
  // A filesystem without room for a second copy: the file itself may still
  // take the new text, where it needs less room.
  if (exists && !roomFor(target, data.size())) return writeInPlace(target, path, old, data, keep, err);
  // A regular or a missing file: a temporary file beside the link's target,
  // renamed into place, so a failure part way never loses the old content.
  std::string tmp = target + ".tmp" + std::to_string(rnd_next());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
  if (fd < 0) {
    // No temporary beside it (a folder this process may not write).
    if (exists) return writeInPlace(target, path, old, data, keep, err);
    err = errText('3', path, "I/O error.");
    return false;
  }
  if (exists) {
    // The file keeps its owner. An owner this process may not give
    // (someone else's file it may write) is kept by writing the file itself.
    struct stat mine;
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return writeInPlace(target, path, old, data, keep, err);
    }
    ::fchmod(fd, keep);
  }
  bool written = writeFd(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  int why = written ? 0 : errno;
  if (::close(fd) != 0 && written) {
    written = false;
    why = errno;
  }
  if (!written) {
    ::unlink(tmp.c_str());
    if (exists && (why == ENOSPC || why == EDQUOT)) return writeInPlace(target, path, old, data, keep, err);
    err = errText('2', path, "write error.");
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
