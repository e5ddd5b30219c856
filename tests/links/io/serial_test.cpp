// The serial port class on pseudo-terminal pairs: the test holds the master
// end and plays the device (or a scripted modem), the port opens the slave.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "links/io/serial.h"
#include "support/wait.h"

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A pty pair; the slave is closed at once (the port opens it by name).
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    int s = -1;
    char name[256] = {0};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &s, name, &raw, nullptr) != 0) return;
    slave = name;
    // Keep one slave descriptor open until the port has opened it, so the
    // first open sees a live line; closed by the test with dropSlave().
    keep = s;
  }
  ~Pty() {
    if (keep >= 0) ::close(keep);
    if (master >= 0) ::close(master);
  }
  void dropSlave() {
    if (keep >= 0) ::close(keep);
    keep = -1;
  }
  void closeMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void write(const std::string& s) const { ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size()); }
  // Reads until n bytes or the deadline.
  std::string read(size_t n, int ms = 1000) const {
    std::string out;
    int64_t end = nowMs() + ms;
    while (out.size() < n) {
      int left = static_cast<int>(end - nowMs());
      if (left <= 0) break;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char buf[4096];
      ssize_t r = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  int keep = -1;
};

}  // namespace

// ------------------------------------------------------------ line formats

TEST(SerialFormat, ParsesPartsAndRefusesBadOnes) {
  struct Case {
    const char* text;
    bool ok;
    int bits;
    char parity;
    int stop;
    bool sw, hw;
  } cases[] = {
      {"8-N-1", true, 8, 'N', 1, false, false},
      {"8-N-1-SW-HW", true, 8, 'N', 1, true, true},
      {"7-e-2", true, 7, 'E', 2, false, false},
      {"8-odd-1-hw", true, 8, 'O', 1, false, true},
      {"8-N-1.5-sw", true, 8, 'N', 2, true, false},
      {"8-N", false, 0, 0, 0, false, false},
      {"8", false, 0, 0, 0, false, false},
      {"8-N-1-SW-HW-SW", false, 0, 0, 0, false, false},
      {"x-N-1", false, 0, 0, 0, false, false},
      {"8--1", false, 0, 0, 0, false, false},
      {"8-N-3", false, 0, 0, 0, false, false},
      {"8-N-1-XX", false, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TlinkSerialFormat f;
    ASSERT_EQ(serial_parseFormat(c.text, f), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(f.dataBits, c.bits);
    EXPECT_EQ(f.parity, c.parity);
    EXPECT_EQ(f.stopBits, c.stop);
    EXPECT_EQ(f.softFlow, c.sw);
    EXPECT_EQ(f.hardFlow, c.hw);
  }
}

TEST(SerialPort, ConfiguresTheLineAsAsked) {
  struct Case {
    int baud;
    const char* format;
    bool ok;
    tcflag_t size;
    bool parenb, parodd, cstopb, crtscts, ixon;
    speed_t speed;
  } cases[] = {
      {115200, "8-N-1", true, CS8, false, false, false, false, false, B115200},
      {9600, "7-E-2", true, CS7, true, false, true, false, false, B9600},
      {19200, "8-O-1-SW-HW", true, CS8, true, true, false, true, true, B19200},
      {57600, "5-N-1.5", true, CS5, false, false, true, false, false, B57600},
      {12345, "8-N-1", false, 0, false, false, false, false, false, B0},
      {9600, "9-N-1", false, 0, false, false, false, false, false, B0},
      {9600, "8-X-1", false, 0, false, false, false, false, false, B0},
      {9600, "8-N", false, 0, false, false, false, false, false, B0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " @" + std::to_string(c.baud));
    Pty pty;
    ASSERT_GE(pty.master, 0);
    TlinkSerial port;
    bool ok = port.open(pty.slave, c.baud, c.format);
    ASSERT_EQ(ok, c.ok) << port.lastErrorDesc();
    if (!c.ok) {
      EXPECT_EQ(port.lastError(), kIoErrBadConfig);
      EXPECT_FALSE(port.lastErrorDesc().empty());
      EXPECT_FALSE(port.isOpen());
      continue;
    }
    EXPECT_EQ(port.lastError(), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.keep, &t), 0);
    // A pseudo-terminal always keeps CS8 without parity, so data bits and
    // parity cannot be read back here; the rest of the settings can.
    (void)c.size;
    (void)c.parenb;
    (void)c.parodd;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  }
}

TEST(SerialPort, MissingOrWrongDeviceFailsWithAnError) {
  TlinkSerial port;
  EXPECT_FALSE(port.open("/dev/zavor-no-such-tty", 9600));
  EXPECT_EQ(port.lastError(), ENOENT);
  EXPECT_FALSE(port.lastErrorDesc().empty());
  EXPECT_FALSE(port.isOpen());
  EXPECT_FALSE(port.instanceActive());
  // Every call on a port that did not open fails at once, without a wait.
  int64_t t0 = nowMs();
  uint8_t b;
  EXPECT_FALSE(port.recvByte(b, 500));
  EXPECT_EQ(port.sendString("x"), 0);
  EXPECT_EQ(port.lastError(), kIoErrNotOpen);
  EXPECT_FALSE(port.purge());
  EXPECT_EQ(port.atCommand("AT"), "");
  EXPECT_FALSE(port.atResult());
  EXPECT_LT(nowMs() - t0, 1000);

  // A file that is not a terminal.
  char tmpl[] = "/tmp/zavor-serial-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  TlinkSerial notTty;
  EXPECT_FALSE(notTty.open(tmpl, 9600));
  EXPECT_EQ(notTty.lastError(), ENOTTY);
  ::unlink(tmpl);
}

// ------------------------------------------------------------ data

TEST(SerialPort, CarriesEveryByteBothWays) {
  Pty pty;
  TlinkSerial port;
  ASSERT_TRUE(port.open(pty.slave, 115200)) << port.lastErrorDesc();
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  all += std::string("\0\r\n\x11\x13\x1a", 6);

  pty.write(all);
  ASSERT_TRUE(waitFor([&] { return port.waitingData() == static_cast<int>(all.size()); }, 2000));
  EXPECT_TRUE(port.canRead(0));
  EXPECT_EQ(port.recvBufferEx(all.size(), 1000), all);
  EXPECT_FALSE(port.canRead(0));

  EXPECT_EQ(port.sendString(all), static_cast<int>(all.size()));
  EXPECT_EQ(pty.read(all.size()), all);

  // Whatever waits, taken without a wait; at most n bytes.
  pty.write("abcdef");
  ASSERT_TRUE(waitFor([&] { return port.waitingData() == 6; }, 2000));
  EXPECT_EQ(port.recvWaiting(4), "abcd");
  EXPECT_EQ(port.recvWaiting(), "ef");
  EXPECT_EQ(port.recvWaiting(), "");
  EXPECT_EQ(port.lastError(), 0);
}

TEST(SerialPort, TimedReadsKeepTheirBound) {
  Pty pty;
  TlinkSerial port;
  ASSERT_TRUE(port.open(pty.slave, 9600));
  struct Case {
    int askMs;
    int64_t minMs, maxMs;
  } cases[] = {{0, 0, 1000}, {200, 180, 1000}, {5000, 900, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.askMs);
    int64_t t0 = nowMs();
    uint8_t b = 0;
    EXPECT_FALSE(port.recvByte(b, c.askMs));
    int64_t took = nowMs() - t0;
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(port.lastError(), kIoErrTimeout);
  }
  // Up to n bytes: what came within the time, fewer when the line goes quiet.
  std::thread dev([&] {
    pty.write("12");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.write("345");
  });
  int64_t t0 = nowMs();
  std::string got = port.recvBufferEx(10, 600);
  int64_t took = nowMs() - t0;
  dev.join();
  EXPECT_EQ(got, "12345");
  EXPECT_GE(took, 500);
  EXPECT_LE(took, 1200);
  // A byte that arrives within the wait ends it early.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.write("Z");
  });
  uint8_t b = 0;
  t0 = nowMs();
  EXPECT_TRUE(port.recvByte(b, 1000));
  late.join();
  EXPECT_EQ(b, 'Z');
  EXPECT_LT(nowMs() - t0, 1000);
  EXPECT_TRUE(port.canWrite(10));
}

TEST(SerialPort, PurgeDropsWhatWaits) {
  Pty pty;
  TlinkSerial port;
  ASSERT_TRUE(port.open(pty.slave, 9600));
  pty.write("stale bytes");
  ASSERT_TRUE(waitFor([&] { return port.waitingData() == 11; }, 2000));
  EXPECT_TRUE(port.purge());
  EXPECT_EQ(port.waitingData(), 0);
  EXPECT_FALSE(port.canRead(0));
  pty.write("xy");
  ASSERT_TRUE(waitFor([&] { return port.waitingData() == 2; }, 2000));
  EXPECT_TRUE(port.purgeInput());
  EXPECT_EQ(port.waitingData(), 0);
  // The port still works after a purge.
  pty.write("fresh");
  EXPECT_EQ(port.recvBufferEx(5, 1000), "fresh");
}

// ------------------------------------------------------------ the device going away

TEST(SerialPort, InstanceActiveFollowsTheDevice) {
  {
    Pty pty;
    TlinkSerial port;
    ASSERT_TRUE(port.open(pty.slave, 9600));
    pty.dropSlave();
    EXPECT_TRUE(port.instanceActive());
    pty.closeMaster();  // the other end hangs up
    EXPECT_TRUE(waitFor([&] { return !port.instanceActive(); }, 1000));
    // Calls fail promptly and say why; nothing blocks for longer than its bound.
    int64_t t0 = nowMs();
    uint8_t b;
    EXPECT_FALSE(port.recvByte(b, 1000));
    EXPECT_NE(port.lastError(), 0);
    EXPECT_NE(port.lastError(), kIoErrTimeout);
    EXPECT_LT(port.sendString("x"), 1);
    EXPECT_NE(port.lastError(), 0);
    EXPECT_LT(nowMs() - t0, 1500);
  }
  {
    // Opened through a link that then vanishes (a device node removed).
    Pty pty;
    std::string link = "/tmp/zavor-serial-link-" + std::to_string(getpid());
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(pty.slave.c_str(), link.c_str()), 0);
    TlinkSerial port;
    ASSERT_TRUE(port.open(link, 9600));
    EXPECT_TRUE(port.instanceActive());
    ::unlink(link.c_str());
    EXPECT_FALSE(port.instanceActive());
  }
  {
    TlinkSerial port;
    Pty pty;
    ASSERT_TRUE(port.open(pty.slave, 9600));
    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.instanceActive());
    EXPECT_EQ(port.lastError(), kIoErrNotOpen);
  }
}

// ------------------------------------------------------------ AT exchange

namespace {

// A scripted modem on the master end: for each command line (ended by CR)
// it plays the chunks of the matching entry, with pauses between them.
struct Modem {
  struct Step {
    int pauseMs;
    std::string bytes;
  };
  Pty& pty;
  std::map<std::string, std::vector<Step>> script;
  std::atomic<bool> echo{true};
  std::atomic<bool> stop{false};
  std::atomic<bool> hangUpAfterNext{false};
  std::vector<std::string> seen;  // read after join
  std::thread th;

  explicit Modem(Pty& p) : pty(p) {}
  void start() { th = std::thread([this] { run(); }); }
  ~Modem() {
    stop = true;
    if (th.joinable()) th.join();
  }
  void run() {
    std::string line;
    while (!stop) {
      pollfd p{pty.master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char c;
      if (::read(pty.master, &c, 1) != 1) return;
      if (c != '\r') {
        line.push_back(c);
        continue;
      }
      seen.push_back(line);
      if (echo) pty.write(line + "\r");
      if (hangUpAfterNext) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.closeMaster();
        return;
      }
      auto it = script.find(line);
      if (it != script.end())
        for (const Step& s : it->second) {
          std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
          pty.write(s.bytes);
        }
      line.clear();
    }
  }
};

}  // namespace

TEST(SerialAt, ExchangeReturnsReplyLinesWithoutTheEcho) {
  Pty pty;
  TlinkSerial port;
  ASSERT_TRUE(port.open(pty.slave, 115200));
  pty.dropSlave();
  Modem modem(pty);
  modem.script["AT"] = {{0, "\r\nOK\r\n"}};
  modem.script["AT+CMGL=\"ALL\""] = {{0, "\r\n+CMGL: 1,\"REC READ\",\"+100\",,\"24/01/01,10:00:00+00\"\r\nhello there\r\n"},
                                     {20, "\r\nOK\r\n"}};
  modem.script["AT+BAD"] = {{0, "\r\nERROR\r\n"}};
  modem.script["AT+SLOW"] = {{200, "\r\nline one\r\n"}, {200, "line two\r\n"}, {200, "OK\r\n"}};
  modem.script["AT+LF"] = {{0, "\nfirst\n\nOK\n"}};
  modem.script["AT+QUIET"] = {};
  modem.start();

  port.setAtTimeout(500);
  EXPECT_EQ(port.atTimeout(), 500);
  struct Case {
    const char* cmd;
    const char* reply;
    bool ok;
    int64_t maxMs;
  } cases[] = {
      {"AT", "OK\r\n", true, 1000},
      {"AT+CMGL=\"ALL\"", "+CMGL: 1,\"REC READ\",\"+100\",,\"24/01/01,10:00:00+00\"\r\nhello there\r\nOK\r\n", true, 1000},
      {"AT+BAD", "ERROR\r\n", false, 1000},
      // Each line within the time-out, the whole exchange longer than it.
      {"AT+SLOW", "line one\r\nline two\r\nOK\r\n", true, 2000},
      {"AT+LF", "first\r\nOK\r\n", true, 1000},
      // No answer: the exchange ends after the time-out, unsuccessful.
      {"AT+QUIET", "", false, 1300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    int64_t t0 = nowMs();
    EXPECT_EQ(port.atCommand(c.cmd), c.reply);
    EXPECT_EQ(port.atResult(), c.ok);
    EXPECT_LE(nowMs() - t0, c.maxMs);
  }
  // Without an echo (after ATE0) the first line is a reply line.
  modem.echo = false;
  EXPECT_EQ(port.atCommand("AT"), "OK\r\n");
  EXPECT_TRUE(port.atResult());
  modem.stop = true;
  modem.th.join();
  std::vector<std::string> want = {"AT", "AT+CMGL=\"ALL\"", "AT+BAD", "AT+SLOW", "AT+LF", "AT+QUIET", "AT"};
  EXPECT_EQ(modem.seen, want);
}

TEST(SerialAt, PortErrorEndsTheExchange) {
  Pty pty;
  TlinkSerial port;
  ASSERT_TRUE(port.open(pty.slave, 115200));
  pty.dropSlave();
  Modem modem(pty);
  modem.hangUpAfterNext = true;
  modem.start();
  port.setAtTimeout(10000);
  int64_t t0 = nowMs();
  EXPECT_EQ(port.atCommand("ATE0"), "");
  EXPECT_FALSE(port.atResult());
  EXPECT_NE(port.lastError(), 0);
  EXPECT_LT(nowMs() - t0, 2000);
}

TEST(SerialAt, OneWriterAndOneReaderAtOnce) {
  Pty pty;
  TlinkSerial port;
  ASSERT_TRUE(port.open(pty.slave, 115200));
  // The device echoes everything back; one thread writes, another reads.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[512];
    while (!stop) {
      pollfd p{pty.master, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t r = ::read(pty.master, buf, sizeof buf);
      if (r > 0) pty.write(std::string(buf, static_cast<size_t>(r)));
    }
  });
  std::string sent;
  for (int i = 0; i < 200; ++i) sent += "line " + std::to_string(i) + "\n";
  std::thread writer([&] {
    for (size_t i = 0; i < sent.size(); i += 37) port.sendString(sent.substr(i, 37));
  });
  std::string got;
  int64_t end = nowMs() + 5000;
  while (got.size() < sent.size() && nowMs() < end) got += port.recvBufferEx(sent.size() - got.size(), 100);
  writer.join();
  stop = true;
  echo.join();
  EXPECT_EQ(got, sent);
}
