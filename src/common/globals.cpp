/*
 * Holds the program-wide flags and prompt settings with their start values, and keeps the
 * executable's path behind a mutex, because a string cannot be read and written at once the way
 * the atomics can.
 */
#include "common/globals.h"

#include <mutex>

// Only echo is on at start.
std::atomic<uint32_t> globalFlags{1u << qsf_echo};
std::atomic<bool> progStopping{false};
std::atomic<int> promptMaxLen{40};
std::atomic<int> promptMaxHist{20};
const char* const progVersion = PROG_VERSION;
const char* const progName = PROG_NAME;
std::string disclaimerReply;

namespace {
std::mutex gProgMutex;
std::string gProgPath;
}  // namespace

std::string prog_path() {
  std::lock_guard<std::mutex> g(gProgMutex);
  return gProgPath;
}
void prog_setPath(const std::string& path) {
  std::lock_guard<std::mutex> g(gProgMutex);
  gProgPath = path;
}

void globals_reset() {
  globalFlags.store(1u << qsf_echo);
  progStopping.store(false);
  promptMaxLen.store(40);
  promptMaxHist.store(20);
}
