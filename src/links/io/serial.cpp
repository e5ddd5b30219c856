/*
 * Drives a serial device through termios on a non-blocking descriptor held by the TioDescriptor
 * base. connect opens the device raw at 9600 baud, 8N1, without flow control; config applies the
 * line settings; open chains format parsing, connect and config, and closes again if config fails.
 * The reading, writing and flushing calls take the base's open lock, give up at once when it is
 * not held, wait through pollFor, and record their outcome with setError or setOk. A hang-up, end
 * of file or device error sets dead_, which instanceActive checks together with the device node.
 * atCommand sends a command and gathers reply lines until OK, ERROR, a time-out or a port error.
 */
#include "links/io/serial.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

#include "common/datetime.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/wake.h"

namespace {

// A negative wait becomes 0, and a longer one is cut to kSerialMaxWaitMs.
int capWait(int ms) {
  if (ms < 0) return 0;
  return ms > kSerialMaxWaitMs ? kSerialMaxWaitMs : ms;
}

// Only the listed rates map to a termios constant; any other sets ok to false and returns B0.
speed_t speedOf(int baud, bool& ok) {
  ok = true;
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: ok = false; return B0;
  }
}

// A device in error: reads and writes then fail with one of these.
bool isGoneErrno(int e) { return e == EIO || e == ENXIO || e == ENODEV || e == EBADF; }

}  // namespace

bool serial_parseFormat(const std::string& text, TlinkSerialFormat& out) {
  // Fields are separated by dashes: data bits, parity letter, stop bits, then up to two flow
  // flags; "8-N-1-HW" gives 8 data bits, parity N, one stop bit and hardware flow.
  TopArrOfAnsiString parts = str_split(text, '-');
  if (parts.size() < 3 || parts.size() > 5) return false;
  TlinkSerialFormat f;
  int64_t bits = 0;
  // 0 to 64 data bits pass here; config accepts only 5 to 8 and fails otherwise with
  // kIoErrBadConfig.
  if (!num_parseInt(str_trim(parts[0]), bits) || bits < 0 || bits > 64) return false;
  f.dataBits = static_cast<int>(bits);
  std::string par = str_trim(parts[1]);
  if (par.empty()) return false;
  // Only the first character of the parity field is used, upper-cased; config decides whether it
  // is a known letter.
  f.parity = str_upperChar(par[0]);
  std::string stop = str_trim(parts[2]);
  if (stop == "1") f.stopBits = 1;
  else if (stop == "1.5" || stop == "2") f.stopBits = 2;
  else return false;
  for (size_t i = 3; i < parts.size(); ++i) {
    std::string flag = str_upper(str_trim(parts[i]));
    if (flag == "SW") f.softFlow = true;
    else if (flag == "HW") f.hardFlow = true;
    else return false;
  }
  // out is written only on success.
  out = f;
  return true;
}

// A new object reports kIoErrNotOpen until connect succeeds.
TlinkSerial::TlinkSerial() : TioDescriptor(kIoErrNotOpen) { setError(kIoErrNotOpen); }

TlinkSerial::~TlinkSerial() { close(); }

void TlinkSerial::setIoError() {
  const int e = errno;
  // Errors that mean the device is in error also mark the line dead.
  if (isGoneErrno(e)) dead_.store(true);
  setError(e);
}

bool TlinkSerial::connect(const std::string& device) {
  auto lk = exclusiveLock();
  closeLocked();
  device_ = device;
  dead_.store(false);
  // O_NOCTTY keeps the device from becoming the controlling terminal; O_NONBLOCK keeps open from
  // waiting for carrier and makes reads return at once.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // An open that fails with errno 0 is recorded as ENOENT, so the error is never 0.
    setError(errno ? errno : ENOENT);
    return false;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    int e = errno;
    ::close(fd);
    setError(e);
    return false;
  }
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME 0, read returns whatever is there, even nothing, and pollFor does all the
  // waiting.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, B9600);
  ::cfsetospeed(&t, B9600);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int e = errno;
    ::close(fd);
    setError(e);
    return false;
  }
  // fd_ is set only after the settings took, so a failed connect leaves the object closed.
  fd_ = fd;
  setOk();
  return true;
}

bool TlinkSerial::config(int baud, int dataBits, char parity, int stopBits, bool softFlow, bool hardFlow) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  bool ok = false;
  speed_t sp = speedOf(baud, ok);
  tcflag_t size = 0;
  switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: ok = false;
  }
  tcflag_t par = 0;
  switch (str_upperChar(parity)) {
    case 'N': par = 0; break;
    case 'E': par = PARENB; break;
    case 'O': par = PARENB | PARODD; break;
    // Mark and space parity use CMSPAR: with PARODD the parity bit is always 1, without it always
    // 0.
    case 'M': par = PARENB | PARODD | CMSPAR; break;
    case 'S': par = PARENB | CMSPAR; break;
    default: ok = false;
  }
  if (stopBits != 1 && stopBits != 2) ok = false;
  // Every setting is checked before the device is touched; any bad one gives kIoErrBadConfig.
  if (!ok) {
    setError(kIoErrBadConfig);
    return false;
  }
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) {
    setError(errno);
    return false;
  }
  // Only the bits this call owns are cleared and set again; the rest of the raw setup from connect
  // stays.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  t.c_cflag |= size | par | CLOCAL | CREAD;
  if (stopBits == 2) t.c_cflag |= CSTOPB;
  if (hardFlow) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  // Input parity checking is on only when there is a parity bit.
  if (par != 0) t.c_iflag |= INPCK;
  // IXANY stays off, so only XON resumes output after XOFF.
  if (softFlow) t.c_iflag |= IXON | IXOFF;
  ::cfsetispeed(&t, sp);
  ::cfsetospeed(&t, sp);
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
    setError(errno);
    return false;
  }
  setOk();
  return true;
}

bool TlinkSerial::config(int baud, const TlinkSerialFormat& f) {
  return config(baud, f.dataBits, f.parity, f.stopBits, f.softFlow, f.hardFlow);
}

bool TlinkSerial::open(const std::string& device, int baud, const std::string& format) {
  TlinkSerialFormat f;
  if (!serial_parseFormat(format, f)) {
    // device_ is set even when the format fails, while the device stays unopened.
    device_ = device;
    setError(kIoErrBadConfig);
    return false;
  }
  if (!connect(device)) return false;
  if (!config(baud, f)) {
    // close sets kIoErrNotOpen, so config's error is saved and put back.
    int e = lastError();
    close();
    setError(e);
    return false;
  }
  return true;
}

void TlinkSerial::close() {
  TioDescriptor::close();
  setError(kIoErrNotOpen);
}

bool TlinkSerial::instanceActive() {
  auto lk = ioLock();
  // Without the io lock the port counts as inactive.
  if (!lk.owns_lock() || fd_ < 0 || dead_.load()) return false;
  // Polling with no events and zero time reports only hang-up, error or an invalid descriptor.
  pollfd p{fd_, 0, 0};
  int r = ::poll(&p, 1, 0);
  // An interrupted poll gives no verdict, so the port counts as active.
  if (r < 0) return errno == EINTR;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    dead_.store(true);
    return false;
  }
  // The device node itself may have gone (a pulled USB adapter, a removed pty).
  struct stat st;
  // Only ENOENT counts as gone; other stat failures leave the port active.
  if (!device_.empty() && ::stat(device_.c_str(), &st) != 0 && errno == ENOENT) {
    dead_.store(true);
    return false;
  }
  return true;
}

bool TlinkSerial::pollFor(short events, int ms, TwakeToken* wake) {
  // One deadline spans all passes; a ready result without the asked events and without a hang-up
  // loops until it passes.
  const int64_t deadline = wake_nowMs() + ms;
  for (;;) {
    short revents = 0;
    if (waitFd(events, deadline, wake, &revents) != TioWait::ready) return false;
    // A hang-up (the other end of a pty closed, an adapter pulled) ends the
    // line even when the poll also reports it readable: reads then give
    // nothing but end-of-file.
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      dead_.store(true);
      setError(kIoErrVanished);
      return false;
    }
    if (revents & events) return true;
    if (wake_nowMs() >= deadline) {
      setError(kIoErrTimeout);
      return false;
    }
  }
}

bool TlinkSerial::canWrite(int timeoutMs) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  if (!pollFor(POLLOUT, capWait(timeoutMs))) return false;
  setOk();
  return true;
}

bool TlinkSerial::canRead(int timeoutMs, TwakeToken* wake) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  if (!pollFor(POLLIN, capWait(timeoutMs), wake)) {
    // Nothing to read is no error of the port.
    if (lastError() == kIoErrTimeout) setOk();
    return false;
  }
  setOk();
  return true;
}

int TlinkSerial::waitingData() {
  auto lk = openLock();
  if (!lk.owns_lock()) return 0;
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) {
    setError(errno);
    return 0;
  }
  setOk();
  // A negative count from the driver is reported as 0.
  return n < 0 ? 0 : n;
}

int TlinkSerial::sendBuffer(const void* data, size_t n, int timeoutMs) {
  auto lk = openLock();
  if (!lk.owns_lock()) return 0;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  // The limit covers the whole buffer, not each chunk; the result is the number of bytes written,
  // so a short count with lastError set says how far it got.
  int64_t deadline = wake_nowMs() + capWait(timeoutMs);
  while (done < n) {
    ssize_t w = ::write(fd_, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      setIoError();
      return static_cast<int>(done);
    }
    int left = static_cast<int>(deadline - wake_nowMs());
    // pollFor records its own reason when it fails; kIoErrTimeout is set only while lastError is
    // still 0.
    if (left <= 0 || !pollFor(POLLOUT, left)) {
      if (lastError() == 0) setError(kIoErrTimeout);
      return static_cast<int>(done);
    }
  }
  setOk();
  return static_cast<int>(done);
}

int TlinkSerial::sendString(const std::string& s, int timeoutMs) { return sendBuffer(s.data(), s.size(), timeoutMs); }

bool TlinkSerial::recvByte(uint8_t& b, int timeoutMs) {
  // False on a time-out or an error; lastError tells which.
  std::string s = recvBufferEx(1, timeoutMs);
  if (s.empty()) return false;
  b = static_cast<uint8_t>(s[0]);
  return true;
}

std::string TlinkSerial::recvBufferEx(size_t n, int timeoutMs, TwakeToken* wake) {
  std::string out;
  auto lk = openLock();
  if (!lk.owns_lock()) return out;
  int64_t deadline = wake_nowMs() + capWait(timeoutMs);
  char buf[4096];
  // polledReadable tells a 0-byte read after a readable poll (end of file) from one before any
  // poll (nothing yet).
  bool polledReadable = false;
  while (out.size() < n) {
    size_t want = n - out.size();
    if (want > sizeof buf) want = sizeof buf;
    ssize_t r = ::read(fd_, buf, want);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      polledReadable = false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) {
      setIoError();
      return out;
    }
    // Nothing although the poll said readable: end of file, the line is gone.
    if (r == 0 && polledReadable) {
      dead_.store(true);
      setError(kIoErrVanished);
      return out;
    }
    int left = static_cast<int>(deadline - wake_nowMs());
    if (left <= 0) {
      // A partial result at the deadline counts as success and only an empty one is a time-out:
      // asked for 10 and given 3 in time, the call returns the 3 bytes with setOk.
      if (out.empty()) setError(kIoErrTimeout);
      else setOk();
      return out;
    }
    if (!pollFor(POLLIN, left, wake)) {
      // A time-out after some bytes is no error either; a vanished line keeps its error even with
      // partial data.
      if (!out.empty() && lastError() == kIoErrTimeout) setOk();
      return out;
    }
    polledReadable = true;
  }
  setOk();
  return out;
}

// Takes only what is already queued, up to n, without waiting: the first EAGAIN or 0-byte read
// ends the loop.
std::string TlinkSerial::recvWaiting(size_t n) {
  std::string out;
  auto lk = openLock();
  if (!lk.owns_lock()) return out;
  char buf[4096];
  while (out.size() < n) {
    size_t want = n - out.size();
    if (want > sizeof buf) want = sizeof buf;
    ssize_t r = ::read(fd_, buf, want);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) {
      setIoError();
      return out;
    }
    // A 0-byte read here is not taken as end of file, since no poll said the device was readable.
    break;
  }
  setOk();
  return out;
}

bool TlinkSerial::flushQueue(int queue) {
  auto lk = openLock();
  if (!lk.owns_lock()) return false;
  if (::tcflush(fd_, queue) != 0) {
    setError(errno);
    return false;
  }
  setOk();
  return true;
}

bool TlinkSerial::purge() { return flushQueue(TCIOFLUSH); }

bool TlinkSerial::purgeInput() { return flushQueue(TCIFLUSH); }

// Negative values are stored as 0.
void TlinkSerial::setAtTimeout(int ms) { atTimeoutMs_.store(ms < 0 ? 0 : ms, std::memory_order_relaxed); }

std::string TlinkSerial::atCommand(const std::string& cmd) {
  // atMutex_ keeps two commands from interleaving their lines; atResult_ is reset so that it is
  // true only after this command got OK.
  std::lock_guard at(atMutex_);
  atResult_.store(false, std::memory_order_release);
  std::string reply;
  std::string wire = cmd + "\r";
  // A short write ends the exchange with an empty reply; sendString's error stays recorded.
  if (sendString(wire) != static_cast<int>(wire.size())) return reply;
  // The modem answers with lines ended by CR, LF or both; the first line may
  // be the echo of the command.
  const std::string echo = str_trim(cmd);
  std::string line;
  bool firstLine = true;
  // Each line gets its own limit, counted from the end of the previous non-empty line, so a long
  // reply is not cut while each line comes in time.
  int64_t lineStart = wake_nowMs();
  for (;;) {
    int limit = atTimeout();
    int64_t left = lineStart + limit - wake_nowMs();
    if (left <= 0) {
      setError(kIoErrTimeout);
      return reply;
    }
    uint8_t b = 0;
    // Each byte read waits at most kSerialMaxWaitMs, so a changed time-out takes effect between
    // reads.
    if (!recvByte(b, static_cast<int>(left > kSerialMaxWaitMs ? kSerialMaxWaitMs : left))) {
      if (lastError() == kIoErrTimeout) continue;  // the line's own limit decides
      return reply;                                    // a port error ends the exchange
    }
    if (b != '\r' && b != '\n') {
      line.push_back(static_cast<char>(b));
      continue;
    }
    std::string l = str_trim(line);
    line.clear();
    // A CR LF pair leaves an empty line between the two, which is skipped.
    if (l.empty()) continue;
    lineStart = wake_nowMs();
    // Only the first non-empty line may be the echo; the same text on a later line is part of the
    // reply.
    if (firstLine && l == echo) {
      firstLine = false;
      continue;
    }
    firstLine = false;
    // Each reply line is stored trimmed and ended by CR LF, the final OK or ERROR included.
    reply += l + "\r\n";
    if (l == "OK") {
      atResult_.store(true, std::memory_order_release);
      setOk();
      return reply;
    }
    // ERROR is an answer, not a port failure: the port stays ok and atResult_ stays false.
    if (l == "ERROR") {
      setOk();
      return reply;
    }
  }
}
