// Frames, devices and the network interface of the simulator.
#include "nuv/sim/nuv_sim.h"

#include <algorithm>
#include <cstdio>

namespace nuvsim {

namespace {

// The enumerator values index counters_, and bit i of the clear mask in interfaceCommand clears
// counter i, so reordering them changes both the order of counts in the error-counter frame and
// which mask bit clears which count.
enum Counter { NUVBUSY, STOPKO, RXFIFOKO, RXOERR, RXFERR, TXKO, RXCRCKO };

// Builds a frame with the length byte and check still 0 (seal fills them); N is 4 plus the nibble
// count, and an odd count pads the last byte's low nibble with 0, e.g. nibbles {1,2,3} give
// payload bytes $12 $30 and N 7.
Bytes pack(uint8_t opcode, uint8_t sender, uint8_t receiver, const std::vector<uint8_t>& nib) {
  Bytes f = {0xFA, 0, static_cast<uint8_t>(4 + nib.size()), opcode, 0, sender, receiver};
  for (size_t i = 0; i < nib.size(); i += 2) {
    uint8_t hi = nib[i] & 0x0F;
    uint8_t lo = i + 1 < nib.size() ? (nib[i + 1] & 0x0F) : 0;
    f.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  f.push_back(0xF5);
  return f;
}

// The length byte must be set first, because frameCheck reads f[1] to bound its payload loop; a
// 10-byte frame gets f[1] = 9.
void seal(Bytes& f) {
  f[1] = static_cast<uint8_t>(f.size() - 1);
  f[4] = frameCheck(f);
}

// Port masks of the QS-IO1 pins: port A P0 $04, P1 $08, P2 $10; port B P3 $01,
// P4 $02, P5 $04, P6 $08, P7 $10, P8 $20, P9 $80.
constexpr uint8_t kPinPort[10] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
constexpr uint8_t kPinBit[10] = {0x04, 0x08, 0x10, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x80};

// Gathers each pin's bit from port A or B into bit p of the result, e.g. a = $04 and b = $80 give
// pins P0 and P9, that is $201.
uint16_t pinsFromPorts(uint8_t a, uint8_t b) {
  uint16_t pins = 0;
  for (int p = 0; p < 10; ++p)
    if ((kPinPort[p] ? b : a) & kPinBit[p]) pins |= static_cast<uint16_t>(1u << p);
  return pins;
}

// Inverse of pinsFromPorts; bits above 9 in pins have no port bit and are dropped.
void portsFromPins(uint16_t pins, uint8_t& a, uint8_t& b) {
  a = b = 0;
  for (int p = 0; p < 10; ++p)
    if (pins & (1u << p)) (kPinPort[p] ? b : a) |= kPinBit[p];
}

// High nibble first, the same order pack and frameNibbles use.
void pushByte(std::vector<uint8_t>& nib, uint8_t v) {
  nib.push_back(v >> 4);
  nib.push_back(v & 0x0F);
}

// Nibbles past the end read as 0, so a block shorter than expected still yields a byte instead of
// reading out of range.
uint8_t nibByte(const std::vector<uint8_t>& nib, size_t k) {
  uint8_t hi = k < nib.size() ? nib[k] : 0;
  uint8_t lo = k + 1 < nib.size() ? nib[k + 1] : 0;
  return static_cast<uint8_t>(hi << 4 | lo);
}

}  // namespace

// ---- frame layout ---------------------------------------------------------

uint8_t frameCheck(const Bytes& f) {
  // Frames under 8 bytes have no payload field and get 0. The check XORs the opcode's low nibble,
  // the high nibbles of sender and receiver, and both nibbles of each payload byte; the min keeps
  // the loop off the stop byte even when the length byte claims more bytes than there are.
  if (f.size() < 8) return 0;
  uint8_t c = (f[3] & 0x0F) ^ (f[5] >> 4) ^ (f[6] >> 4);
  if (f[1] > 7 && f[2] > 4) {
    size_t end = std::min<size_t>(f[1], f.size() - 1);
    for (size_t i = 7; i < end; ++i) c ^= (f[i] >> 4) ^ (f[i] & 0x0F);
  }
  return c;
}

// The sum takes the opcode's low nibble, the sender without bit 7, the receiver and each byte from
// index 7 up to the one before the last, truncated to 8 bits.
uint8_t frameSum(const Bytes& f) {
  if (f.size() < 8) return 0;
  unsigned s = (f[3] & 0x0F) + (f[5] & 0x7F) + f[6];
  for (size_t i = 7; i + 1 < f.size(); ++i) s += f[i];
  return static_cast<uint8_t>(s);
}

Bytes makeFrame(uint8_t opcode, uint8_t sender, uint8_t receiver, const std::vector<uint8_t>& nibbles, int level) {
  Bytes f = pack(opcode, sender, receiver, nibbles);
  if (level == 1) {
    // 256 minus the sum makes sum plus checksum 0 modulo 256, e.g. a sum of $37 gives $C9; a sum
    // of 0 wraps to a checksum of 0.
    uint8_t chk = static_cast<uint8_t>(256 - frameSum(f));
    std::vector<uint8_t> nib = nibbles;
    nib.push_back(chk >> 4);
    nib.push_back(chk & 0x0F);
    // Repacking from nibbles puts the checksum nibbles right after the payload nibbles, also when
    // the payload count is odd and the first pack padded a byte.
    f = pack(opcode, sender, receiver, nib);
  }
  seal(f);
  return f;
}

// count is N - 4, and the frame needs 7 head bytes, ceil(count / 2) payload bytes and the stop
// byte; N 7 yields 3 nibbles from bytes 7 and 8.
std::vector<uint8_t> frameNibbles(const Bytes& f) {
  std::vector<uint8_t> nib;
  if (f.size() < 8 || f[2] < 4) return nib;
  size_t count = f[2] - 4u;
  if (f.size() < 8 + (count + 1) / 2) return nib;
  for (size_t k = 0; k < count; ++k) {
    uint8_t b = f[7 + k / 2];
    nib.push_back(k % 2 ? (b & 0x0F) : (b >> 4));
  }
  return nib;
}

bool frameWellFormed(const Bytes& f) {
  if (f.size() < 8 || f.front() != 0xFA || f.back() != 0xF5) return false;
  if (f[1] != f.size() - 1) return false;
  // room is the nibble capacity of the payload bytes; N must equal room + 4 (even count) or room +
  // 3 (odd count, padded), so a 10-byte frame allows N 7 or 8.
  long room = 2 * (static_cast<long>(f.size()) - 8);
  if (f[2] < 4 || f[2] < room + 3 || f[2] > room + 4) return false;
  return f[4] == frameCheck(f);
}

bool takeChecksum(Bytes& f) {
  std::vector<uint8_t> nib = frameNibbles(f);
  if (nib.size() < 2) return false;
  // The last two payload nibbles are the checksum; the frame is rebuilt without them and checked
  // against the sum of that shorter frame, and f is replaced only when the sum completes to 0.
  uint8_t chk = static_cast<uint8_t>(nib[nib.size() - 2] << 4 | nib.back());
  nib.resize(nib.size() - 2);
  Bytes shorter = pack(f[3], f[5], f[6], nib);
  if (static_cast<uint8_t>(frameSum(shorter) + chk) != 0) return false;
  seal(shorter);
  f = std::move(shorter);
  return true;
}

// The 7-byte frames put the complement of the data byte where long frames carry the check.
Bytes statusFrame(uint8_t s, uint8_t node) { return {0xFA, 0x06, s, 0x80, static_cast<uint8_t>(~s), node, 0xF5}; }

Bytes keyFrame(uint8_t s, uint8_t node) { return {0xFA, 0x06, s, 0xDD, static_cast<uint8_t>(~s), node, 0xF5}; }

Bytes errorCounterFrame(const std::array<uint8_t, 7>& c) {
  uint8_t x = 0;
  // The check position of the counter frame holds the XOR of the seven counts, which then follow
  // in Counter order.
  for (uint8_t v : c) x ^= v;
  // Built byte by byte into a reserved buffer: GCC 12 sees a false array
  // bound fault in inserting a range behind an initializer list.
  Bytes f;
  f.reserve(15);
  for (uint8_t b : {uint8_t{0xFA}, uint8_t{0x0E}, uint8_t{0x12}, uint8_t{0x85}, x, uint8_t{0x0F}, uint8_t{0x0F}})
    f.push_back(b);
  for (uint8_t v : c) f.push_back(v);
  f.push_back(0xF5);
  return f;
}

int nodeNumber(const std::string& s) {
  if (s.size() != 2 || s[1] < '0' || s[1] > '9') return -1;
  int d = s[1] - '0';
  // Clearing bit 5 upper-cases an ASCII letter, so "b2" is accepted; it maps to 8 + 2 = 10, while
  // D takes only 0 or 8.
  char c = static_cast<char>(s[0] & ~0x20);
  if (c == 'D' && (d == 0 || d == 8)) return d;
  if ((c == 'A' || c == 'B') && d >= 1 && d <= 7) return (c == 'A' ? 0 : 8) + d;
  return -1;
}

std::string nodeName(int node) {
  if (node < 0 || node > 15) return "??";
  // Nodes 0 and 8 are D0 and D8; others are A1..A7 below 8 and B1..B7 from 9 on.
  if (node % 8 == 0) return node ? "D8" : "D0";
  return std::string(1, node < 8 ? 'A' : 'B') + char('0' + node % 8);
}

std::string hexText(const Bytes& b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    // The four-byte buffer holds two hex digits and the terminator.
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    if (i) s += '-';
    s += buf;
  }
  return s;
}

bool parseHex(const std::string& text, Bytes& out) {
  out.clear();
  size_t i = 0;
  // Parts are split on '-' or ' '; the loop runs while i <= size, so empty text, a trailing or
  // doubled separator gives an empty part and false. Each part is one or two hex digits with an
  // optional '$', e.g. "$FA-7" gives $FA $07.
  while (i <= text.size()) {
    size_t j = text.find_first_of("- ", i);
    if (j == std::string::npos) j = text.size();
    std::string part = text.substr(i, j - i);
    if (!part.empty() && part[0] == '$') part.erase(0, 1);
    if (part.empty() || part.size() > 2) return false;
    unsigned v = 0;
    for (char c : part) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out.push_back(static_cast<uint8_t>(v));
    i = j + 1;
  }
  return !out.empty();
}

// ---- devices --------------------------------------------------------------

int blockSize(Kind kind, int block) {
  static const int out[16] = {1, 42, 42, 2, 15, 15, 15, 15, 2, 2, 2, 2, 1, 2, 2, 2};
  static const int in[16] = {1, 32, 42, 32, 15, 15, 15, 15, 2, 12, 16, 16, 32, 2, 0, 0};
  static const int io[16] = {1, 0, 42, 0, 15, 8, 4, 15, 2, 0, 0, 0, 0, 0, 0, 0};
  // Each table is indexed by block number for one kind; a 0 entry marks a block that kind lacks,
  // and block numbers outside 0..15 also give 0.
  if (block < 0 || block > 15) return 0;
  return kind == Kind::Output ? out[block] : kind == Kind::Input ? in[block] : io[block];
}

std::string Device::identity() const {
  std::string s;
  const auto& n = blocks[2];
  // Decodes nibble pairs of block 2 into characters; an odd trailing nibble is ignored.
  for (size_t k = 0; k + 1 < n.size(); k += 2) s += static_cast<char>(nibByte(n, k));
  return s;
}

void Device::setIdentity(const std::string& text) {
  auto& n = blocks[2];
  // Block 2 is always rewritten as 42 nibbles: text beyond 21 characters is cut and shorter text
  // is padded with spaces.
  n.assign(42, 0);
  for (size_t k = 0; k < 21; ++k) {
    uint8_t c = k < text.size() ? static_cast<uint8_t>(text[k]) : ' ';
    n[2 * k] = c >> 4;
    n[2 * k + 1] = c & 0x0F;
  }
}

std::string Device::password(int k) const {
  std::string s;
  // Each nibble of block 4 + k becomes one hex digit.
  for (uint8_t v : blocks[4 + k]) s += "0123456789ABCDEF"[v & 0x0F];
  return s;
}

void Device::setPassword(int k, const std::string& digits) {
  auto& n = blocks[4 + k];
  n.assign(15, 0);
  // Missing digits stay 0 and digits beyond 15 are dropped; only the low nibble of each character
  // minus '0' is kept.
  for (size_t i = 0; i < digits.size() && i < 15; ++i) n[i] = static_cast<uint8_t>((digits[i] - '0') & 0x0F);
}

uint16_t Device::inputPins() const {
  if (kind != Kind::IO) return 0;
  // Block 5 holds the port A and B bytes of the input mask at nibbles 0 and 4, and those of the
  // analog mask at 2 and 6; block 6 holds the reverse mask at 0 and 2. Devices other than QS-IO1
  // report no pins.
  return pinsFromPorts(nibByte(blocks[5], 0), nibByte(blocks[5], 4));
}

uint16_t Device::analogPins() const {
  if (kind != Kind::IO) return 0;
  return pinsFromPorts(nibByte(blocks[5], 2), nibByte(blocks[5], 6));
}

uint16_t Device::reversePins() const {
  if (kind != Kind::IO) return 0;
  return pinsFromPorts(nibByte(blocks[6], 0), nibByte(blocks[6], 2));
}

// ---- faults ---------------------------------------------------------------

Bytes corruptFrame(const Bytes& frame, Corrupt what) {
  Bytes f = frame;
  // Frames under 7 bytes come back unchanged; the 15-byte error-counter frame is told apart so
  // Nibbles and Checksum leave it alone, and Complement touches only 7-byte frames.
  if (f.size() < 7) return f;
  bool counters = f.size() == 15 && f[1] == 0x0E && f[3] == 0x85;
  bool isLong = f.size() >= 8 && f[1] >= 7 && !counters;
  switch (what) {
    case Corrupt::None:
      break;
    case Corrupt::Start:
      f.front() = 0xFB;
      break;
    case Corrupt::Stop:
      f.back() = 0xF4;
      break;
    case Corrupt::Length:
      f[1] = static_cast<uint8_t>(f[1] + 1);
      break;
    case Corrupt::Nibbles:
      if (isLong) f[2] = static_cast<uint8_t>(f[2] + 2);
      break;
    case Corrupt::Check:
      if (isLong || counters) f[4] ^= 0x01;
      break;
    case Corrupt::Checksum:
      // The last checksum nibble is the last payload nibble; flip it and
      // recompute the check, so that only the checksum is wrong.
      if (isLong && f[2] >= 6) {
        // With N 8 the last payload nibble is k = 3, the low nibble of byte 8.
        size_t k = f[2] - 5u;   // index of the last payload nibble
        f[7 + k / 2] ^= (k % 2) ? 0x01 : 0x10;
        f[4] = frameCheck(f);
      }
      break;
    case Corrupt::Complement:
      if (f.size() == 7) f[4] ^= 0x01;
      break;
  }
  return f;
}

// ---- the network ----------------------------------------------------------

Network::Network(NetworkConfig config) : cfg_(config) {}

Device& Network::addDevice(int node, Kind kind, int crc) {
  auto d = std::make_unique<Device>();
  d->kind = kind;
  d->node = node;
  d->crc = crc;
  // Blocks get the sizes of the kind, with block 0 then holding the node number as one nibble. A
  // device already at that node is replaced, and the returned reference holds only until the
  // device is removed or replaced.
  for (int b = 0; b < 16; ++b) d->blocks[b].assign(blockSize(kind, b), 0);
  d->blocks[0] = {static_cast<uint8_t>(node)};
  const char* model = kind == Kind::Output ? "DO1" : kind == Kind::Input ? "DI1" : "IO1";
  d->setIdentity(std::string("Quastovar-QS-") + model + "-V1.4");
  Device& ref = *d;
  devices_[node] = std::move(d);
  return ref;
}

void Network::removeDevice(int node) { devices_.erase(node); }

Device* Network::device(int node) {
  auto it = devices_.find(node);
  return it == devices_.end() ? nullptr : it->second.get();
}

void Network::count(int which) {
  // Counts saturate at 255 instead of wrapping to 0, which would clear the ERRORS bit.
  if (counters_[which] < 255) ++counters_[which];
}

bool Network::busy(Time now) const { return forceBusy || now < busyUntil_; }

int Network::baud() const {
  static const int rates[4] = {9600, 19200, 57600, 115200};
  // paceBaud overrides the setting; otherwise the speed's low two bits pick the rate.
  if (faults.paceBaud > 0) return faults.paceBaud;
  return rates[cfg_.speed & 3];
}

uint8_t Network::statusByte(Time now) const {
  bool errors = std::any_of(counters_.begin(), counters_.end(), [](uint8_t c) { return c != 0; });
  // Bits 0-2 firmware, bit 3 set when not busy, bits 4-5 speed, bit 6 any counter non-zero, bit 7
  // Pkt; firmware 3, idle, speed 3, no errors and Pkt give $BB.
  return static_cast<uint8_t>((cfg_.firmware & 7) | (busy(now) ? 0 : 0x08) | (cfg_.speed & 3) << 4 |
                              (errors ? 0x40 : 0) | (cfg_.pkt ? 0x80 : 0));
}

void Network::receive(const uint8_t* data, size_t n, Time now) {
  if (n == 0) return;
  // The gap is measured before lastIn_ moves, so a partial frame older than inputGap is discarded
  // and counted before the new bytes are scanned.
  if (!in_.empty() && now - lastIn_ > cfg_.inputGap) {
    count(RXFIFOKO);
    in_.clear();
  }
  lastIn_ = now;
  // A local queue lets bytes of a rejected frame be pushed back in front and scanned again.
  std::deque<uint8_t> q(data, data + n);
  while (!q.empty()) {
    uint8_t b = q.front();
    q.pop_front();
    if (in_.empty()) {
      if (b != 0xFA) {
        // A run of stray bytes counts once; inNoise_ stays set until the next start byte.
        if (!inNoise_) count(RXFERR);
        inNoise_ = true;
        continue;
      }
      inNoise_ = false;
      in_.push_back(b);
      continue;
    }
    in_.push_back(b);
    bool drop = false;
    // The length byte is judged as soon as it arrives, and must lie in 7..63.
    if (in_.size() == 2 && (b < 7 || b > 63)) {
      count(RXOERR);
      drop = true;
    } else if (in_.size() >= 8 && in_.size() == in_[1] + 1u) {
      if (b == 0xF5) {
        Bytes frame;
        frame.swap(in_);
        frameIn(frame, now);
        continue;
      }
      count(STOPKO);
      drop = true;
    }
    if (drop) {
      // Look for the next start inside what was taken for a frame.
      q.insert(q.begin(), in_.begin() + 1, in_.end());
      in_.clear();
      inNoise_ = true;
    }
  }
}

void Network::frameIn(const Bytes& f, Time now) {
  if (!frameWellFormed(f)) {
    count(RXCRCKO);
    return;
  }
  // A sender with low nibble F addresses the interface; other frames reach the devices only with
  // an $8x opcode and sender low nibble 0, and the rest are ignored without counting.
  if ((f[5] & 0x0F) == 0x0F) {
    interfaceCommand(f, now);
    return;
  }
  if ((f[3] >> 4) != 8 || (f[5] & 0x0F) != 0) return;   // not a request of the program
  deviceRequest(f, now);
}

// The due time includes faults.delay as it stands when the frame is queued.
void Network::queue(Bytes frame, Time now) { out_.push_back({now + faults.delay, std::move(frame)}); }

void Network::sendStatus(Time now) {
  queue(statusFrame(statusByte(now), static_cast<uint8_t>(cfg_.interfaceNode << 4)), now);
}

void Network::interfaceCommand(const Bytes& f, Time now) {
  // The first payload byte, or 0 when the frame has no payload byte.
  uint8_t p = f.size() > 8 ? f[7] : 0;
  switch (f[3] & 0x0F) {
    case 0:
      break;
    case 1:
      // Bit 7 of the payload picks D8, otherwise D0; the cyclic status restarts one period from
      // now.
      cfg_.interfaceNode = (p & 0x80) ? 8 : 0;
      nextStatus_ = now + cfg_.statusPeriod;
      break;
    case 2:
      cfg_.pkt = p & 1;
      break;
    case 3:
      sendStatus(now);   // confirmed at the old speed
      cfg_.speed = p & 3;
      ++answered;
      return;
    case 4:
      blinks += p;
      break;
    case 5: {
      // Counts are queued as they were before clearing; bit i of p clears counter i. Cases 3 and 5
      // return before the shared status reply, and an unknown command gets no answer and is not
      // counted in answered.
      queue(errorCounterFrame(counters_), now);
      for (int i = 0; i < 7; ++i)
        if (p & (1 << i)) counters_[i] = 0;
      ++answered;
      return;
    }
    default:
      return;
  }
  sendStatus(now);
  ++answered;
}

void Network::reply(const Device& d, uint8_t opcode, uint8_t receiver, const std::vector<uint8_t>& nib, Time now) {
  // The device's node goes into the sender's high nibble; only level 1 adds a checksum.
  queue(makeFrame(opcode, static_cast<uint8_t>(d.node << 4), receiver, nib, d.crc == 1 ? 1 : 0), now);
  ++answered;
}

void Network::deviceRequest(Bytes f, Time now) {
  int op = f[3] & 0x0F;
  uint8_t to = static_cast<uint8_t>(f[5] & 0xF0);   // the requester's node, as receiver byte

  // SYNC carries the weekday in place of a node and goes to every device.
  if (op == 8 && (f[2] == 10 || f[2] == 12)) {
    // N 10 carries six time nibbles and N 12 adds a checksum; SYNC skips the busy check, starts no
    // busy time and never counts TXKO. Nibbles 1 3 4 5 0 7 give 13 * 3600 + 45 * 60 + 7 = 49507
    // seconds.
    int level = 0;
    if (f[2] == 12) {
      if (!takeChecksum(f)) {
        count(RXCRCKO);
        return;
      }
      level = 1;
    }
    std::vector<uint8_t> n = frameNibbles(f);
    int secs = (n[0] * 10 + n[1]) * 3600 + (n[2] * 10 + n[3]) * 60 + n[4] * 10 + n[5];
    for (auto& [node, d] : devices_) {
      // The day comes from bits 4-6 of the receiver byte.
      d->watchDay = f[6] >> 4 & 7;
      d->watchSeconds = secs;
      d->watchSet = now;
    }
    queue(makeFrame(0x08, static_cast<uint8_t>(cfg_.interfaceNode << 4), f[6], n, level), now);
    ++answered;
    return;
  }

  if (busy(now)) {
    count(NUVBUSY);
    return;
  }
  // The busy time starts before the node lookup, so a request to an empty node also makes the
  // interface busy.
  busyUntil_ = now + cfg_.busyTime;
  Device* dp = device(f[6] >> 4);
  if (!dp) {
    count(TXKO);
    return;
  }
  Device& d = *dp;
  // At level 1 the checksum is removed first, so N and the nibbles below exclude it.
  if (d.crc == 1 && !takeChecksum(f)) {
    count(RXCRCKO);
    return;
  }
  const int N = f[2];
  const std::vector<uint8_t> n = frameNibbles(f);
  // Payload bytes start at index 7, so byte(8) holds nibbles 2 and 3; the stop byte and beyond
  // read as 0.
  auto byte = [&](size_t i) -> uint8_t { return i < f.size() - 1 ? f[i] : 0; };   // b[i] of the request
  const bool io = d.kind == Kind::IO;

  switch (op) {
    case 0x3:   // PUT_IO
      if (N != 4 || io) return;
      if (d.kind == Kind::Input) reply(d, 0x04, static_cast<uint8_t>(0x80 | (d.inputs & 7) << 4), {}, now);
      else reply(d, 0x04, static_cast<uint8_t>((d.outputs & 7) << 4), {}, now);
      return;
    case 0x2:   // PUT_SW
      if (N != 4 || io) return;
      reply(d, 0x01, static_cast<uint8_t>((d.switches & 0x0F) << 4),
            {static_cast<uint8_t>((d.switches >> 4 & 1) << 3 | (d.switches >> 5 & 1) << 2 | d.m2 << 1 | d.m1)}, now);
      return;
    case 0x6:   // SET
    case 0x5:   // RESET
    case 0x7: {  // WRITE
      if (N != 5) return;
      uint8_t v = n[0];
      if (op == 0x6) {
        // SET with 8 sets M1 and with 0 sets M2, otherwise ORs the channels in; RESET with 7
        // clears M1 and with 15 clears M2, otherwise ANDs the outputs with the value's low three
        // bits, so outputs 7 and value 5 leave 5.
        if (v == 8) d.m1 = true;
        else if (v == 0) d.m2 = true;
        else d.outputs |= v & 7;
      } else if (op == 0x5) {
        if (v == 7) d.m1 = false;
        else if (v == 15) d.m2 = false;
        else d.outputs &= v & 7;
      } else {
        d.outputs = v & 7;
      }
      reply(d, static_cast<uint8_t>(op), to, n, now);
      return;
    }
    case 0x8: {  // PUT_WATCH
      if (N != 4) return;
      // The watch runs on from watchSet by the seconds elapsed; an unset watchSet reports the
      // stored time. Day 7 does not advance: day 6 at 86399 seconds, two seconds later, gives day
      // 0 at 00:00:01. The trailing 0 nibble makes N 11.
      long t = d.watchSeconds + std::chrono::duration_cast<std::chrono::seconds>(now - d.watchSet).count();
      if (d.watchSet == Time{}) t = d.watchSeconds;
      int day = d.watchDay;
      if (day < 7) day = static_cast<int>((day + t / 86400) % 7);
      t %= 86400;
      int h = static_cast<int>(t / 3600), m = static_cast<int>(t / 60 % 60), s = static_cast<int>(t % 60);
      reply(d, 0x08, static_cast<uint8_t>(day << 4),
            {static_cast<uint8_t>(h / 10), static_cast<uint8_t>(h % 10), static_cast<uint8_t>(m / 10),
             static_cast<uint8_t>(m % 10), static_cast<uint8_t>(s / 10), static_cast<uint8_t>(s % 10), 0},
            now);
      return;
    }
    case 0xD:   // PUT_CONFMODE, ENTERCONFMODE
    case 0xF: {  // EXITCONFMODE
      if (op == 0xD && N == 4) {
        reply(d, 0x0E, static_cast<uint8_t>((d.confMode ? 0x80 : 0) | (d.crc & 7) << 4), {}, now);
        return;
      }
      if (N != 19) return;
      // Both entering and leaving compare the first 15 nibbles against block 4; only $D sets
      // confMode, $F clears it.
      if (!std::equal(n.begin(), n.begin() + 15, d.blocks[4].begin())) return;   // wrong password
      d.confMode = op == 0xD;
      reply(d, static_cast<uint8_t>(op), to, std::vector<uint8_t>(15, 0), now);
      return;
    }
    case 0xA: {  // PUT_<block>
      // n[0] is the block number; the reply carries it and then the block's nibbles, so N is 5
      // plus the block size.
      if (N != 5 || (d.needConfMode && !d.confMode)) return;
      int b = n[0];
      if (blockSize(d.kind, b) == 0) return;
      std::vector<uint8_t> out = {static_cast<uint8_t>(b)};
      out.insert(out.end(), d.blocks[b].begin(), d.blocks[b].end());
      reply(d, 0x09, to, out, now);
      return;
    }
    case 0xB: {  // WRITE_<block>
      if (n.empty() || (d.needConfMode && !d.confMode)) return;
      int b = n[0];
      int size = blockSize(d.kind, b);
      int given = N - 5;
      // Password blocks take 31 given nibbles but store only the first 15 after the block nibble;
      // block 2 is refused.
      bool pwd = size == 15 && b >= 4 && b <= 7;
      if (size == 0 || b == 2 || given != (pwd ? 31 : size)) return;
      if (b == 0) {
        int to_node = n[1];
        // A new node that is D0 or D8 or held by another device is refused. The echo is queued
        // before the move, so it comes from the old node; the Device object itself moves, and
        // block 0 writes do not count in blockWrites.
        if (to_node % 8 == 0 || (to_node != d.node && device(to_node))) return;
        reply(d, 0x0B, to, n, now);
        if (to_node != d.node) {
          auto moved = std::move(devices_[d.node]);
          devices_.erase(d.node);
          moved->node = to_node;
          moved->blocks[0] = {static_cast<uint8_t>(to_node)};
          devices_[to_node] = std::move(moved);
        }
        return;
      }
      ++d.blockWrites;
      // A block named in keepBlocks is counted and echoed but keeps its content.
      if (!(d.keepBlocks & (1u << b))) d.blocks[b].assign(n.begin() + 1, n.begin() + 1 + size);
      reply(d, 0x0B, to, n, now);
      return;
    }
    case 0xC: {  // sub-operations
      if (n.empty()) return;
      // sub joins the first two nibbles; with one nibble the second is taken as 0.
      uint8_t sub = static_cast<uint8_t>(n[0] << 4 | (n.size() > 1 ? n[1] : 0));
      // The echo is built before d.crc changes, so it goes out at the old level; only levels 0..6
      // are taken.
      if (n[0] == 1 && N == 8) {   // SET_CRC
        int level = n[3] & 7;
        if (level > 6) return;
        reply(d, 0x0C, to, n, now);
        d.crc = level;
        return;
      }
      if (sub == 0x30 && N == 5) {   // PUT_PWM
        // The six PWM bytes become 12 nibbles after $4 $0, giving N 18.
        std::vector<uint8_t> out = {4, 0};
        for (uint8_t v : d.pwm) pushByte(out, v);
        reply(d, 0x0C, to, out, now);
        return;
      }
      if (n[0] == 5 && N == 18) {   // SET_PWM
        // Bits 0-2 of n[1] pick channels; each channel takes duty and period from request bytes 8
        // + 2ch and 9 + 2ch.
        for (int ch = 0; ch < 3; ++ch)
          if (n[1] & (1 << ch)) {
            d.pwm[2 * ch] = byte(8 + 2 * ch);
            d.pwm[2 * ch + 1] = byte(9 + 2 * ch);
          }
        reply(d, 0x0C, to, n, now);
        return;
      }
      // The remaining sub-operations exist only on QS-IO1 devices.
      if (!io) return;
      if (sub == 0x90 && N == 8) {   // PUT_PAR
        uint8_t idx = byte(8);
        // par has 112 entries; a larger index gets no answer.
        if (idx >= d.par.size()) return;
        std::vector<uint8_t> out = {0xA, 0};
        pushByte(out, idx);
        pushByte(out, d.par[idx]);
        reply(d, 0x0C, to, out, now);
      } else if (sub == 0xB0 && N == 10) {   // WRITE_PAR
        uint8_t idx = byte(8);
        if (idx >= d.par.size()) return;
        d.par[idx] = byte(9);
        reply(d, 0x0C, to, n, now);
      } else if (n[0] == 6 && (N == 6 || N == 7)) {   // PUT_DATA, PUT_DATAS
        // n[1] is a nibble, so the record index stays within 0..15; 16 bytes give 32 nibbles plus
        // two, N 38, and PUT_DATAS adds a 0 nibble for N 39.
        std::vector<uint8_t> out = {7, n[1]};
        for (uint8_t v : d.records[n[1]]) pushByte(out, v);
        if (N == 7) out.push_back(0);
        reply(d, 0x0C, to, out, now);
      } else if (n[0] == 8 && N == 38) {   // WRITE_DATA, WRITE_DATAS
        for (int k = 0; k < 16; ++k) d.records[n[1]][k] = byte(8 + k);
        reply(d, 0x0C, to, n, now);
      } else if ((sub == 0x00 || sub == 0x05) && N == 6) {   // PUT_D0, PUT_D5
        // Four port bytes and four zero bytes give 16 nibbles plus two, N 22; D5 leaves the input
        // bytes 0.
        std::vector<uint8_t> out = {2, sub};
        uint8_t a1, b1, a2, b2;
        if (sub == 0x00) {
          portsFromPins(d.inputPins(), a1, b1);
          portsFromPins(d.analogPins(), a2, b2);
        } else {
          a1 = b1 = 0;
          portsFromPins(d.reversePins(), a2, b2);
        }
        for (uint8_t v : {a1, b1, a2, b2, uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0)}) pushByte(out, v);
        reply(d, 0x0C, to, out, now);
      } else if (sub == 0x01 && N == 6) {   // PUT_D1
        uint8_t b8 = 0, b9 = 0;
        // P3..P9 go to bits of b8 (bit 6 unused), P0..P2 to bits 5-7 of b9, of which only the high
        // nibble is sent; levels of P0 and P9 give nibbles 8 0 2.
        const int bit8[10] = {-1, -1, -1, 0, 1, 2, 3, 4, 5, 7};
        for (int p = 0; p < 10; ++p) {
          if (!(d.pinLevels & (1u << p))) continue;
          if (p < 3) b9 |= static_cast<uint8_t>(1u << (5 + p));
          else b8 |= static_cast<uint8_t>(1u << bit8[p]);
        }
        reply(d, 0x0C, to, {2, 1, static_cast<uint8_t>(b8 >> 4), static_cast<uint8_t>(b8 & 0x0F),
                            static_cast<uint8_t>(b9 >> 4)}, now);
      } else if (sub >= 0x02 && sub <= 0x04 && N == 6) {   // PUT_D2 .. PUT_D4
        static const int group[3][3] = {{0, 1, 2}, {4, 5, 6}, {7, 8, 9}};
        const int* pins = group[sub - 2];
        // Each analog value keeps 12 bits, split into a low byte and a high nibble; pin levels
        // fill the upper bits of the high bytes.
        uint16_t a = d.analog[pins[0]] & 0x0FFF, bv = d.analog[pins[1]] & 0x0FFF, c = d.analog[pins[2]] & 0x0FFF;
        uint8_t b8 = a & 0xFF, b9 = a >> 8, b10 = bv & 0xFF, b11 = bv >> 8, b12 = c & 0xFF, b13 = c >> 8;
        auto lvl = [&](int p) { return (d.pinLevels >> p) & 1; };
        for (int p = 0; p < 3; ++p) b13 |= static_cast<uint8_t>(lvl(p) << (5 + p));
        for (int p = 3; p < 7; ++p) b11 |= static_cast<uint8_t>(lvl(p) << (4 + p - 3));
        b9 |= static_cast<uint8_t>(lvl(7) << 4 | lvl(8) << 5 | lvl(9) << 7);
        std::vector<uint8_t> out = {2, sub};
        for (uint8_t v : {b8, b9, b10, b11, b12, b13}) pushByte(out, v);
        reply(d, 0x0C, to, out, now);
      } else if ((sub == 0xD0 || sub == 0xE0 || sub == 0xF0) && N == 10) {   // SETP, RESETP, WRITEP
        // Request bytes 8 and 9 are the port A and B masks; port bits without a pin are dropped.
        uint16_t pins = pinsFromPorts(byte(8), byte(9));
        if (sub == 0xD0) d.pinLevels |= pins;
        else if (sub == 0xE0) d.pinLevels &= static_cast<uint16_t>(~pins);
        else d.pinLevels = pins;
        reply(d, 0x0C, to, n, now);
      }
      return;
    }
    default:
      return;
  }
}

void Network::tick(Time now) {
  // Cyclic status runs only at D0 with a non-zero period; nextStatus_ starts at the epoch, so the
  // first tick sends one at once.
  if (cfg_.interfaceNode == 0 && cfg_.statusPeriod.count() > 0 && now >= nextStatus_) {
    sendStatus(now);
    nextStatus_ = now + cfg_.statusPeriod;
  }
}

std::vector<Bytes> Network::request(const Bytes& frame, Time now) {
  // Returns every queued frame, including earlier unsolicited ones, without delay or faults.
  receive(frame, now);
  return takeFrames();
}

std::vector<Bytes> Network::takeFrames() {
  std::vector<Bytes> frames;
  // Frames taken here are gone from out_ and never reach takeChunks.
  for (auto& p : out_) frames.push_back(std::move(p.frame));
  out_.clear();
  return frames;
}

void Network::pressKeys(int node, int keys, Time now) {
  // The data byte is the node in the high nibble and the keys in bits 0-2.
  queue(keyFrame(static_cast<uint8_t>((node & 15) << 4 | (keys & 7)), static_cast<uint8_t>(cfg_.interfaceNode << 4)),
        now);
}

void Network::rawData(uint8_t data, Time now) { queue(keyFrame(data, static_cast<uint8_t>(cfg_.interfaceNode << 4)), now); }

void Network::emit(const Bytes& frame, Time now) { queue(frame, now); }

std::vector<Chunk> Network::takeChunks(Time now) {
  // Due frames are first turned into chunks; silent and dropNext consume frames without sending
  // them.
  while (!out_.empty() && out_.front().due <= now) {
    Bytes frame = std::move(out_.front().frame);
    Time ready = out_.front().due;
    out_.pop_front();
    if (faults.silent) continue;
    if (faults.dropNext > 0) {
      --faults.dropNext;
      continue;
    }
    // affected -1 hits every frame and is never decremented, 0 hits none, and a positive count
    // hits that many frames.
    bool hit = faults.affected != 0;
    if (faults.affected > 0) --faults.affected;
    Bytes wire;
    size_t split = 0;
    if (hit) {
      wire = faults.noiseBefore;
      frame = corruptFrame(frame, faults.corrupt);
      // The split index is offset by the noise in front, so it falls at splitAt bytes into the
      // frame.
      if (faults.splitAt > 0 && faults.splitAt < frame.size()) split = wire.size() + faults.splitAt;
      wire.insert(wire.end(), frame.begin(), frame.end());
      wire.insert(wire.end(), faults.noiseAfter.begin(), faults.noiseAfter.end());
    } else {
      wire = std::move(frame);
    }
    // A write cannot start before the previous one has left the line.
    Time start = std::max(ready, lineFree_);
    if (faults.pace) {
      // Ten bits a byte: at 115200 b/s each byte takes about 86.8 microseconds, each sent as its
      // own chunk.
      auto perByte = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / baud()));
      Time t = start;
      for (size_t i = 0; i < wire.size(); ++i) {
        if (split && i == split) t += faults.splitGap;
        chunks_.push_back({t, Bytes{wire[i]}});
        t += perByte;
      }
      lineFree_ = t;
    } else if (split) {
      chunks_.push_back({start, Bytes(wire.begin(), wire.begin() + split)});
      chunks_.push_back({start + faults.splitGap, Bytes(wire.begin() + split, wire.end())});
      // Without pacing the line is taken as free once the last write starts.
      lineFree_ = start + faults.splitGap;
    } else {
      chunks_.push_back({start, std::move(wire)});
      lineFree_ = start;
    }
  }
  std::vector<Chunk> due;
  while (!chunks_.empty() && chunks_.front().due <= now) {
    due.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
  }
  return due;
}

std::optional<Time> Network::nextEvent() const {
  std::optional<Time> t;
  auto take = [&](Time x) {
    if (!t || x < *t) t = x;
  };
  // Only front entries are checked, as takeChunks consumes both queues from the front.
  if (!out_.empty()) take(out_.front().due);
  if (!chunks_.empty()) take(chunks_.front().due);
  if (cfg_.interfaceNode == 0 && cfg_.statusPeriod.count() > 0) take(nextStatus_);
  return t;
}

}  // namespace nuvsim
