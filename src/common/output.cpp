#include "common/output.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex gOutMutex;
int gCaptureDepth = 0;
std::string gCaptured;

void writeAll(const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w <= 0) return;  // output gone (closed terminal): nothing to do
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(const std::string& s) {
  std::lock_guard<std::mutex> g(gOutMutex);
  if (gCaptureDepth > 0) {
    gCaptured += s;
    return;
  }
  writeAll(s);
}
}  // namespace

void out_line(const std::string& line) {
  std::string s = line;
  s.push_back('\n');
  emit(s);
}

void out_raw(const std::string& text) { emit(text); }

OutCapture::OutCapture() {
  std::lock_guard<std::mutex> g(gOutMutex);
  if (gCaptureDepth++ == 0) gCaptured.clear();
}

OutCapture::~OutCapture() {
  std::lock_guard<std::mutex> g(gOutMutex);
  --gCaptureDepth;
}

std::string OutCapture::text() const {
  std::lock_guard<std::mutex> g(gOutMutex);
  return gCaptured;
}

std::string OutCapture::take() {
  std::lock_guard<std::mutex> g(gOutMutex);
  std::string r;
  r.swap(gCaptured);
  return r;
}
