// Shared by the decoder's own files: the working state of one decoding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/numbers.h"
#include "common/text.h"
#include "dim/dim_store.h"

namespace nuvdec {

// Any read beyond the frame, a name beyond its table or a number that is no
// number ends the decoding with the decode-error line.
struct TdecodeFail {};

// What a decoded frame stores (with storing on).
enum class TstoreKind : uint8_t {
  None, Status, Key, GetIo, GetSw, Info, Pwd, Pwm, Par, Data, Datas, D0, D5, D1, D2
};

struct TdecodeCtx {
  const uint8_t* b = nullptr;  // the frame (after the checksum step: shortened)
  size_t len = 0;
  uint32_t n = 0;              // nibble count after the checksum step
  uint8_t op = 0;
  int src = 0, dst = 0;
  uint8_t srcIo = 2, dstIo = 2;
  uint8_t rxIo[16] = {};       // io bytes of the rx page as the frame arrived
  std::string_view label;
  std::string line;
  // Store request, made after the line is complete.
  TstoreKind store = TstoreKind::None;
  int v0 = 0, v1 = 0;          // kind-specific numbers
  std::string text;            // identity text, password or record text

  uint8_t at(size_t i) const {
    if (i >= len) throw TdecodeFail{};
    return b[i];
  }
  // The k-th data byte and nibble of a configuration block (one nibble off
  // the byte grid: the data begin with the low nibble of byte 7).
  uint8_t d(size_t k) const { return static_cast<uint8_t>(((at(7 + k) & 0x0F) << 4) | (at(8 + k) >> 4)); }
  uint8_t nib(size_t k) const { return (k & 1) ? at(8 + k / 2) >> 4 : at(7 + k / 2) & 0x0F; }
  bool bit(size_t i, int k) const { return (at(i) >> k) & 1; }
  // Appends a word (an empty one adds nothing).
  void add(std::string_view w) {
    if (w.empty()) return;
    if (!line.empty()) line += ' ';
    line += w;
  }
  // label, src, word and, when asked, dst.
  void head(std::string_view word, bool withDst);
};

// QS-IO1 pins P0..P9: their bit in the 16-bit pin words (b[9] * 256 + b[8]
// and b[11] * 256 + b[10]) and where GET_D1 and GET_D2 carry their levels.
inline constexpr int kPinWordBit[10] = {2, 3, 4, 8, 9, 10, 11, 12, 13, 15};
struct TpinBit {
  uint8_t byte, bit;
};
inline constexpr TpinBit kLevelD1[10] = {{9, 5}, {9, 6}, {9, 7}, {8, 0}, {8, 1},
                                         {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 7}};
inline constexpr TpinBit kLevelD2[10] = {{13, 5}, {13, 6}, {13, 7}, {11, 4}, {11, 5},
                                         {11, 6}, {11, 7}, {9, 4},  {9, 5},  {9, 7}};
// The pins whose analog values GET_D2 sub-operations $22, $23, $24 carry.
inline constexpr int kAnalogPins[3][3] = {{0, 1, 2}, {4, 5, 6}, {7, 8, 9}};
// Analog value k (0..2) of a GET_D2 frame: 12 bits from b[9+2k] low nibble and b[8+2k].
inline int analogValue(const TdecodeCtx& c, int k) {
  const size_t i = 8 + 2 * static_cast<size_t>(k);
  return (c.at(i + 1) & 0x0F) * 256 + c.at(i);
}

std::string hex2(uint8_t v);
const std::string& nodeName(int n);
// table[i], or a decoding failure beyond its end.
const std::string& tableAt(const TopArrOfAnsiString& table, size_t i);

// Opcode $0C (QS-IO1); false when no case matches.
bool decodeIo1(TdecodeCtx& c);
// Opcodes $0A, $09 and $0B: the line or its own error line.
void decodeConfig(TdecodeCtx& c);
// The stores of a decoded frame into the NUV DIM and the node data DIMs.
void storeFrame(const TdecodeCtx& c, TdimNuv& dim);

}  // namespace nuvdec
