// QS-IO1 frames (opcode $0C): the sub-operation stands in byte 7.
#include "nuv/nuv_decode_internal.h"

namespace nuvdec {
namespace {

// Channel ch reads bytes 8 + 2ch and 9 + 2ch, so channel 1 gives "O2_<byte 10>_<byte 11>".
std::string pwmWord(const TdecodeCtx& c, int ch) {
  const size_t i = 8 + 2 * static_cast<size_t>(ch);
  return "O" + num_str(ch + 1) + "_" + num_str(c.at(i)) + "_" + num_str(c.at(i + 1));
}

// Each pin's level comes from the byte and bit given in the table, e.g. "P3=1".
void pinLevels(TdecodeCtx& c, const TpinBit (&levels)[10]) {
  for (int i = 0; i < 10; ++i)
    c.add("P" + num_str(i) + "=" + (c.bit(levels[i].byte, levels[i].bit) ? "1" : "0"));
}

// Bytes 8..23 (sixteen of them) are printed as decimal words.
void sixteenBytes(TdecodeCtx& c) {
  for (size_t i = 8; i < 24; ++i) c.add(num_str(c.at(i)));
}

}  // namespace

// Rows are tested in order. Each checks the sub-operation (whole, or its high nibble) together
// with the nibble count, and the low nibble is the record id where one is used.
bool decodeIo1(TdecodeCtx& c) {
  const uint32_t n = c.n;
  const uint8_t sub = c.at(7);
  const int hi = sub >> 4;
  const int id = sub & 0x0F;
  // Bits 4..6 and 0..2 of byte 8: $53 gives "5/3".
  if (hi == 1 && n == 8) {
    const uint8_t b8 = c.at(8);
    c.head("SET_CRC", true);
    c.add(num_str((b8 >> 4) & 7) + "/" + num_str(b8 & 7));
    return true;
  }
  if (sub == 0x30 && n == 5) {
    c.head("PUT_PWM", true);
    return true;
  }
  if (sub == 0x40 && n == 18) {
    c.head("GET_PWM", true);
    for (int ch = 0; ch < 3; ++ch) c.add(pwmWord(c, ch));
    c.store = TstoreKind::Pwm;
    return true;
  }
  // The low three bits of the sub-operation pick the channels shown: $55 gives O1 and O3.
  if (hi == 5 && n == 18) {
    c.head("SET_PWM", true);
    for (int ch = 0; ch < 3; ++ch)
      if ((sub >> ch) & 1) c.add(pwmWord(c, ch));
    return true;
  }
  if (sub == 0x90 && n == 8) {
    c.head("PUT_PAR", true);
    c.add("PAR" + num_str(c.at(8)));
    return true;
  }
  if ((sub == 0xA0 || sub == 0xB0) && n == 10) {
    c.head(sub == 0xA0 ? "GET_PAR" : "WRITE_PAR", true);
    c.add("PAR" + num_str(c.at(8)));
    c.add(num_str(c.at(9)));
    if (sub == 0xA0) c.store = TstoreKind::Par;
    return true;
  }
  if (hi == 6 && (n == 6 || n == 7)) {
    c.head(n == 6 ? "PUT_DATA" : "PUT_DATAS", true);
    c.add("ID" + num_str(id));
    return true;
  }
  if ((hi == 8 || hi == 7) && n == 38) {
    c.head(hi == 8 ? "WRITE_DATA" : "GET_DATA", true);
    c.add("ID" + num_str(id));
    sixteenBytes(c);
    if (hi == 7) {
      c.store = TstoreKind::Data;
      c.v0 = id;
    }
    return true;
  }
  // Bytes below $20 are written as "[$hh]" so the record text holds only printable characters. The
  // text is stored as well as shown.
  if (hi == 7 && n == 39) {
    std::string rec;
    for (size_t i = 8; i < 24; ++i) {
      const uint8_t ch = c.at(i);
      if (ch < 0x20) rec += "[$" + hex2(ch) + "]";
      else rec += static_cast<char>(ch);
    }
    c.head("GET_DATAS", true);
    c.add("ID" + num_str(id));
    c.add(rec);
    c.store = TstoreKind::Datas;
    c.v0 = id;
    c.text = rec;
    return true;
  }
  if (sub <= 0x05 && n == 6) {
    c.head("PUT_D" + num_str(sub), true);
    return true;
  }
  // Two little-endian 16-bit pin words. GET_D0 classifies each pin like pinConfig; GET_D5 lists
  // only pins whose second-word bit is set, as DR.
  if ((sub == 0x20 || sub == 0x25) && n == 22) {
    const unsigned w1 = c.at(9) * 256u + c.at(8), w2 = c.at(11) * 256u + c.at(10);
    c.head(sub == 0x20 ? "GET_D0" : "GET_D5", true);
    for (int i = 0; i < 10; ++i) {
      const bool b1 = (w1 >> kPinWordBit[i]) & 1, b2 = (w2 >> kPinWordBit[i]) & 1;
      if (sub == 0x20) c.add("P" + num_str(i) + (!b1 ? "DO" : !b2 ? "DI" : "AI"));
      else if (b2) c.add("P" + num_str(i) + "DR");
    }
    c.store = sub == 0x20 ? TstoreKind::D0 : TstoreKind::D5;
    return true;
  }
  if (sub == 0x21 && n == 9) {
    c.head("GET_D1", true);
    pinLevels(c, kLevelD1);
    c.store = TstoreKind::D1;
    return true;
  }
  // Sub-operations $22..$24 pick which three analog pins the frame carries.
  if (sub >= 0x22 && sub <= 0x24 && n == 18) {
    static const char* const kNames[3][3] = {
        {"PA0=", "PA1=", "PA2="}, {"PA4=", "PA5=", "PA6="}, {"PA7=", "PA8=", "PA9="}};
    c.head("GET_D2", true);
    pinLevels(c, kLevelD2);
    for (int k = 0; k < 3; ++k) c.add(kNames[sub - 0x22][k] + num_str(analogValue(c, k)));
    c.store = TstoreKind::D2;
    c.v0 = sub - 0x22;
    return true;
  }
  // WRITEP lists every pin with its level. SETP and RESETP list only the pins whose bit is set.
  if ((sub == 0xD0 || sub == 0xE0 || sub == 0xF0) && n == 10) {
    const unsigned w = c.at(9) * 256u + c.at(8);
    c.head(sub == 0xD0 ? "SETP" : sub == 0xE0 ? "RESETP" : "WRITEP", true);
    for (int i = 0; i < 10; ++i) {
      const bool set = (w >> kPinWordBit[i]) & 1;
      if (sub == 0xF0) c.add("P" + num_str(i) + "=" + (set ? "1" : "0"));
      else if (set) c.add("P" + num_str(i));
    }
    return true;
  }
  // No row matched; the caller decides what line follows.
  return false;
}

}  // namespace nuvdec
