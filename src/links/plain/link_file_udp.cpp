// The FILE link (a mailbox file shared through the file system) and the UDP
// link (one datagram per payload text).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/datetime.h"
#include "common/files.h"
#include "common/random.h"
#include "common/text.h"
#include "links/core/link_table.h"
#include "links/core/links_internal.h"
#include "links/io/io_address.h"
#include "links/io/udp.h"
#include "links/plain/file_watch.h"

namespace {

constexpr int64_t kUdpSilenceMs = 15000;

// Counts a dropped line in the side's last note when that note is about the
// same mailbox: "... still present: N line(s) dropped ".
void noteDropped(TdimH& dim, const std::string& path) {
  link_countLoss(dim, true, "FILE mailbox \"" + path + "\" still present", 1);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves from to to unless to exists. 1 moved, 0 to exists, -1 failed.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 1;
  if (errno == EEXIST) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the no-replace rename: a hard link fails the same way.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 1;
  }
  return errno == EEXIST ? 0 : -1;
}

std::shared_ptr<TlinkUdp> udpOf(TdimH& dim, bool tx) {
  return std::dynamic_pointer_cast<TlinkUdp>(link_object(dim, tx));
}

// The FILE opener: the receive side subscribes to the program's folder
// watch (file_watch.h), the transmit side gets an object that only stands
// for the open side.
TlinkOpened openFile(TdimH& dim, bool tx, const TopArrOfAnsiString& p, std::shared_ptr<TdimLink>& obj, std::string&) {
  if (tx) {
    obj = std::make_shared<TdimLink>();
    return TlinkOpened::made;
  }
  // The watch wakes the side through the DIM while it lives; a DIM that is
  // not in the list (none to wake) gets no watch and looks at every pass.
  TdimPtr self = dim_find(dim.name);
  if (self.get() != &dim) self.reset();
  obj = std::make_shared<TfileWatch>(self, self ? link_lastValue(p, "FILE=") : std::string());
  return TlinkOpened::made;
}

}  // namespace

// ------------------------------------------------------------------ FILE

bool link_fileTx(TdimH& dim, std::string& text) {
  const std::string path = link_lastValue(*link_params(dim, true), "FILE=");
  if (path.empty()) return true;
  if (file_exists(path)) {
    if (isDirectory(path)) link_countLoss(dim, true, "FILE mailbox \"" + path + "\" is a directory", 1);
    else noteDropped(dim, path);
    return true;
  }
  // Each outage is told once while it lasts, and so is its end. The
  // writer's text names the temporary file; the note names the mailbox.
  const std::string down = "FILE mailbox \"" + path + "\" cannot be written ";
  const std::string up = "FILE mailbox \"" + path + "\" can be written again ";
  // The whole file is written under a temporary name beside the mailbox and
  // then moved into place, so a reader never sees half of it; the move never
  // replaces a mailbox that appeared meanwhile.
  const std::string tmp = path + ".part" + std::to_string(rnd_next());
  std::string err;
  if (!file_writeText(tmp, text, err)) {
    link_noteOutage(dim, true, down, up, true);
    return false;
  }
  int moved = renameNoReplace(tmp, path);
  if (moved == 1) {
    link_noteOutage(dim, true, down, up, false);
    return true;
  }
  ::unlink(tmp.c_str());
  if (moved == 0) {
    noteDropped(dim, path);
    return true;
  }
  link_noteOutage(dim, true, down, up, true);
  return false;
}

namespace {

// What a look at a mailbox found.
enum class Tlook : uint8_t {
  none,   // no mailbox
  taken,  // read and taken away
  left,   // there, and left where it is untouched (the note says why)
};

void noteLeft(TdimH& dim, const std::string& path, const std::string& why) {
  link_noteOnce(dim, false, "FILE mailbox \"" + path + "\" " + why + " ");
}

// Why the file st describes is no mailbox to read ("" when it is one).
std::string unfit(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "cannot be read: not a regular file";
  if (static_cast<uint64_t>(st.st_size) > kFileReadMax)
    return "cannot be read: more than " + std::to_string(kFileReadMax >> 20) + " MiB";
  return {};
}

// Reads the file open at fd to its end, at most kFileReadMax bytes.
bool readOpen(int fd, std::string& data, std::string& why) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      why = "cannot be read: " + std::string(std::strerror(errno));
      return false;
    }
    if (data.size() + static_cast<size_t>(n) > kFileReadMax) {
      why = "cannot be read: more than " + std::to_string(kFileReadMax >> 20) + " MiB";
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

// Puts a taken mailbox whose text was not read back in its place. Where
// another has come meanwhile, it stays under the name it was taken to,
// told, rather than be lost.
void putBack(TdimH& dim, const std::string& path, const std::string& mine) {
  if (renameNoReplace(mine, path) == 1) return;
  link_addNote(dim, false, "FILE mailbox \"" + path + "\" kept as \"" + mine + "\" ");
}

// Takes the mailbox at path when it can be read: a mailbox is only moved
// once it is known to be a regular file within the read limit and open for
// reading, and its text is read through that descriptor, so one that cannot
// be read is never moved away (a writer would find its path free meanwhile).
Tlook takeMailbox(TdimH& dim, const std::string& path, std::string& text) {
  text.clear();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Tlook::none;
  // A FIFO or a device is never opened.
  if (std::string why = unfit(st); !why.empty()) {
    noteLeft(dim, path, why);
    return Tlook::left;
  }
  // Non-blocking, so that a FIFO put there since the look is not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Tlook::none;
    noteLeft(dim, path, "cannot be read: " + std::string(std::strerror(errno)));
    return Tlook::left;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) {
    noteLeft(dim, path, "cannot be read: " + std::string(std::strerror(errno)));
    return Tlook::left;
  }
  if (std::string why = unfit(st); !why.empty()) {
    noteLeft(dim, path, why);
    return Tlook::left;
  }
  // Taken away under a name of its own, so its lines are read exactly once:
  // a file that cannot be taken (no right to delete it) is left alone and
  // reported instead of running its lines on every pass.
  const std::string mine = path + ".read" + std::to_string(rnd_next());
  if (::rename(path.c_str(), mine.c_str()) != 0) {
    if (errno == ENOENT) return Tlook::none;
    noteLeft(dim, path, "cannot be taken: " + std::string(std::strerror(errno)));
    return Tlook::left;
  }
  // Another file given the name between the open and the move goes back
  // untouched, for a later look.
  struct stat moved;
  if (::stat(mine.c_str(), &moved) != 0 || moved.st_dev != st.st_dev || moved.st_ino != st.st_ino) {
    putBack(dim, path, mine);
    return Tlook::left;
  }
  std::string data, why;
  data.reserve(static_cast<size_t>(st.st_size));
  if (!readOpen(fd, data, why)) {
    putBack(dim, path, mine);
    noteLeft(dim, path, why);
    return Tlook::left;
  }
  ::unlink(mine.c_str());
  text = str_linesToLf(data);
  return Tlook::taken;
}

}  // namespace

bool link_fileRx(TdimH& dim, std::string& text) {
  text.clear();
  const std::string path = link_lastValue(*link_params(dim, false), "FILE=");
  return !path.empty() && takeMailbox(dim, path, text) == Tlook::taken;
}

// ------------------------------------------------------------------ UDP

bool link_udpTx(TdimH& dim, std::string& text) {
  const std::string bytes = text;
  text.clear();
  if (bytes.empty()) return true;
  std::string message;
  try {
    const TlinkParams held = link_params(dim, true);
    const TopArrOfAnsiString& params = *held;
    const std::string& host = params.at(1);
    const std::string& port = params.at(2);
    std::shared_ptr<TlinkUdp> sock = udpOf(dim, true);
    if (!sock || !sock->isOpen()) {
      text = "ERR_transmit";
      message = "cannot transmit: socket not created ";
    } else if (!sock->connect(host, port)) {
      text = "ERR_transmit";
      message = "cannot transmit: " + sock->lastErrorDesc() + " ";
    } else {
      // The send is judged by what it returned; the reason of a failure is
      // this thread's own call's (the receive side may share the socket).
      int sent = sock->sendString(bytes);
      if (sent <= 0) {
        text = "ERR_send";
        message = "cannot send: " + sock->lastErrorDesc() + " ";
      } else if (sent != static_cast<int>(bytes.size())) {
        text = "ERR_sending";
        message = "error sending: " + sock->lastErrorDesc() + " ";
      }
    }
  } catch (const std::exception&) {
    text = "ERR_parameters";
    message = "parameter error...";
  }
  if (!message.empty()) link_addNote(dim, true, message);
  return true;
}

bool link_udpRx(TdimH& dim, std::string& text, int64_t& lastRxMs) {
  text.clear();
  std::shared_ptr<TlinkUdp> sock = udpOf(dim, false);
  bool readable = sock && sock->canRead(0);
  if (readable) {
    lastRxMs = clk_monoMs();
  } else if (clk_monoMs() - lastRxMs > kUdpSilenceMs) {
    text = "ERR_timeout";
    return false;
  }
  if (!readable) return true;
  // Every datagram that waits is taken in this pass, so a fast sender does
  // not fill the socket's buffer between passes; the lines stay within what
  // the side may hold (at least one datagram a pass, as before).
  const size_t pending = dim.rx().cmd.pendingCount();
  const size_t room = pending < kRxLinesPendingMax ? kRxLinesPendingMax - pending : 1;
  size_t lines = 0;
  bool anyTaken = false, anyRefused = false;
  std::string data;
  const TlinkParams params = link_params(dim, false);
  // After the first datagram the loop looks without a wait, so the end of
  // what waits is no time-out of the socket.
  for (bool first = true; lines < room && (first || sock->canRead(0)) && sock->recvDatagram(data, first ? 10 : 0);
       first = false) {
    if (data.empty()) continue;
    if (!link_senderAllowed(*params, sock->remoteSinIp())) {
      anyRefused = true;
      continue;
    }
    lines += std::max<size_t>(1, rxtx_splitLines(data).size());
    if (anyTaken) text += '\n';
    text += data;
    anyTaken = true;
  }
  // The system counts whole datagrams, whose lines are never seen.
  if (const uint32_t dropped = sock->takeDropped(); dropped > 0) link_countLoss(dim, false, "UDP receive buffer full", dropped, "datagram(s)");
  return anyTaken || !anyRefused;
}

TlinkOpened link_openUdp(TdimH&, bool tx, const TopArrOfAnsiString& p, std::shared_ptr<TdimLink>& obj,
                         std::string& why) {
  auto sock = std::make_shared<TlinkUdp>();
  std::string local = "0.0.0.0";
  if (p.size() >= 4 && io_isIpv4(p[3])) local = p[3];
  bool ok = false;
  try {
    ok = tx ? sock->openTransmit(local) : sock->openReceive(local, p.at(2));
  } catch (const std::exception& e) {
    why = std::string("UDP error: ") + e.what();
    sock->close();
    return TlinkOpened::refused;
  }
  if (!ok) {
    // A port that is busy now (or an address not there yet) may come free,
    // and the thread reconnects the side; a word that is no port or address
    // never opens.
    // The socket closes as the object goes, at the return.
    why = "UDP error: " + sock->lastErrorDesc();
    const int err = sock->lastError();
    if (io_isShortage(err)) return TlinkOpened::shortage;
    return err == kIoErrBadPort || err == kIoErrBadAddress ? TlinkOpened::refused : TlinkOpened::absent;
  }
  obj = sock;
  return TlinkOpened::made;
}

namespace {

TlinkDone fileTx(TdimH& d, TlinkTxState& st) { return link_fileTx(d, st.line) ? TlinkDone::done : TlinkDone::hold; }

// The shortest look-again time of a side without a watch, as the frame's
// periodic passes have it.
constexpr int64_t kFilePollMinMs = 10;

TlinkDone fileRx(TdimH& d, TlinkRxState& st) {
  st.text.clear();
  auto w = std::dynamic_pointer_cast<TfileWatch>(link_object(d, false));
  // Asked before the look: a mailbox that comes after a look made under a
  // watch wakes the side, and a watch lost meanwhile wakes it too.
  const bool watched = w && w->watching();
  const std::string path = link_lastValue(*link_params(d, false), "FILE=");
  if (watched && !w->mayTake(path, st.nextPassMs)) return TlinkDone::done;
  const Tlook look = path.empty() ? Tlook::none : takeMailbox(d, path, st.text);
  // Without a watch the side looks again after its sleep time, and so it
  // does at a mailbox it left where it is: its own look makes no event.
  if (look == Tlook::left || !watched)
    st.nextPassMs = clk_monoMs() + std::max<int64_t>(d.rx().proc.sleepMs.load(), kFilePollMinMs);
  if (!watched && w) w->retry();
  return TlinkDone::done;
}

TlinkDone udpTx(TdimH& d, TlinkTxState& st) {
  link_udpTx(d, st.line);
  return str_startsWithCi(st.line, "ERR_") ? TlinkDone::failed : TlinkDone::done;
}

TlinkDone udpRx(TdimH& d, TlinkRxState& st) {
  const bool ok = link_udpRx(d, st.text, st.lastRxMs);
  link_passBySilence(st, kUdpSilenceMs);
  if (ok) return TlinkDone::done;
  const bool err = str_startsWithCi(st.text, "ERR_");
  st.text.clear();
  return err ? TlinkDone::failed : TlinkDone::done;
}

}  // namespace

void plain_registerKinds() {
  link_registerKind(
      {.kind = "FILE", .sides = ls_both, .open = openFile, .tx = fileTx, .rx = fileRx, .rxWaitsOnInput = true});
  link_registerKind({.kind = "UDP",
                     .sides = ls_both,
                     .wordsNeeded = 3,
                     .open = link_openUdp,
                     .tx = udpTx,
                     .rx = udpRx,
                     .rxWaitsOnInput = true});
}
