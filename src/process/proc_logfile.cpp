// Writing the data-log files that the background process saves.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/random.h"
#include "common/text.h"
#include "process/process_internal.h"

namespace {

std::string quotedError(const std::string& fileName, const std::string& why) {
  return "\"" + fileName + "\" error: " + why;
}

enum class Old { read, absent, failed };

// The old content of the log, or why it cannot be had. Only a file that is
// not there starts the log afresh; one that is there and could not be read
// (no descriptor left, no right to read, a read error) fails the save, so
// the records wait for the next pass and the old ones are never overwritten.
Old oldContent(const std::string& fileName, std::string& text, std::string& err) {
  std::string data, readErr;
  text.clear();
  if (file_readAll(fileName, data, readErr)) {
    text = str_linesToLf(data);
    return Old::read;
  }
  struct stat st;
  if (::lstat(fileName.c_str(), &st) == 0) {
    // A regular file that could not be read; anything else (a link to a
    // missing file, a device, a FIFO) is left to the write, which follows
    // links, takes devices and FIFOs as they are and refuses the rest.
    if (!S_ISREG(st.st_mode)) return Old::read;
    err = quotedError(fileName, readErr);
    return Old::failed;
  }
  if (errno == ENOENT) return Old::absent;
  err = quotedError(fileName, std::strerror(errno));
  return Old::failed;
}

// A log that was not there when it was read: written whole under a name of
// its own, then given the log's name only while no file has it, so one that
// appeared meanwhile (a folder moved back, a mount come up) is read at the
// next pass instead of being replaced. Where the filesystem has no hard
// links the written file is renamed into place.
void writeNew(const std::string& fileName, const std::string& data, std::string& err) {
  const std::string tmp = fileName + ".new" + std::to_string(rnd_next());
  std::string writeErr;
  if (!file_writeAtomic(tmp, data, writeErr, 0600)) {
    // Told under the log's own name.
    const size_t at = writeErr.find(tmp);
    if (at != std::string::npos) writeErr.replace(at, tmp.size(), fileName);
    err = quotedError(fileName, writeErr);
    return;
  }
  if (::link(tmp.c_str(), fileName.c_str()) == 0 ||
      (errno != EEXIST && ::rename(tmp.c_str(), fileName.c_str()) == 0)) {
    ::unlink(tmp.c_str());
    return;
  }
  err = quotedError(fileName, std::strerror(errno));
  ::unlink(tmp.c_str());
}

}  // namespace

void proc_mainThread_saveLogFile(std::string& err, const std::string& newText, const std::string& fileName,
                                 int32_t maxKB) {
  err.clear();
  std::string text;
  const Old old = oldContent(fileName, text, err);
  if (old == Old::failed) return;
  text += newText;
  const size_t cap = maxKB > 0 ? static_cast<size_t>(maxKB) * 1024u : 0u;
  if (text.size() > cap) text.erase(0, text.size() - cap);
  // Written whole beside the old file and renamed into place; owner-only,
  // since transmit logs hold lines before they are enciphered.
  if (old == Old::absent) {
    writeNew(fileName, text + "\n", err);
    return;
  }
  std::string writeErr;
  if (!file_writeAtomic(fileName, text + "\n", writeErr, 0600)) err = quotedError(fileName, writeErr);
}
