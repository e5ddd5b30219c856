// The one console output sink. Every print of the program goes through it,
// guarded by one mutex; tests capture it.
#pragma once
#include <functional>
#include <string>

// A whole line (a line feed is added).
void out_line(const std::string& line);
// Raw text (escape sequences, the prompt, the line editor).
void out_raw(const std::string& text);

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
