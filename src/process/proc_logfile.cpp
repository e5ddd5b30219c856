// Writing the data-log files that the background process saves.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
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

// A text read from a file in the form the log keeps it: lines each followed
// by LF (CR LF, LF and a lone CR end a line). A text in that form already
// (the log's own) is taken as it is.
void asLines(std::string& raw) {
  if (raw.find('\r') == std::string::npos) {
    if (!raw.empty() && raw.back() != '\n') raw.push_back('\n');
    return;
  }
  raw = str_linesToLf(raw);
}

// The part of the old content the cap keeps: its last need characters (all
// of it when shorter), or why it cannot be had. Only that tail is read, from
// the end, so a log of any size costs a save no more than its cap; the form
// of lines makes a tail that held CR LF pairs shorter, and then more is read.
// The tail of a text in that form is the same form of the file's tail, so
// this is the end of what the whole file would give. Links are followed. Only
// a file that is not there starts the log afresh; one that is there and could
// not be read (no descriptor left, no right to read, a read error) fails the
// save, so the records wait for the next attempt and the old ones are never
// overwritten. text has room for spare more characters.
Old oldTail(const std::string& fileName, size_t need, size_t spare, std::string& text, std::string& err) {
  std::string readErr;
  for (size_t want = need;; want = want > SIZE_MAX / 2 ? SIZE_MAX : want * 2) {
    bool whole = false;
    if (!file_readTail(fileName, want, text, readErr, &whole, spare)) break;
    asLines(text);
    if (text.size() >= need || whole) {
      if (text.size() > need) text.erase(0, text.size() - need);
      return Old::read;
    }
  }
  text.clear();
  // What the name is, looked at once (a folder moved away and back while
  // this looks must not make a file that is there seem missing).
  struct stat st;
  if (::lstat(fileName.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && ::stat(fileName.c_str(), &st) != 0) {
      // A link to a missing file: the write makes the file where it points.
      if (errno == ENOENT) return Old::read;
      err = quotedError(fileName, std::strerror(errno));
      return Old::failed;
    }
    // A device or a FIFO is left to the write, which takes it as it is (and
    // refuses a folder); a regular file that could not be read fails.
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
  const size_t cap = maxKB > 0 ? static_cast<size_t>(maxKB) * 1024u : 0u;
  // The newest cap characters of the old content and the new text: what
  // the new text leaves of the cap comes from the old content's end.
  const size_t fromNew = std::min(cap, newText.size());
  // A log on a filesystem that takes no writes is not read for nothing.
  if (::faccessat(AT_FDCWD, fileName.c_str(), W_OK, AT_EACCESS) != 0 && errno == EROFS) {
    err = quotedError(fileName, "Err.3: file \"" + fileName + "\" I/O error.");
    return;
  }
  std::string text;
  const Old old = oldTail(fileName, cap - fromNew, fromNew + 1, text, err);
  if (old == Old::failed) return;
  text.append(newText, newText.size() - fromNew, fromNew);
  text.push_back('\n');
  // Owner-only, since transmit logs hold lines before they are enciphered.
  if (old == Old::absent) {
    writeNew(fileName, text, err);
    return;
  }
  // Written whole beside the old file and renamed into place, or where no
  // temporary can replace it, rewritten in place without being cut first.
  std::string writeErr;
  if (!file_writeAtomic(fileName, text, writeErr, 0600)) err = quotedError(fileName, writeErr);
}
