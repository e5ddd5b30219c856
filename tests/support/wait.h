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
