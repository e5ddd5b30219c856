#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/random.h"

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      err = "Err.1 file \"" + file_shownPath(path) + "\" not found";
    else
      err = "Err.2 file \"" + file_shownPath(path) + "\" read error: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    err = "Err.2 file \"" + file_shownPath(path) + "\" read error: is a directory";
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = "Err.3 file \"" + file_shownPath(path) + "\" I/O error: " + std::strerror(errno);
      ::close(fd);
      data.clear();
      return false;
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return true;
}

bool file_writeAtomic(const std::string& path, const std::string& data, std::string& err, int mode) {
  err.clear();
  std::string tmp = path + ".tmp" + std::to_string(rnd_next());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    err = "Err.2 file \"" + file_shownPath(path) + "\" write error: " + std::strerror(errno);
    return false;
  }
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = "Err.3 file \"" + file_shownPath(path) + "\" I/O error: " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    err = "Err.3 file \"" + file_shownPath(path) + "\" I/O error: " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = "Err.2 file \"" + file_shownPath(path) + "\" write error: " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}
