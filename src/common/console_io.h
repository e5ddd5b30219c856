// The console as every module sees it: the terminal in use, hidden entry of
// pass phrases and the prompt queue. The console module installs the real
// terminal at start; tests install a scripted one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TwakeToken;

// Keys follow the PC keyboard convention: an ordinary key is one character;
// an extended key (cursor and editing keys, Alt combinations) is a zero
// character followed by a second character holding the key's scan code.
class TTerminal {
 public:
  virtual ~TTerminal() = default;
  // True when keys arrive one by one (a terminal); false when the input is
  // read in whole lines (standard input from a pipe or a file).
  virtual bool keyMode() const = 0;
  // Whether a key (in line mode: a line) waits. Never blocks for long.
  virtual bool keyWaiting() = 0;
  // Whether a key (a line) waits, waiting up to timeoutMs for one to come.
  // Returns at once while one waits; the default polls again after the wait.
  virtual bool waitKey(int timeoutMs);
  // Waits until a key (a line) waits, the token (none when null) is woken or
  // deadlineMs on wake_nowMs() passes (< 0: no deadline); true when a key (a
  // line) waits. Returns at once while one waits; once the input has ended
  // only the token and the deadline end the wait.
  virtual bool waitKeyOrWake(TwakeToken* token, int64_t deadlineMs) = 0;
  // The next key character (0..255), blocking; -1 once the input has ended.
  virtual int readKey() = 0;
  // One whole line without its line end, blocking; a last line without a
  // line end counts. False once the input has ended and nothing came.
  // Nothing is echoed.
  virtual bool readLine(std::string& line);
  // True once the input has ended; the console then reads nothing more.
  virtual bool inputEnded() const = 0;
  // Screen control, VT100 sequences through the output sink.
  virtual void clearScreen();
  virtual void clearToEol();
  virtual void moveToColumn(int column);  // 1-based, on the current row
  // False when the output goes to a pipe or a file rather than a screen:
  // the line editor then writes a finished line once instead of redrawing it.
  virtual bool screenOutput() const { return true; }
};

// The terminal in use. Without one installed, input has ended at once.
TTerminal& term_current();
// Installs t (nullptr: none) and returns the one installed before.
TTerminal* term_install(TTerminal* t);

// True on the thread that owns the console (the program's main thread).
bool con_onConsoleThread();

// The console loop's wake token. Whatever hands the idle console something
// to do raises it: lines to be shown (a DIM's display lines, the background
// process's reports) and a free hand-over for typed SEND lines that wait in
// the prompt queue. The loop waits for its input and this token, so an idle
// console costs nothing until one of them comes. Safe from any thread.
TwakeToken& con_wakeToken();
void con_wake();

// Reads a pass phrase without any echo: Enter (13 or 10) ends it, ESC (27)
// empties what was typed so far, characters 32..126 are kept, extended keys
// and other characters are ignored; nothing is printed. Off the console
// thread it is refused with a message and returns false; it also returns
// false when the input ended before Enter.
bool con_readHiddenLine(std::string& line);

// The prompt queue: typed lines waiting to run or to be handed to the
// background process. Safe from any thread.
void con_promptQueueAppend(const std::string& line);
// Takes every queued line, in order, and empties the queue.
std::vector<std::string> con_promptQueueTake();
// Puts lines back in front of whatever was queued meanwhile.
void con_promptQueuePutBack(std::vector<std::string> lines);
size_t con_promptQueueSize();
void con_promptQueueClear();
