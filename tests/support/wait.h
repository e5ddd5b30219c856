// Polling waits with a deadline for the tests (threads, links, programs).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

// Polls pred every millisecond until it holds or ms have passed; the last
// look is taken at the deadline.
inline bool waitFor(const std::function<bool()>& pred, int64_t ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until a thread's pass counter has moved on by n passes since the
// call, or ms have passed. The counter may start again from 0 (a thread's
// reset, or its wrap at the top): a fall counts as the passes up to the
// new value, and at least as one. poke, when given, runs before each look
// (to wake a thread that would otherwise sleep until its next deadline).
// For absence checks: once the thread that would have done the thing has
// made its passes, it did not do it.
inline bool waitPasses(const std::function<int64_t()>& counter, int64_t n, int64_t ms = 10000,
                       const std::function<void()>& poke = nullptr) {
  int64_t last = counter(), done = 0;
  return waitFor(
      [&] {
        if (poke) poke();
        const int64_t now = counter();
        if (now > last)
          done += now - last;
        else if (now < last)
          done += now > 0 ? now : 1;
        last = now;
        return done >= n;
      },
      ms);
}
