/*
 * Turns input into the key codes the line editor reads, from a real terminal or from a scripted
 * queue. TkeyDecoder is a byte-fed state machine: plain bytes become keys, escape sequences become
 * extended keys stored as 0 followed by a scan code, and timeout() settles a pending escape.
 * TRealTerminal feeds the decoder in raw mode when standard input is a terminal, restoring the
 * mode at exit, on four signals and in its destructor; otherwise it buffers lines in lineBuf_ with
 * head_ as read position. TScriptTerminal keeps a mutex-guarded key queue and wakes waiters
 * through its typed_ token.
 */
#include "console/terminal.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common/datetime.h"
#include "common/output.h"
#include "console/line_editor.h"

// ---- key decoding ----

int key_altScanCode(char letter) {
  // Letters map by keyboard position: Q gives 16, A gives 30, M gives 44 + 6 = 50; lower case is
  // raised first and anything else gives 0.
  static const char* const kRows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  static const int kFirst[] = {16, 30, 44};
  char u = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 32) : letter;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; kRows[r][i]; ++i)
      if (kRows[r][i] == u) return kFirst[r] + i;
  return 0;
}

void TkeyDecoder::ext(int code) {
  // An extended key takes two entries, so a reader gets 0 and then the code from two takeKey
  // calls.
  keys_.push_back(0);
  keys_.push_back(code);
}

int TkeyDecoder::takeKey() {
  // Called only when hasKey() holds; the queue must not be empty.
  int k = keys_.front();
  keys_.pop_front();
  return k;
}

void TkeyDecoder::finishCsi(char final) {
  state_ = sNormal;
  // Modifiers ("1;5C") do not change the key.
  std::string first = params_.substr(0, params_.find(';'));
  params_.clear();
  switch (final) {
    case 'A': return ext(72);  // Up
    case 'B': return ext(80);  // Down
    case 'C': return ext(77);  // Right
    case 'D': return ext(75);  // Left
    case 'H': return ext(71);  // Home
    case 'F': return ext(79);  // End
    case 'P': return ext(59);  // F1..F4 (SS3 and some CSI forms)
    case 'Q': return ext(60);
    case 'R': return ext(61);
    case 'S': return ext(62);
    case 'Z': return ext(15);  // Shift+Tab
    case '~': break;
    default: return;  // a sequence no key of the table sends
  }
  // Only digits of the first parameter count: "\e[3;5~" reads 3 and gives 83; a non-digit ends the
  // sequence with no key, n > 100 stops further growth, and an empty parameter gives 0, which no
  // entry has.
  int n = 0;
  for (char c : first) {
    if (c < '0' || c > '9' || n > 100) return;
    n = n * 10 + (c - '0');
  }
  static const struct {
    int param, code;
  } kTilde[] = {{1, 71}, {2, 82}, {3, 83}, {4, 79}, {5, 73}, {6, 81}, {7, 71}, {8, 79},
                {11, 59}, {12, 60}, {13, 61}, {14, 62}, {15, 63}, {17, 64}, {18, 65}, {19, 66},
                {20, 67}, {21, 68}, {23, 133}, {24, 134}};
  for (const auto& t : kTilde)
    if (t.param == n) return ext(t.code);
}

void TkeyDecoder::feed(unsigned char b) {
  switch (state_) {
    case sNormal:
      // LF right after CR is swallowed, so a CR LF pair gives one key 13.
      if (b == 10 && afterCr_) {
        afterCr_ = false;
        return;
      }
      afterCr_ = b == 13;
      if (b == 0) {
        return;  // Ctrl+@ is no key of its own
      } else if (b == 27) {
        state_ = sEsc;
      } else if (b == 127) {
        keys_.push_back(8);
      } else {
        keys_.push_back(b);
      }
      return;
    case sEsc:
      if (b == '[') {
        state_ = sCsi;
      } else if (b == 'O') {
        state_ = sSs3;
      } else if (b == 27) {
        keys_.push_back(27);  // the first ESC stood alone; this one may start a sequence
      } else {
        state_ = sNormal;
        // ESC followed by a letter is Alt+letter; ESC with any other byte gives an ESC key, and
        // that byte is fed again in the normal state.
        int code = key_altScanCode(static_cast<char>(b));
        if (code)
          ext(code);
        else {
          keys_.push_back(27);
          feed(b);
        }
      }
      return;
    case sCsi:
      if (b >= 0x20 && b <= 0x3F) {
        params_.push_back(static_cast<char>(b));
        if (params_.size() > 16) {  // no key sends that much: drop it
          params_.clear();
          state_ = sNormal;
        }
      } else if (b >= 0x40 && b <= 0x7E) {
        finishCsi(static_cast<char>(b));
      } else {
        // A control byte inside the sequence abandons it, and the byte itself is dropped.
        params_.clear();
        state_ = sNormal;
      }
      return;
    case sSs3:
      if (b >= 0x40 && b <= 0x7E) {
        // SS3 forms carry no parameters: "\eOP" gives F1 (59).
        params_.clear();
        finishCsi(static_cast<char>(b));
      } else {
        state_ = sNormal;
      }
      return;
  }
}

void TkeyDecoder::timeout() {
  // A lone ESC becomes the ESC key; a cut CSI or SS3 sequence yields nothing.
  if (state_ == sEsc) keys_.push_back(27);
  state_ = sNormal;
  params_.clear();
}

// ---- the real terminal ----

namespace {

// How long the rest of an escape sequence may take to arrive before ESC counts alone.
constexpr int kEscWaitMs = 30;
constexpr size_t kReadChunk = size_t(256) << 10;

// Shared with the signal handler; gRawActive is sig_atomic_t because the handler reads and clears
// it.
struct termios gSavedMode;
volatile sig_atomic_t gRawActive = 0;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction gOldActions[4];

void restoreMode() {
  if (gRawActive) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedMode);
    gRawActive = 0;
  }
}

// Puts the terminal back as it was, then lets the signal do what it would
// have done (the handler was reset on entry, and the signal is delivered
// again once the handler returns).
void onSignal(int sig) {
  // tcsetattr is async-signal-safe, so it may be called here.
  if (gRawActive) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedMode);
  gRawActive = 0;
  raise(sig);
}

void restoreAtExit() { restoreMode(); }

}  // namespace

void term_restoreMode() { restoreMode(); }

TRealTerminal::TRealTerminal() {
  // screen_ decides whether control sequences are written; keyMode_ needs a terminal on standard
  // input whose mode could be read.
  screen_ = isatty(STDOUT_FILENO) == 1;
  keyMode_ = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &gSavedMode) == 0;
  if (!keyMode_) return;
  struct termios raw = gSavedMode;
  // Raw mode: no line editing or echo, CR is not turned into LF (the decoder gets 13), and Ctrl+S
  // and Ctrl+Q reach the program as keys.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  static bool atExitSet = false;
  // atexit is registered once per process, however many terminals are made.
  if (!atExitSet) {
    std::atexit(restoreAtExit);
    atExitSet = true;
  }
  // The handlers go in before raw mode is set, so raw mode is never on without them.
  for (int i = 0; i < 4; ++i) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(kSignals[i], &sa, &gOldActions[i]);
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) gRawActive = 1;
}

TRealTerminal::~TRealTerminal() {
  if (!keyMode_) return;
  restoreMode();
  for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &gOldActions[i], nullptr);
}

bool TRealTerminal::fill(int timeoutMs) {
  // True means more may come (timeouts and EINTR included); false only once the input has ended,
  // after which a pending ESC is flushed as a key.
  if (ended_) return false;
  struct pollfd p {
    STDIN_FILENO, POLLIN, 0
  };
  int r = poll(&p, 1, timeoutMs);
  if (r < 0 && errno == EINTR) return true;
  if (r == 0) return true;
  if (r < 0) {
    ended_ = true;
    if (keyMode_) decoder_.timeout();
    return false;
  }
  // Large reads: piped input is taken as fast as it comes.
  if (readBuf_.empty()) readBuf_.resize(kReadChunk);
  ssize_t n = read(STDIN_FILENO, readBuf_.data(), readBuf_.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    ended_ = true;  // end of file, hang-up or error: nothing more will come
    if (keyMode_) decoder_.timeout();
    return false;
  }
  if (keyMode_) {
    for (ssize_t i = 0; i < n; ++i) decoder_.feed(static_cast<unsigned char>(readBuf_[static_cast<size_t>(i)]));
  } else {
    takeLineBytes(readBuf_.data(), static_cast<size_t>(n));
  }
  return true;
}

void TRealTerminal::takeLineBytes(const char* p, size_t n) {
  // Splits at LF; partLen_ is the length of the unfinished last line already in lineBuf_, and
  // dropping_ skips bytes up to the next LF. CR stays in; readLine removes a final one.
  const char* end = p + n;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const size_t seg = static_cast<size_t>((nl ? nl : end) - p);
    if (dropping_) {
      if (!nl) return;
      dropping_ = false;
      p = nl + 1;
      continue;
    }
    if (partLen_ + seg > kEditLineMax) {
      // A line longer than the editor takes is dropped whole, never run cut.
      lineBuf_.erase(lineBuf_.size() - partLen_);
      partLen_ = 0;
      dropping_ = true;
      con_reportOverLongLine();
      // The loop comes back to the same segment with dropping_ set, so the rest of the line up to
      // its LF is skipped too.
      continue;
    }
    lineBuf_.append(p, seg);
    if (nl) {
      lineBuf_.push_back('\n');
      partLen_ = 0;
      p = nl + 1;
    } else {
      partLen_ += seg;
      p = end;
    }
  }
}

size_t TRealTerminal::lineEnd() {
  // A drop may have cut the buffer below what was searched.
  size_t from = std::max(head_, std::min(scanned_, lineBuf_.size()));
  size_t p = lineBuf_.find('\n', from);
  // scanned_ remembers how far the search went, so repeated calls on a growing buffer look only at
  // new bytes.
  scanned_ = p == std::string::npos ? lineBuf_.size() : p;
  return p;
}

void TRealTerminal::consumed() {
  if (head_ >= lineBuf_.size()) {
    lineBuf_.clear();
    head_ = scanned_ = 0;
  } else if (head_ >= kReadChunk && head_ * 2 >= lineBuf_.size()) {
    // Taken bytes are dropped in large steps, so taking a line never moves the rest.
    lineBuf_.erase(0, head_);
    scanned_ = scanned_ > head_ ? scanned_ - head_ : 0;
    head_ = 0;
  }
  // readKey can take bytes of the unfinished line, so partLen_ never counts more than the unread
  // rest.
  partLen_ = std::min(partLen_, lineBuf_.size() - head_);
}

bool TRealTerminal::keyWaiting() {
  if (!keyMode_) {
    // In line mode a key waits when a whole line is buffered, or, after the end, when unread bytes
    // remain.
    if (lineEnd() != std::string::npos) return true;
    if (!ended_) fill(0);
    return lineEnd() != std::string::npos || (ended_ && head_ < lineBuf_.size());
  }
  if (decoder_.hasKey()) return true;
  if (ended_) return false;
  fill(0);
  // An escape just came: wait briefly for the rest of its sequence.
  while (!decoder_.hasKey() && decoder_.midSequence() && !ended_) {
    struct pollfd p {
      STDIN_FILENO, POLLIN, 0
    };
    // Each further byte gets up to 30 ms; silence settles the sequence through timeout().
    if (poll(&p, 1, kEscWaitMs) <= 0) {
      decoder_.timeout();
      break;
    }
    fill(0);
  }
  return decoder_.hasKey();
}

bool TRealTerminal::waitKey(int timeoutMs) {
  if (keyWaiting()) return true;
  if (ended_) {
    // Nothing more will come: idle without spinning.
    clk_sleepMs(timeoutMs);
    return keyWaiting();
  }
  struct pollfd p {
    STDIN_FILENO, POLLIN, 0
  };
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  return keyWaiting();
}

bool TRealTerminal::waitKeyOrWake(TwakeToken* token, int64_t deadlineMs) {
  if (keyWaiting()) return true;
  if (ended_) {
    // Nothing more will come: only the token and the deadline end the wait.
    if (token || deadlineMs >= 0) wake_waitUntil(-1, 0, token, deadlineMs);
    return keyWaiting();
  }
  switch (wake_waitUntil(STDIN_FILENO, POLLIN, token, deadlineMs)) {
    case TwakeResult::ready: return keyWaiting();
    case TwakeResult::failed:
      // Standard input cannot be waited on: look again after a short sleep
      // rather than at once.
      wake_waitUntil(-1, 0, token, std::min<int64_t>(deadlineMs < 0 ? INT64_MAX : deadlineMs, wake_nowMs() + 10));
      return keyWaiting();
    // Any other result, such as the token or the deadline, returns false without reading.
    default: return false;
  }
}

int TRealTerminal::readKey() {
  if (!keyMode_) {
    // Line mode hands out the buffered bytes one by one, LF included, and -1 once the input has
    // ended with nothing left.
    while (head_ >= lineBuf_.size())
      if (!fill(-1)) return -1;
    int k = static_cast<unsigned char>(lineBuf_[head_++]);
    consumed();
    return k;
  }
  for (;;) {
    if (decoder_.hasKey()) return decoder_.takeKey();
    if (ended_) return -1;
    // A started sequence gets 30 ms to finish; then timeout() settles it and the loop looks again.
    if (decoder_.midSequence()) {
      struct pollfd p {
        STDIN_FILENO, POLLIN, 0
      };
      if (poll(&p, 1, kEscWaitMs) <= 0) {
        decoder_.timeout();
        continue;
      }
    }
    fill(-1);
  }
}

bool TRealTerminal::readLine(std::string& line) {
  if (keyMode_) return TTerminal::readLine(line);
  line.clear();
  size_t p;
  // At the end the unread rest is returned as a last line; false only when nothing is left.
  while ((p = lineEnd()) == std::string::npos) {
    if (!fill(-1)) {
      if (head_ >= lineBuf_.size()) return false;
      line.assign(lineBuf_, head_, std::string::npos);  // a last line without its line end
      head_ = lineBuf_.size();
      consumed();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }
  line.assign(lineBuf_, head_, p - head_);
  head_ = p + 1;
  consumed();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void TRealTerminal::clearScreen() {
  // Without a terminal on standard output no control sequences are written.
  if (screen_) TTerminal::clearScreen();
}
void TRealTerminal::clearToEol() {
  if (screen_) TTerminal::clearToEol();
}
void TRealTerminal::moveToColumn(int column) {
  if (screen_) TTerminal::moveToColumn(column);
}

// ---- the scripted terminal ----

void TScriptTerminal::type(const std::string& keys) {
  {
    std::lock_guard<std::mutex> g(m_);
    // Bytes are queued as key codes, untranslated; the wake follows once the lock is released.
    for (char c : keys) keys_.push_back(static_cast<unsigned char>(c));
  }
  typed_.wake();
}

void TScriptTerminal::typeTerminalBytes(const std::string& bytes) {
  TkeyDecoder d;
  // Bytes are decoded as a real terminal's would be, so "\e[A" queues 0 and 72; timeout() at the
  // end turns a trailing ESC into a key.
  for (char c : bytes) d.feed(static_cast<unsigned char>(c));
  d.timeout();
  {
    std::lock_guard<std::mutex> g(m_);
    while (d.hasKey()) keys_.push_back(d.takeKey());
  }
  typed_.wake();
}

bool TScriptTerminal::waitKeyOrWake(TwakeToken* token, int64_t deadlineMs) {
  for (;;) {
    if (keyWaiting()) return true;
    // A result other than ready ends the loop, still reporting keys that came meanwhile.
    if (wake_waitUntil(typed_.fd(), POLLIN, token, deadlineMs) != TwakeResult::ready) return keyWaiting();
    typed_.clear();  // keys came (or were taken meanwhile by another reader): look again
  }
}

size_t TScriptTerminal::pending() {
  std::lock_guard<std::mutex> g(m_);
  return keys_.size();
}

bool TScriptTerminal::keyWaiting() {
  std::lock_guard<std::mutex> g(m_);
  return !keys_.empty();
}

int TScriptTerminal::readKey() {
  std::lock_guard<std::mutex> g(m_);
  if (keys_.empty()) return -1;
  int k = keys_.front();
  keys_.pop_front();
  return k;
}

bool TScriptTerminal::readLine(std::string& line) {
  if (keyMode_) return TTerminal::readLine(line);
  std::lock_guard<std::mutex> g(m_);
  line.clear();
  if (keys_.empty()) return false;
  while (!keys_.empty()) {
    int k = keys_.front();
    keys_.pop_front();
    if (k == '\n') break;
    // Every CR is dropped, not just a final one; a last line without LF is returned whole, and
    // false comes only from an empty queue.
    if (k != '\r') line.push_back(static_cast<char>(k));
  }
  return true;
}

bool TScriptTerminal::inputEnded() const {
  std::lock_guard<std::mutex> g(m_);
  // An empty queue counts as ended, though more keys may still be typed.
  return keys_.empty();
}
