// Writing the data-log files that the background process saves.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/text.h"
#include "process/process_internal.h"

namespace {

std::string quotedError(const std::string& fileName, const std::string& why) {
  return "\"" + fileName + "\" error: " + why;
}

// The old content of the log, or why it cannot be had. Only a file that is
// not there starts the log afresh; one that is there and could not be read
// (no descriptor left, no right to read, a read error) fails the save, so
// the records wait for the next pass and the old ones are never overwritten.
// A new file is made at once, and only while no file has that name: one
// that appeared after the look (a folder moved back, a mount come up) is
// read at the next pass instead of being replaced.
bool oldContent(const std::string& fileName, std::string& text, std::string& err) {
  std::string data, readErr;
  if (file_readAll(fileName, data, readErr)) {
    text = str_linesToLf(data);
    return true;
  }
  text.clear();
  struct stat st;
  if (::lstat(fileName.c_str(), &st) == 0) {
    // A regular file that could not be read; anything else (a link to a
    // missing file, a device, a FIFO) is left to the write, which follows
    // links, takes devices and FIFOs as they are and refuses the rest.
    if (!S_ISREG(st.st_mode)) return true;
    err = quotedError(fileName, readErr);
    return false;
  }
  if (errno != ENOENT) {
    err = quotedError(fileName, std::strerror(errno));
    return false;
  }
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    err = quotedError(fileName, errno == ENOENT ? readErr : std::string(std::strerror(errno)));
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

void proc_mainThread_saveLogFile(std::string& err, const std::string& newText, const std::string& fileName,
                                 int32_t maxKB) {
  err.clear();
  std::string text;
  if (!oldContent(fileName, text, err)) return;
  text += newText;
  const size_t cap = maxKB > 0 ? static_cast<size_t>(maxKB) * 1024u : 0u;
  if (text.size() > cap) text.erase(0, text.size() - cap);
  // Written whole beside the old file and renamed into place; owner-only,
  // since transmit logs hold lines before they are enciphered.
  std::string writeErr;
  if (!file_writeAtomic(fileName, text + "\n", writeErr, 0600)) err = quotedError(fileName, writeErr);
}
