#include "common/files.h"

#include <cerrno>
#include <fcntl.h>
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

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool file_readAll(const std::string& path, std::string& data, std::string& err) {
  data.clear();
  err.clear();
  // Non-blocking, so that opening a FIFO never waits for its writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    err = errno == ENOENT || errno == ENOTDIR || path.empty() ? errText('1', path, "not found.")
                                                              : errText('3', path, "I/O error.");
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    err = errText('3', path, "I/O error.");
    return false;
  }
  // The size is not trusted (files of /proc show 0, a file may grow while it
  // is read): the read stops one byte past the cap.
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errText('2', path, "read error.");
      ::close(fd);
      data.clear();
      return false;
    }
    if (r == 0) break;
    if (data.size() + static_cast<size_t>(r) > kFileReadMax) {
      err = errText('2', path, "read error.");
      ::close(fd);
      data.clear();
      data.shrink_to_fit();
      return false;
    }
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return true;
}

bool file_writeAtomic(const std::string& path, const std::string& data, std::string& err, int mode) {
  err.clear();
  std::string tmp = path + ".tmp" + std::to_string(rnd_next());
  int fd = path.empty() ? -1 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    err = errText('3', path, "I/O error.");
    return false;
  }
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errText('2', path, "write error.");
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) {
    err = errText('2', path, "write error.");
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::close(fd) != 0) {
    err = errText('2', path, "write error.");
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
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
