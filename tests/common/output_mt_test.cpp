// The output sink against a standard output that does not take anything: a
// full pipe that nobody reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/output.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Standard output is a pipe of the test's own while it lives.
class StalledStdout {
 public:
  StalledStdout() {
    saved_ = dup(STDOUT_FILENO);
    if (pipe(fds_) != 0) return;
    // Filled to the brim, then blocking again, as a program's output is.
    const int fl = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, fl | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(fds_[1], block.data(), block.size()) > 0) {
    }
    while (write(fds_[1], "x", 1) > 0) {
    }
    fcntl(fds_[1], F_SETFL, fl);
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    dup2(fds_[1], STDOUT_FILENO);
  }
  ~StalledStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything waiting in the pipe.
  std::string drain() {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  bool ok() const { return saved_ >= 0 && fds_[0] >= 0; }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

TEST(OutputSink, AStalledOutputHoldsNoPrintForLong) {
  out_setStallLimitMs(200);
  const uint64_t droppedBefore = out_droppedBytes();
  std::string afterwards;
  {
    StalledStdout out;
    ASSERT_TRUE(out.ok());
    // Two threads print; neither may stay blocked, nor block the other.
    std::atomic<int> done{0};
    std::thread a([&] {
      out_line("first line");
      ++done;
    });
    std::thread b([&] {
      out_raw("second text");
      ++done;
    });
    const bool back = waitFor([&] { return done.load() == 2; }, 5000);
    if (!back) {
      // Reads until the prints come back, so that the test can end.
      while (done.load() < 2) {
        out.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    a.join();
    b.join();
    ASSERT_TRUE(back) << "a print stayed blocked on the stalled output";
    EXPECT_EQ(out_droppedBytes() - droppedBefore, std::string("first line\nsecond text").size());

    // Once the output takes again, the next print goes out, with a note of the loss.
    out.drain();
    out_line("flowing again");
    afterwards = out.drain();
  }
  out_setStallLimitMs(1000);
  EXPECT_EQ(afterwards, "flowing again\n\n...output stalled: 22 bytes were dropped\n");
}

}  // namespace
