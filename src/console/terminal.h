// Terminal implementations: the real one on standard input (raw keys with
// VT100 decoding on a terminal, whole lines from a pipe or file) and a
// scripted one for tests.
#pragma once
#include <deque>
#include <mutex>
#include <string>

#include "common/console_io.h"
#include "common/wake.h"

// Turns the bytes a terminal sends into keys of the PC keyboard convention:
// escape sequences of cursor and editing keys and ESC + letter (Alt) become a
// zero character followed by the scan code; DEL (127) becomes Backspace (8);
// a line feed right after a carriage return is dropped. A NUL byte (Ctrl+@)
// is ignored: only the decoder itself makes a zero character.
class TkeyDecoder {
 public:
  void feed(unsigned char b);
  // No byte followed an escape in time: a lone ESC is the Escape key, an
  // unfinished sequence is dropped.
  void timeout();
  bool midSequence() const { return state_ != sNormal; }
  bool hasKey() const { return !keys_.empty(); }
  int takeKey();

 private:
  enum State { sNormal, sEsc, sCsi, sSs3 };
  void ext(int code);
  void finishCsi(char final);
  State state_ = sNormal;
  std::string params_;
  bool afterCr_ = false;
  std::deque<int> keys_;
};

// Scan code of Alt + a letter (any case), or 0.
int key_altScanCode(char letter);

// Standard input as the console. On a terminal it switches to raw key
// reading (no echo, no line buffering; Ctrl+C still signals) and restores the
// saved mode when destroyed, at exit and on SIGINT, SIGTERM, SIGHUP and SIGQUIT.
class TRealTerminal : public TTerminal {
 public:
  TRealTerminal();
  ~TRealTerminal() override;
  bool keyMode() const override { return keyMode_; }
  bool keyWaiting() override;
  // Waits on standard input itself, so a key or line that comes is seen at once.
  bool waitKey(int timeoutMs) override;
  bool waitKeyOrWake(TwakeToken* token, int64_t deadlineMs) override;
  int readKey() override;
  bool readLine(std::string& line) override;
  bool inputEnded() const override { return ended_; }
  void clearScreen() override;
  void clearToEol() override;
  void moveToColumn(int column) override;
  bool screenOutput() const override { return screen_; }
  TRealTerminal(const TRealTerminal&) = delete;
  TRealTerminal& operator=(const TRealTerminal&) = delete;

 private:
  // Reads what is there (waiting up to timeoutMs for the first byte);
  // false at the end of input.
  bool fill(int timeoutMs);
  // Line mode: appends read bytes to lineBuf_, dropping over-long lines whole.
  void takeLineBytes(const char* p, size_t n);
  // Line mode: position of the next line end not yet taken, or npos.
  size_t lineEnd();
  // Line mode: bytes up to head_ were taken; frees them now and then.
  void consumed();
  bool keyMode_ = false;
  bool screen_ = false;  // standard output is a terminal
  bool ended_ = false;
  TkeyDecoder decoder_;
  std::string readBuf_;  // one read's bytes
  std::string lineBuf_;  // line mode: bytes read; those from head_ on are not yet taken
  size_t head_ = 0;
  size_t scanned_ = 0;   // line mode: lineBuf_ from head_ up to here holds no line end
  size_t partLen_ = 0;   // line mode: length of the unfinished last line in lineBuf_
  bool dropping_ = false;  // line mode: skipping the rest of an over-long line
};

// Puts a terminal that TRealTerminal switched to raw key reading back into
// its saved mode (safe from any thread); for an exit that skips destructors.
void term_restoreMode();

// A console driven by a script, for tests. Keys are given decoded (extended
// keys as "\0" + scan code) or as raw terminal bytes through the decoder.
class TScriptTerminal : public TTerminal {
 public:
  explicit TScriptTerminal(bool keyMode = true) : keyMode_(keyMode) {}
  void type(const std::string& keys);
  void typeTerminalBytes(const std::string& bytes);
  static std::string extKey(int scanCode) { return std::string(1, '\0') + static_cast<char>(scanCode); }
  size_t pending();
  bool keyMode() const override { return keyMode_; }
  bool keyWaiting() override;
  // Typed keys end the wait at once, from whichever thread types them.
  bool waitKeyOrWake(TwakeToken* token, int64_t deadlineMs) override;
  int readKey() override;
  bool readLine(std::string& line) override;
  bool inputEnded() const override;
  // Whether the script's output counts as a screen (the default) or a pipe.
  void setScreenOutput(bool screen) { screen_ = screen; }
  bool screenOutput() const override { return screen_; }

 private:
  bool keyMode_;
  bool screen_ = true;
  mutable std::mutex m_;
  std::deque<int> keys_;
  TwakeToken typed_;  // woken by every type
};

// Installs a terminal for the lifetime of this object and restores the one
// installed before.
class TterminalScope {
 public:
  explicit TterminalScope(TTerminal& t) : prev_(term_install(&t)) {}
  ~TterminalScope() { term_install(prev_); }
  TterminalScope(const TterminalScope&) = delete;
  TterminalScope& operator=(const TterminalScope&) = delete;

 private:
  TTerminal* prev_;
};
