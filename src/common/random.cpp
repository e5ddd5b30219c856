/*
 * Keeps one shared 64-bit Mersenne Twister, seeded from the clock at first use and touched only
 * under gRndMutex, beside a reader of the kernel's cryptographic bytes that falls back to
 * /dev/urandom.
 */
#include "common/random.h"

#include <chrono>
#include <mutex>
#include <random>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "common/errors.h"

namespace {
std::mutex gRndMutex;
std::mt19937_64& engine() {
  static std::mt19937_64 e(static_cast<uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  return e;
}
}  // namespace

uint32_t rnd_next() {
  std::lock_guard<std::mutex> g(gRndMutex);
  return static_cast<uint32_t>(engine()() >> 32);
}

uint32_t rnd_below(uint32_t n) {
  // n of 0 gives 0 without drawing, which also keeps n - 1 from wrapping round to the full 32-bit
  // range.
  if (n == 0) return 0;
  std::lock_guard<std::mutex> g(gRndMutex);
  std::uniform_int_distribution<uint32_t> d(0, n - 1);
  return d(engine());
}

void rnd_seed(uint64_t seed) {
  std::lock_guard<std::mutex> g(gRndMutex);
  // Reseeding makes the draws that follow repeat for the same seed.
  engine().seed(seed);
}

std::string rnd_cryptoBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // Any other failure, or a zero return, reads the bytes still missing from the device instead.
    if (r < 0 && errno == EINTR) continue;
    // No getrandom (an old kernel or a filter): read the kernel's device.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ZError("common", "ERandomError", "no cryptographic random source");
    while (got < n) {
      ssize_t k = ::read(fd, out.data() + got, n - got);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        ::close(fd);
        throw ZError("common", "ERandomError", "cryptographic random source failed");
      }
      got += static_cast<size_t>(k);
    }
    ::close(fd);
  }
  return out;
}

