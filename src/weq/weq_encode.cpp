// Request frames of the WEQ device line.
#include <cstdlib>

#include "common/numbers.h"
#include "weq/weq_line.h"

namespace {

// Start and end marker bytes of every request frame this file builds.
constexpr uint8_t kStart = 0xFA;
constexpr uint8_t kEnd = 0xF5;
// The length byte carries N - 1, so a frame is at most 256 bytes.
constexpr size_t kMaxFrame = 256;

// Thrown by any check that turns a line down; caught only in weq_encodeCommand, which then empties
// the packet.
struct Refused {
  std::string why;
};

[[noreturn]] void refuse(const std::string& why) { throw Refused{why}; }

int64_t number(const std::string& word, const char* what) {
  int64_t v = 0;
  if (!num_parseInt(word, v)) refuse(std::string("unreadable ") + what + " \"" + word + "\"");
  return v;
}

// Bounds are inclusive. Example: address 1000 is refused as "address 1000 outside 0..999".
int64_t ranged(const std::string& word, const char* what, int64_t lo, int64_t hi) {
  int64_t v = number(word, what);
  if (v < lo || v > hi)
    refuse(std::string(what) + " " + word + " outside " + std::to_string(lo) + ".." + std::to_string(hi));
  return v;
}

// v written with at least `width` digits, leading zeros; the caller has
// checked that it fits, so nothing is cut.
std::string digits(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// Always three digits; "7" gives "007".
std::string address3(const std::string& word) { return digits(ranged(word, "address", 0, 999), 3); }

void append(TopArrOfByte& p, const std::string& s) { p.insert(p.end(), s.begin(), s.end()); }

// The line is split on blanks, so an underscore in a text argument stands in for a blank sent to
// the device.
std::string blanksFor(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

const std::string& arg(const TopArrOfAnsiString& w, size_t i) {
  if (i >= w.size()) refuse("missing argument");
  return w[i];
}

// The "C " text commands, DO and SET_PWM: the text after "C ", or "" when a
// DO or SET_PWM word is unknown (no bytes are added).
bool textCommand(const TopArrOfAnsiString& w, std::string& out) {
  // encodeLine has already checked that w[1] exists; nargs counts the words after the command.
  const std::string& cmd = w[1];
  const size_t nargs = w.size() - 2;
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (cmd == n) return true;
    return false;
  };
  // With two arguments GB is the bit read ("5 GB 12 3" gives "GB0123"). With one argument it falls
  // through to the plain register read.
  if (cmd == "GB" && nargs == 2) {
    out = "GB" + address3(w[2]) + digits(ranged(w[3], "bit", 0, 9), 1);
  } else if (cmd == "PB" && nargs == 3) {
    out = "PB" + address3(w[2]) + digits(ranged(w[3], "bit", 0, 9), 1) + " " + digits(ranged(w[4], "value", 0, 9), 1);
  } else if (is({"GI", "GU", "GB", "RI", "RU", "RB", "RS"})) {
    out = cmd + address3(arg(w, 2));
  } else if (is({"PI", "WI"})) {
    const std::string a = address3(arg(w, 2));
    const int64_t v = ranged(arg(w, 3), "value", -99999, 99999);
    // The sign comes before five digits: address 7, value -42 gives "PI007 -00042".
    out = std::string(1, cmd[0]) + "I" + a + " " + (v < 0 ? "-" : "") + digits(std::llabs(v), 5);
  } else if (is({"PU", "WU"})) {
    const std::string a = address3(arg(w, 2));
    out = std::string(1, cmd[0]) + "U" + a + " " + digits(ranged(arg(w, 3), "value", 0, 99999), 5);
  } else if (is({"PB", "WB"})) {
    const std::string a = address3(arg(w, 2));
    out = std::string(1, cmd[0]) + "B" + a + " " + digits(ranged(arg(w, 3), "value", 0, 999), 3);
  } else if (cmd == "WS") {
    const std::string a = address3(arg(w, 2));
    const std::string& s = arg(w, 3);
    if (s.size() != 8) refuse("WS text must have 8 characters");
    out = "WS" + a + blanksFor(s);
  } else if (is({"$", "$$", "$$$"})) {
    // A bare "$" sends "$" and ten blanks. "$$$" needs exactly ten characters, while "$" and "$$"
    // keep the first ten of a longer text.
    if (nargs == 0) {
      if (cmd != "$") refuse("missing argument");
      out = "$" + std::string(10, ' ');
    } else {
      const std::string& p = w[2];
      if (cmd == "$$$" ? p.size() != 10 : p.size() < 10) refuse(cmd + " text must have 10 characters");
      out = cmd + blanksFor(p.substr(0, 10));
    }
  } else if (cmd == "DO" && nargs == 3) {
    static const char* const modes[] = {"AUTO", "STOP", "MANCMD", "AUTOCMD", "FORCEON", "FORCEOFF"};
    const std::string& c = w[2];
    int offset = -1;
    for (int i = 0; i < 6; ++i)
      if (w[3] == modes[i]) offset = i;
    const std::string& v = w[4];
    const bool chOk = (c.size() == 1 || c.size() == 2) && (c[0] == '0' || c[0] == '1') &&
                      (c.size() == 1 || (c[1] >= '0' && c[1] <= '7'));
    // Any unknown word leaves only the four head bytes, which are never sent.
    if (!chOk || offset < 0 || (v != "0" && v != "1")) return false;
    // The register is 49 + 7 x channel group + mode offset. Example: channel "1", FORCEON (offset
    // 4), value 1 gives "PB060 255"; channel "13" gives "PB0603 1".
    const std::string a = digits(49 + 7 * (c[0] - '0') + offset, 3);
    if (c.size() == 1)
      out = "PB" + a + " " + (v == "1" ? "255" : "000");
    else
      out = "PB" + a + c[1] + " " + v;
  } else if (cmd == "DO") {
    const std::string& m = arg(w, 2);
    std::string code;
    if (m == "AUTO") code = "0";
    else if (m == "MAN") code = "1";
    else if (m == "MANRESET") code = "4";
    else if (m == "FORCERESET") code = "5";
    else return false;  // an unknown mode word would write register 48 with 1
    out = "PB048" + code + " 1";
  } else if (cmd == "SET_PWM") {
    const std::string& n = arg(w, 2);
    const std::string& kind = arg(w, 3);
    const std::string& v = arg(w, 4);
    int64_t ni = 0, vi = 0;
    if (!num_parseInt(n, ni) || ni < 1 || ni > 3 || (kind != "PER" && kind != "DCY") || !num_parseInt(v, vi) ||
        vi < 0 || vi > 127)
      return false;
    // The register is 63 + 3 x (n - 1), plus 1 for DCY. Example: "SET_PWM 2 DCY 100" gives "PB067
    // 100".
    out = "PB" + digits(63 + 3 * (ni - 1) + (kind == "DCY" ? 1 : 0), 3) + " " + digits(vi, 3);
  } else {
    refuse("unknown command " + cmd);
  }
  return true;
}

// Each part separated by '-' is hexadecimal with an optional '$'. The line arrives upper-cased, so
// lowercase digits also pass. Only the low byte is kept: "1FF" gives FF.
void encodeRaw(TopArrOfByte& p, const std::string& rest) {
  for (const std::string& part : str_split(rest, '-')) {
    std::string h = str_trim(part);
    if (!h.empty() && h[0] == '$') h.erase(0, 1);
    if (h.empty() || h.size() > 16) refuse("unreadable RAW byte \"" + part + "\"");
    uint64_t v = 0;
    for (char c : h) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) refuse("unreadable RAW byte \"" + part + "\"");
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    p.push_back(static_cast<uint8_t>(v & 0xFF));
  }
}

void encodeLine(TopArrOfByte& p, const std::string& line) {
  if (line.rfind("RAW ", 0) == 0) {
    encodeRaw(p, line.substr(4));
    // Such bytes stay exactly as given, with no length, checksum or end byte added.
    if (p.size() < 6) return;  // too short to send
  } else {
    TopArrOfAnsiString w = str_split(line, ' ');
    if (line.empty()) refuse("empty line");
    // Node byte after the start byte; the length and checksum bytes are filled in by the framing
    // below.
    p = {kStart, 0, 0, static_cast<uint8_t>(ranged(w[0], "node", 0, 255))};
    const std::string& cmd = arg(w, 1);
    if (cmd == "DR") {
      p.insert(p.end(), {'D', 'R', static_cast<uint8_t>(ranged(arg(w, 2), "address", 0, 255))});
    } else if (cmd == "PUT_PWM") {
      p.insert(p.end(), {'D', 'R', 0x3F});
    } else if (cmd.size() == 2 && cmd[0] == 'D' && cmd != "DO") {
      p.insert(p.end(), {'D', static_cast<uint8_t>(cmd[1])});
    } else if (cmd == "WR" || cmd == "WE") {
      const uint8_t a = static_cast<uint8_t>(ranged(arg(w, 2), "address", 0, 255));
      // Requires at least one value.
      arg(w, 3);
      const size_t k = w.size() - 3;
      // 4 head bytes, "W" x a k, the values; the length byte counts all but F5.
      if (8 + k >= kMaxFrame) refuse(std::to_string(k) + " values are more than one frame carries");
      p.insert(p.end(), {'W', static_cast<uint8_t>(cmd[1]), a, static_cast<uint8_t>(k)});
      for (size_t i = 3; i < w.size(); ++i) p.push_back(static_cast<uint8_t>(ranged(w[i], "value", 0, 255)));
    } else {
      std::string t;
      if (!textCommand(w, t)) return;  // 4 bytes: not sent
      append(p, "C " + t);
    }
  }
  // Example: a 9-byte body gets length 9 and then F5, making 10 bytes. The sum of bytes 0 to 8 is
  // computed with byte 2 at zero, so those bytes sum to 0 modulo 256.
  if (p.size() > 5) {
    if (p.size() >= kMaxFrame) refuse("frame longer than the length byte can carry");
    p[1] = static_cast<uint8_t>(p.size());
    // Zeroed first so that a checksum byte given in a RAW line does not enter the sum.
    p[2] = 0;
    p.push_back(kEnd);
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < p.size(); ++i) sum += p[i];
    p[2] = static_cast<uint8_t>(-sum & 0xFF);
  }
}

}  // namespace

void weq_encodeCommand(TopArrOfByte& packet, const std::string& dimName, const std::string& text, std::string* why) {
  (void)dimName;
  packet.clear();
  if (why) why->clear();
  try {
    // Normalized and upper-cased first, so words compare in capitals and a refusal leaves the
    // packet empty.
    encodeLine(packet, str_upper(str_normalized(text)));
  } catch (const Refused& r) {
    packet.clear();
    if (why) *why = r.why;
  }
}
