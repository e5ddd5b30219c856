// The start-up picture on a real X server (Xvfb, started by the tests on a
// free display number) and without one.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/output.h"
#include "console/logo.h"
#include "support/e2e.h"

// environ is passed to spawned processes, so they inherit this process's environment, including
// DISPLAY as DisplayEnv sets it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Milliseconds since t0 on the steady clock, which changes to the wall clock cannot move.
long msSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

// Starts script with /bin/sh -c without waiting for it; returns -1 when the spawn fails.
pid_t spawnSh(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

// Waits for the child, retrying when a signal interrupts waitpid, and returns its exit status, or
// -1 when it did not exit normally, such as when it was killed.
int waitFor(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An Xvfb server on a display number it picks itself (-displayfd).
class Xvfb {
 public:
  Xvfb() {
    int p[2];
    if (pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Xvfb writes the display number it picked to descriptor 3, the pipe's write end, followed by
    // a newline.
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset", nullptr};
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its own write end so that a read sees end of file once Xvfb closes its
    // copy.
    close(p[1]);
    if (rc != 0) {
      pid_ = -1;
      close(p[0]);
      return;
    }
    std::string number;
    auto t0 = Clock::now();
    // Reads until a newline arrives, the pipe ends or 15 seconds pass. Polling in 100 ms steps
    // keeps checking the deadline even when nothing is written.
    while (number.find('\n') == std::string::npos && msSince(t0) < 15000) {
      struct pollfd pf {
        p[0], POLLIN, 0
      };
      if (::poll(&pf, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    // display_ stays empty on any failure, which up() reports and SetUp turns into a skip.
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~Xvfb() { stop(); }
  bool up() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and reaps the server. pid_ is then cleared so that the destructor does nothing
  // more after an explicit stop.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitFor(pid_);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// DISPLAY for this process while in scope.
class DisplayEnv {
 public:
  explicit DisplayEnv(const char* value) {
    // The old value is saved so the destructor can restore it, or can unset DISPLAY when it had no
    // value.
    if (const char* old = std::getenv("DISPLAY")) old_ = old, had_ = true;
    if (value)
      setenv("DISPLAY", value, 1);
    else
      unsetenv("DISPLAY");
  }
  ~DisplayEnv() {
    if (had_)
      setenv("DISPLAY", old_.c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Whether the display shows a window of the picture's title.
bool windowShown(const std::string& display) {
  // A zero exit from xwininfo's lookup by name is taken to mean the window is present.
  return std::system(("xwininfo -display " + display + " -name Quastovar >/dev/null 2>&1").c_str()) == 0;
}

// In the background: waits for the window, lets it settle and dumps it with
// xwd into file. Exit code 0 when the dump was made.
pid_t screenshotLater(const std::string& display, const std::string& file) {
  // Polls up to 250 times at 20 ms intervals (about 5 s) and waits 0.5 s more before dumping; the
  // exit code of the shell is that of xwd.
  return spawnSh("for i in $(seq 1 250); do xwininfo -display " + display +
                 " -name Quastovar >/dev/null 2>&1 && break; sleep 0.02; done; sleep 0.5; xwd -display " + display +
                 " -silent -name Quastovar -out " + file);
}

// Reads a big-endian 32-bit value at offset at, which is how this code reads every header field.
uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Scales a channel to 0..255. A mask of 0xff00 gives shift 8 and max 255, so the value is
// unchanged; a 5-bit mask of 0x1f gives max 31, and 31 maps to 255.
unsigned component(uint32_t pixel, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctz(mask);
  uint32_t max = mask >> shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
}

// Compares an xwd dump (a 24/32-bit ZPixmap) with the stored picture; the
// text is empty when every pixel matches, else it says what differs.
std::string compareWithPicture(const std::string& xwd) {
  if (xwd.size() < 100) return "no dump";
  const uint32_t headerSize = be32(xwd, 0), format = be32(xwd, 8), width = be32(xwd, 16), height = be32(xwd, 20),
                 byteOrder = be32(xwd, 28), bpp = be32(xwd, 44), bpl = be32(xwd, 48), rMask = be32(xwd, 56),
                 gMask = be32(xwd, 60), bMask = be32(xwd, 64), ncolors = be32(xwd, 76);
  // Only ZPixmap dumps with 32 bits per pixel are compared.
  if (format != 2 || bpp != 32) return "unexpected dump format";
  if (width != 640 || height != 480) return "window " + std::to_string(width) + "x" + std::to_string(height);
  // The pixels follow the header and ncolors colour entries of 12 bytes each.
  const size_t base = headerSize + size_t{ncolors} * 12;
  if (xwd.size() < base + size_t{bpl} * height) return "dump cut short";
  TtgaImage pic = logo_picture();
  size_t wrong = 0;
  std::string first;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      size_t at = base + size_t{y} * bpl + size_t{x} * 4;
      uint32_t px = be32(xwd, at);
      // byteOrder 0 means the pixel bytes come least significant first, so the big-endian read is
      // swapped.
      if (byteOrder == 0) px = __builtin_bswap32(px);
      // The picture stores blue, green, red for each pixel, top row first, hence want[2] for red.
      const uint8_t* want = pic.bgr.data() + (size_t{y} * 640 + x) * 3;
      if (component(px, rMask) != want[2] || component(px, gMask) != want[1] || component(px, bMask) != want[0]) {
        // Every differing pixel is counted, but only the first one is named.
        if (wrong++ == 0) first = "pixel " + std::to_string(x) + "," + std::to_string(y);
      }
    }
  return wrong == 0 ? "" : std::to_string(wrong) + " pixels differ, first " + first;
}

class LogoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where Xvfb cannot start, the display tests are skipped rather than failed.
    if (!x.up()) GTEST_SKIP() << "Xvfb cannot be started here";
  }
  Xvfb x;
  TempDir dir;
};

TEST_F(LogoDisplay, ShowsThePictureForItsTimeThenCloses) {
  DisplayEnv env(x.display().c_str());
  const std::string shot = dir.file("shot.xwd");
  // The screenshot is taken in the background because logo_show blocks for as long as it shows the
  // picture.
  pid_t taker = screenshotLater(x.display(), shot);
  ASSERT_GT(taker, 0);
  OutCapture cap;
  auto t0 = Clock::now();
  logo_show(2);
  long ms = msSince(t0);
  EXPECT_EQ(cap.text(), "");
  EXPECT_GE(ms, 2000);
  EXPECT_LT(ms, 6000);
  ASSERT_EQ(waitFor(taker), 0) << "no window was dumped";
  EXPECT_EQ(compareWithPicture(dir.read("shot.xwd")), "");
  EXPECT_FALSE(windowShown(x.display()));  // closed again
}

TEST_F(LogoDisplay, ALostServerEndsThePictureWithOneLine) {
  DisplayEnv env(x.display().c_str());
  // Kills the X server as soon as the window appears, while logo_show would still be waiting out
  // its 8 seconds.
  pid_t killer = spawnSh("for i in $(seq 1 250); do xwininfo -display " + x.display() +
                         " -name Quastovar >/dev/null 2>&1 && break; sleep 0.02; done; kill " +
                         std::to_string(x.pid()));
  OutCapture cap;
  auto t0 = Clock::now();
  logo_show(8);
  // Losing the server must end the wait well before those 8 seconds.
  EXPECT_LT(msSince(t0), 5000);
  waitFor(killer);
  EXPECT_EQ(cap.text(),
            "Exception: EDisplayError >>> the connection to the X display \"" + x.display() + "\" was lost\n");
  // Reaps the killed server and clears pid_, so the destructor does nothing more.
  x.stop();
}

TEST_F(LogoDisplay, TheProgramShowsItBeforeTheBanner) {
  // The display is set only while the child starts, then cleared for later children.
  e2e_setChildDisplay(x.display());
  auto t0 = Clock::now();
  ZavorProcess zp(dir, {"LOGO=2"}, "zavor", PipeInput{""});
  e2e_setChildDisplay("");
  bool seen = false;
  while (!seen && msSince(t0) < 5000) {
    seen = windowShown(x.display());
    if (!seen) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(seen);
  // The banner follows only once the picture has gone.
  ASSERT_TRUE(zp.expect("QS-VKR supervision console", std::chrono::seconds(15)));
  // The banner arriving at least 2000 ms after the start shows the program waited for the
  // picture's 2 seconds.
  EXPECT_GE(msSince(t0), 2000);
  EXPECT_FALSE(windowShown(x.display()));
  zp.waitExit(std::chrono::seconds(10));
  EXPECT_EQ(zp.output().find("Exception"), std::string::npos) << zp.output();
}

// No X server needed for these.
TEST(LogoNoDisplay, OneLineAndNoWait) {
  struct Case {
    const char* display;  // nullptr: DISPLAY not set
    const char* line;
  } cases[] = {
      {nullptr, "Exception: EDisplayError >>> cannot open the X display (DISPLAY is not set)\n"},
      {"", "Exception: EDisplayError >>> cannot open the X display (DISPLAY is not set)\n"},
      {":4711", "Exception: EDisplayError >>> cannot open the X display \":4711\"\n"},
      {"nocolon", "Exception: EDisplayError >>> cannot open the X display \"nocolon\"\n"},
  };
  for (const auto& c : cases) {
    DisplayEnv env(c.display);
    OutCapture cap;
    auto t0 = Clock::now();
    // With no usable display logo_show prints one exception line and returns within a second
    // instead of waiting 5.
    logo_show(5);
    EXPECT_LT(msSince(t0), 1000) << (c.display ? c.display : "unset");
    EXPECT_EQ(cap.text(), c.line);
  }
  // LOGO=0: nothing at all.
  DisplayEnv env(nullptr);
  OutCapture cap;
  logo_show(0);
  EXPECT_EQ(cap.text(), "");
}

TEST(LogoNoDisplay, TheProgramGoesOnAtOnce) {
  TempDir dir;
  auto t0 = Clock::now();
  ZavorProcess zp(dir, {"LOGO=5"}, "zavor", PipeInput{""});
  ASSERT_TRUE(zp.expect("QS-VKR supervision console", std::chrono::seconds(10)));
  EXPECT_LT(msSince(t0), 3000);
  zp.waitExit(std::chrono::seconds(10));
  std::string o = zp.output();
  // Exactly one exception line is expected, and it must come before the banner.
  size_t first = o.find("Exception: ");
  ASSERT_NE(first, std::string::npos) << o;
  EXPECT_EQ(o.find("Exception: ", first + 1), std::string::npos) << o;
  EXPECT_LT(first, o.find("QS-VKR supervision console"));
}

}  // namespace
