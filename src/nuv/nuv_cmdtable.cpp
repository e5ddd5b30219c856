/*
 * Turns each command's frame template, written as spaced hex text, into bytes when the table is
 * built, and finds a command's row by its word. Each row's bytes come from hexBytes, which reads
 * one two-character pair every three characters. The long templates give only their head and a
 * count of zero bytes; hexBytes then adds those zeros and the stop byte F5. nuv_cmdIndexOf builds
 * its name-to-row map on its first call and reuses it on every later call.
 */
#include "nuv/nuv_cmdtable.h"

#include <string_view>
#include <unordered_map>

namespace {

// Only '0' to '9' and upper-case 'A' to 'F' give hex values: for example 'F' gives 15 and '7'
// gives 7. Any other character is treated as a letter, and the table text holds only upper-case
// digits.
uint8_t hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  return static_cast<uint8_t>(c - 'A' + 10);
}

// Bytes from "FA 00 04 ..." followed by `zeros` bytes 00 and the stop byte
// when zeros >= 0 (the long templates are written that way).
TopArrOfByte hexBytes(std::string_view text, int zeros = -1) {
  // The loop steps three characters at a time, one pair and its separating blank. The test i + 1 <
  // size stops before a lone last character. With "FA 00" (size 5), i = 0 reads FA, i = 3 reads
  // 00, and i = 6 ends the loop.
  TopArrOfByte b;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    b.push_back(static_cast<uint8_t>(hexDigit(text[i]) << 4 | hexDigit(text[i + 1])));
  // Example: ENTERCONFMODE gives seven head bytes, then eight zeros, then F5, which makes the
  // 16-byte frame its table comment names. WRITE_OUTMAP gives eight head bytes, 21 zeros and F5,
  // so its frame is 30 bytes.
  if (zeros >= 0) {
    b.insert(b.end(), static_cast<size_t>(zeros), 0x00);
    // The stop byte is added only in this branch. Templates given without a zero count must
    // therefore end in F5 in their own text.
    b.push_back(0xF5);
  }
  return b;
}

// The default of -1 zeros means the text is the whole frame. Only the rows written with a zero
// count get padding and a stop byte added.
TNUVcmdEncode row(const char* name, std::string_view text, int zeros = -1) { return {name, hexBytes(text, zeros)}; }

}  // namespace

// The two configuration-mode templates carry 15 password nibbles (N = $13),
// so their payload is 8 bytes and the frame 16 bytes long.
const std::array<TNUVcmdEncode, kNuvCmdCount> nuvCmdEncodeTable = {{
    row("PUTNUVDATA", "FA 00 04 80 00 8F 8F F5"),
    row("SETNUVNODE_0", "FA 00 06 81 00 0F 0F 00 F5"),
    row("SETNUVNODE_8", "FA 00 06 81 00 0F 0F 80 F5"),
    row("SETNUVTYPE_PKT", "FA 00 06 82 00 0F 0F 01 F5"),
    row("SETNUVTYPE_RAW", "FA 00 06 82 00 0F 0F 00 F5"),
    row("SETNUVSPEED_9600", "FA 00 06 83 00 0F 0F 00 F5"),
    row("SETNUVSPEED_19200", "FA 00 06 83 00 0F 0F 01 F5"),
    row("SETNUVSPEED_57600", "FA 00 06 83 00 0F 0F 02 F5"),
    row("SETNUVSPEED_115200", "FA 00 06 83 00 0F 0F 03 F5"),
    row("BLINK", "FA 00 06 84 00 0F 0F 00 F5"),
    row("PUTNUVERRORS", "FA 00 06 85 00 0F 0F 00 F5"),
    row("CLEARNUVERRORS", "FA 00 06 85 00 0F 0F 00 F5"),
    row("SET", "FA 00 05 86 00 00 00 00 F5"),
    row("RESET", "FA 00 05 85 00 00 00 00 F5"),
    row("WRITE", "FA 00 05 87 00 00 00 00 F5"),
    row("SYNC", "FA 00 0A 88 00 00 00 00 00 00 F5"),
    row("ENTERCONFMODE", "FA 00 13 8D 00 00 00", 8),
    row("EXITCONFMODE", "FA 00 13 8F 00 00 00", 8),
    row("PUT_CONFMODE", "FA 00 04 8D 00 00 00 F5"),
    row("PUT_SW", "FA 00 04 82 00 00 00 F5"),
    row("PUT_IO", "FA 00 04 83 00 00 00 F5"),
    row("PUT_WATCH", "FA 00 04 88 00 00 00 F5"),
    row("PUT_NODE", "FA 00 05 8A 00 00 00 00 F5"),
    row("PUT_INFO", "FA 00 05 8A 00 00 00 20 F5"),
    row("PUT_COMENABLE", "FA 00 05 8A 00 00 00 80 F5"),
    row("PUT_WATCHCORR", "FA 00 05 8A 00 00 00 D0 F5"),
    row("PUT_ADMPWD", "FA 00 05 8A 00 00 00 40 F5"),
    row("PUT_IO1PWD", "FA 00 05 8A 00 00 00 50 F5"),
    row("PUT_IO2PWD", "FA 00 05 8A 00 00 00 60 F5"),
    row("PUT_IO3PWD", "FA 00 05 8A 00 00 00 70 F5"),
    row("PUT_PCONF", "FA 00 05 8A 00 00 00 50 F5"),
    row("PUT_DORCONF", "FA 00 05 8A 00 00 00 60 F5"),
    row("PUT_OUTMAP", "FA 00 05 8A 00 00 00 10 F5"),
    row("PUT_OUTLOCK", "FA 00 05 8A 00 00 00 C0 F5"),
    row("PUT_OUT3LNKPRT", "FA 00 05 8A 00 00 00 30 F5"),
    row("PUT_OUT1LOCKPRT", "FA 00 05 8A 00 00 00 90 F5"),
    row("PUT_OUT2LOCKPRT", "FA 00 05 8A 00 00 00 A0 F5"),
    row("PUT_OUT3LOCKPRT", "FA 00 05 8A 00 00 00 B0 F5"),
    row("PUT_OUT1PLSPRT", "FA 00 05 8A 00 00 00 D0 F5"),
    row("PUT_OUT2PLSPRT", "FA 00 05 8A 00 00 00 E0 F5"),
    row("PUT_OUT3PLSPRT", "FA 00 05 8A 00 00 00 F0 F5"),
    row("PUT_CMD14", "FA 00 05 8A 00 00 05 10 F5"),
    row("PUT_CMD58", "FA 00 05 8A 00 00 05 C0 F5"),
    row("PUT_INPTIMERS", "FA 00 05 8A 00 00 00 90 F5"),
    row("PUT_CMDTIMERS", "FA 00 05 8A 00 00 00 30 F5"),
    row("PUT_WATCH1PRT", "FA 00 05 8A 00 00 00 A0 F5"),
    row("PUT_WATCH2PRT", "FA 00 05 8A 00 00 00 B0 F5"),
    row("WRITE_NODE", "FA 00 06 8B 00 00 00 00 F5"),
    row("WRITE_COMENABLE", "FA 00 07 8B 00 00 00 80 00 F5"),
    row("WRITE_WATCHCORR", "FA 00 07 8B 00 00 00 D0 00 F5"),
    row("WRITE_ADMPWD", "FA 00 24 8B 00 00 00 40 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 F5"),
    row("WRITE_IO1PWD", "FA 00 24 8B 00 00 00 50 00 00 00 00 00 00 00 50 00 00 00 00 00 00 00 F5"),
    row("WRITE_IO2PWD", "FA 00 24 8B 00 00 00 60 00 00 00 00 00 00 00 60 00 00 00 00 00 00 00 F5"),
    row("WRITE_IO3PWD", "FA 00 24 8B 00 00 00 70 00 00 00 00 00 00 00 70 00 00 00 00 00 00 00 F5"),
    row("WRITE_PCONF", "FA 00 0D 8B 00 00 00 50 00 00 00 00 F5"),
    row("WRITE_DORCONF", "FA 00 09 8B 00 00 00 60 00 00 F5"),
    row("WRITE_OUTMAP", "FA 00 2F 8B 00 00 00 10", 21),
    row("WRITE_OUTLOCK", "FA 00 06 8B 00 00 00 C0 F5"),
    row("WRITE_OUT3LNKPRT", "FA 00 07 8B 00 00 00 30 00 F5"),
    row("WRITE_OUT1LOCKPRT", "FA 00 07 8B 00 00 00 90 00 F5"),
    row("WRITE_OUT2LOCKPRT", "FA 00 07 8B 00 00 00 A0 00 F5"),
    row("WRITE_OUT3LOCKPRT", "FA 00 07 8B 00 00 00 B0 00 F5"),
    row("WRITE_OUT1PLSPRT", "FA 00 07 8B 00 00 00 D0 00 F5"),
    row("WRITE_OUT2PLSPRT", "FA 00 07 8B 00 00 00 E0 00 F5"),
    row("WRITE_OUT3PLSPRT", "FA 00 07 8B 00 00 00 F0 00 F5"),
    row("WRITE_CMD14", "FA 00 25 8B 00 00 00 10", 16),
    row("WRITE_CMD58", "FA 00 25 8B 00 00 00 C0", 16),
    row("WRITE_INPTIMERS", "FA 00 11 8B 00 00 00 90 00 00 00 00 00 00 F5"),
    row("WRITE_CMDTIMERS", "FA 00 25 8B 00 00 00 30", 16),
    row("WRITE_WATCH1PRT", "FA 00 15 8B 00 00 00 A0 00 00 00 00 00 00 00 00 F5"),
    row("WRITE_WATCH2PRT", "FA 00 15 8B 00 00 00 B0 00 00 00 00 00 00 00 00 F5"),
    row("SET_CRC", "FA 00 08 8C 00 00 00 10 00 F5"),
    row("PUT_PWM", "FA 00 05 8C 00 00 00 30 F5"),
    row("SET_PWM", "FA 00 12 8C 00 00 00 50 00 00 00 00 00 00 F5"),
    row("WRITE_DATA", "FA 00 26 8C 00 00 00 80", 16),
    row("WRITE_DATAS", "FA 00 26 8C 00 00 00 80", 16),
    row("PUT_DATA", "FA 00 06 8C 00 00 00 60 F5"),
    row("PUT_DATAS", "FA 00 07 8C 00 00 00 60 00 F5"),
    row("WRITE_PAR", "FA 00 0A 8C 00 00 00 B0 00 00 F5"),
    row("PUT_PAR", "FA 00 08 8C 00 00 00 90 00 F5"),
    row("PUT_D0", "FA 00 06 8C 00 00 00 00 F5"),
    row("PUT_D1", "FA 00 06 8C 00 00 00 01 F5"),
    row("PUT_D2", "FA 00 06 8C 00 00 00 02 F5"),
    row("PUT_D3", "FA 00 06 8C 00 00 00 03 F5"),
    row("PUT_D4", "FA 00 06 8C 00 00 00 04 F5"),
    row("PUT_D5", "FA 00 06 8C 00 00 00 05 F5"),
    row("SETP", "FA 00 0A 8C 00 00 00 D0 00 00 F5"),
    row("RESETP", "FA 00 0A 8C 00 00 00 E0 00 00 F5"),
    row("WRITEP", "FA 00 0A 8C 00 00 00 F0 00 00 F5"),
}};

// A function-local static is initialised once, on the first call, and C++ makes that first
// initialisation thread-safe. Later calls only look up the word. The map's keys are string_views
// into the names of the table, which lives for the whole program.
int32_t nuv_cmdIndexOf(const std::string& word) {
  // Built once; the first row of a name wins.
  static const std::unordered_map<std::string_view, int32_t> index = [] {
    std::unordered_map<std::string_view, int32_t> m;
    for (size_t i = 0; i < nuvCmdEncodeTable.size(); ++i)
      m.emplace(nuvCmdEncodeTable[i].name, static_cast<int32_t>(i));
    return m;
  }();
  // The std::string is matched as a string_view, exactly and case-sensitively. A word that is not
  // upper case therefore finds no row, and the result is -1.
  auto it = index.find(word);
  return it == index.end() ? -1 : it->second;
}
