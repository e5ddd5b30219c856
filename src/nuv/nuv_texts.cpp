/*
 * Formats the decoder's parameterised error lines and the counter line. Each byte is shown as two
 * upper-case hex digits, cut from num_hex's "$"-prefixed text, and each text puts its own "$"
 * where it wants one.
 */
#include "nuv/nuv_texts.h"

#include "common/numbers.h"

namespace nuvtxt {
namespace {
// Two upper-case hex digits (num_hex without its "$").
std::string hex2(uint8_t v) { return num_hex(v, 2).substr(1); }
}  // namespace

std::string errWrongData(uint8_t s, uint8_t x) {
  return "ERR: wrong data detected: $" + hex2(s) + " / $" + hex2(x);
}
std::string errShortSender(uint8_t node) { return "ERR: wrong sender address detected: $" + hex2(node); }
std::string errShortOpcode(uint8_t op) {
  return "ERR: wrong \"raw data\"/\"master reply\" opcode detected: $" + hex2(op);
}
// There is no "$" before the computed value: got $0A against computed $05 reads "...: $0A/05".
std::string errCheckNibble(uint8_t got, uint8_t computed) {
  return "ERR: wrong CRC detected: $" + hex2(got) + "/" + hex2(computed);
}
std::string errNibbleLength(uint8_t n) { return "ERR: wrong nibble lenght: $" + hex2(n); }
std::string errExtraCrc(uint8_t sum, uint8_t chk) {
  return "ERR: wrong extra CRC: $" + hex2(sum) + "/$" + hex2(chk) + "[packet]";
}
std::string errLongSender(uint8_t sender) { return "ERR: wrong sender address: $" + hex2(sender); }

// The counters follow the name order of kNames, each written as a blank, the name and num_str of
// the count. For example, a NUVBUSY count of 3 starts the line "GETNUVERRORS: NUVBUSY=3".
std::string getNuvErrorsLine(const uint8_t c[7]) {
  static const char* const kNames[7] = {"NUVBUSY=", "STOPKO=", "RXFIFOKO=", "RXOERR=",
                                        "RXFERR=",  "TXKO=",   "RXCRCKO="};
  std::string line = "GETNUVERRORS:";
  for (int i = 0; i < 7; ++i) {
    line += ' ';
    line += kNames[i];
    line += num_str(c[i]);
  }
  return line;
}

}  // namespace nuvtxt
