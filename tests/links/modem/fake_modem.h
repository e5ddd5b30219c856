// A GSM modem simulator on a pseudo-terminal pair, written from the AT
// command set the SMS links use: ATE0/ATE1, AT+CMGF, AT+CSCS, AT+CMGS with
// its "> " prompt and a text ended by Ctrl-Z (ESC cancels), AT+CMGL="ALL",
// AT+CMGD and a message storage. A modem can be paired with another one: what
// it sends is stored in the other's storage with this modem's number as the
// sender. Faults can be injected per command: ERROR, no prompt, silence,
// garbage lines before the answer, a late answer (delay), the listing of
// the storage before the answer (a listing reply that came late, after the
// program had gone on to its next command) and a modem that vanishes when
// the command comes (its line hung up, its path gone, until comeBack() puts
// a new line at the same path). A refused deletion is Fault::error on
// "AT+CMGD": the modem answers ERROR and keeps the SMS.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class FakeModem {
 public:
  enum class Fault { error, noPrompt, silence, garbage, textError, delay, lateListing, vanish };

  struct Stored {
    int index;
    std::string sender;
    std::string text;
    std::string time;  // as the listing shows it
  };
  struct Sent {
    std::string number;
    std::string text;
  };

  // The modem's path is a link to its pseudo-terminal, so that the line can
  // vanish and come back at the same path.
  explicit FakeModem(std::string ownNumber) : number_(std::move(ownNumber)) {
    char tmpl[] = "/tmp/zavor_modem_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    device_ = dir_ + "/tty";
    ok_ = openLine();
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeModem() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    closeLine();
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  FakeModem(const FakeModem&) = delete;
  FakeModem& operator=(const FakeModem&) = delete;

  const std::string& device() const { return device_; }
  const std::string& number() const { return number_; }
  bool ok() const { return ok_; }
  // The line vanished (Fault::vanish) and has not come back yet.
  bool gone() const { return gone_.load(); }
  // A vanished modem comes back: a new line at the same path, its storage
  // as it was.
  void comeBack() { back_.store(true); }

  // Messages this modem sends are stored in peer's storage.
  void pairWith(FakeModem* peer) {
    std::lock_guard<std::mutex> g(mu_);
    peer_ = peer;
  }
  int store(const std::string& sender, const std::string& text) {
    // Each SMS of the process gets a time of its own, as SMS on a real
    // modem do.
    static std::atomic<int> arrivals{0};
    const int n = arrivals.fetch_add(1);
    char time[40];
    std::snprintf(time, sizeof time, "26/12/15,%02d:%02d:%02d+04", n / 3600 % 24, n / 60 % 60, n % 60);
    std::lock_guard<std::mutex> g(mu_);
    storage_.push_back({nextIndex_, sender, text, time});
    return nextIndex_++;
  }
  std::vector<Stored> stored() {
    std::lock_guard<std::mutex> g(mu_);
    return storage_;
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& c : commands_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The next `times` commands beginning with prefix get the fault
  // ("TEXT" stands for the text after the prompt; times < 0: always).
  // skip: so many matching commands pass untouched first.
  void inject(const std::string& prefix, Fault f, int times = 1, int skip = 0) {
    std::lock_guard<std::mutex> g(mu_);
    faults_.push_back({prefix, f, times, skip});
  }
  void clearFaults() {
    std::lock_guard<std::mutex> g(mu_);
    faults_.clear();
  }
  // How long a Fault::delay holds its answer back.
  void setDelayMs(int ms) {
    std::lock_guard<std::mutex> g(mu_);
    delayMs_ = ms;
  }

 private:
  struct Injected {
    std::string prefix;
    Fault fault;
    int times;
    int skip;
  };

  bool takeFault(const std::string& cmd, Fault& f) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (cmd.rfind(it->prefix, 0) != 0) continue;
      if (it->skip > 0) {
        --it->skip;
        return false;
      }
      f = it->fault;
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      return true;
    }
    return false;
  }

  void write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(master_, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Answers one finished command line (mu_ held).
  std::string answer(const std::string& cmd) {
    commands_.push_back(cmd);
    std::string out;
    if (echo_) out += cmd + "\r\n";
    Fault f{};
    const bool faulty = takeFault(cmd, f);
    if (faulty && f == Fault::silence) return out;
    if (faulty && f == Fault::vanish) {
      vanishNow_ = true;
      return "";
    }
    if (faulty && f == Fault::error) return out + "\r\nERROR\r\n";
    if (faulty && f == Fault::garbage) out += "\r\n#~garbage 12,\"x\r\n\x01\x02junk\r\n";
    if (faulty && f == Fault::delay) holdMs_ = delayMs_;
    if (faulty && f == Fault::lateListing) out += listing();
    const std::string up = upper(cmd);
    if (up == "ATE0") {
      echo_ = false;
      return out + "\r\nOK\r\n";
    }
    if (up == "ATE1") {
      echo_ = true;
      return out + "\r\nOK\r\n";
    }
    if (up == "AT" || up.rfind("AT+CMGF=", 0) == 0 || up.rfind("AT+CSCS=", 0) == 0) return out + "\r\nOK\r\n";
    if (up.rfind("AT+CMGS=", 0) == 0) {
      if (faulty && f == Fault::noPrompt) return out;
      std::string n = cmd.substr(8);
      if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
      toNumber_ = n;
      textMode_ = true;
      text_.clear();
      return out + "\r\n> ";
    }
    if (up == "AT+CMGL=\"ALL\"") return out + listing();
    if (up.rfind("AT+CMGD=", 0) == 0) {
      const int idx = std::atoi(cmd.c_str() + 8);
      for (auto it = storage_.begin(); it != storage_.end(); ++it)
        if (it->index == idx) {
          storage_.erase(it);
          break;
        }
      return out + "\r\nOK\r\n";
    }
    return out + "\r\nERROR\r\n";
  }

  // The reply of AT+CMGL="ALL" (mu_ held).
  std::string listing() {
    std::string out;
    for (const auto& s : storage_)
      out += "\r\n+CMGL: " + std::to_string(s.index) + ",\"REC READ\",\"" + s.sender + "\",,\"" + s.time +
             "\"\r\n" + s.text;
    return out + "\r\n\r\nOK\r\n";
  }

  // The text after the prompt ended by Ctrl-Z (mu_ held).
  std::string finishText() {
    textMode_ = false;
    Fault f{};
    if (takeFault("TEXT", f)) {
      if (f == Fault::delay) {
        holdMs_ = delayMs_;
      } else {
        if (f == Fault::silence) return "";
        return "\r\nERROR\r\n";
      }
    }
    sent_.push_back({toNumber_, text_});
    if (peer_) toDeliver_.push_back(text_);
    return "\r\n+CMGS: " + std::to_string(++mr_) + "\r\n\r\nOK\r\n";
  }

  static std::string upper(std::string s) {
    for (auto& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  }
  static std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= 32) --b;
    return s.substr(a, b - a);
  }

  // A new pseudo-terminal pair, raw, with the path linked to it.
  bool openLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const char* name = ptsname(master_);
    if (name == nullptr) return false;
    const std::string pts = name;
    // Holding the slave open keeps the master readable while the program
    // under test has the line closed (between reconnections).
    slave_ = ::open(pts.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave_, TCSANOW, &t);
    }
    ::unlink(device_.c_str());
    return slave_ >= 0 && ::symlink(pts.c_str(), device_.c_str()) == 0;
  }
  // The line hangs up and its path goes.
  void closeLine() {
    if (!device_.empty()) ::unlink(device_.c_str());
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    slave_ = master_ = -1;
  }

  void loop() {
    std::string line;
    while (!stop_.load()) {
      if (gone_.load()) {
        if (back_.exchange(false)) {
          line.clear();
          {
            std::lock_guard<std::mutex> g(mu_);
            echo_ = true;
            textMode_ = false;
          }
          openLine();
          gone_.store(false);
        } else {
          usleep(10000);
        }
        continue;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
        if (p.revents & (POLLHUP | POLLERR)) usleep(10000);
        continue;
      }
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        usleep(10000);
        continue;
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (ssize_t i = 0; i < n; ++i) {
          const char c = buf[i];
          if (textMode_) {
            if (c == 26) {
              reply += finishText();
            } else if (c == 27) {
              textMode_ = false;
              commands_.push_back("ESC");
            } else {
              text_.push_back(c);
            }
            continue;
          }
          if (c == 27) {
            commands_.push_back("ESC");
            continue;
          }
          if (c == '\r' || c == '\n') {
            const std::string cmd = trim(line);
            line.clear();
            if (!cmd.empty()) reply += answer(cmd);
          } else {
            line.push_back(c);
          }
        }
      }
      int hold = 0;
      bool vanish = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        hold = holdMs_;
        holdMs_ = 0;
        vanish = vanishNow_;
        vanishNow_ = false;
      }
      if (vanish) {
        closeLine();
        gone_.store(true);
        continue;
      }
      // A late answer: the modem works on it meanwhile and reads nothing.
      for (int waited = 0; waited < hold && !stop_.load(); waited += 10) usleep(10000);
      if (!reply.empty()) write(reply);
      std::vector<std::string> deliver;
      FakeModem* peer = nullptr;
      {
        std::lock_guard<std::mutex> g(mu_);
        deliver.swap(toDeliver_);
        peer = peer_;
      }
      // Delivered outside this modem's lock: two paired modems never wait
      // for each other.
      for (const auto& t : deliver) peer->store(number_, t);
    }
  }

  std::string number_;
  std::string dir_;
  std::string device_;
  bool ok_ = false;
  int master_ = -1;  // the loop thread's (and the constructor's before it starts)
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> back_{false};
  bool vanishNow_ = false;
  std::thread thread_;
  std::mutex mu_;
  FakeModem* peer_ = nullptr;
  std::vector<Stored> storage_;
  std::vector<Sent> sent_;
  std::vector<std::string> commands_;
  std::vector<Injected> faults_;
  std::vector<std::string> toDeliver_;
  int delayMs_ = 0;
  int holdMs_ = 0;
  int nextIndex_ = 1;
  int mr_ = 0;
  bool echo_ = true;
  bool textMode_ = false;
  std::string toNumber_;
  std::string text_;
};
