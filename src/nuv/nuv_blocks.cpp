#include "nuv/nuv_blocks.h"

#include <cstdint>
#include <stdexcept>

#include "common/numbers.h"
#include "dim/nuv_names.h"
#include "nuv/nuv_frame.h"

namespace {

// An entry that cannot be packed: its text travels up to the caller.
struct Refused {
  std::string what;
};

[[noreturn]] void refuse(const std::string& what) { throw Refused{what}; }

// The payload nibble stream of a frame. Nibble k lies in byte 7 + k / 2,
// the high half for even k. Writes are ORed in, so an entry given twice
// lands on the same bits.
class Stream {
 public:
  explicit Stream(TopArrOfByte& f) : f_(f) {}
  void orNibble(size_t k, unsigned v) {
    uint8_t& b = byteAt(kNuvIdxPayload + k / 2);
    b = static_cast<uint8_t>(b | ((k % 2 == 0) ? (v & 15) << 4 : (v & 15)));
  }
  // A byte value at nibble k: nibble k its high half, k + 1 its low half.
  void orStreamByte(size_t k, unsigned v) {
    orNibble(k, (v >> 4) & 15);
    orNibble(k + 1, v & 15);
  }
  // Plain payload bytes ($8C: byte 7 sub-operation, bytes 8.. data).
  uint8_t& byteAt(size_t i) {
    // The template fixes the payload; a stop byte or beyond is never written.
    if (i < kNuvIdxPayload || i + 1 >= f_.size()) throw std::logic_error("payload index beyond the template");
    return f_[i];
  }
  uint8_t blockNibble() const { return f_.size() > kNuvIdxPayload ? f_[kNuvIdxPayload] >> 4 : 0; }

 private:
  TopArrOfByte& f_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to `maxDigits` digits, nothing else.
bool decimal(const std::string& s, int& out, size_t maxDigits = 3) {
  if (s.empty() || s.size() > maxDigits) return false;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// A number of the program's one integer form within lo..hi.
int number(const std::string& s, int64_t lo, int64_t hi) {
  int64_t v;
  if (!num_parseInt(s, v) || v < lo || v > hi) refuse(s);
  return static_cast<int>(v);
}

// The same, with a name prefix the decoder shows before it ("PAR5", "ID3").
int prefixedNumber(const std::string& s, const std::string& prefix, int64_t lo, int64_t hi) {
  if (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0) {
    int64_t v;
    if (!num_parseInt(s.substr(prefix.size()), v) || v < lo || v > hi) refuse(s);
    return static_cast<int>(v);
  }
  return number(s, lo, hi);
}

// The cut to 8 bits that some counts get before their range check.
int lowByte(const std::string& s) {
  int64_t v;
  if (!num_parseInt(s, v)) refuse(s);
  return static_cast<int>(static_cast<uint64_t>(v) & 0xFF);
}

const std::string& wordAt(const TopArrOfAnsiString& w, size_t i, const char* what) {
  if (i >= w.size()) refuse(std::string("missing ") + what);
  return w[i];
}

// Seconds with "." as separator as a count of tenths; further decimals are
// dropped. Read from the digits, so "2.3" is 23 and never 22.
int tenthsOf(const std::string& s) {
  const size_t dot = s.find('.');
  const std::string whole = s.substr(0, dot);
  const std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) refuse(s);
  int v = 0;
  for (char c : whole) {
    if (!isDigit(c)) refuse(s);
    v = v * 10 + (c - '0');
    if (v > 1000) refuse(s);
  }
  for (char c : frac)
    if (!isDigit(c)) refuse(s);
  v = v * 10 + (frac.empty() ? 0 : frac[0] - '0');
  if (v > 250) refuse(s);
  return v;
}

// "O" followed by digits from `allowed`, at most maxDigits of them; the mask
// ORs the bit of each digit (digit '1' + i has bit bits[i]).
unsigned outputMask(const std::string& s, const std::string& allowed, const unsigned* bits, size_t maxDigits) {
  if (s.empty() || s[0] != 'O' || s.size() > maxDigits + 1) refuse(s);
  unsigned m = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const size_t k = allowed.find(s[i]);
    if (k == std::string::npos) refuse(s);
    m |= bits[k];
  }
  return m;
}

unsigned outputs123(const std::string& s) {
  static const unsigned kBits[3] = {1, 2, 4};
  return outputMask(s, "123", kBits, 3);
}

// {count}*{base}: count 0..15, base one of the names (its code beside it).
struct TbaseCode {
  const char* name;
  unsigned code;
};

void preset(const std::string& s, const TbaseCode* bases, size_t nBases, unsigned& count, unsigned& base) {
  const size_t star = s.find('*');
  int c;
  if (star == std::string::npos || !decimal(s.substr(0, star), c, 2) || c > 15) refuse(s);
  const std::string b = s.substr(star + 1);
  for (size_t i = 0; i < nBases; ++i) {
    if (b == bases[i].name) {
      count = static_cast<unsigned>(c);
      base = bases[i].code;
      return;
    }
  }
  refuse(s);
}

// Timer bases. "??" is what a device shows for a base code it should not
// hold; writing it back gives the plain code 0 with the count kept.
const TbaseCode kTimerBases[] = {{"0S", 0}, {"1S", 1}, {"15S", 2}, {"1M", 4}, {"15M", 8}, {"??", 0}};
const TbaseCode kLinkBases[] = {{"1S", 0}, {"15S", 1}, {"1M", 2}, {"15M", 3}};

// ---------------------------------------------------------------- $8B

void writeNode(Stream& s, const TopArrOfAnsiString& w) {
  const std::string& n = wordAt(w, 2, "node");
  const int32_t k = str_indexOf(nuvNodeNames, n);
  if (k <= 0 || k == 8) refuse(n);  // D0 and D8 are the interface's
  s.orNibble(1, static_cast<unsigned>(k));
}

void writeComEnable(Stream& s, const TopArrOfAnsiString& w) {
  static const struct {
    const char* name;
    unsigned bit;
  } kFlags[] = {{"COMENABLE", 0x80}, {"IOSW", 0x40}, {"ADMPWD", 0x20}, {"OUTPWD", 0x10}, {"SYNC", 0x10},
                {"DATA", 0x08},      {"I3", 0x04},   {"O3", 0x04},     {"I2", 0x02},     {"O2", 0x02},
                {"I1", 0x01},        {"O1", 0x01}};
  unsigned mask = 0;
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& word = w[i];
    bool known = false;
    for (const auto& f : kFlags) {
      const std::string name = f.name;
      if (word == name + "_ON") mask |= f.bit, known = true;
      else if (word == name + "_OFF") mask &= ~f.bit, known = true;
      if (known) break;
    }
    if (!known) refuse(word);
  }
  s.orStreamByte(1, mask);
}

void writeTenths(Stream& s, const TopArrOfAnsiString& w) {
  s.orStreamByte(1, static_cast<unsigned>(tenthsOf(wordAt(w, 2, "seconds"))));
}

void writeOutLock(Stream& s, const TopArrOfAnsiString& w) { s.orNibble(1, outputs123(wordAt(w, 2, "outputs"))); }

void writeOut3LnkPrt(Stream& s, const TopArrOfAnsiString& w) {
  static const unsigned kBits[2] = {0x40, 0x80};
  const unsigned out = outputMask(wordAt(w, 2, "outputs"), "12", kBits, 2);
  unsigned count = 0, base = 0;
  preset(wordAt(w, 3, "preset"), kLinkBases, std::size(kLinkBases), count, base);
  s.orStreamByte(1, out | base << 4 | count);
}

// Passwords: the digits 0..7, fewer than 16. Two equal words, as an operator
// types them, or one word, as the device's GET reply shows it.
void writePassword(Stream& s, const TopArrOfAnsiString& w, TopArrOfByte& f) {
  if (w.size() < 3) refuse("missing password");
  if (w.size() > 4) refuse(w[4]);
  const std::string& p = w[2];
  if (w.size() == 4 && w[3] != p) refuse(w[3]);
  if (p.size() >= 16) refuse(p);
  for (char c : p)
    if (c < '0' || c > '7') refuse(p);
  for (size_t k = 0; k < p.size(); ++k) s.orNibble(k + 1, static_cast<unsigned>(p[k] - '0'));
  // The second half (bytes 15..22) repeats the first (block nibble and 15 digits).
  for (size_t i = 0; i < 8; ++i) s.byteAt(kNuvIdxPayload + 8 + i) = f[kNuvIdxPayload + i];
}

void writeOutMap(Stream& s, const TopArrOfAnsiString& w) {
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& e = w[i];
    const size_t dot = e.find('.');
    if (dot == std::string::npos || dot < 2) refuse(e);
    const int32_t dev = str_indexOf(nuvDeviceNodes, e.substr(0, 2));
    const int32_t key = str_indexOf(nuvKeyNames, e.substr(2, dot - 2));
    if (dev < 0 || key < 0) refuse(e);
    const std::string outs = e.substr(dot + 1);
    unsigned mask;
    try {
      mask = outputs123(outs);
    } catch (const Refused&) {
      refuse(e);
    }
    s.orNibble(static_cast<size_t>(dev * 3 + key) + 1, mask);
  }
}

void writeTimers(Stream& s, const TopArrOfAnsiString& w) {
  const bool cmd = s.blockNibble() == 3;
  const char letter = cmd ? 'C' : 'I';
  const int groups = cmd ? 8 : 3;
  const size_t maxEntries = cmd ? 16 : 6;
  if (w.size() > 2 + maxEntries) refuse(w[2 + maxEntries]);
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& e = w[i];
    const size_t dot = e.find('.');
    if (dot == std::string::npos || dot < 2 || e[0] != letter || !isDigit(e[1])) refuse(e);
    const int g = e[1] - '1';
    if (g < 0 || g >= groups) refuse(e);
    const std::string edge = e.substr(2, dot - 2);
    if (edge != "ON" && edge != "OFF") refuse(e);
    unsigned count = 0, base = 0;
    try {
      preset(e.substr(dot + 1), kTimerBases, std::size(kTimerBases), count, base);
    } catch (const Refused&) {
      refuse(e);
    }
    const size_t k = 4 * static_cast<size_t>(g) + (edge == "ON" ? 1 : 3);
    s.orNibble(k, base);
    s.orNibble(k + 1, count);
  }
}

// ON.{day}.{h}.{m}.{s} / OFF...: the BCD time and the day, seconds first.
void writeWatch(Stream& s, const TopArrOfAnsiString& w) {
  if (w.size() > 4) refuse(w[4]);
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& e = w[i];
    const TopArrOfAnsiString p = str_split(e, '.');
    if (p.size() != 5 || (p[0] != "ON" && p[0] != "OFF")) refuse(e);
    const int32_t day = str_indexOf(nuvDayNames, p[1]);
    int h, m, sec;
    if (day < 0 || !decimal(p[2], h, 2) || !decimal(p[3], m, 2) || !decimal(p[4], sec, 2) || h > 23 || m > 59 ||
        sec > 59)
      refuse(e);
    const size_t k = p[0] == "ON" ? 1 : 9;
    const int digits[8] = {sec / 10, sec % 10, m / 10, m % 10, h / 10, h % 10, 0, day};
    for (size_t j = 0; j < 8; ++j) s.orNibble(k + j, static_cast<unsigned>(digits[j]));
  }
}

// One operand of a program line from parts[at..]: [NOT] source, or
// [NOT] node key. Moves `at` past it.
struct Toperand {
  unsigned node = 0, source = 0;
  bool negated = false;
};

Toperand operand(const TopArrOfAnsiString& parts, size_t& at, bool second) {
  static const TopArrOfAnsiString kKeys = {"K1", "K2", "K3", "IO1", "IO2", "IO3", "ANYK", "ANYIO", "M2", "M1"};
  static const TopArrOfAnsiString kSources1 = {"ON", "T1", "C1", "C2", "C3", "C4"};
  static const TopArrOfAnsiString kSources2 = {"ON", "T2", "C5", "C6", "C7", "C8"};
  const TopArrOfAnsiString& names = second ? nuvCmd58SrcNames : nuvCmd14SrcNames;
  Toperand o;
  if (at < parts.size() && parts[at] == "NOT") {
    o.negated = true;
    ++at;
  }
  if (at >= parts.size()) throw Refused{};
  const std::string& p = parts[at];
  if (str_indexOf(second ? kSources2 : kSources1, p) >= 0) {
    o.source = static_cast<unsigned>(str_indexOf(names, p));
    ++at;
    return o;
  }
  const int32_t node = str_indexOf(nuvPrgNodeNames, p);
  if (node < 0 || at + 1 >= parts.size() || str_indexOf(kKeys, parts[at + 1]) < 0) throw Refused{};
  o.node = static_cast<unsigned>(node);
  o.source = static_cast<unsigned>(str_indexOf(names, parts[at + 1]));
  at += 2;
  return o;
}

// A target node of an action: a node name, or ANYA / ANYB as the decoder
// shows addresses 0 and 8 in program lines.
unsigned targetNode(const std::string& p) {
  int32_t k = str_indexOf(nuvNodeNames, p);
  if (k < 0) k = str_indexOf(nuvPrgNodeNames, p);
  if (k < 0) throw Refused{};
  return static_cast<unsigned>(k);
}

// Argument 2 of SET and RESET: M1, M2 or "O" and 1, 2, 3, P.
unsigned setResetValue(const std::string& p, bool set) {
  if (p == "M1") return set ? 8 : 7;
  if (p == "M2") return set ? 0 : 15;
  if (p.size() < 2 || p.size() > 5 || p[0] != 'O') throw Refused{};
  unsigned mask = 0, pulse = 0;
  for (size_t i = 1; i < p.size(); ++i) {
    switch (p[i]) {
      case '1': mask |= 1; break;
      case '2': mask |= 2; break;
      case '3': mask |= 4; break;
      case 'P': pulse = 8; break;
      default: throw Refused{};
    }
  }
  return (set ? mask : mask ^ 7) | pulse;
}

// Argument 2 of WRITE: "O" and the states of O3, O2, O1 in that order.
unsigned writeValue(const std::string& p) {
  if (p.size() < 2 || p.size() > 5 || p[0] != 'O') throw Refused{};
  static const unsigned kPos[3] = {4, 2, 1};
  unsigned v = 0;
  for (size_t i = 1; i < p.size(); ++i) {
    const char c = p[i];
    if (c == 'P') v |= 8;
    else if (c != '0' && c != '1') throw Refused{};
    if (c == '1' && i <= 3) v |= kPos[i - 1];
  }
  return v;
}

// The 8 nibbles of one program line (the text after "C{n}.").
void programLine(const std::string& text, unsigned nib[8]) {
  const TopArrOfAnsiString parts = str_split(text, '.');
  size_t at = 0;
  const Toperand a = operand(parts, at, false);
  if (at >= parts.size()) throw Refused{};
  const int32_t op = str_indexOf(nuvLogicOpNames, parts[at++]);
  if (op < 0) throw Refused{};
  const Toperand b = operand(parts, at, true);
  if (at >= parts.size()) throw Refused{};
  const std::string& action = parts[at++];
  // An unused line reads back as INITALLPRG: it is written as the empty code 0.
  int32_t act = action == "INITALLPRG" ? 0 : str_indexOf(nuvPrgActionNames, action);
  if (act < 0) throw Refused{};
  unsigned arg1 = 0, arg2 = 0;
  const bool set = action == "SET", reset = action == "RESET", write = action == "WRITE";
  if (set || reset || write || action == "PUT_IO" || action == "PUT_SW") {
    if (at >= parts.size()) throw Refused{};
    arg1 = targetNode(parts[at++]);
    if (set || reset || write) {
      if (at >= parts.size()) throw Refused{};
      arg2 = write ? writeValue(parts[at]) : setResetValue(parts[at], set);
    }
  } else if (action == "INITPRG") {
    int x, y;
    if (at + 1 < parts.size() && decimal(parts[at], x, 1) && decimal(parts[at + 1], y, 1) && x >= 1 && x <= 8 &&
        y >= 1 && y <= 8) {
      arg1 = static_cast<unsigned>(x);
      arg2 = static_cast<unsigned>(y);
    }
  }
  const unsigned out[8] = {a.node, a.source, b.node, b.source,
                           static_cast<unsigned>(op) + (a.negated ? 8u : 0u) + (b.negated ? 4u : 0u),
                           static_cast<unsigned>(act), arg1, arg2};
  for (int i = 0; i < 8; ++i) nib[i] = out[i];
}

void writeProgram(Stream& s, const TopArrOfAnsiString& w) {
  const std::string& cmd = w[0];
  const bool high = cmd.size() >= 2 && cmd.compare(cmd.size() - 2, 2, "58") == 0;
  const int first = high ? 5 : 1;
  if (w.size() > 6) refuse(w[6]);
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& e = w[i];
    if (e.size() < 3 || e[0] != 'C' || !isDigit(e[1]) || e[2] != '.') refuse(e);
    const int n = e[1] - '0';
    if (n < first || n > first + 3) refuse(e);
    unsigned nib[8];
    try {
      programLine(e.substr(3), nib);
    } catch (const Refused&) {
      refuse(e);
    }
    const size_t k = 1 + 8 * static_cast<size_t>((n - 1) % 4);
    for (size_t j = 0; j < 8; ++j) s.orNibble(k + j, nib[j]);
  }
}

// QS-IO1 channel P{d}: its port (0 = A, 1 = B) and bit.
struct Tchannel {
  int port;
  unsigned bit;
};
constexpr Tchannel kChannels[10] = {{0, 0x04}, {0, 0x08}, {0, 0x10}, {1, 0x01}, {1, 0x02},
                                    {1, 0x04}, {1, 0x08}, {1, 0x10}, {1, 0x20}, {1, 0x80}};

void writePinConfig(Stream& s, const TopArrOfAnsiString& w, bool reverse) {
  unsigned in[2] = {0, 0}, analog[2] = {0, 0};
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& e = w[i];
    if (e.size() != 4 || e[0] != 'P' || !isDigit(e[1])) refuse(e);
    const Tchannel& ch = kChannels[e[1] - '0'];
    const std::string kind = e.substr(2);
    if (kind == "DO") continue;
    if (!reverse && kind == "DI") in[ch.port] |= ch.bit;
    else if (!reverse && kind == "AI") in[ch.port] |= ch.bit, analog[ch.port] |= ch.bit;
    else if (reverse && kind == "DR") in[ch.port] |= ch.bit;
    else refuse(e);
  }
  if (reverse) {
    s.orStreamByte(1, in[0]);
    s.orStreamByte(3, in[1]);
  } else {
    s.orStreamByte(1, in[0]);
    s.orStreamByte(3, analog[0]);
    s.orStreamByte(5, in[1]);
    s.orStreamByte(7, analog[1]);
  }
}

// ---------------------------------------------------------------- $8C

void setCrc(Stream& s, const TopArrOfAnsiString& w) {
  if (w.size() != 3) refuse(w.size() < 3 ? "missing level" : w[3]);
  const int level = lowByte(w[2]);
  if (level > 6) refuse(w[2]);
  s.byteAt(8) = static_cast<uint8_t>(level * 0x11);
}

void setPwm(Stream& s, const TopArrOfAnsiString& w) {
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& e = w[i];
    const TopArrOfAnsiString p = str_split(e, '_');
    if (p.size() != 3) refuse(e);
    const int ch = str_indexOf({"O1", "O2", "O3"}, p[0]);
    if (ch < 0) refuse(e);
    int duty, period;
    try {
      duty = lowByte(p[1]);
      period = lowByte(p[2]);
    } catch (const Refused&) {
      refuse(e);
    }
    if (duty > 127 || period > 127) refuse(e);
    s.byteAt(8 + 2 * static_cast<size_t>(ch)) = static_cast<uint8_t>(duty);
    s.byteAt(9 + 2 * static_cast<size_t>(ch)) = static_cast<uint8_t>(period);
    s.byteAt(7) |= static_cast<uint8_t>(1u << ch);
  }
}

void orChannel(Stream& s, char digit) {
  const Tchannel& ch = kChannels[digit - '0'];
  s.byteAt(8 + static_cast<size_t>(ch.port)) |= static_cast<uint8_t>(ch.bit);
}

// SETP and RESETP: P{d} words, or one word P{d}{d}... spelled out.
void setResetPins(Stream& s, const TopArrOfAnsiString& w) {
  TopArrOfAnsiString words(w.begin() + 2, w.end());
  if (words.size() == 1 && words[0].size() >= 3 && words[0][0] == 'P') {
    const std::string all = words[0];
    words.clear();
    for (size_t i = 1; i < all.size(); ++i) words.push_back(std::string("P") + all[i]);
  }
  for (const std::string& e : words) {
    if (e.size() != 2 || e[0] != 'P' || !isDigit(e[1])) refuse(e);
    orChannel(s, e[1]);
  }
}

// WRITEP: P{d}=0/1 words; one word "P" for all low; one word P{d}{d}... for
// those channels high.
void writePins(Stream& s, const TopArrOfAnsiString& w) {
  TopArrOfAnsiString words(w.begin() + 2, w.end());
  if (words.size() == 1 && words[0] == "P") {
    words.clear();
    for (char d = '0'; d <= '9'; ++d) words.push_back(std::string("P") + d + "=0");
  } else if (words.size() == 1 && words[0].size() >= 2 && words[0][0] == 'P' &&
             words[0].find('=') == std::string::npos) {
    const std::string all = words[0];
    words.clear();
    for (size_t i = 1; i < all.size(); ++i) words.push_back(std::string("P") + all[i] + "=1");
  }
  for (const std::string& e : words) {
    if (e.size() != 4 || e[0] != 'P' || !isDigit(e[1]) || e[2] != '=' || (e[3] != '0' && e[3] != '1')) refuse(e);
    if (e[3] == '1') orChannel(s, e[1]);
  }
}

void putPar(Stream& s, const TopArrOfAnsiString& w) {
  s.byteAt(8) = static_cast<uint8_t>(prefixedNumber(wordAt(w, 2, "parameter"), "PAR", 0, 111));
}

void writePar(Stream& s, const TopArrOfAnsiString& w) {
  s.byteAt(8) = static_cast<uint8_t>(prefixedNumber(wordAt(w, 2, "parameter"), "PAR", 0, 111));
  s.byteAt(9) = static_cast<uint8_t>(number(wordAt(w, 3, "value"), 0, 255));
}

void dataId(Stream& s, const TopArrOfAnsiString& w) {
  s.byteAt(7) |= static_cast<uint8_t>(prefixedNumber(wordAt(w, 2, "data ID"), "ID", 0, 15));
}

// The record text: "[$" + two hex digits + "]" of a byte below $20 stands for
// that byte, as the decoder writes such bytes; everything else is literal.
std::string recordText(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t.compare(i, 2, "[$") == 0 && i + 4 < t.size() && t[i + 4] == ']') {
      int64_t v;
      if (num_parseInt(t.substr(i + 1, 3), v) && v >= 0 && v < 0x20) {
        out += static_cast<char>(v);
        i += 4;
        continue;
      }
    }
    out += t[i];
  }
  return out;
}

void writeData(Stream& s, const TopArrOfAnsiString& w) {
  dataId(s, w);
  if (w.size() > 3 && !w[3].empty() && w[3][0] == '"') {
    std::string typed = w[3].substr(1);
    for (size_t i = 4; i < w.size(); ++i) typed += " " + w[i];
    const std::string text = recordText(typed);
    if (text.empty() || text.size() > 16) refuse(typed);
    for (size_t i = 0; i < text.size(); ++i) s.byteAt(8 + i) = static_cast<uint8_t>(text[i]);
    return;
  }
  if (w.size() > 3 + 16) refuse(w[3 + 16]);
  for (size_t i = 3; i < w.size(); ++i) s.byteAt(8 + (i - 3)) = static_cast<uint8_t>(number(w[i], 0, 255));
}

using TpackFn = void (*)(Stream&, const TopArrOfAnsiString&, TopArrOfByte&);

struct Tpacker {
  const char* word;
  TpackFn fn;
};

template <void (*F)(Stream&, const TopArrOfAnsiString&)>
void plain(Stream& s, const TopArrOfAnsiString& w, TopArrOfByte&) {
  F(s, w);
}
void pinConfig(Stream& s, const TopArrOfAnsiString& w, TopArrOfByte&) { writePinConfig(s, w, false); }
void pinModes(Stream& s, const TopArrOfAnsiString& w, TopArrOfByte&) { writePinConfig(s, w, true); }
void watchCorr(Stream& s, const TopArrOfAnsiString& w, TopArrOfByte&) {
  s.orStreamByte(1, static_cast<unsigned>(number(wordAt(w, 2, "value"), 0, 255)));
}

const Tpacker kPackers[] = {
    {"WRITE_NODE", plain<writeNode>},
    {"WRITE_COMENABLE", plain<writeComEnable>},
    {"WRITE_WATCHCORR", watchCorr},
    {"WRITE_ADMPWD", writePassword},
    {"WRITE_IO1PWD", writePassword},
    {"WRITE_IO2PWD", writePassword},
    {"WRITE_IO3PWD", writePassword},
    {"WRITE_PCONF", pinConfig},
    {"WRITE_DORCONF", pinModes},
    {"WRITE_OUTMAP", plain<writeOutMap>},
    {"WRITE_OUTLOCK", plain<writeOutLock>},
    {"WRITE_OUT3LNKPRT", plain<writeOut3LnkPrt>},
    {"WRITE_OUT1LOCKPRT", plain<writeTenths>},
    {"WRITE_OUT2LOCKPRT", plain<writeTenths>},
    {"WRITE_OUT3LOCKPRT", plain<writeTenths>},
    {"WRITE_OUT1PLSPRT", plain<writeTenths>},
    {"WRITE_OUT2PLSPRT", plain<writeTenths>},
    {"WRITE_OUT3PLSPRT", plain<writeTenths>},
    {"WRITE_CMD14", plain<writeProgram>},
    {"WRITE_CMD58", plain<writeProgram>},
    {"WRITE_INPTIMERS", plain<writeTimers>},
    {"WRITE_CMDTIMERS", plain<writeTimers>},
    {"WRITE_WATCH1PRT", plain<writeWatch>},
    {"WRITE_WATCH2PRT", plain<writeWatch>},
    {"SET_CRC", plain<setCrc>},
    {"SET_PWM", plain<setPwm>},
    {"WRITE_DATA", plain<writeData>},
    {"WRITE_DATAS", plain<writeData>},
    {"PUT_DATA", plain<dataId>},
    {"PUT_DATAS", plain<dataId>},
    {"WRITE_PAR", plain<writePar>},
    {"PUT_PAR", plain<putPar>},
    {"SETP", plain<setResetPins>},
    {"RESETP", plain<setResetPins>},
    {"WRITEP", plain<writePins>},
};

const Tpacker* packerOf(const std::string& word) {
  for (const auto& p : kPackers)
    if (word == p.word) return &p;
  return nullptr;
}

}  // namespace

bool nuv_packBlockCommand(TopArrOfByte& frame, const TopArrOfAnsiString& words, std::string& refused) {
  refused.clear();
  const Tpacker* p = words.empty() ? nullptr : packerOf(words[0]);
  if (!p) {
    refused = words.empty() ? std::string() : words[0];
    return false;
  }
  Stream s(frame);
  try {
    p->fn(s, words, frame);
  } catch (const Refused& r) {
    refused = r.what;
    return false;
  } catch (const std::logic_error&) {
    refused = words[0];
    return false;
  }
  return true;
}
