// A WEQ1 device simulator for the tests: one or more controllers behind a
// serial line (the master side of a pseudo-terminal) or a UDP socket on
// loopback, answering request frames from a register memory.
//
// Written from the frame description alone; it shares no code with the
// program's encoder and decoder.
//
// Requests: FA, L, checksum, node, command bytes, F5, N = L + 1 bytes, bytes
// 0..N-2 summing to 0 modulo 256. The simulator reads a request by its length
// byte; a frame with a bad sum or end byte is counted and not answered.
// Replies: 25 bytes, FA 18 checksum node, 20 payload bytes (bytes 4..23), F5;
// byte 2 is minus the sum of bytes 0..23 without byte 2.
//
// Memory of a device: 256 data bytes (DR, Dn, WR), 256 EEPROM bytes (WE),
// 1000 16-bit registers for the text commands (GU/PU/WU, GI/PI/WI; GB/PB/WB
// and the bit forms use their low byte) and 8-character texts (RS/WS).
//
//   request                       reply payload
//   D R a                         D R a 0, data[a .. a+15] in bytes 8..23
//   D n (n a digit)               D n, data[18n .. 18n+17] in bytes 6..23
//   D x (x another byte)          D x, zeros
//   W R a k v...  / W E ...       W R a k (echo), values stored
//   C GUaaa / GIaaa / RU / RI     C GUaaa, blank, 5 digits (GI: sign first) at 12
//   C PUaaa vvvvv / PI / WU / WI  stored, answered like a read
//   C GBaaa / RBaaa               C GBaaa, blank at 11, 3 digits at 12
//   C GBaaab                      C GBaaa, b at 11, blank, bit 0/1 at 13
//   C PBaaa vvv / WB              stored, answered like GB
//   C PBaaab v                    bit b set to v, answered like GBaaab
//   C RSaaa / WSaaa + 8 chars     C RSaaa, the 8 characters at 11
//   C $... (any other C text)     C + the first 18 bytes of the request text
// Node 0 is every device: each acts, none answers.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace weqsim {

using Bytes = std::vector<uint8_t>;

struct Device {
  std::array<uint8_t, 256> data{};
  std::array<uint8_t, 256> eeprom{};
  std::array<uint16_t, 1000> reg{};
  std::map<int, std::string> texts;
};

// Faults a test can switch on.
struct Faults {
  bool silent = false;     // no device answers
  int delayMs = 0;         // every reply comes this late
  int extraBytes = 0;      // a reply carries this many more bytes (one datagram / one write)
  bool badChecksum = false;
};

class Sim {
 public:
  Device& device(int node) { return devices_[node]; }
  Faults faults;
  std::mutex mtx;                 // guards devices, faults and the counters for tests
  std::vector<Bytes> requests;    // every well-formed request, in arrival order
  int rejected = 0;               // frames with a bad sum or end byte
  int answered = 0;

  // Feeds bytes of a serial stream; returns the replies to write.
  std::vector<Bytes> feed(const uint8_t* p, size_t n) {
    std::vector<Bytes> out;
    std::lock_guard<std::mutex> g(mtx);
    stream_.insert(stream_.end(), p, p + n);
    for (;;) {
      while (!stream_.empty() && stream_[0] != 0xFA) stream_.erase(stream_.begin());
      if (stream_.size() < 2) break;
      const size_t len = static_cast<size_t>(stream_[1]) + 1;
      if (stream_.size() < len) break;
      Bytes frame(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(len));
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(len));
      handle(frame, out);
    }
    return out;
  }

  // One datagram is one request.
  std::vector<Bytes> datagram(const Bytes& d) {
    std::vector<Bytes> out;
    std::lock_guard<std::mutex> g(mtx);
    if (d.size() < 2 || d[0] != 0xFA || static_cast<size_t>(d[1]) + 1 != d.size()) {
      ++rejected;
      return out;
    }
    handle(d, out);
    return out;
  }

  // A reply frame with this payload (20 bytes, padded with zeros).
  static Bytes reply(int node, const Bytes& payload) {
    Bytes r(25, 0);
    r[0] = 0xFA;
    r[1] = 0x18;
    r[3] = static_cast<uint8_t>(node);
    for (size_t i = 0; i < 20 && i < payload.size(); ++i) r[4 + i] = payload[i];
    r[24] = 0xF5;
    unsigned s = 0;
    for (size_t i = 0; i < 24; ++i)
      if (i != 2) s += r[i];
    r[2] = static_cast<uint8_t>(0u - s);
    return r;
  }

 private:
  static std::string pad(long v, int w) {
    std::string s = std::to_string(v < 0 ? -v : v);
    while (static_cast<int>(s.size()) < w) s = "0" + s;
    return s;
  }
  static int num(const std::string& s) {
    try {
      return std::stoi(s);
    } catch (...) {
      return -1;
    }
  }

  void handle(const Bytes& f, std::vector<Bytes>& out) {
    unsigned s = 0;
    for (size_t i = 0; i + 1 < f.size(); ++i) s += f[i];
    if (f.size() < 6 || (s & 0xFF) != 0 || f.back() != 0xF5) {
      ++rejected;
      return;
    }
    requests.push_back(f);
    const int node = f[3];
    const Bytes cmd(f.begin() + 4, f.end() - 1);
    if (node == 0) {
      for (auto& [n, dev] : devices_) act(dev, cmd);
      return;
    }
    auto it = devices_.find(node);
    if (it == devices_.end()) return;
    Bytes payload = act(it->second, cmd);
    if (faults.silent || payload.empty()) return;
    Bytes r = reply(node, payload);
    if (faults.badChecksum) r[2] ^= 0x55;
    for (int i = 0; i < faults.extraBytes; ++i) r.push_back(0xEE);
    ++answered;
    out.push_back(r);
  }

  // Executes a command on one device; the reply payload (empty: no answer).
  Bytes act(Device& d, const Bytes& c) {
    Bytes p;
    if (c.size() >= 3 && c[0] == 'D' && c[1] == 'R') {
      p = {'D', 'R', c[2], 0};
      for (int i = 0; i < 16; ++i) p.push_back(d.data[static_cast<uint8_t>(c[2] + i)]);
    } else if (c.size() == 2 && c[0] == 'D') {
      p = {'D', c[1]};
      if (c[1] >= '0' && c[1] <= '9')
        for (int i = 0; i < 18; ++i) p.push_back(d.data[static_cast<uint8_t>((c[1] - '0') * 18 + i)]);
    } else if (c.size() >= 4 && c[0] == 'W' && (c[1] == 'R' || c[1] == 'E')) {
      const size_t k = c[3];
      if (c.size() != 4 + k) return {};
      auto& mem = c[1] == 'R' ? d.data : d.eeprom;
      for (size_t i = 0; i < k; ++i) mem[static_cast<uint8_t>(c[2] + i)] = c[4 + i];
      p = {'W', c[1], c[2], c[3]};
    } else if (c.size() >= 7 && c[0] == 'C' && c[1] == ' ') {
      const std::string t(c.begin() + 2, c.end());
      const std::string op = t.substr(0, 2);
      const int a = num(t.substr(2, 3));
      std::string rest = t.size() > 5 ? t.substr(5) : "";
      std::string r = "C " + op + t.substr(2, 3);
      auto word = [&](bool sign) {
        const int v = sign ? static_cast<int16_t>(d.reg[a]) : d.reg[a];
        r += " ";
        if (sign && v < 0) r += "-";
        r += pad(v, 5);
      };
      auto byte = [&] { r += " " + pad(d.reg[a] & 0xFF, 3); };
      auto bit = [&](int b) { r += std::to_string(b) + " " + std::to_string((d.reg[a] >> b) & 1); };
      if (a < 0 || a > 999) return {};
      if (op == "GU" || op == "RU") word(false);
      else if (op == "GI" || op == "RI") word(true);
      else if (op == "PU" || op == "WU" || op == "PI" || op == "WI") {
        const std::string v = rest.size() > 1 ? rest.substr(1) : "";
        d.reg[a] = static_cast<uint16_t>(!v.empty() && v[0] == '-' ? -num(v.substr(1)) : num(v));
        word(op[1] == 'I');
      } else if ((op == "GB" || op == "RB") && rest.empty()) byte();
      else if (op == "GB" && rest.size() == 1) bit(rest[0] - '0');
      else if ((op == "PB" || op == "WB") && rest.size() == 4 && rest[0] == ' ') {
        d.reg[a] = static_cast<uint16_t>((d.reg[a] & 0xFF00) | (num(rest.substr(1)) & 0xFF));
        byte();
      } else if (op == "PB" && rest.size() == 3 && rest[1] == ' ') {
        const int b = rest[0] - '0';
        if (rest[2] == '1') d.reg[a] = static_cast<uint16_t>(d.reg[a] | (1u << b));
        else d.reg[a] = static_cast<uint16_t>(d.reg[a] & ~(1u << b));
        bit(b);
      } else if (op == "WS" && rest.size() == 8) {
        d.texts[a] = rest;
        r += rest;
      } else if (op == "RS") {
        r += d.texts.count(a) ? d.texts[a] : std::string(8, ' ');
      } else {
        r = "C " + t.substr(0, 18);
      }
      p.assign(r.begin(), r.end());
    } else {
      return {};
    }
    return p;
  }

  std::map<int, Device> devices_;
  Bytes stream_;
};

// Runs a simulator on a pseudo-terminal: the program opens slavePath().
class PtyServer {
 public:
  explicit PtyServer(Sim& sim) : sim_(sim) {
    int slave = -1;
    char name[256] = {};
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    slaveKeep_ = slave;
    path_ = name;
    thread_ = std::thread([this] { run(); });
  }
  ~PtyServer() {
    stop_ = true;
    thread_.join();
    close(master_);
    close(slaveKeep_);
  }
  const std::string& slavePath() const { return path_; }
  // Bytes written to the line outside any request (a late or stray reply).
  void inject(const Bytes& b) {
    std::lock_guard<std::mutex> g(writeMtx_);
    const ssize_t w = write(master_, b.data(), b.size());
    (void)w;
  }

 private:
  void run() {
    uint8_t buf[512];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      for (const Bytes& r : sim_.feed(buf, static_cast<size_t>(n))) {
        int delay = 0;
        {
          std::lock_guard<std::mutex> g(sim_.mtx);
          delay = sim_.faults.delayMs;
        }
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        inject(r);
      }
    }
  }
  Sim& sim_;
  int master_ = -1, slaveKeep_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex writeMtx_;
  std::thread thread_;
};

// Runs a simulator on a UDP socket at 127.0.0.1. Replies go to replyPort
// when it is set, else to the sender of the request.
class UdpServer {
 public:
  explicit UdpServer(Sim& sim, int replyPort = 0) : sim_(sim), replyPort_(replyPort) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // A datagram to a port outside any request (a late or stray reply).
  void sendTo(int port, const Bytes& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      for (const Bytes& r : sim_.datagram(Bytes(buf.begin(), buf.begin() + n))) {
        int delay = 0;
        {
          std::lock_guard<std::mutex> g(sim_.mtx);
          delay = sim_.faults.delayMs;
        }
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        sendTo(replyPort_ ? replyPort_ : ntohs(from.sin_port), r);
      }
    }
  }
  Sim& sim_;
  int replyPort_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace weqsim
