// The one-line editor of the prompt: a horizontally scrolling window, insert
// and overwrite modes and a history of earlier lines.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>

#include "common/text.h"

// The history of typed lines, newest first. The console edits it; PROMPT
// MAXHIST= may cut it from any command thread.
class TpromptHistory {
 public:
  TopArrOfAnsiString snapshot() const;
  // Stores a finished line as the newest entry unless it is empty or equals
  // the newest one; at most maxHist entries are kept (0: nothing is stored).
  void add(const std::string& line, int maxHist);
  // Keeps the newest n entries.
  void cut(size_t n);
  size_t size() const;
  void clear();

 private:
  mutable std::mutex m_;
  TopArrOfAnsiString entries_;
};

extern TpromptHistory promptHistory;

// The longest line the console takes: a longer one, typed or read whole
// from a pipe, is dropped whole with a message, never run cut.
constexpr size_t kEditLineMax = size_t(1) << 20;
// The message of a dropped over-long line.
void con_reportOverLongLine();

// Scan codes of the editing keys (after the zero character).
enum TeditKey : int {
  ek_insert = 82, ek_altI = 23, ek_up = 72, ek_altU = 22, ek_down = 80, ek_altD = 32,
  ek_left = 75, ek_altL = 38, ek_right = 77, ek_altR = 19, ek_home = 71, ek_altH = 35,
  ek_end = 79, ek_altE = 18, ek_delete = 83, ek_altC = 46, ek_altB = 48,
};

// The editor's state for one line, driven key by key.
class TlineEditor {
 public:
  TlineEditor(int width, TopArrOfAnsiString history);
  // One key: an ordinary character, or (extended) the scan code that followed
  // a zero character. True when Enter ended the line; the buffer is then tidied.
  bool key(int code, bool extended);

  const std::string& buffer() const { return buf_; }
  size_t cursor() const { return cur_; }
  size_t windowStart() const { return ws_; }  // 1-based
  bool insertMode() const { return insert_; }
  // A character was refused because the line had reached kEditLineMax.
  bool overLong() const { return overLong_; }
  size_t historyPos() const { return histPos_; }
  // What the window shows: at most width characters from the window start.
  std::string visible() const;
  // Screen column of the cursor (the editor starts at column 1).
  int cursorColumn() const { return static_cast<int>(cur_) - static_cast<int>(ws_) + 2; }

 private:
  void older();
  void newer();
  void left();
  void right();
  void home();
  void end();
  void del();
  void backspace();
  void printable(char c);
  void scrollAfterAdvance();

  size_t w_;
  TopArrOfAnsiString hist_;
  std::string buf_;
  size_t cur_ = 0;
  size_t ws_ = 1;
  bool insert_ = true;
  bool overLong_ = false;
  size_t histPos_ = 0;
  std::string savedBuf_;
  size_t savedCur_ = 0;
  size_t savedWs_ = 1;
};

// Edits one line at the console: line receives the tidied text followed by
// CR LF, and the history is updated. Where the input comes in whole lines, the
// line is read whole. At the end of input, and for a line over kEditLineMax
// (dropped with a message), line is "".
void con_editLine(std::string& line, int width, TpromptHistory& history);
