// Configuration-block frames: the PUT_<block> requests seen on the bus
// (opcode $0A) and the GET_ / WRITE_ replies (opcodes $09 and $0B).
#include "dim/nuv_names.h"
#include "nuv/nuv_decode_internal.h"
#include "nuv/nuv_texts.h"

namespace nuvdec {
namespace {

// Block names that depend on the kind of device: output device, input device.
struct TsplitName {
  // High nibble of frame byte 7, the value decodeConfig passes to requestName as blk.
  int block;
  const char* out;
  const char* in;
};
// Blocks whose name depends on the addressed node's kind. requestName uses out for io 0, in for io
// 1, both joined by '|' for io 2, and no name for any other kind.
constexpr TsplitName kSplitNames[] = {
    {0x1, "OUTMAP", "CMD14"},         {0xC, "OUTLOCK", "CMD58"},       {0x3, "OUT3LNKPRT", "CMDTIMERS"},
    {0x9, "OUT1LOCKPRT", "INPTIMERS"}, {0xA, "OUT2LOCKPRT", "WATCH1PRT"}, {0xB, "OUT3LOCKPRT", "WATCH2PRT"},
};

// The request word of block blk addressed to a node of kind io; an empty
// name is an accepted frame with an empty line; false matches no case.
bool requestName(int blk, uint8_t io, std::string& name) {
  // Blocks handled here never reach the table below. Block $5 gives PUT_PCONF for io 4 and
  // PUT_IO1PWD for every other kind, so 0, 1 and 2 all read as passwords.
  switch (blk) {
    case 0x0: name = "PUT_NODE"; return true;
    case 0x2: name = "PUT_INFO"; return true;
    case 0x8: name = "PUT_COMENABLE"; return true;
    case 0x4: name = "PUT_ADMPWD"; return true;
    case 0x7: name = "PUT_IO3PWD"; return true;
    case 0x5: name = io == 4 ? "PUT_PCONF" : "PUT_IO1PWD"; return true;
    case 0x6: name = io == 4 ? "PUT_DORCONF" : "PUT_IO2PWD"; return true;
    // Block $D names a watch correction for io 1 and a pulse time for io 0 or 2. Any other kind
    // matches no case, which becomes the unknown-packet line.
    case 0xD:
      if (io == 1) name = "PUT_WATCHCORR";
      else if (io == 0 || io == 2) name = "PUT_OUT1PLSPRT";
      else return false;
      return true;
    // Blocks $E and $F exist only for io 0 or 2; for other kinds the request is unknown.
    case 0xE:
    case 0xF:
      if (io != 0 && io != 2) return false;
      name = blk == 0xE ? "PUT_OUT2PLSPRT" : "PUT_OUT3PLSPRT";
      return true;
    default:
      break;
  }
  // A table hit always succeeds. With io 3 or 4 the name is left empty, and decodeConfig turns
  // that into an empty line rather than an error.
  for (const TsplitName& s : kSplitNames) {
    if (s.block != blk) continue;
    if (io == 0) name = std::string("PUT_") + s.out;
    else if (io == 1) name = std::string("PUT_") + s.in;
    else if (io == 2) name = std::string("PUT_") + s.out + "|PUT_" + s.in;
    else name.clear();  // an interface or a QS-IO1 names no such block
    return true;
  }
  // The block is in neither the switch nor the table, so decodeConfig writes the unknown-packet
  // error.
  return false;
}

// For example, ("IOSW", true) gives "IOSW_on".
std::string onOff(std::string_view prefix, bool on) {
  std::string w(prefix);
  w += on ? "_on" : "_off";
  return w;
}

// x / 10 with one decimal.
std::string tenths(uint8_t x) { return num_str(x / 10) + "." + num_str(x % 10); }

const char* timerScale(uint8_t u) {
  static const char* const kScale[9] = {"0S", "1S", "15S", "??", "1M", "??", "??", "??", "15M"};
  return u < 9 ? kScale[u] : "??";
}

// Fifteen password digits from nibble `first` on.
std::string pwdDigits(const TdecodeCtx& c, size_t first) {
  // Each nibble (0..15) maps to one hex character. Reading past the frame throws TdecodeFail
  // through nib.
  static const char kHex[] = "0123456789ABCDEF";
  std::string w;
  for (size_t k = first; k < first + 15; ++k) w += kHex[c.nib(k)];
  return w;
}

// Each group takes four nibbles: ON unit, ON count, OFF unit, OFF count. With name "I", g = 1
// reads nibbles 4..7 and gives "I2ON.<nib 5>*<scale of nib 4>" and "I2OFF.<nib 7>*<scale of nib
// 6>".
void timers(TdecodeCtx& c, const char* name, int groups) {
  for (int g = 0; g < groups; ++g) {
    const size_t k = 4 * static_cast<size_t>(g);
    const std::string no = name + num_str(g + 1);
    c.add(no + "ON." + num_str(c.nib(k + 1)) + "*" + timerScale(c.nib(k)));
    c.add(no + "OFF." + num_str(c.nib(k + 3)) + "*" + timerScale(c.nib(k + 2)));
  }
}

// ON reads data bytes 3..0 and OFF reads bytes 7..4. The first of each is a day index (tableAt
// throws past the table's end); the other three are printed as two hex digits.
void watchTimes(TdecodeCtx& c) {
  c.add("ON." + tableAt(nuvDayNames, c.d(3)) + "." + hex2(c.d(2)) + "." + hex2(c.d(1)) + "." + hex2(c.d(0)));
  c.add("OFF." + tableAt(nuvDayNames, c.d(7)) + "." + hex2(c.d(6)) + "." + hex2(c.d(5)) + "." + hex2(c.d(4)));
}

// Sources that name a node in a program line.
bool sourceHasNode(const std::string& src) {
  static const TopArrOfAnsiString kNodeSources = {"K1", "K2", "K3", "IO1", "IO2", "IO3", "ANYK", "ANYIO", "M2", "M1"};
  return str_indexOf(kNodeSources, src) >= 0;
}

// Four program lines of eight nibbles each. They are numbered from firstNumber, which reply passes
// as 1 for CMD14 and 5 for CMD58.
void programLines(TdecodeCtx& c, int firstNumber) {
  static const TopArrOfAnsiString kTargetActions = {"SET", "RESET", "WRITE"};
  static const TopArrOfAnsiString kNodeActions = {"PUT_IO", "PUT_SW"};
  for (int g = 0; g < 4; ++g) {
    const size_t k = 8 * static_cast<size_t>(g);
    // Nibble roles per line: node 1, source 1, node 2, source 2, flags, action, target node,
    // value.
    const uint8_t a = c.nib(k), e1 = c.nib(k + 1), cn = c.nib(k + 2), e2 = c.nib(k + 3);
    const uint8_t f = c.nib(k + 4), act = c.nib(k + 5), t = c.nib(k + 6), v = c.nib(k + 7);
    const std::string& source1 = tableAt(nuvCmd14SrcNames, e1);
    const std::string& source2 = tableAt(nuvCmd58SrcNames, e2);
    // The node name with its dot is printed only for sources that refer to a node; other sources
    // stand alone.
    const std::string node1 = sourceHasNode(source1) ? tableAt(nuvPrgNodeNames, a) + "." : "";
    const std::string node2 = sourceHasNode(source2) ? tableAt(nuvPrgNodeNames, cn) + "." : "";
    const std::string& action = tableAt(nuvPrgActionNames, act);
    std::string target, value;
    if (str_indexOf(kTargetActions, action) >= 0) {
      target = tableAt(nuvPrgNodeNames, t);
      std::string outputs;
      bool memory = false;
      if (action == "SET") {
        if (v == 8) outputs = "M1", memory = true;
        else if (v == 0) outputs = "M2", memory = true;
        else outputs = std::string("O") + ((v & 4) ? "3" : "") + ((v & 2) ? "2" : "") + ((v & 1) ? "1" : "");
      } else if (action == "RESET") {
        // RESET is inverted and lists the outputs whose bits are clear. v = 5 gives "O2", and v =
        // 13 gives "O2P". The values 7 and $F mean the memories.
        if (v == 7) outputs = "M1", memory = true;
        else if (v == 0x0F) outputs = "M2", memory = true;
        else outputs = std::string("O") + ((v & 4) ? "" : "3") + ((v & 2) ? "" : "2") + ((v & 1) ? "" : "1");
      } else {
        // WRITE prints all three bits as digits, output 3 first: v = 6 gives "O110".
        outputs = std::string("O") + ((v & 4) ? "1" : "0") + ((v & 2) ? "1" : "0") + ((v & 1) ? "1" : "0");
      }
      // Bit 8 of v adds "P" unless the value chose a memory.
      value = "." + outputs + ((v & 8) && !memory ? "P" : "");
    } else if (str_indexOf(kNodeActions, action) >= 0) {
      target = tableAt(nuvPrgNodeNames, t);
    } else if (action == "INITPRG") {
      value = num_str(t) + "." + num_str(v);
    }
    // Flag bit 8 negates the first condition and bit 4 the second. Bits 0..1 pick the logic
    // operator.
    std::string w = "C" + num_str(firstNumber + g) + "." + ((f & 8) ? "NOT." : "") + node1 + source1 + "." +
                    tableAt(nuvLogicOpNames, f & 3) + "." + ((f & 4) ? "NOT." : "") + node2 + source2 + "." + action;
    // The action is followed by a dot only when there is a target or a value.
    if (!target.empty() || !value.empty()) w += "." + target + value;
    c.add(w);
  }
}

// Pin words of a configuration: dir/analog bits as (byte, bit) pairs.
struct TpinBits {
  // Frame byte indexes (as for at), not data-byte indexes, each with a bit number.
  uint8_t byte1, bit1, byte2, bit2;
};

// A clear first bit gives DO. Otherwise a clear second bit gives DI, else AI.
void pinConfig(TdecodeCtx& c) {
  static constexpr TpinBits kPins[10] = {{8, 6, 9, 6},  {8, 7, 9, 7},  {7, 0, 8, 0},  {10, 4, 11, 4},
                                         {10, 5, 11, 5}, {10, 6, 11, 6}, {10, 7, 11, 7}, {9, 0, 10, 0},
                                         {9, 1, 10, 1},  {9, 3, 10, 3}};
  for (int i = 0; i < 10; ++i) {
    const TpinBits& p = kPins[i];
    const char* kind = !c.bit(p.byte1, p.bit1) ? "DO" : !c.bit(p.byte2, p.bit2) ? "DI" : "AI";
    c.add("P" + num_str(i) + kind);
  }
}

// Only the first byte and bit of each entry are read: a set bit gives DR, else DO.
void pinModes(TdecodeCtx& c) {
  static constexpr TpinBits kPins[10] = {{8, 6, 0, 0}, {8, 7, 0, 0}, {7, 0, 0, 0}, {9, 4, 0, 0}, {9, 5, 0, 0},
                                         {9, 6, 0, 0}, {9, 7, 0, 0}, {8, 0, 0, 0}, {8, 1, 0, 0}, {8, 3, 0, 0}};
  for (int i = 0; i < 10; ++i) c.add("P" + num_str(i) + (c.bit(kPins[i].byte1, kPins[i].bit1) ? "DR" : "DO"));
}

// 42 nibbles make 14 nodes of three keys each. j / 3 picks the node and j % 3 the key: j = 7 gives
// node entry 2, key K2. Zero nibbles are skipped.
void outputMap(TdecodeCtx& c) {
  for (size_t j = 0; j < 42; ++j) {
    const uint8_t v = c.nib(j);
    if (v == 0) continue;
    c.add(tableAt(nuvDeviceNodes, j / 3) + "K" + num_str(static_cast<int64_t>(j % 3) + 1) + "." +
          tableAt(nuvOutSetNames, v));
  }
}

// The flags come from the low nibble of byte 7 and the high nibble of byte 8. Input devices (srcIo
// 1) show SYNC and I-channel names where output devices show OUTPWD and O.
void comEnable(TdecodeCtx& c) {
  const uint8_t b7 = c.at(7), b8 = c.at(8);
  const bool in = c.srcIo == 1;
  c.add(onOff("COMENABLE", b7 & 8));
  c.add(onOff("IOSW", b7 & 4));
  c.add(onOff("ADMPWD", b7 & 2));
  c.add(onOff(in ? "SYNC" : "OUTPWD", b7 & 1));
  c.add(onOff("DATA", b8 & 0x80));
  const char* ch = in ? "I" : "O";
  c.add(onOff(std::string(ch) + "3", b8 & 0x40));
  c.add(onOff(std::string(ch) + "2", b8 & 0x20));
  c.add(onOff(std::string(ch) + "1", b8 & 0x10));
}

// The reply rows, first match wins; false when none matches.
bool reply(TdecodeCtx& c, const std::string& kind) {
  // Rows are chosen by nibble count and block together. The same block can mean different things:
  // block $3 is OUT3LNKPRT at n 7 but CMDTIMERS at n 37, and block $9 is OUT1LOCKPRT at n 7 but
  // INPTIMERS at n 17.
  const uint32_t n = c.n;
  const int blk = c.at(7) >> 4;
  auto start = [&](const char* suffix) { c.head(kind + suffix, true); };
  static const char* const kPwdSuffix[4] = {"_ADMPWD", "_IO1PWD", "_IO2PWD", "_IO3PWD"};
  // The node number is the low nibble of byte 7.
  if (n == 6 && blk == 0x0) {
    start("_NODE");
    c.add(nodeName(c.at(7) & 0x0F));
    return true;
  }
  // The 21 data bytes are taken as characters, with '-' shown as '.'. The result is kept as the
  // identity text that storeFrame checks.
  if (n == 47 && blk == 0x2) {
    std::string id;
    for (size_t k = 0; k < 21; ++k) {
      const char ch = static_cast<char>(c.d(k));
      id += ch == '-' ? '.' : ch;
    }
    start("_INFO");
    c.add(id);
    c.store = TstoreKind::Info;
    c.text = id;
    return true;
  }
  if (n == 7 && blk == 0x8) {
    start("_COMENABLE");
    comEnable(c);
    return true;
  }
  // This row precedes OUT1PLSPRT, so a block $D frame with an input device on either side reads as
  // a watch correction.
  if (n == 7 && blk == 0xD && (c.srcIo == 1 || c.dstIo == 1)) {
    start("_WATCHCORR");
    c.add(num_str(c.d(0)));
    return true;
  }
  // Blocks 4..7 are the admin password and IO1..IO3. A 20-nibble reply holds one password, stored
  // in slot blk - 4. A 36-nibble reply holds two (nibbles 0..14 and 16..30) and stores nothing.
  if ((n == 20 || n == 36) && blk >= 4 && blk <= 7) {
    start(kPwdSuffix[blk - 4]);
    const std::string pwd = pwdDigits(c, 0);
    c.add(pwd);
    if (n == 36) {
      c.add(pwdDigits(c, 16));
    } else {
      c.store = TstoreKind::Pwd;
      c.v0 = blk - 4;
      c.text = pwd;
    }
    return true;
  }
  if (n == 7 && blk == 0xD && (c.srcIo == 0 || c.dstIo == 0)) {
    start("_OUT1PLSPRT");
    c.add(tenths(c.d(0)));
    return true;
  }
  // Times in tenths: d(0) = 25 gives "2.5".
  if (n == 7) {
    static const struct {
      int blk;
      const char* suffix;
    } kTenths[] = {{0xE, "_OUT2PLSPRT"}, {0xF, "_OUT3PLSPRT"}, {0x9, "_OUT1LOCKPRT"},
                   {0xA, "_OUT2LOCKPRT"}, {0xB, "_OUT3LOCKPRT"}};
    for (const auto& t : kTenths) {
      if (t.blk != blk) continue;
      start(t.suffix);
      c.add(tenths(c.d(0)));
      return true;
    }
  }
  if (n == 6 && blk == 0xC) {
    start("_OUTLOCK");
    c.add(tableAt(nuvOutSetNames, c.at(7) & 7));
    return true;
  }
  // Bits 2..3 of byte 7 pick the output set and bits 0..1 the scale; the count is the high nibble
  // of byte 8. With b7 = $36 and byte 8 = $50 this gives set 1 and "5*1M".
  if (n == 7 && blk == 0x3) {
    static const char* const kScale[4] = {"1S", "15S", "1M", "15M"};
    const uint8_t b7 = c.at(7);
    start("_OUT3LNKPRT");
    c.add(tableAt(nuvOutSetNames, (b7 >> 2) & 3));
    c.add(num_str(c.at(8) >> 4) + "*" + kScale[b7 & 3]);
    return true;
  }
  if (n == 47 && blk == 0x1) {
    start("_OUTMAP");
    outputMap(c);
    return true;
  }
  if (n == 17 && blk == 0x9) {
    start("_INPTIMERS");
    timers(c, "I", 3);
    return true;
  }
  if (n == 37 && blk == 0x3) {
    start("_CMDTIMERS");
    timers(c, "C", 8);
    return true;
  }
  if (n == 21 && (blk == 0xA || blk == 0xB)) {
    start(blk == 0xA ? "_WATCH1PRT" : "_WATCH2PRT");
    watchTimes(c);
    return true;
  }
  if (n == 37 && (blk == 0x1 || blk == 0xC)) {
    start(blk == 0x1 ? "_CMD14" : "_CMD58");
    programLines(c, blk == 0x1 ? 1 : 5);
    return true;
  }
  if (n == 13 && blk == 0x5) {
    start("_PCONF");
    pinConfig(c);
    return true;
  }
  if (n == 9 && blk == 0x6) {
    start("_DORCONF");
    pinModes(c);
    return true;
  }
  // No row matched, so decodeConfig writes the unknown GET/WRITE error.
  return false;
}

}  // namespace

// Opcode $0A is a request. Every other opcode goes to the reply rows as GET when it is $09 and as
// WRITE otherwise.
void decodeConfig(TdecodeCtx& c) {
  if (c.op == 0x0A) {
    std::string name;
    // A request must be exactly 5 nibbles. Its name depends on the kind of the addressed node
    // (dstIo), not the sender.
    if (c.n != 5 || !requestName(c.at(7) >> 4, c.dstIo, name)) {
      c.line = std::string(nuvtxt::kErrUnknownPacket);
      return;
    }
    if (name.empty()) {
      c.line.clear();
      return;
    }
    c.head(name, true);
    return;
  }
  if (!reply(c, c.op == 0x09 ? "GET" : "WRITE")) c.line = std::string(nuvtxt::kErrUnknownGetWrite);
}

}  // namespace nuvdec
