// The one console output sink. Every print of the program goes through it,
// guarded by one mutex; tests capture it. A stalled standard output (a full
// pipe, a paused terminal) holds a print up for at most about 1 s: what
// cannot be written by then is dropped and counted, and a note tells how
// much once the output flows again.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// A whole line (a line feed is added).
void out_line(const std::string& line);
// Raw text (escape sequences, the prompt, the line editor).
void out_raw(const std::string& text);

// Bytes dropped so far because the output stalled or was gone.
uint64_t out_droppedBytes();
// How long one print waits for a stalled output (1000 ms; tests change it).
void out_setStallLimitMs(int64_t ms);

// While a capture is installed, output goes to it instead of stdout.
class OutCapture {
 public:
  OutCapture();
  ~OutCapture();
  std::string text() const;      // everything captured so far
  std::string take();            // and clear
  OutCapture(const OutCapture&) = delete;
  OutCapture& operator=(const OutCapture&) = delete;
};
