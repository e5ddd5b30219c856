// nuvsim: the device-network simulator on a pseudo-terminal or a UDP port.
//
//   nuvsim (--pty | --udp PORT [--peer PORT]) [--device NODE[:do|di|io[:CRC]]]...
//          [--node D0|D8] [--status-period MS] [--busy MS] [--delay MS] [--pace]
//          [--baud N] [--noise-before HEX] [--noise-after HEX] [--split N]
//          [--split-gap MS] [--corrupt none|start|stop|length|nibbles|check|checksum|complement]
//          [--affected N] [--silent] [--seconds S]
//
// The first line on standard output names the line to open ("PTY /dev/pts/N"
// or "UDP PORT"). Lines on standard input act on the network while it runs:
//   key NODE KEYS        key press frame (KEYS 1..7: bit 0 key 1)
//   inputs NODE MASK     input channels of an input device (bit 0 I1)
//   switches NODE MASK   switches (bit 0 "1", 1 "2", 2 "4", 3 "N", 4 "P", 5 "X")
//   pin NODE P LEVEL     level of pin P of a QS-IO1; analog NODE P VALUE likewise
//   emit HEX             any bytes, e.g. emit FA-07-04-04-0D-30-A0-F5
//   block NODE B NIBBLES content of block B (0..15) as hex digits, one a nibble
//   keep NODE MASK       blocks (bit b: block b) that take no written value
//   confonly NODE 0|1    blocks answered only in configuration mode
//   dump NODE B          prints "BLOCK NODE B NIBBLES" (hex digits) on stdout
//   silent 0|1, drop N, delay MS, corrupt KIND [FRAMES]   faults from now on
//   quit
// It ends on quit, after --seconds, or on SIGINT or SIGTERM (the end of
// standard input does not end it).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "nuv/sim/nuv_sim.h"

using namespace nuvsim;

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop.store(true); }

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "nuvsim: %s\n", why.c_str());
  std::exit(2);
}

int number(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 1000000) usage(std::string("not a number: ") + s);
  return static_cast<int>(v);
}

const std::pair<const char*, Corrupt> kCorruptNames[] = {
    {"none", Corrupt::None},       {"start", Corrupt::Start},   {"stop", Corrupt::Stop},
    {"length", Corrupt::Length},   {"nibbles", Corrupt::Nibbles}, {"check", Corrupt::Check},
    {"checksum", Corrupt::Checksum}, {"complement", Corrupt::Complement}};

Corrupt corruptKind(const std::string& s) {
  for (auto& [n, k] : kCorruptNames)
    if (s == n) return k;
  usage("unknown corruption: " + s);
}

void command(Server& server, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string word, a, b;
  in >> word >> a >> b;
  int node = nodeNumber(a);
  if (word == "quit") {
    quit = true;
    return;
  }
  if (word == "emit") {
    Bytes bytes;
    if (!parseHex(a, bytes)) {
      std::fprintf(stderr, "nuvsim: bad bytes %s\n", a.c_str());
      return;
    }
    server.with([&](Network& n) { n.emit(bytes); });
    return;
  }
  if (word == "silent" || word == "drop" || word == "delay" || word == "corrupt") {
    char* end = nullptr;
    long v = std::strtol(a.c_str(), &end, 10);
    bool isNumber = !a.empty() && *end == 0 && v >= 0 && v <= 1000000;
    if (word != "corrupt" && !isNumber) {
      std::fprintf(stderr, "nuvsim: cannot read: %s\n", line.c_str());
      return;
    }
    Corrupt kind = Corrupt::None;
    if (word == "corrupt") {
      bool known = false;
      for (auto& [n, k] : kCorruptNames)
        if (a == n) {
          kind = k;
          known = true;
        }
      if (!known) {
        std::fprintf(stderr, "nuvsim: unknown corruption: %s\n", a.c_str());
        return;
      }
    }
    server.with([&](Network& n) {
      if (word == "silent") n.faults.silent = v != 0;
      else if (word == "drop") n.faults.dropNext = static_cast<int>(v);
      else if (word == "delay") n.faults.delay = Ms(v);
      else {
        n.faults.corrupt = kind;
        n.faults.affected = b.empty() ? -1 : static_cast<int>(std::strtol(b.c_str(), nullptr, 10));
      }
    });
    return;
  }
  if (node < 0 || b.empty()) {
    std::fprintf(stderr, "nuvsim: cannot read: %s\n", line.c_str());
    return;
  }
  long v = std::strtol(b.c_str(), nullptr, 10);
  server.with([&](Network& n) {
    if (word == "key") {
      n.pressKeys(node, static_cast<int>(v));
      return;
    }
    Device* d = n.device(node);
    if (!d) {
      std::fprintf(stderr, "nuvsim: no device at %s\n", a.c_str());
      return;
    }
    if (word == "block" || word == "dump") {
      std::string c;
      in >> c;
      if (v < 0 || v > 15 || d->blocks[v].empty()) {
        std::fprintf(stderr, "nuvsim: no block %s at %s\n", b.c_str(), a.c_str());
        return;
      }
      auto& blk = d->blocks[v];
      if (word == "dump") {
        std::string hex;
        for (uint8_t x : blk) hex += "0123456789ABCDEF"[x & 0x0F];
        std::printf("BLOCK %s %ld %s\n", a.c_str(), v, hex.c_str());
        std::fflush(stdout);
        return;
      }
      for (size_t i = 0; i < blk.size() && i < c.size(); ++i) {
        int x = std::isxdigit(static_cast<unsigned char>(c[i])) ? std::stoi(c.substr(i, 1), nullptr, 16) : 0;
        blk[i] = static_cast<uint8_t>(x);
      }
    } else if (word == "keep") {
      d->keepBlocks = static_cast<uint16_t>(v);
    } else if (word == "confonly") {
      d->needConfMode = v != 0;
    } else if (word == "inputs") {
      d->inputs = static_cast<uint8_t>(v & 7);
    } else if (word == "switches") {
      d->switches = static_cast<uint8_t>(v & 0x3F);
    } else if (word == "pin" || word == "analog") {

      std::string c;
      in >> c;
      long x = std::strtol(c.c_str(), nullptr, 10);
      if (v < 0 || v > 9) return;
      if (word == "pin") {
        if (x) d->pinLevels = static_cast<uint16_t>(d->pinLevels | 1u << v);
        else d->pinLevels = static_cast<uint16_t>(d->pinLevels & ~(1u << v));
      } else {
        d->analog[v] = static_cast<uint16_t>(x & 0x0FFF);
      }
    } else {
      std::fprintf(stderr, "nuvsim: unknown command: %s\n", word.c_str());
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool pty = false;
  int udp = -1, peer = 0, seconds = 0;
  NetworkConfig cfg;
  Faults faults;
  struct Dev {
    int node;
    Kind kind;
    int crc;
  };
  std::vector<Dev> devs;
  for (int i = 1; i < argc; ++i) {
    std::string o = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value after " + o);
      return argv[++i];
    };
    if (o == "--pty") pty = true;
    else if (o == "--udp") udp = number(next());
    else if (o == "--peer") peer = number(next());
    else if (o == "--device") {
      std::string s = next();
      std::string name = s.substr(0, s.find(':'));
      int node = nodeNumber(name);
      if (node < 0 || node % 8 == 0) usage("not a device node: " + name);
      Kind kind = Kind::Output;
      int crc = 0;
      size_t c1 = s.find(':');
      if (c1 != std::string::npos) {
        std::string k = s.substr(c1 + 1, s.find(':', c1 + 1) - c1 - 1);
        kind = k == "di" ? Kind::Input : k == "io" ? Kind::IO : k == "do" ? Kind::Output : (usage("kind: " + k), Kind::Output);
        size_t c2 = s.find(':', c1 + 1);
        if (c2 != std::string::npos) crc = number(s.c_str() + c2 + 1);
      }
      devs.push_back({node, kind, crc});
    } else if (o == "--node") {
      int n = nodeNumber(next());
      if (n != 0 && n != 8) usage("the interface is D0 or D8");
      cfg.interfaceNode = n;
    } else if (o == "--status-period") cfg.statusPeriod = Ms(number(next()));
    else if (o == "--busy") cfg.busyTime = Ms(number(next()));
    else if (o == "--delay") faults.delay = Ms(number(next()));
    else if (o == "--pace") faults.pace = true;
    else if (o == "--baud") faults.paceBaud = number(next());
    else if (o == "--noise-before" || o == "--noise-after") {
      Bytes b;
      if (!parseHex(next(), b)) usage("bad hex bytes");
      (o == "--noise-before" ? faults.noiseBefore : faults.noiseAfter) = b;
    } else if (o == "--split") faults.splitAt = static_cast<size_t>(number(next()));
    else if (o == "--split-gap") faults.splitGap = Ms(number(next()));
    else if (o == "--corrupt") faults.corrupt = corruptKind(next());
    else if (o == "--affected") faults.affected = number(next());
    else if (o == "--silent") faults.silent = true;
    else if (o == "--seconds") seconds = number(next());
    else usage("unknown option " + o);
  }
  if (pty == (udp >= 0)) usage("give one of --pty and --udp PORT");

  std::unique_ptr<Port> port;
  try {
    if (pty) {
      auto p = std::make_unique<PtyPort>();
      std::printf("PTY %s\n", p->slavePath().c_str());
      port = std::move(p);
    } else {
      auto p = std::make_unique<UdpPort>(udp, peer);
      std::printf("UDP %d\n", p->port());
      port = std::move(p);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fflush(stdout);

  Network net(cfg);
  for (auto& d : devs) net.addDevice(d.node, d.kind, d.crc);
  net.faults = faults;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  Server server(net, *port);
  server.start();

  auto end = Clock::now() + std::chrono::seconds(seconds);
  bool quit = false, eof = false;
  std::string pending;
  while (!g_stop.load() && !quit) {
    if (seconds > 0 && Clock::now() >= end) break;
    if (eof) {
      usleep(10000);
      continue;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      command(server, pending.substr(0, nl), quit);
      pending.erase(0, nl + 1);
    }
  }
  server.stop();
  return 0;
}
