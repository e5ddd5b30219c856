#include "common/console_io.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "common/datetime.h"
#include "common/output.h"
#include "common/wake.h"

namespace {

// Input that has ended: what a program without a console sees.
class TNoTerminal : public TTerminal {
 public:
  bool keyMode() const override { return false; }
  bool keyWaiting() override { return false; }
  int readKey() override { return -1; }
  bool readLine(std::string& line) override {
    line.clear();
    return false;
  }
  bool inputEnded() const override { return true; }
  bool waitKeyOrWake(TwakeToken* token, int64_t deadlineMs) override {
    // Nothing will ever come: only the token and the deadline end the wait.
    if (token || deadlineMs >= 0) wake_waitUntil(-1, 0, token, deadlineMs);
    return false;
  }
};

TNoTerminal gNoTerminal;
std::atomic<TTerminal*> gTerminal{nullptr};
// Dynamic initialisation runs on the main thread, before main().
const std::thread::id gConsoleThread = std::this_thread::get_id();

std::mutex gQueueMutex;
std::vector<std::string> gPromptQueue;

}  // namespace

bool TTerminal::readLine(std::string& line) {
  line.clear();
  for (;;) {
    int k = readKey();
    if (k < 0) return !line.empty();
    if (k == 13 || k == 10) return true;
    if (k == 0) {
      readKey();  // the scan code of an extended key
      continue;
    }
    line.push_back(static_cast<char>(k));
  }
}

bool TTerminal::waitKey(int timeoutMs) {
  if (keyWaiting()) return true;
  clk_sleepMs(timeoutMs);
  return keyWaiting();
}

void TTerminal::clearScreen() { out_raw("\x1b[2J\x1b[H"); }
void TTerminal::clearToEol() { out_raw("\x1b[K"); }
void TTerminal::moveToColumn(int column) {
  std::string s = "\r";
  if (column > 1) s += "\x1b[" + std::to_string(column - 1) + "C";
  out_raw(s);
}

TTerminal& term_current() {
  TTerminal* t = gTerminal.load();
  return t ? *t : gNoTerminal;
}

TTerminal* term_install(TTerminal* t) { return gTerminal.exchange(t); }

bool con_onConsoleThread() { return std::this_thread::get_id() == gConsoleThread; }

TwakeToken& con_wakeToken() {
  // Never destroyed: threads left running at the program's end may still
  // hand lines over.
  static TwakeToken* const token = new TwakeToken;
  return *token;
}

void con_wake() { con_wakeToken().wake(); }

bool con_readHiddenLine(std::string& line) {
  line.clear();
  if (!con_onConsoleThread()) {
    out_line("...hidden entry refused: pass phrases are read only at the console");
    return false;
  }
  // The rules of every key but Enter; the key after a zero character is the
  // scan code of an extended key and is ignored.
  bool scanCode = false;
  auto key = [&](int k) {
    if (scanCode) {
      scanCode = false;
    } else if (k == 0) {
      scanCode = true;
    } else if (k == 27) {
      line.clear();
    } else if (k >= 32 && k <= 126) {
      line.push_back(static_cast<char>(k));
    }
  };
  TTerminal& t = term_current();
  if (!t.keyMode()) {
    // Input in whole lines: the same rules over the characters of one line.
    std::string typed;
    if (!t.readLine(typed)) return false;
    for (char c : typed) key(static_cast<unsigned char>(c));
    return true;
  }
  for (;;) {
    int k = t.readKey();
    if (k < 0) return false;
    if (!scanCode && (k == 13 || k == 10)) return true;
    key(k);
  }
}

void con_promptQueueAppend(const std::string& line) {
  std::lock_guard<std::mutex> g(gQueueMutex);
  gPromptQueue.push_back(line);
}

std::vector<std::string> con_promptQueueTake() {
  std::lock_guard<std::mutex> g(gQueueMutex);
  std::vector<std::string> out;
  out.swap(gPromptQueue);
  return out;
}

void con_promptQueuePutBack(std::vector<std::string> lines) {
  std::lock_guard<std::mutex> g(gQueueMutex);
  for (auto& l : gPromptQueue) lines.push_back(std::move(l));
  gPromptQueue.swap(lines);
}

size_t con_promptQueueSize() {
  std::lock_guard<std::mutex> g(gQueueMutex);
  return gPromptQueue.size();
}

void con_promptQueueClear() {
  std::lock_guard<std::mutex> g(gQueueMutex);
  gPromptQueue.clear();
}
