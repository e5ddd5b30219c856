#include "nuv/nuv_encode.h"

#include <mutex>

#include "common/datetime.h"
#include "common/numbers.h"
#include "dim/dim_store.h"
#include "dim/nuv_names.h"
#include "interp/interp.h"
#include "nuv/nuv_blocks.h"
#include "nuv/nuv_cmdtable.h"
#include "nuv/nuv_frame.h"

namespace {

// How the arguments of a row are packed.
enum class Family : uint8_t {
  Interface,    // interface commands: the template, level 0
  ClearErrors,  // CLEARNUVERRORS [counter names]
  Blink,        // BLINK n
  NodeOnly,     // PUT_...: node word, receiver only
  Set,          // SET node O…/M1/M2
  Reset,        // RESET node O…/M1/M2
  Write,        // WRITE node O…
  Sync,         // SYNC [day time]
  ConfMode,     // ENTERCONFMODE / EXITCONFMODE node [password]
  Block,        // block writes and I/O-device sub-operations (nuv_blocks)
};

constexpr Family familyOfRow(size_t row) {
  if (row == 9) return Family::Blink;
  if (row == 11) return Family::ClearErrors;
  if (row <= 10) return Family::Interface;
  if (row == 12) return Family::Set;
  if (row == 13) return Family::Reset;
  if (row == 14) return Family::Write;
  if (row == 15) return Family::Sync;
  if (row == 16 || row == 17) return Family::ConfMode;
  if (row <= 46) return Family::NodeOnly;            // PUT_CONFMODE .. PUT_WATCH2PRT
  if (row == 72) return Family::NodeOnly;            // PUT_PWM
  if (row >= 80 && row <= 85) return Family::NodeOnly;  // PUT_D0 .. PUT_D5
  return Family::Block;
}

// CRC level of the NUV DIM of that name; 0 when missing or not NUV.
int32_t crcLevelOf(const std::string& dimName) {
  TdimPtr d = dim_find(dimName);
  const auto* nuv = dim_as<TdimNuv>(d.get());
  if (!nuv) return kNuvCrcNone;
  std::lock_guard<std::mutex> g(nuv->dataMutex);
  return nuv->ifStat.crc;
}

bool hexDigitValue(char c, uint8_t& v) {
  if (c >= '0' && c <= '9') v = static_cast<uint8_t>(c - '0');
  else if (c >= 'A' && c <= 'F') v = static_cast<uint8_t>(c - 'A' + 10);
  else if (c >= 'a' && c <= 'f') v = static_cast<uint8_t>(c - 'a' + 10);
  else return false;
  return true;
}

// "RAW " bytes: parts split at "-", each hexadecimal (an optional "$"), low
// 8 bits kept. False on an empty or non-hexadecimal part.
bool rawBytes(const std::string& rest, TopArrOfByte& frame) {
  size_t start = 0;
  while (true) {
    size_t end = rest.find('-', start);
    if (end == std::string::npos) end = rest.size();
    size_t i = start;
    if (i < end && rest[i] == '$') ++i;
    if (i == end || end - i > 16) return false;
    uint8_t value = 0;
    for (; i < end; ++i) {
      uint8_t v;
      if (!hexDigitValue(rest[i], v)) return false;
      value = static_cast<uint8_t>(value << 4 | v);
    }
    frame.push_back(value);
    if (end == rest.size()) return true;
    start = end + 1;
  }
}

// receiver := node index shl 4; false when the word is not a node name.
bool putNode(TopArrOfByte& f, const TopArrOfAnsiString& w) {
  if (w.size() < 2) return false;
  const int32_t node = str_indexOf(nuvNodeNames, w[1]);
  if (node < 0) return false;
  f[kNuvIdxReceiver] = static_cast<uint8_t>(node << 4);
  return true;
}

// Byte 7 of SET: M1 $80, M2 $00, or "O" and 1..4 of "1" "2" "3" "P" naming
// at least one output.
bool setNibble(const std::string& a, uint8_t& out) {
  if (a == "M1") return out = 0x80, true;
  if (a == "M2") return out = 0x00, true;
  if (a.size() < 2 || a.size() > 5 || a[0] != 'O') return false;
  uint8_t v = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    switch (a[i]) {
      case '1': v |= 0x10; break;
      case '2': v |= 0x20; break;
      case '3': v |= 0x40; break;
      case 'P': v |= 0x80; break;
      default: return false;
    }
  }
  if ((v & 0x70) == 0) return false;
  out = v;
  return true;
}

// Byte 7 of RESET: M1 $70, M2 $F0, or "O" and 1..3 of "1" "2" "3"; the
// outputs not named are the set bits.
bool resetNibble(const std::string& a, uint8_t& out) {
  if (a == "M1") return out = 0x70, true;
  if (a == "M2") return out = 0xF0, true;
  if (a.size() < 2 || a.size() > 4 || a[0] != 'O') return false;
  uint8_t mask = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    switch (a[i]) {
      case '1': mask |= 1; break;
      case '2': mask |= 2; break;
      case '3': mask |= 4; break;
      default: return false;
    }
  }
  out = static_cast<uint8_t>((mask ^ 7) << 4);
  return true;
}

// Byte 7 of WRITE: "O" and three states of O3, O2, O1 ("1" on; "0" or "P"
// off), then an optional fifth character; "P" there adds the pulse flag.
bool writeNibble(const std::string& a, uint8_t& out) {
  if (a.size() < 4 || a.size() > 5 || a[0] != 'O') return false;
  for (size_t i = 1; i < a.size(); ++i)
    if (a[i] != '0' && a[i] != '1' && a[i] != 'P') return false;
  uint8_t v = 0;
  if (a[1] == '1') v |= 0x40;
  if (a[2] == '1') v |= 0x20;
  if (a[3] == '1') v |= 0x10;
  if (a.size() == 5 && a[4] == 'P') v |= 0x80;
  out = v;
  return true;
}

// Time of day "h:m:s" or "h:m" (one or two digits each).
bool parseTimeOfDay(const std::string& s, int& h, int& m, int& sec) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 2) {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || count == 3) return false;
    parts[count++] = v;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
  }
  if (count < 2) return false;
  h = parts[0];
  m = parts[1];
  sec = parts[2];
  return h <= 23 && m <= 59 && sec <= 59;
}

uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

bool packSync(TopArrOfByte& f, const TopArrOfAnsiString& w) {
  int day, h, m, s;
  if (w.size() == 1) {
    const TdateParts now = dt_decode(dt_nowUtc());
    day = now.dayOfWeek - 1;  // Sunday = 0
    h = now.hour;
    m = now.minute;
    s = now.second;
  } else if (w.size() == 3) {
    day = str_indexOf(nuvDayNames, w[1]);
    if (day < 0 || !parseTimeOfDay(w[2], h, m, s)) return false;
  } else {
    return false;
  }
  f[kNuvIdxReceiver] = static_cast<uint8_t>(day << 4);
  f[kNuvIdxPayload] = bcd(h);
  f[kNuvIdxPayload + 1] = bcd(m);
  f[kNuvIdxPayload + 2] = bcd(s);
  return true;
}

// The 15 password nibbles from the stored administrator password or the
// password word.
bool packConfMode(TopArrOfByte& f, const TopArrOfAnsiString& w, const std::string& dimName) {
  if (!putNode(f, w)) return false;
  std::string stored;
  interp_run(stored, "read fl=e " + dimName + "." + w[1] + ".ADMPWD>S");
  if (str_startsWithCi(stored, "_ERR")) return false;
  std::string pwd;
  if (w.size() == 2) {
    pwd = stored;
  } else if (w.size() == 3) {
    if (w[2].size() >= 16) return false;
    pwd = w[2];
  } else {
    return false;
  }
  if (pwd.size() > 15) return false;
  for (size_t k = 0; k < pwd.size(); ++k) {
    const char c = pwd[k];
    if (c < '0' || c > '7') return false;
    const size_t at = kNuvIdxPayload + k / 2;
    const uint8_t d = static_cast<uint8_t>(c - '0');
    f[at] = static_cast<uint8_t>(k % 2 == 0 ? (f[at] & 0x0F) | d << 4 : (f[at] & 0xF0) | d);
  }
  return true;
}

bool packClearErrors(TopArrOfByte& f, const TopArrOfAnsiString& w) {
  static const TopArrOfAnsiString counters = {"NUVBUSY", "STOPKO", "RXFIFOKO", "RXOERR", "RXFERR", "TXKO", "RXCRCKO"};
  uint8_t v = 0xFF;
  if (w.size() > 1) {
    v = 0;
    for (size_t i = 1; i < w.size(); ++i) {
      const int32_t k = str_indexOf(counters, w[i]);
      if (k >= 0) v |= static_cast<uint8_t>(1u << k);
    }
  }
  f[kNuvIdxPayload] = v;
  return true;
}

bool packBlink(TopArrOfByte& f, const TopArrOfAnsiString& w) {
  int64_t n;
  if (w.size() < 2 || !num_parseInt(w[1], n)) return false;
  f[kNuvIdxPayload] = static_cast<uint8_t>(n & 0xFF);
  return true;
}

// Packs the arguments of a table row into its copied template. A refused
// block entry is named in `refused`.
bool packRow(TopArrOfByte& f, Family fam, const TopArrOfAnsiString& w, const std::string& dimName,
             std::string& refused) {
  uint8_t b7 = 0;
  switch (fam) {
    case Family::Interface: return true;
    case Family::ClearErrors: return packClearErrors(f, w);
    case Family::Blink: return packBlink(f, w);
    case Family::NodeOnly: return putNode(f, w);
    case Family::Set:
      if (!putNode(f, w) || w.size() < 3 || !setNibble(w[2], b7)) return false;
      f[kNuvIdxPayload] = b7;
      return true;
    case Family::Reset:
      if (!putNode(f, w) || w.size() < 3 || !resetNibble(w[2], b7)) return false;
      f[kNuvIdxPayload] = b7;
      return true;
    case Family::Write:
      if (!putNode(f, w) || w.size() < 3 || !writeNibble(w[2], b7)) return false;
      f[kNuvIdxPayload] = b7;
      return true;
    case Family::Sync: return packSync(f, w);
    case Family::ConfMode: return packConfMode(f, w, dimName);
    case Family::Block:
      if (!putNode(f, w)) {
        refused = w.size() < 2 ? "missing node" : w[1];
        return false;
      }
      return nuv_packBlockCommand(f, w, refused);
  }
  return false;
}

bool isInterfaceFamily(Family fam) {
  return fam == Family::Interface || fam == Family::ClearErrors || fam == Family::Blink;
}

}  // namespace

void nuv_encodePacket(TopArrOfByte& frame, const std::string& dimName, const std::string& commandText) {
  nuv_encodePacket(frame, dimName, commandText, nullptr);
}

void nuv_encodePacket(TopArrOfByte& frame, const std::string& dimName, const std::string& commandText,
                      std::string* refused) {
  std::string why;
  if (refused) refused->clear();
  frame.clear();
  const std::string text = str_normalized(str_upper(commandText));
  if (text.compare(0, 4, "RAW ") == 0) {
    if (!rawBytes(text.substr(4), frame)) {
      frame.clear();
      return;
    }
    nuv_finishFrame(frame, crcLevelOf(dimName));
    return;
  }
  const TopArrOfAnsiString words = str_split(text, ' ');
  const int32_t row = nuv_cmdIndexOf(words[0]);
  if (row < 0) return;
  const Family fam = familyOfRow(static_cast<size_t>(row));
  frame = nuvCmdEncodeTable[static_cast<size_t>(row)].bytes;
  if (!packRow(frame, fam, words, dimName, why)) {
    frame.clear();
    if (refused) *refused = why;
    return;
  }
  nuv_finishFrame(frame, isInterfaceFamily(fam) ? kNuvCrcNone : crcLevelOf(dimName));
}
