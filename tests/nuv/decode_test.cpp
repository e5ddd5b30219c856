// The NUV decoder: frames to reply lines and stores, every error line, and
// the frame cutter.
#include <cctype>
#include <cstring>
#include <random>

#include "dim/store_fixture.h"
#include "nuv/hex_bytes.h"
#include "nuv/nuv_decode.h"

namespace {

// Keeps only the hex digits of the text, so spaces or other separators may sit anywhere, then
// turns each pair into one byte, high digit first: "FA 07" gives the digits "FA07" and the bytes
// 0xFA, 0x07.
TopArrOfByte hexBytes(const std::string& hex) {
  TopArrOfByte out;
  std::string digits;
  for (char ch : hex)
    if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
  // The bound i + 1 < size drops a lone last digit instead of reading past the end, so "FA0"
  // yields just 0xFA.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A device frame written from the frame layout: opcode, sender byte, receiver
// byte and payload nibbles as hex digits. The check nibble and the lengths
// are computed here; crc 1 appends the 8-bit checksum to the nibbles.
TopArrOfByte mk(uint8_t op, uint8_t sender, uint8_t receiver, const std::string& nibbles, int crc = 0) {
  // One entry per character of the nibble text; std::stoi throws on a character that is not a hex
  // digit, so callers pass only 0-9 and A-F.
  std::vector<uint8_t> nib;
  for (char ch : nibbles) nib.push_back(static_cast<uint8_t>(std::stoi(std::string(1, ch), nullptr, 16)));
  // Packs nibbles two per byte, the first in the high half; an odd count leaves a zero low half,
  // so "9" becomes 0x90 and only the nibble count byte tells it from "90".
  auto pack = [](const std::vector<uint8_t>& n) {
    TopArrOfByte b;
    for (size_t i = 0; i < n.size(); i += 2)
      b.push_back(static_cast<uint8_t>((n[i] << 4) | (i + 1 < n.size() ? n[i + 1] : 0)));
    return b;
  };
  // The optional 8-bit checksum covers the opcode's low nibble, the sender with its top bit
  // cleared, the receiver and the packed payload, and is chosen so that all of them plus it add up
  // to zero modulo 256. For opcode 0x04, sender 0x30, receiver 0xA0 and no payload the sum is 4 +
  // 48 + 160 = 212 = 0xD4, so the checksum is 256 - 212 = 44 = 0x2C.
  if (crc == 1) {
    unsigned s = (op & 0x0F) + (sender & 0x7F) + receiver;
    for (uint8_t b : pack(nib)) s += b;
    // The outer mask turns the 256 that a sum ending in 0x00 would give into 0, keeping the
    // checksum in one byte.
    const uint8_t chk = static_cast<uint8_t>((256 - (s & 0xFF)) & 0xFF);
    // The checksum goes in as two more nibbles, not as a byte, so after an odd nibble count it
    // straddles two bytes: nibbles 9, h, l pack as 0x9h and 0xl0.
    nib.push_back(chk >> 4);
    nib.push_back(chk & 0x0F);
  }
  TopArrOfByte payload = pack(nib);
  // The check nibble is the XOR of the opcode's low nibble and the high nibbles of sender and
  // receiver, then of both nibbles of every payload byte, padding included. For opcode 0x04,
  // sender 0x30, receiver 0xA0 and no payload: 4 ^ 3 ^ 0xA = 0xD, the 0D of the frame FA 07 04 04
  // 0D 30 A0 F5.
  uint8_t check = (op & 0x0F) ^ (sender >> 4) ^ (receiver >> 4);
  if (!nib.empty())
    for (uint8_t b : payload) check ^= (b >> 4) ^ (b & 0x0F);
  TopArrOfByte f;
  // Seven header bytes, the payload and the stop byte.
  f.reserve(8 + payload.size());
  // Start byte 0xFA, a length byte filled in below, the nibble count plus 4, opcode, check nibble,
  // sender and receiver; the tests later read sender and receiver back as frame[5] and frame[6].
  for (uint8_t b : {uint8_t{0xFA}, uint8_t{0}, static_cast<uint8_t>(4 + nib.size()), op, check, sender, receiver})
    f.push_back(b);
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(0xF5);
  // The length byte counts every byte after the start byte: the eight-byte GET_IO frame carries
  // 07, and with two checksum nibbles the same frame grows to nine bytes and carries 08.
  f[1] = static_cast<uint8_t>(f.size() - 1);
  return f;
}

// Spells each byte of the text as two upper-case hex digits, high nibble first, so text can be
// handed to mk as payload nibbles; "A" gives "41". Reading through unsigned char keeps bytes of
// 0x80 and above from indexing with a negative value.
std::string hexOfText(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char ch : s) {
    h += kHex[ch >> 4];
    h += kHex[ch & 15];
  }
  return h;
}

}  // namespace

// Each test starts from the DimStore setup, then creates a NUV DIM named PLANT and keeps a typed
// pointer to it, through which every helper below reads or writes.
class NuvDecode : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("PLANT", "NUV");
    nuv = dim_as<TdimNuv>(dim_find("PLANT").get());
  }
  // The line starts as "stale", so a case that expects an empty line shows that the decoder
  // cleared it rather than leaving old text; with store false nothing is written into PLANT.
  std::string decode(const TopArrOfByte& f, bool store = true) {
    std::string line = "stale";
    nuv_decodePacket(line, "PLANT", f, store);
    return line;
  }
  // Sets the interface's checksum level under the data mutex; CrcLevels shows that level 1 demands
  // the extra checksum on device frames, at 2, 3 and 6 even a correctly summed GET_IO is refused,
  // and 0, 7 and 200 need no checksum.
  void setCrc(int level) {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    nuv->ifStat.crc = static_cast<uint8_t>(level);
  }
  // Overrides the stored kind of one rx node record, which picks the label in front of device
  // lines: LabelFollowsTheStoredKind maps 1 to QS-DI1, 0 to QS-DO1, 4 to QS-IO1 and 3 to "...".
  void setIo(int node, uint8_t io) {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    nuv->events.rx.node[node].io = io;
  }
  // Copies the value out while holding dataMutex, so nothing read from the record is used after
  // the lock is released.
  std::string statStr() {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    return nuv->ifStat.statStr;
  }
  // Returns a copy of the whole record taken under the lock, not a reference into the live data.
  TnuvDevD rec(int node) {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    return nuv->events.rx.node[node];
  }
  // Set once per test in SetUp and used by every helper.
  TdimNuv* nuv = nullptr;
};

// One frame and the exact line it must decode to; the line also labels a failing case.
struct LineCase {
  TopArrOfByte frame;
  const char* line;
};

TEST_F(NuvDecode, FrameChecksAndInterfaceFrames) {
  // The first entries each break one outer rule: {0xFA} alone has a start byte but no stop byte,
  // and FA 05 00 00 00 F5 has a length byte matching its six bytes yet is still refused, so frames
  // shorter than the seven-byte interface frames fail. In every accepted seven-byte frame the
  // fifth byte is the bitwise complement of the third (8B and 74, 55 and AA); 55 with AB breaks
  // that and gives the wrong-data line, while a sixth byte of 10 instead of 00 or 80 is a wrong
  // sender.
  const LineCase cases[] = {
      {{}, "ERR: decode error"},
      {{0xFA}, "ERR: wrong stop ID"},
      {{0xF5}, "ERR: wrong start ID"},
      {{0xFA, 0xF5}, "ERR: wrong packet lenght"},
      {hexBytes("FA 07 04 80 00 8F 8F"), "ERR: wrong stop ID"},
      {hexBytes("00 07 04 04 0D 30 A0 F5"), "ERR: wrong start ID"},
      {hexBytes("FA 05 00 00 00 F5"), "ERR: wrong packet lenght"},
      {hexBytes("FA 08 04 04 0D 30 A0 F5"), "ERR: wrong packet lenght"},
      {hexBytes("FA 06 8B 80 74 00 F5"), "GETNUVDATA D0 9600b/s Pkt NOerrors TxOk Firmware:3"},
      {hexBytes("FA 06 8B 80 74 80 F5"), "GETNUVDATA D8 9600b/s Pkt NOerrors TxOk Firmware:3"},
      {hexBytes("FA 06 76 80 89 00 F5"), "GETNUVDATA D0 115200b/s Raw ERRORS TxBusy Firmware:6"},
      {hexBytes("FA 06 55 DD AA 00 F5"), "A5 KEYPRESS Key31"},
      {hexBytes("FA 06 9E DD 61 80 F5"), "B1 KEYPRESS Key32"},
      {hexBytes("FA 06 83 DD 7C 00 F5"), "D0 RAWDATA $83"},
      {hexBytes("FA 06 05 DD FA 00 F5"), "D0 RAWDATA $05"},
      {hexBytes("FA 06 58 DD A7 80 F5"), "D8 RAWDATA $58"},
      {hexBytes("FA 06 55 DD AB 00 F5"), "ERR: wrong data detected: $55 / $AB"},
      {hexBytes("FA 06 8B 80 74 10 F5"), "ERR: wrong sender address detected: $10"},
      {hexBytes("FA 06 8B 81 74 00 F5"), "ERR: wrong \"raw data\"/\"master reply\" opcode detected: $81"},
      {hexBytes("FA 0E 00 85 00 00 00 01 02 03 04 05 06 07 F5"),
       "GETNUVERRORS: NUVBUSY=1 STOPKO=2 RXFIFOKO=3 RXOERR=4 RXFERR=5 TXKO=6 RXCRCKO=7"},
      {hexBytes("FA 0E 09 85 F5 12 34 FF 00 00 00 00 00 0A F5"),
       "GETNUVERRORS: NUVBUSY=255 STOPKO=0 RXFIFOKO=0 RXOERR=0 RXFERR=0 TXKO=0 RXCRCKO=10"},
      {hexBytes("FA 0E 00 85 01 00 00 01 02 03 04 05 06 07 F5"), "ERR: GETNUVERRORS wrong CRC"},
      // Long-frame checks, in their order.
      {hexBytes("FA 07 03 04 0D 30 A0 F5"), "ERR: wrong CRC detected: $0D/00"},
      {hexBytes("FA 07 04 04 0E 30 A0 F5"), "ERR: wrong CRC detected: $0E/0D"},
      {hexBytes("FA 08 04 04 0D 30 A0 00 F5"), "ERR: wrong nibble lenght: $04"},
      {hexBytes("FA 08 07 04 0D 30 A0 00 F5"), "ERR: wrong nibble lenght: $07"},
      {hexBytes("FA 07 04 04 0D 31 A0 F5"), "ERR: wrong sender address: $31"},
      {mk(0x00, 0x10, 0x00, ""), "ERR: unknown NUVprotocol packet"},
      {mk(0x84, 0x30, 0xA0, ""), "ERR: unknown NUVprotocol packet"},
      {hexBytes("FA 08 06 04 03 30 A0 2C F5"), "ERR: unknown NUVprotocol packet"},
  };
  // Decodes without storing, so every case sees the fresh fixture state and no case can change the
  // next one's label.
  for (const auto& c : cases) EXPECT_EQ(decode(c.frame, false), c.line) << c.line;
}

TEST_F(NuvDecode, NoDimOrOtherType) {
  make("DATA1", "U16");
  std::string line;
  const TopArrOfByte f = hexBytes("FA 06 8B 80 74 00 F5");
  nuv_decodePacket(line, "DATA1", f, true);
  EXPECT_EQ(line, "ERR: wrong DIM name or type");
  nuv_decodePacket(line, "plant", f, true);  // names are compared exactly
  EXPECT_EQ(line, "ERR: wrong DIM name or type");
  // An empty frame gives the name error here but "decode error" for PLANT, so the DIM is looked up
  // before the frame is checked.
  nuv_decodePacket(line, "NONE", TopArrOfByte{}, true);
  EXPECT_EQ(line, "ERR: wrong DIM name or type");
}

// All decodes run without storing, so each node keeps the fixture's kind and each line carries the
// "(...)" label.
TEST_F(NuvDecode, DeviceInputOutputReplies) {
  // Receiver 0xA0 (bits 1010) reads as IN with I3off I2on I1off and 0x50 (0101) as OUT with O3on
  // O2off O1on, while a payload nibble of 1 makes GET_IO unknown. SYNC takes its day from the
  // receiver's high nibble (1 MONDAY, 2 TUESDAY, 7 DAILY, 8 a decode error) and its time from
  // hour, minute and second digit pairs.
  const LineCase cases[] = {
      {hexBytes("FA 07 04 04 0D 30 A0 F5"), "(...) A3 GET_IO IN I3off I2on I1off"},
      {mk(0x04, 0x30, 0x50, "0"), "(...) A3 GET_IO OUT O3on O2off O1on"},
      {mk(0x04, 0x30, 0x50, "1"), "ERR: unknown NUVprotocol packet"},
      {hexBytes("FA 08 05 01 01 30 F0 C0 F5"), "(...) A3 GET_SW Pon 1on 2on 4on Non Xon"},
      {mk(0x01, 0x10, 0x20, "30"), "(...) A1 GET_SW Poff 1off 2on 4off Noff Xoff"},
      {mk(0x01, 0x10, 0x20, "31"), "ERR: unknown NUVprotocol packet"},
      {mk(0x03, 0x10, 0x00, ""), "(...) A1 PUT_IO D0"},
      {mk(0x02, 0x90, 0x80, ""), "(...) B1 PUT_SW D8"},
      {mk(0x06, 0x10, 0x00, "9"), "(...) A1 SET D0 O1P"},
      {mk(0x06, 0x10, 0x00, "7"), "(...) A1 SET D0 O321"},
      {mk(0x06, 0x10, 0x00, "8"), "(...) A1 SET D0 M1"},
      {mk(0x06, 0x10, 0x00, "0"), "(...) A1 SET D0 M2"},
      {mk(0x05, 0x10, 0x00, "6"), "(...) A1 RESET D0 O1"},
      {mk(0x05, 0x10, 0x00, "8"), "(...) A1 RESET D0 O321P"},
      {mk(0x05, 0x10, 0x00, "7"), "(...) A1 RESET D0 M1"},
      {mk(0x05, 0x10, 0x00, "F"), "(...) A1 RESET D0 M2"},
      {mk(0x07, 0x10, 0x00, "D"), "(...) A1 WRITE D0 O3on O2off O1onP"},
      {mk(0x07, 0x10, 0x00, "2"), "(...) A1 WRITE D0 O3off O2on O1off"},
      {mk(0x08, 0x10, 0x20, "090530"), "(...) A1 SYNC TUESDAY 9:5:30"},
      {mk(0x08, 0x10, 0x70, "235907"), "(...) A1 SYNC DAILY 23:59:7"},
      {mk(0x08, 0x10, 0x00, "0000000"), "(...) A1 GET_WATCH SUNDAY 0:0:0"},
      // BCD units above 9: nothing added, $B and $D make the value negative.
      {mk(0x08, 0x10, 0x10, "2B0D3A"), "(...) A1 SYNC MONDAY -20:0:30"},
      {mk(0x08, 0x10, 0x10, "1C5E4F"), "(...) A1 SYNC MONDAY 10:50:40"},
      {mk(0x08, 0x10, 0x10, "A00000"), "ERR: decode error"},
      {mk(0x08, 0x10, 0x80, "000000"), "ERR: decode error"},
      {mk(0x08, 0x10, 0x00, ""), "(...) A1 PUT_WATCH D0"},
      {mk(0x0E, 0x10, 0x90, ""), "(...) A1 GET_CONFMODE On CRC1"},
      {mk(0x0E, 0x10, 0x70, ""), "(...) A1 GET_CONFMODE Off CRC0"},
      {mk(0x0D, 0x10, 0x00, ""), "(...) A1 PUT_CONFMODE D0"},
      {mk(0x0D, 0x10, 0x00, "012345670123456"), "(...) A1 ENTERCONFMODE D0"},
      {mk(0x0F, 0x10, 0x00, "012345670123456"), "(...) A1 EXITCONFMODE D0"},
      {mk(0x0F, 0x10, 0x00, ""), "ERR: unknown NUVprotocol packet"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.frame, false), c.line) << c.line;
}

// These decodes store, and the label is taken before the reply is stored: the first GET_IO shows
// "(...)" though it records io 1, and only the next one shows "(QS-DI1)".
TEST_F(NuvDecode, LabelFollowsTheStoredKind) {
  const TopArrOfByte getIo = hexBytes("FA 07 04 04 0D 30 A0 F5");
  EXPECT_EQ(decode(getIo), "(...) A3 GET_IO IN I3off I2on I1off");
  EXPECT_EQ(rec(3).io, 1);
  EXPECT_EQ(decode(getIo), "(QS-DI1) A3 GET_IO IN I3off I2on I1off");
  const TopArrOfByte getSw = hexBytes("FA 08 05 01 01 30 F0 C0 F5");
  // Only the input-kind label adds the M1 and M2 states to GET_SW; kinds 0, 4 and 3 show the six
  // switches alone.
  EXPECT_EQ(decode(getSw), "(QS-DI1) A3 GET_SW Pon 1on 2on 4on Non Xon M1off M2off");
  setIo(3, 0);
  EXPECT_EQ(decode(getSw), "(QS-DO1) A3 GET_SW Pon 1on 2on 4on Non Xon");
  setIo(3, 4);
  EXPECT_EQ(decode(getSw), "(QS-IO1) A3 GET_SW Pon 1on 2on 4on Non Xon");
  setIo(3, 3);
  EXPECT_EQ(decode(getSw), "(...) A3 GET_SW Pon 1on 2on 4on Non Xon");
}

TEST_F(NuvDecode, CrcLevels) {
  const TopArrOfByte withSum = hexBytes("FA 08 06 04 03 30 A0 2C F5");
  // mk with crc 1 must match the written frame byte for byte: checksum 0x2C, nibble count 4 + 2 =
  // 6, check nibble 0xD ^ 2 ^ 0xC = 0x3, and length 8 for nine bytes.
  EXPECT_EQ(mk(0x04, 0x30, 0xA0, "", 1), withSum);
  setCrc(1);
  // This decode stores and records A3 as an input node, which is why the checksumless GET_IO at
  // the end is labelled QS-DI1.
  EXPECT_EQ(decode(withSum), "(...) A3 GET_IO IN I3off I2on I1off");
  // Odd nibble count: the checksum's high nibble fills the padding.
  EXPECT_EQ(decode(mk(0x06, 0x10, 0x00, "9", 1)), "(...) A1 SET D0 O1P");
  // An even nibble count: the checksum fills two whole nibbles after "0B".
  EXPECT_EQ(decode(mk(0x09, 0x10, 0x00, "0B", 1)), "(...) A1 GET_NODE D0 B3");
  // A frame sent without a checksum: its last nibbles are read as one.
  EXPECT_EQ(decode(mk(0x06, 0x10, 0x00, "900")), "ERR: wrong extra CRC: $A6/$00[packet]");
  TopArrOfByte bad = mk(0x04, 0x30, 0xA0, "2D");  // checksum off by one
  // The header sum 0x04 + 0x30 + 0xA0 = 0xD4 needs the checksum 0x2C; the frame ends in 0x2D, and
  // the line shows 0xD4 and the 0x2D it read.
  EXPECT_EQ(decode(bad), "ERR: wrong extra CRC: $D4/$2D[packet]");
  // No payload: no room for a checksum.
  EXPECT_EQ(decode(hexBytes("FA 07 04 04 0D 30 A0 F5")), "ERR: wrong extra CRC: $00/$00[packet]");
  // Interface frames carry no checksum at any level.
  EXPECT_EQ(decode(hexBytes("FA 06 8B 80 74 00 F5")), "GETNUVDATA D0 9600b/s Pkt NOerrors TxOk Firmware:3");
  // At these levels even the correctly summed frame is refused, while key and error-counter frames
  // from the interface still decode.
  for (int level : {2, 3, 6}) {
    setCrc(level);
    EXPECT_EQ(decode(withSum), "ERR: wrong extra CRC: $00/$00[packet]") << level;
    EXPECT_EQ(decode(hexBytes("FA 06 55 DD AA 00 F5")), "A5 KEYPRESS Key31") << level;
    EXPECT_EQ(decode(hexBytes("FA 0E 00 85 00 00 00 01 02 03 04 05 06 07 F5")).substr(0, 13), "GETNUVERRORS:");
  }
  // Levels 0, 7 and 200 all behave as having no checksum, so the frame without payload decodes.
  for (int level : {0, 7, 200}) {
    setCrc(level);
    EXPECT_EQ(decode(hexBytes("FA 07 04 04 0D 30 A0 F5")), "(QS-DI1) A3 GET_IO IN I3off I2on I1off") << level;
  }
}

// A frame with the kinds to give its sender and receiver first, since several block numbers mean
// different things per kind.
struct IoCase {
  TopArrOfByte frame;
  uint8_t srcIo, dstIo;  // io of sender and receiver before the frame
  const char* line;
};

TEST_F(NuvDecode, ConfigurationBlockReplies) {
  // The identity text as hex nibbles; the expected line shows its '-' separators as '.'.
  const std::string info = hexOfText("Quastovar-QS-IO1.0-07");
  // Forty-two nibbles of '0' make an empty map; only nonzero positions appear in the line, and an
  // '8' anywhere, as at position 5 of badMap, turns the whole reply into a decode error.
  std::string map(42, '0');
  map[7] = '3';   // A3 K2 -> outputs 1 and 2
  map[41] = '7';  // B7 K3 -> all outputs
  std::string badMap(42, '0');
  badMap[5] = '8';
  // Opcode 0x09 replies read as GET_, 0x0B as WRITE_ and 0x0A as PUT_ (sent here by D0 to A1); the
  // first payload nibble selects the block. Where the receiver's kind allows two blocks, the PUT_
  // line joins both names with '|', and some kind combinations give an empty line. Times are a
  // byte in tenths: EFF gives 0xFF = 255 shown as 25.5, A64 gives 100 shown as 10.0.
  const IoCase cases[] = {
      {mk(0x09, 0x10, 0x00, "0B"), 2, 2, "(...) A1 GET_NODE D0 B3"},
      {mk(0x0B, 0x10, 0x00, "00"), 2, 2, "(...) A1 WRITE_NODE D0 D0"},
      {mk(0x09, 0x10, 0x00, "2" + info), 2, 2, "(...) A1 GET_INFO D0 Quastovar.QS.IO1.0.07"},
      {mk(0x09, 0x10, 0x00, "2" + hexOfText("Other maker's unit-1 ")), 2, 2,
       "(...) A1 GET_INFO D0 Other maker's unit.1"},
      {mk(0x09, 0x10, 0x00, "8AB"), 2, 2,
       "(...) A1 GET_COMENABLE D0 COMENABLE_on IOSW_off ADMPWD_on OUTPWD_off DATA_on O3_off O2_on O1_on"},
      {mk(0x09, 0x10, 0x00, "855"), 1, 2,
       "(QS-DI1) A1 GET_COMENABLE D0 COMENABLE_off IOSW_on ADMPWD_off SYNC_on DATA_off I3_on I2_off I1_on"},
      {mk(0x09, 0x10, 0x00, "D1E"), 1, 2, "(QS-DI1) A1 GET_WATCHCORR D0 30"},
      {mk(0x09, 0x10, 0x20, "D1E"), 2, 1, "(...) A1 GET_WATCHCORR A2 30"},
      {mk(0x09, 0x10, 0x00, "D1E"), 0, 2, "(QS-DO1) A1 GET_OUT1PLSPRT D0 3.0"},
      {mk(0x09, 0x10, 0x20, "D1E"), 2, 0, "(...) A1 GET_OUT1PLSPRT A2 3.0"},
      {mk(0x09, 0x10, 0x20, "D1E"), 2, 2, "ERR: unknown GET/WRITE NUVprotocol packet"},
      {mk(0x09, 0x10, 0x00, "EFF"), 2, 2, "(...) A1 GET_OUT2PLSPRT D0 25.5"},
      {mk(0x0B, 0x10, 0x00, "F00"), 2, 2, "(...) A1 WRITE_OUT3PLSPRT D0 0.0"},
      {mk(0x09, 0x10, 0x00, "907"), 2, 2, "(...) A1 GET_OUT1LOCKPRT D0 0.7"},
      {mk(0x09, 0x10, 0x00, "A64"), 2, 2, "(...) A1 GET_OUT2LOCKPRT D0 10.0"},
      {mk(0x09, 0x10, 0x00, "B01"), 2, 2, "(...) A1 GET_OUT3LOCKPRT D0 0.1"},
      {mk(0x09, 0x10, 0x00, "4" + std::string("012345670123456")), 2, 2, "(...) A1 GET_ADMPWD D0 012345670123456"},
      {mk(0x0B, 0x10, 0x00, "7" + std::string("765432107654321")), 2, 2,
       "(...) A1 WRITE_IO3PWD D0 765432107654321"},
      {mk(0x09, 0x10, 0x00, "5" + std::string("0123456701234567076543210765432")), 2, 2,
       "(...) A1 GET_IO1PWD D0 012345670123456 076543210765432"},
      {mk(0x09, 0x10, 0x00, "C3"), 2, 2, "(...) A1 GET_OUTLOCK D0 O21"},
      {mk(0x09, 0x10, 0x00, "365"), 2, 2, "(...) A1 GET_OUT3LNKPRT D0 O1 5*1M"},
      {mk(0x09, 0x10, 0x00, "3F0"), 2, 2, "(...) A1 GET_OUT3LNKPRT D0 O21 0*15M"},
      {mk(0x09, 0x10, 0x00, "1" + map), 2, 2, "(...) A1 GET_OUTMAP D0 A3K2.O21 B7K3.O321"},
      {mk(0x09, 0x10, 0x00, "1" + std::string(42, '0')), 2, 2, "(...) A1 GET_OUTMAP D0"},
      {mk(0x09, 0x10, 0x00, "1" + badMap), 2, 2, "ERR: decode error"},
      {mk(0x09, 0x10, 0x00, "9" "1542" "3000" "9F8F"), 2, 2,
       "(...) A1 GET_INPTIMERS D0 I1ON.5*1S I1OFF.2*1M I2ON.0*?? I2OFF.0*0S I3ON.15*?? I3OFF.15*15M"},
      {mk(0x09, 0x10, 0x00, "3" "2181" "5060" "7070" "A0B0" "C0D0" "E0F0" "0000" "1111"), 2, 2,
       "(...) A1 GET_CMDTIMERS D0 C1ON.1*15S C1OFF.1*15M C2ON.0*?? C2OFF.0*?? C3ON.0*?? C3OFF.0*?? C4ON.0*?? "
       "C4OFF.0*?? C5ON.0*?? C5OFF.0*?? C6ON.0*?? C6OFF.0*?? C7ON.0*0S C7OFF.0*0S C8ON.1*1S C8OFF.1*1S"},
      {mk(0x09, 0x10, 0x00, "A" "00300801" "00151707"), 2, 2,
       "(...) A1 GET_WATCH1PRT D0 ON.MONDAY.08.30.00 OFF.DAILY.17.15.00"},
      {mk(0x0B, 0x10, 0x00, "B" "00000000" "00000008"), 2, 2, "ERR: decode error"},
      {mk(0x09, 0x10, 0x00, "1" "11225639" "00000923" "00000000" "0303859F"), 2, 2,
       "(...) A1 GET_CMD14 D0 C1.A1.K1.AND.NOT.A2.K2.SET.A3.O1P C2.ON.NOP.ON.INITPRG.2.3 "
       "C3.ON.NOP.ON.INITALLPRG C4.NOT.T1.NOP.T2.RESET.B1.M2"},
      {mk(0x09, 0x10, 0x00, "C" "8F9E3720" "00000923" "0B0F1334" "AD0C2768"), 2, 2,
       "(...) A1 GET_CMD58 D0 C5.ANYB.M1.XOR.B1.ANYIO.WRITE.A2.O000 C6.ON.NOP.ON.INITPRG.2.3 "
       "C7.ANYA.M2.AND.ANYA.M1.PUT_IO.A3 C8.B2.ANYK.OR.ANYA.IO3.WRITE.A6.O000P"},
      {mk(0x09, 0x10, 0x00, "5" "18100000"), 2, 2,
       "(...) A1 GET_PCONF D0 P0DO P1DI P2AI P3DO P4DO P5DO P6DO P7DO P8DO P9DO"},
      {mk(0x09, 0x10, 0x00, "5" "0C0CBFAF"), 2, 2,
       "(...) A1 GET_PCONF D0 P0AI P1AI P2DO P3AI P4AI P5AI P6AI P7DI P8AI P9AI"},
      {mk(0x09, 0x10, 0x00, "6" "10B8"), 2, 2,
       "(...) A1 GET_DORCONF D0 P0DO P1DO P2DR P3DO P4DO P5DO P6DR P7DR P8DR P9DR"},
      {mk(0x09, 0x10, 0x00, "000"), 2, 2, "ERR: unknown GET/WRITE NUVprotocol packet"},
      {mk(0x0B, 0x10, 0x00, "2"), 2, 2, "ERR: unknown GET/WRITE NUVprotocol packet"},
      // PUT_ requests seen on the bus, named by the addressed node's kind.
      {mk(0x0A, 0x00, 0x10, "0"), 2, 2, "(...) D0 PUT_NODE A1"},
      {mk(0x0A, 0x00, 0x10, "2"), 2, 2, "(...) D0 PUT_INFO A1"},
      {mk(0x0A, 0x00, 0x10, "8"), 2, 2, "(...) D0 PUT_COMENABLE A1"},
      {mk(0x0A, 0x00, 0x10, "4"), 2, 2, "(...) D0 PUT_ADMPWD A1"},
      {mk(0x0A, 0x00, 0x10, "7"), 2, 4, "(...) D0 PUT_IO3PWD A1"},
      {mk(0x0A, 0x00, 0x10, "5"), 2, 4, "(...) D0 PUT_PCONF A1"},
      {mk(0x0A, 0x00, 0x10, "5"), 2, 1, "(...) D0 PUT_IO1PWD A1"},
      {mk(0x0A, 0x00, 0x10, "6"), 2, 4, "(...) D0 PUT_DORCONF A1"},
      {mk(0x0A, 0x00, 0x10, "6"), 2, 0, "(...) D0 PUT_IO2PWD A1"},
      {mk(0x0A, 0x00, 0x10, "1"), 2, 0, "(...) D0 PUT_OUTMAP A1"},
      {mk(0x0A, 0x00, 0x10, "1"), 2, 1, "(...) D0 PUT_CMD14 A1"},
      {mk(0x0A, 0x00, 0x10, "1"), 2, 2, "(...) D0 PUT_OUTMAP|PUT_CMD14 A1"},
      {mk(0x0A, 0x00, 0x10, "1"), 2, 4, ""},
      {mk(0x0A, 0x00, 0x10, "C"), 2, 3, ""},
      {mk(0x0A, 0x00, 0x10, "C"), 2, 2, "(...) D0 PUT_OUTLOCK|PUT_CMD58 A1"},
      {mk(0x0A, 0x00, 0x10, "3"), 2, 1, "(...) D0 PUT_CMDTIMERS A1"},
      {mk(0x0A, 0x00, 0x10, "9"), 2, 0, "(...) D0 PUT_OUT1LOCKPRT A1"},
      {mk(0x0A, 0x00, 0x10, "A"), 2, 1, "(...) D0 PUT_WATCH1PRT A1"},
      {mk(0x0A, 0x00, 0x10, "B"), 2, 2, "(...) D0 PUT_OUT3LOCKPRT|PUT_WATCH2PRT A1"},
      {mk(0x0A, 0x00, 0x10, "D"), 2, 1, "(...) D0 PUT_WATCHCORR A1"},
      {mk(0x0A, 0x00, 0x10, "D"), 2, 2, "(...) D0 PUT_OUT1PLSPRT A1"},
      {mk(0x0A, 0x00, 0x10, "D"), 2, 4, "ERR: unknown NUVprotocol packet"},
      {mk(0x0A, 0x00, 0x10, "E"), 2, 0, "(...) D0 PUT_OUT2PLSPRT A1"},
      {mk(0x0A, 0x00, 0x10, "F"), 2, 2, "(...) D0 PUT_OUT3PLSPRT A1"},
      {mk(0x0A, 0x00, 0x10, "F"), 2, 1, "ERR: unknown NUVprotocol packet"},
      {mk(0x0A, 0x00, 0x10, "00"), 2, 2, "ERR: unknown NUVprotocol packet"},
  };
  // Before each decode the two records get the case's kinds; decoding without storing keeps them
  // as set. The D1E rows show why: with kind 1 the byte 0x1E = 30 is a WATCHCORR value, with kind
  // 0 it is OUT1PLSPRT shown as 3.0, and kind 2 on both nodes leaves it unknown.
  for (const auto& c : cases) {
    // frame[5] and frame[6] are the sender and receiver bytes of mk's layout; their high nibble is
    // the node index, so 0x10 is node 1, printed A1, and 0x00 is node 0, printed D0.
    const int src = c.frame[5] >> 4, dst = c.frame[6] >> 4;
    setIo(src, c.srcIo);
    setIo(dst, c.dstIo);
    EXPECT_EQ(decode(c.frame, false), c.line) << c.line;
  }
}

TEST_F(NuvDecode, QsIo1Replies) {
  std::string data16;
  // Sixteen bytes 0, 17, ..., 255 (i * 17) spelled as hex; the numbers string below is the same
  // values in decimal.
  for (int i = 0; i < 16; ++i) data16 += hexOfText(std::string(1, static_cast<char>(i * 17)));
  const std::string numbers = "0 17 34 51 68 85 102 119 136 153 170 187 204 221 238 255";
  // A06FC8 is parameter 0x06F = 111 with value 0xC8 = 200; the three PWM value pairs follow the 4x
  // and 5x nibbles, and the low nibble of 5x selects outputs as a bit mask, 2 giving O2, 5 giving
  // O1 and O3, 0 none.
  const LineCase cases[] = {
      {mk(0x0C, 0x10, 0x00, "1021"), "(...) A1 SET_CRC D0 2/1"},
      {mk(0x0C, 0x10, 0x00, "10F7"), "(...) A1 SET_CRC D0 7/7"},
      {mk(0x0C, 0x10, 0x00, "3"), "(...) A1 PUT_PWM D0"},
      {mk(0x0C, 0x10, 0x00, "40" "0102030405FF"), "(...) A1 GET_PWM D0 O1_1_2 O2_3_4 O3_5_255"},
      {mk(0x0C, 0x10, 0x00, "52" "0102030405FF"), "(...) A1 SET_PWM D0 O2_3_4"},
      {mk(0x0C, 0x10, 0x00, "55" "0102030405FF"), "(...) A1 SET_PWM D0 O1_1_2 O3_5_255"},
      {mk(0x0C, 0x10, 0x00, "50" "0102030405FF"), "(...) A1 SET_PWM D0"},
      {mk(0x0C, 0x10, 0x00, "9007"), "(...) A1 PUT_PAR D0 PAR7"},
      {mk(0x0C, 0x10, 0x00, "1007"), "(...) A1 SET_CRC D0 0/7"},
      {mk(0x0C, 0x10, 0x00, "A06FC8"), "(...) A1 GET_PAR D0 PAR111 200"},
      {mk(0x0C, 0x10, 0x00, "B00001"), "(...) A1 WRITE_PAR D0 PAR0 1"},
      {mk(0x0C, 0x10, 0x00, "63"), "(...) A1 PUT_DATA D0 ID3"},
      {mk(0x0C, 0x10, 0x00, "630"), "(...) A1 PUT_DATAS D0 ID3"},
      {mk(0x0C, 0x10, 0x00, "8F" + data16), nullptr},
      {mk(0x0C, 0x10, 0x00, "7F" + data16), nullptr},
      {mk(0x0C, 0x10, 0x00, "72" + hexOfText(std::string("HI EVERYONE !\0\0\0", 16)) + "0"),
       "(...) A1 GET_DATAS D0 ID2 HI EVERYONE ![$00][$00][$00]"},
      {mk(0x0C, 0x10, 0x00, "70" + hexOfText("ABCDEFGHIJKLMNOP") + "0"), "(...) A1 GET_DATAS D0 ID0 ABCDEFGHIJKLMNOP"},
      {mk(0x0C, 0x10, 0x00, "00"), "(...) A1 PUT_D0 D0"},
      {mk(0x0C, 0x10, 0x00, "03"), "(...) A1 PUT_D3 D0"},
      {mk(0x0C, 0x10, 0x00, "05"), "(...) A1 PUT_D5 D0"},
      {mk(0x0C, 0x10, 0x00, "06"), "ERR: unknown NUVprotocol packet"},
      {mk(0x0C, 0x10, 0x00, "20" "0480" "0080" "00000000"),
       "(...) A1 GET_D0 D0 P0DI P1DO P2DO P3DO P4DO P5DO P6DO P7DO P8DO P9AI"},
      {mk(0x0C, 0x10, 0x00, "25" "0000" "0000" "00000000"), "(...) A1 GET_D5 D0"},
      {mk(0x0C, 0x10, 0x00, "25" "0000" "1C81" "00000000"), "(...) A1 GET_D5 D0 P0DR P1DR P2DR P3DR P9DR"},
      {mk(0x0C, 0x10, 0x00, "21" "81" "2"), "(...) A1 GET_D1 D0 P0=1 P1=0 P2=0 P3=1 P4=0 P5=0 P6=0 P7=0 P8=0 P9=1"},
      {mk(0x0C, 0x10, 0x00, "23" "FF1F" "0000" "3AE0"),
       "(...) A1 GET_D2 D0 P0=1 P1=1 P2=1 P3=0 P4=0 P5=0 P6=0 P7=1 P8=0 P9=0 PA4=4095 PA5=0 PA6=58"},
      {mk(0x0C, 0x10, 0x00, "22" "0000" "0000" "0000"),
       "(...) A1 GET_D2 D0 P0=0 P1=0 P2=0 P3=0 P4=0 P5=0 P6=0 P7=0 P8=0 P9=0 PA0=0 PA1=0 PA2=0"},
      {mk(0x0C, 0x10, 0x00, "D0" "0401"), "(...) A1 SETP D0 P0 P3"},
      {mk(0x0C, 0x10, 0x00, "E0" "FFFF"), "(...) A1 RESETP D0 P0 P1 P2 P3 P4 P5 P6 P7 P8 P9"},
      {mk(0x0C, 0x10, 0x00, "F0" "0400"), "(...) A1 WRITEP D0 P0=1 P1=0 P2=0 P3=0 P4=0 P5=0 P6=0 P7=0 P8=0 P9=0"},
      {mk(0x0C, 0x10, 0x00, "31"), "ERR: unknown NUVprotocol packet"},
      {mk(0x0C, 0x10, 0x00, ""), "ERR: unknown NUVprotocol packet"},
  };
  for (const auto& c : cases) {
    const std::string line = decode(c.frame, false);
    // A null line marks the two 16-byte record rows, whose expected line is built from the frame
    // itself.
    if (c.line) {
      EXPECT_EQ(line, c.line) << c.line;
    } else {
      // frame[7] is the first payload byte: high nibble 8 is WRITE_DATA and 7 GET_DATA, its low
      // nibble F the record ID15.
      const std::string word = c.frame[7] >> 4 == 8 ? "WRITE_DATA" : "GET_DATA";
      EXPECT_EQ(line, "(...) A1 " + word + " D0 ID15 " + numbers);
    }
  }
}

TEST_F(NuvDecode, InterfaceAndRxPageStores) {
  EXPECT_EQ(decode(hexBytes("FA 06 8B 80 74 00 F5")), "GETNUVDATA D0 9600b/s Pkt NOerrors TxOk Firmware:3");
  {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    const TdimNuvStat& st = nuv->ifStat;
    EXPECT_EQ(st.fw, 3);
    EXPECT_EQ(st.txOk, 1);
    EXPECT_EQ(st.speed, 0);
    EXPECT_EQ(st.errors, 0);
    EXPECT_EQ(st.pkt, 1);
    EXPECT_EQ(st.node, 0);
    // stat keeps the raw status byte, 0x8B = 139.
    EXPECT_EQ(st.stat, 139);
  }
  EXPECT_EQ(statStr(), "D0 9600b/s Pkt NOerrors TxOk Firmware:3");
  // The same layout from D8 with status 0x76 changes every field of the status string.
  decode(hexBytes("FA 06 76 80 89 80 F5"));
  EXPECT_EQ(statStr(), "D8 115200b/s Raw ERRORS TxBusy Firmware:6");
  EXPECT_EQ(read("PLANT.NODE").asByte, 8);
  EXPECT_EQ(read("PLANT.TXOK").asByte, 0);
  // Nothing is stored without the store flag, nor for error frames.
  decode(hexBytes("FA 06 8B 80 74 00 F5"), false);
  // The fifth byte 0x75 is not the complement of 0x8B, so this error frame stores nothing: STAT
  // still holds 0x76 from the D8 frame, past the store-false decode before it too.
  decode(hexBytes("FA 06 8B 80 75 00 F5"));
  EXPECT_EQ(read("PLANT.STAT").asByte, 0x76);

  // Keys: the keys of one frame replace the earlier ones; also from D8.
  EXPECT_EQ(decode(hexBytes("FA 06 55 DD AA 80 F5")), "A5 KEYPRESS Key31");
  // Status 0x55 set keys 1 and 3 of A5 and the any-key flag; the later 0x52 replaces them with key
  // 2 alone, and the raw-data 0x50 leaves k2 set.
  TnuvDevD a5 = rec(5);
  EXPECT_EQ(std::vector<int>({a5.k1, a5.k2, a5.k3, a5.anyK}), std::vector<int>({1, 0, 1, 1}));
  decode(hexBytes("FA 06 52 DD AD 00 F5"));
  a5 = rec(5);
  EXPECT_EQ(std::vector<int>({a5.k1, a5.k2, a5.k3, a5.anyK}), std::vector<int>({0, 1, 0, 1}));
  decode(hexBytes("FA 06 50 DD AF 00 F5"));  // raw data: no keys stored
  EXPECT_EQ(rec(5).k2, 1);

  // GET_IO and GET_SW from devices.
  decode(mk(0x04, 0x30, 0xD0, ""));
  // Receiver 0xD0 (1101) reads as an input node with I3 on, I2 off, I1 on, so io is 1 and io1, io3
  // and anyIo are set; receiver 0x00 then clears them all and makes io 0.
  TnuvDevD a3 = rec(3);
  EXPECT_EQ(std::vector<int>({a3.io, a3.io1, a3.io2, a3.io3, a3.anyIo}), std::vector<int>({1, 1, 0, 1, 1}));
  decode(mk(0x04, 0x30, 0x00, ""));
  a3 = rec(3);
  EXPECT_EQ(std::vector<int>({a3.io, a3.io1, a3.io2, a3.io3, a3.anyIo}), std::vector<int>({0, 0, 0, 0, 0}));
  // anySw adds weights P 1, switch 1 2, switch 2 4, switch 4 8, N 16 and X 32: P, 2 and X on give
  // 1 + 4 + 32 = 37, and all six on give the 63 the two-thread test expects.
  decode(mk(0x01, 0x30, 0x20, "D0"));  // P, 2, X and M1 on
  a3 = rec(3);
  EXPECT_EQ(std::vector<int>({a3.swp, a3.sw1, a3.sw2, a3.sw4, a3.swn, a3.swx, a3.anySw, a3.m1, a3.m2}),
            std::vector<int>({1, 0, 1, 0, 0, 1, 37, 1, 0}));
  // An interface sender changes no rx record with these replies.
  decode(mk(0x04, 0x80, 0xF0, ""));
  // Node 8 keeps io 3 and anyIo 0 after a GET_IO whose sender is the interface D8.
  EXPECT_EQ(rec(8).io, 3);
  EXPECT_EQ(rec(8).anyIo, 0);
}

TEST_F(NuvDecode, IdentityAndPasswordStores) {
  // changed is zeroed first, so a later nonzero value comes from these decodes.
  nuv->changed.store(0);
  const double before = 0;
  // An identity from another maker leaves A1 at kind 2 and does not touch changed.
  decode(mk(0x09, 0x10, 0x00, "2" + hexOfText("Other maker's unit-1 ")));
  EXPECT_EQ(rec(1).io, 2);
  EXPECT_EQ(nuv->changed.load(), before);
  const struct {
    const char* id;
    uint8_t io;
  } kinds[] = {{"Quastovar-QS-DI1-0001", 1}, {"Quastovar-QS-DO1-0001", 0}, {"Quastovar.QS.IO1.0001", 4},
               {"Quastovar.QS.XY1.0001", 2}};
  // Either '-' or '.' separates the parts; DI1, DO1 and IO1 give kinds 1, 0 and 4, any other name
  // kind 2, and after these kind changes changed is no longer zero.
  for (const auto& k : kinds) {
    decode(mk(0x09, 0x10, 0x00, "2" + hexOfText(k.id)));
    EXPECT_EQ(rec(1).io, k.io) << k.id;
  }
  EXPECT_NE(nuv->changed.load(), before);
  // A WRITE_ reply with block 2 sets the kind of its sender, A2, just as the GET_ reply does.
  decode(mk(0x0B, 0x20, 0x00, "2" + hexOfText("Quastovar.QS.DI1.0001")));
  EXPECT_EQ(rec(2).io, 1);

  // Passwords are kept per sender node in pwd[node * 4 + slot]: block 4 fills slot 0, 7 slot 3, 5
  // slot 1 and 6 slot 2, fifteen digits each; the sender decides the node even when it is D0 or
  // D8.
  decode(mk(0x09, 0x30, 0x00, "4" "012345670123456"));
  decode(mk(0x0B, 0x30, 0x00, "7" "777777777777777"));
  decode(mk(0x09, 0x00, 0x10, "5" "111111111111111"));
  decode(mk(0x09, 0x80, 0x10, "6" "222222222222222"));
  decode(mk(0x09, 0x30, 0x00, "5" "0123456701234567076543210765432"));  // 36 nibbles: only shown
  // pwd is read directly here, so the lock is held for the rest of the test.
  std::lock_guard<std::mutex> g(nuv->dataMutex);
  EXPECT_EQ(nuv->pwd[3 * 4 + 0], "012345670123456");
  EXPECT_EQ(nuv->pwd[3 * 4 + 3], "777777777777777");
  EXPECT_EQ(nuv->pwd[3 * 4 + 1], "");
  EXPECT_EQ(nuv->pwd[0 * 4 + 1], "111111111111111");
  EXPECT_EQ(nuv->pwd[8 * 4 + 2], "222222222222222");
}

TEST_F(NuvDecode, NodeDataDimStores) {
  // No node DIMs: lines only.
  EXPECT_EQ(decode(mk(0x0C, 0x70, 0x00, "40" "0102030405FF")), "(...) A7 GET_PWM D0 O1_1_2 O2_3_4 O3_5_255");
  // Node data goes to a U16 DIM named after the NUV DIM, then _RX_ and the node; one of 20
  // elements does not take the PWM values meant for elements 11 to 16.
  make("PLANT_RX_A7", "U16", 20);  // too small: not accepted
  decode(mk(0x0C, 0x70, 0x00, "40" "0102030405FF"));
  EXPECT_EQ(read("PLANT_RX_A7.11").asU16, 0);
  // Text records go to a STR DIM with the extra _D suffix, at the element of the record ID, 5
  // here; the stored text keeps both spaces while the line shows one.
  make("PLANT_RX_A7_D", "STR", 16);
  EXPECT_EQ(decode(mk(0x0C, 0x70, 0x00, "75" + hexOfText(std::string("AB  CD\x01", 7) + std::string(9, 'z')) + "0")),
            "(...) A7 GET_DATAS D0 ID5 AB CD[$01]zzzzzzzzz");
  EXPECT_EQ(text("PLANT_RX_A7_D.5"), "AB  CD[$01]zzzzzzzzz");

  make("PLANT_RX_A3", "U16", 300);
  auto el = [&](int i) { return read("PLANT_RX_A3." + std::to_string(i)).asU16; };
  // The six PWM bytes land in elements 11 to 16.
  decode(mk(0x0C, 0x30, 0x00, "40" "0102030405FF"));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(el(11 + i), i == 5 ? 255 : i + 1);
  // Parameters sit at element 20 + number: PAR111 at 131, and PAR79 at 99 in the smaller DIM
  // below.
  decode(mk(0x0C, 0x30, 0x00, "A06FC8"));  // PAR111 = 200
  EXPECT_EQ(el(131), 200);
  decode(mk(0x0C, 0x30, 0x00, "B00507"));  // WRITE_PAR: shown only
  EXPECT_EQ(el(25), 0);
  std::string record;
  // Record bytes 1 to 16, so each element shows which bytes it was built from.
  for (int i = 0; i < 16; ++i) record += hexOfText(std::string(1, static_cast<char>(i + 1)));
  decode(mk(0x0C, 0x30, 0x00, "7F" + record));  // GET_DATA record 15
  // Bytes pair up low byte first: bytes 1 and 2 give element 290 = 2 * 256 + 1, bytes 15 and 16
  // give element 297 = 16 * 256 + 15.
  EXPECT_EQ(el(290), 2 * 256 + 1);
  EXPECT_EQ(el(297), 16 * 256 + 15);
  decode(mk(0x0C, 0x30, 0x00, "8E" + record));  // WRITE_DATA: shown only
  EXPECT_EQ(el(280), 0);
  // GET_D0: P9 analog input, P0 digital input; then D1 and D2 levels.
  EXPECT_EQ(rec(3).io, 2);
  // GET_D0's two 16-bit fields land in elements 17 and 18 low byte first, 04 80 as 0x8004, and the
  // reply also switches A3 to kind 4.
  decode(mk(0x0C, 0x30, 0x00, "20" "0480" "0080" "00000000"));
  EXPECT_EQ(el(17), 0x8004);
  EXPECT_EQ(el(18), 0x8000);
  EXPECT_EQ(rec(3).io, 4);
  TdimVal v;
  v.asU16 = 7;
  // A value put in element 9 beforehand shows which pins the level reply may overwrite.
  ASSERT_TRUE(write("PLANT_RX_A3.9", v));
  // With every level 1, P0 to P8 take 1 and P9 keeps 7, because GET_D0 marked it analog.
  decode(mk(0x0C, 0x30, 0x00, "21" "FF" "F"));  // every level 1
  for (int p = 0; p < 9; ++p) EXPECT_EQ(el(p), 1) << p;
  EXPECT_EQ(el(9), 7);  // analog input: left alone
  // The 24 block carries the analog values of P7, P8 and P9; it writes 0 into the nine levels and
  // 0x3A = 58 into element 9.
  decode(mk(0x0C, 0x30, 0x00, "24" "0000" "0000" "3A00"));  // P7, P8, P9 analog values
  for (int p = 0; p < 9; ++p) EXPECT_EQ(el(p), 0) << p;
  EXPECT_EQ(el(9), 58);
  // GET_D5's second field lands in element 19, 1C 81 read as 0x811C.
  decode(mk(0x0C, 0x30, 0x00, "25" "0000" "1C81" "00000000"));
  EXPECT_EQ(el(19), 0x811C);
  // GET_PAR beyond a small DIM is not stored; GET_DATA 15 needs 300 elements.
  make("PLANT_RX_B1", "U16", 100);
  // PAR200 would need element 220 of a 100-element DIM and is dropped; PAR79 fits at 99.
  decode(mk(0x0C, 0x90, 0x00, "A0C801"));  // PAR200
  decode(mk(0x0C, 0x90, 0x00, "A04F09"));  // PAR79 -> element 99
  EXPECT_EQ(read("PLANT_RX_B1.99").asU16, 9);
  // Neither record reply fits 100 elements, so element 99 keeps its 9.
  decode(mk(0x0C, 0x90, 0x00, "7F" + record));
  decode(mk(0x0C, 0x90, 0x00, "70" + record));  // record 0 needs 150 elements
  EXPECT_EQ(read("PLANT_RX_B1.99").asU16, 9);
  // Interface senders store nothing in node DIMs.
  make("PLANT_RX_D8", "U16", 300);
  // A sender of D8 stores nothing, even with a matching node DIM present.
  decode(mk(0x0C, 0x80, 0x00, "40" "0102030405FF"));
  EXPECT_EQ(read("PLANT_RX_D8.11").asU16, 0);
}

// ------------------------------------------------------------ the cutter

namespace {
// Collects what the cutter hands on: each piece with its kind, the running counts, and in tail the
// bytes held back between reads.
struct Cut {
  std::vector<std::pair<TnuvPiece, TopArrOfByte>> pieces;
  TnuvCutCounts counts;
  TopArrOfByte tail;
  // Returns the cutter's result, which the overflow cases show is true when bytes were thrown
  // away.
  bool feed(const TopArrOfByte& bytes) {
    return nuv_cutFrames(tail, bytes.data(), bytes.size(),
                         [this](TnuvPiece k, const uint8_t* p, size_t n) { pieces.emplace_back(k, TopArrOfByte(p, p + n)); },
                         &counts);
  }
  // The line goes quiet.
  bool quiet() {
    // Tells the cutter the line has gone quiet, so frames it was holding back in the tail are
    // handed on.
    return nuv_cutQuiet(tail, [this](TnuvPiece k, const uint8_t* p, size_t n) { pieces.emplace_back(k, TopArrOfByte(p, p + n)); },
                        &counts);
  }
};
// Joins byte arrays in order, to build streams from frames and noise.
TopArrOfByte cat(std::initializer_list<TopArrOfByte> parts) {
  TopArrOfByte out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

TEST(NuvCut, FramesNoiseAndTails) {
  const TopArrOfByte a = hexBytes("FA 07 04 04 0D 30 A0 F5");
  const TopArrOfByte b = hexBytes("FA 06 8B 80 74 00 F5");
  const TopArrOfByte noise = hexBytes("00 F5 13 FA 37");
  {
    Cut c;  // two frames in one read, then a frame split over two reads
    // Two whole frames are cut and the first three bytes of a wait in the tail; nothing is lost,
    // so feed returns false.
    EXPECT_FALSE(c.feed(cat({a, b, TopArrOfByte(a.begin(), a.begin() + 3)})));
    ASSERT_EQ(c.pieces.size(), 2u);
    EXPECT_EQ(c.pieces[0].second, a);
    EXPECT_EQ(c.pieces[1].second, b);
    EXPECT_EQ(c.tail, TopArrOfByte(a.begin(), a.begin() + 3));
    c.feed(TopArrOfByte(a.begin() + 3, a.end()));
    ASSERT_EQ(c.pieces.size(), 3u);
    EXPECT_EQ(c.pieces[2].second, a);
    EXPECT_TRUE(c.tail.empty());
    // An empty read hands on nothing.
    c.feed({});
    EXPECT_EQ(c.pieces.size(), 3u);
  }
  {
    Cut c;  // noise before and after a frame: the frame is kept, the noise handed on apart
    c.feed(cat({noise, a, noise, b, noise}));
    ASSERT_EQ(c.pieces.size(), 4u);
    EXPECT_EQ(c.pieces[0], std::make_pair(TnuvPiece::Noise, noise));
    EXPECT_EQ(c.pieces[1], std::make_pair(TnuvPiece::Frame, a));
    EXPECT_EQ(c.pieces[2], std::make_pair(TnuvPiece::Noise, noise));
    EXPECT_EQ(c.pieces[3], std::make_pair(TnuvPiece::Frame, b));
    // Noise at the end stays in the tail instead of being handed on; noiseBytes counts only the
    // two runs handed on, 2 * 5 = 10.
    EXPECT_EQ(c.tail, noise);
    EXPECT_EQ(c.counts.frames, 2u);
    EXPECT_EQ(c.counts.noiseRuns, 2u);
    EXPECT_EQ(c.counts.noiseBytes, 10u);
  }
  {
    Cut c;  // a stray stop byte inside a payload does not cut
    // The text puts F5, FA and 05 bytes inside the payload; the whole frame must still come out as
    // one piece.
    const TopArrOfByte f = mk(0x0C, 0x10, 0x00, "72" + hexOfText("ab\xF5\xFA\x05" "cdefghijklm") + "0");
    c.feed(f);
    ASSERT_EQ(c.pieces.size(), 1u);
    EXPECT_EQ(c.pieces[0].second, f);
  }
  {
    Cut c;  // a frame-like run inside a payload followed by noise does not cut
    const TopArrOfByte f = mk(0x0C, 0x10, 0x00, "72" + hexOfText("\xFA\x06\x11\x22\x33\x44\xF5" "abcdefghi") + "0");
    c.feed(cat({f, noise}));
    ASSERT_EQ(c.pieces.size(), 1u);
    EXPECT_EQ(c.pieces[0].second, f);
    // A corrupted frame followed by noise is not cut: it joins the noise in
    // front of the next frame, which is one error line.
    TopArrOfByte bad = a;
    // Flipping the low bit of the check nibble makes a no longer a valid frame.
    bad[4] ^= 1;
    Cut d;
    d.feed(cat({bad, noise, b}));
    ASSERT_EQ(d.pieces.size(), 2u);
    EXPECT_EQ(d.pieces[0], std::make_pair(TnuvPiece::Noise, cat({bad, noise})));
    EXPECT_EQ(d.pieces[1], std::make_pair(TnuvPiece::Frame, b));
  }
  {
    Cut c;  // 51 bytes without a frame: thrown away, a frame start at the end kept
    TopArrOfByte junk(51, 0x11);
    // All 51 bytes count as lost in one overflow, and feed reports it by returning true.
    EXPECT_TRUE(c.feed(junk));
    EXPECT_TRUE(c.tail.empty());
    EXPECT_EQ(c.counts.overflows, 1u);
    EXPECT_EQ(c.counts.lostBytes, 51u);
    // Fifty bytes fit in the tail, so nothing is lost.
    EXPECT_FALSE(c.feed(TopArrOfByte(50, 0x11)));
    EXPECT_EQ(c.tail.size(), 50u);
    // Four frame bytes on a full tail drop the 50 old bytes but keep the start of a, so the next
    // read completes it.
    EXPECT_TRUE(c.feed(TopArrOfByte(a.begin(), a.begin() + 4)));
    EXPECT_EQ(c.tail, TopArrOfByte(a.begin(), a.begin() + 4));
    c.feed(TopArrOfByte(a.begin() + 4, a.end()));
    ASSERT_EQ(c.pieces.size(), 1u);
    EXPECT_EQ(c.pieces[0], std::make_pair(TnuvPiece::Frame, a));
  }
}

// Every first split point and every fifth second split point cut the stream into three reads,
// which must give exactly the pieces of one read.
TEST(NuvCut, SplitAtEveryPosition) {
  const TopArrOfByte stream = cat({hexBytes("FA 07 04 04 0D 30 A0 F5"), hexBytes("33 44"), hexBytes("FA 06 55 DD AA 00 F5"),
                                   mk(0x0C, 0x10, 0x00, "40" "0102030405FF"), hexBytes("FA 08 06 09 03 10 00 0B F5")});
  // The four frames are found in one read before any split is compared against it.
  Cut whole;
  whole.feed(stream);
  ASSERT_EQ(whole.counts.frames, 4u);
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); j += 5) {
      Cut c;
      c.feed(TopArrOfByte(stream.begin(), stream.begin() + i));
      c.feed(TopArrOfByte(stream.begin() + i, stream.begin() + j));
      c.feed(TopArrOfByte(stream.begin() + j, stream.end()));
      EXPECT_EQ(c.pieces, whole.pieces) << i << " " << j;
    }
  }
}

TEST_F(NuvDecode, BadInputNeverBreaksTheDecoder) {
  // A fixed seed makes every run see the same bytes.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string line;
  Cut c;
  size_t lines = 0, errors = 0;
  auto decodeAll = [&](Cut& cut) {
    for (const auto& [kind, bytes] : cut.pieces) {
      nuv_decodePacket(line, "PLANT", bytes, true);
      ++lines;
      if (line.compare(0, 5, "ERR: ") == 0) ++errors;
    }
    cut.pieces.clear();
  };
  // 1 MB of random bytes in 4 KB reads.
  TopArrOfByte chunk(4096);
  // 256 reads of 4096 random bytes, 1,048,576 in all, each followed by decoding every piece handed
  // on.
  for (int k = 0; k < 256; ++k) {
    for (auto& b : chunk) b = static_cast<uint8_t>(byte(rng));
    c.feed(chunk);
    EXPECT_LE(c.tail.size(), kNuvMaxTail);
    decodeAll(c);
  }
  // Every piece gave a line; noise without frames is counted as lost tails.
  EXPECT_EQ(lines, c.counts.frames + c.counts.noiseRuns);
  // Lines that are not errors can only come from frames; noise is never taken for a reply.
  EXPECT_LE(lines - errors, c.counts.frames);
  // Nearly every read overflows, and all but the bytes left in the tail at most once per read are
  // lost.
  EXPECT_GE(c.counts.overflows, 200u);
  EXPECT_GT(c.counts.lostBytes, 1000000u - 256 * kNuvMaxTail);
  // Frames in random noise, read in 4 KB chunks: every frame is found again.
  {
    // Five frame shapes are sent 3000 times in random order with 0 to 11 random bytes after each;
    // the cutter must give back exactly the frames sent, in order, and each must decode without
    // error.
    const TopArrOfByte forms[] = {hexBytes("FA 07 04 04 0D 30 A0 F5"), hexBytes("FA 06 55 DD AA 00 F5"),
                                  mk(0x0C, 0x10, 0x00, "40" "0102030405FF"), hexBytes("FA 08 06 09 03 10 00 0B F5"),
                                  hexBytes("FA 0E 00 85 00 00 00 01 02 03 04 05 06 07 F5")};
    TopArrOfByte stream;
    std::vector<TopArrOfByte> sent;
    for (int k = 0; k < 3000; ++k) {
      const TopArrOfByte& f = forms[static_cast<size_t>(byte(rng)) % std::size(forms)];
      stream.insert(stream.end(), f.begin(), f.end());
      sent.push_back(f);
      for (int j = byte(rng) % 12; j > 0; --j) stream.push_back(static_cast<uint8_t>(byte(rng)));
    }
    Cut s;
    for (size_t off = 0; off < stream.size(); off += 4096)
      s.feed(TopArrOfByte(stream.begin() + static_cast<std::ptrdiff_t>(off),
                          stream.begin() + static_cast<std::ptrdiff_t>(std::min(off + 4096, stream.size()))));
    std::vector<TopArrOfByte> got;
    for (const auto& [kind, bytes] : s.pieces) {
      if (kind != TnuvPiece::Frame) continue;
      got.push_back(bytes);
      nuv_decodePacket(line, "PLANT", bytes, true);
      EXPECT_NE(line.compare(0, 5, "ERR: "), 0) << line;
    }
    EXPECT_EQ(got, sent);
  }
  // 4 KB of start bytes.
  Cut starts;
  // From 4096 start bytes nothing is cut, feed reports the loss, and the tail keeps 50 bytes.
  EXPECT_TRUE(starts.feed(TopArrOfByte(4096, 0xFA)));
  EXPECT_EQ(starts.pieces.size(), 0u);
  EXPECT_EQ(starts.tail.size(), 50u);
  // Every field of a frame corrupted with every value, and every truncation.
  for (int level : {0, 1}) {
    // The same sweep runs without and with the extra checksum, mk's crc flag matching the level.
    setCrc(level);
    TopArrOfByte good = mk(0x0C, 0x30, 0x00, "72" + hexOfText("HI EVERYONE !xyz") + "0", level);
    for (size_t i = 0; i < good.size(); ++i) {
      for (int v = 0; v < 256; ++v) {
        TopArrOfByte f = good;
        f[i] = static_cast<uint8_t>(v);
        nuv_decodePacket(line, "PLANT", f, true);
        // Any changed byte must give an error or still a GET_DATAS line, since a changed text byte
        // can still be a valid reply.
        if (v != good[i]) {
          EXPECT_TRUE(line.compare(0, 5, "ERR: ") == 0 || line.find("GET_DATAS") != std::string::npos) << line;
        }
      }
      // Every proper prefix of the frame, the empty one included, must be an error.
      TopArrOfByte cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i));
      nuv_decodePacket(line, "PLANT", cut, true);
      EXPECT_EQ(line.compare(0, 5, "ERR: "), 0) << i;
    }
  }
  // Every frame length from 0 to 300 with random contents, start and stop set.
  for (size_t len = 0; len < 300; ++len) {
    // Random frames of each length with start, stop and length byte set: lengths under 8 must
    // always be errors, longer ones only must not break the decoder.
    for (int k = 0; k < 20; ++k) {
      TopArrOfByte f(len);
      for (auto& b : f) b = static_cast<uint8_t>(byte(rng));
      if (len) f[0] = 0xFA, f[len - 1] = 0xF5;
      if (len > 1) f[1] = static_cast<uint8_t>(len - 1);
      nuv_decodePacket(line, "PLANT", f, true);
      if (len < 8) {
        EXPECT_EQ(line.compare(0, 5, "ERR: "), 0) << len;
      }
    }
  }
}

TEST_F(NuvDecode, AFrameInsideAPayloadStaysInIt) {
  // A GET_DATA reply of A7 whose payload holds a well-formed key frame is one
  // reply, not noise and a key press, whatever follows it and however it is
  // split over reads.
  const TopArrOfByte reply =
      hexBytes("FA 18 26 0C 05 70 00 71 FA 06 55 DD AA 00 F5 01 02 03 04 05 06 07 08 09 F5");
  // The payload holds a whole key frame, yet the reply alone must decode without error.
  const std::string whole = decode(reply, false);
  EXPECT_EQ(whole.find("ERR: "), std::string::npos) << whole;
  // With nothing, a status frame or noise after the reply, every split into two reads must give
  // the reply first, and no piece may decode to a key press or an error.
  for (const TopArrOfByte& after : {TopArrOfByte{}, hexBytes("FA 06 8B 80 74 00 F5"), hexBytes("00 11 22")}) {
    const TopArrOfByte stream = cat({reply, after});
    for (size_t split = 0; split < stream.size(); ++split) {
      Cut c;
      c.feed(TopArrOfByte(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
      c.feed(TopArrOfByte(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
      ASSERT_FALSE(c.pieces.empty()) << split;
      EXPECT_EQ(c.pieces[0], std::make_pair(TnuvPiece::Frame, reply)) << split << ": " << hexOf(c.pieces[0].second);
      for (const auto& [kind, bytes] : c.pieces) {
        const std::string line = decode(bytes);
        EXPECT_EQ(line.find("KEYPRESS"), std::string::npos) << split << ": " << line;
        EXPECT_EQ(line.find("ERR: "), std::string::npos) << split << ": " << line;
      }
    }
  }
}

// A GET_DATA reply of A7 whose record holds the bytes of whole key frames,
// the inner stop byte followed by a start byte: one GET_DATA line and no key
// press, in one read, split right after an inner frame's stop byte or
// anywhere else, whatever follows the reply.
TEST_F(NuvDecode, ReplyHoldingFramesBeforeAStartByteStaysWhole) {
  // Length 0x18 = 24 for 25 bytes and nibble count 0x26 = 38 = 4 + 34, a 17-byte payload: 71, the
  // seven bytes of a key frame, an FA, and eight more bytes.
  const TopArrOfByte reply = hexBytes("FA 18 26 0C 09 70 00 71 FA 06 55 DD AA 00 F5 FA 01 02 03 04 05 06 07 08 F5");
  // mk must build the same bytes, check nibble and lengths included.
  ASSERT_EQ(mk(0x0C, 0x70, 0x00, "71" "FA0655DDAA00F5FA0102030405060708"), reply);
  // Two key frames back to back and 01 02 fill the record; both replies must decode as A7's
  // GET_DATA record 1.
  const TopArrOfByte twoKeys = mk(0x0C, 0x70, 0x00, "71" "FA0655DDAA00F5FA0655DDAA00F50102");
  const TopArrOfByte status = hexBytes("FA 06 8B 80 74 00 F5");
  for (const TopArrOfByte& r : {reply, twoKeys}) {
    const std::string line = decode(r, false);
    ASSERT_EQ(line.rfind("(...) A7 GET_DATA D0 ID1 ", 0), 0u) << line;
  }
  struct Case {
    const char* what;
    TopArrOfByte frame;
    TopArrOfByte after;
  } const cases[] = {
      {"key frame before a start byte", reply, {}},
      {"the same, a status frame after it", reply, status},
      {"the same, noise after it", reply, hexBytes("00 11")},
      {"two key frames back to back", twoKeys, {}},
      {"the same, a status frame after it", twoKeys, status},
  };
  for (const Case& k : cases) {
    const TopArrOfByte stream = cat({k.frame, k.after});
    // Noise not starting with FA after the reply stays in the tail and only the reply is handed
    // on; a status frame after it is cut as a second piece.
    const bool noiseAfter = !k.after.empty() && k.after[0] != 0xFA;
    // split 0: one read; else two reads split there (15 and 22 right after
    // an inner frame's stop byte).
    for (size_t split = 0; split < stream.size(); ++split) {
      Cut c;
      c.feed(TopArrOfByte(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
      c.feed(TopArrOfByte(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
      ASSERT_FALSE(c.pieces.empty()) << k.what << " " << split;
      EXPECT_EQ(c.pieces[0], std::make_pair(TnuvPiece::Frame, k.frame))
          << k.what << " " << split << ": " << hexOf(c.pieces[0].second);
      EXPECT_EQ(c.pieces.size(), k.after.empty() || noiseAfter ? 1u : 2u) << k.what << " " << split;
      EXPECT_EQ(c.tail, noiseAfter ? k.after : TopArrOfByte{}) << k.what << " " << split;
      for (const auto& [kind, bytes] : c.pieces) {
        const std::string line = decode(bytes);
        EXPECT_EQ(line.find("KEYPRESS"), std::string::npos) << k.what << " " << split << ": " << line;
        EXPECT_EQ(line.find("ERR: "), std::string::npos) << k.what << " " << split << ": " << line;
      }
    }
  }
  // No key reached the data.
  EXPECT_EQ(nuv->events.rx.node[5].k1, 0);
  // The decodes above stored, so A5 having no key shows no piece was taken for a key press.
  EXPECT_EQ(nuv->events.rx.node[5].anyK, 0);
  // A genuine key frame on its own is still taken at once, whole or split.
  const TopArrOfByte key = hexBytes("FA 06 55 DD AA 00 F5");
  // The key frame alone, split at any point, is cut as soon as its last byte arrives and leaves no
  // tail.
  for (size_t split = 0; split < key.size(); ++split) {
    Cut c;
    c.feed(TopArrOfByte(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(split)));
    c.feed(TopArrOfByte(key.begin() + static_cast<std::ptrdiff_t>(split), key.end()));
    ASSERT_EQ(c.pieces.size(), 1u) << split;
    EXPECT_EQ(c.pieces[0], std::make_pair(TnuvPiece::Frame, key)) << split;
    EXPECT_TRUE(c.tail.empty()) << split;
  }
  EXPECT_NE(decode(key).find("A5 KEYPRESS"), std::string::npos) << decode(key);
  // Only this decode sets A5's key 1.
  EXPECT_EQ(nuv->events.rx.node[5].k1, 1);
}

TEST_F(NuvDecode, CuttingFramesWithinFramesAndNoise) {
  const TopArrOfByte a = hexBytes("FA 07 04 04 0D 30 A0 F5");
  const TopArrOfByte key = hexBytes("FA 06 55 DD AA 00 F5");
  const TopArrOfByte status = hexBytes("FA 06 8B 80 74 00 F5");
  const TopArrOfByte reply =
      hexBytes("FA 18 26 0C 05 70 00 71 FA 06 55 DD AA 00 F5 01 02 03 04 05 06 07 08 09 F5");
  TopArrOfByte badReply = reply;  // its check nibble is wrong
  badReply[4] ^= 1;
  // Slices from..to, clamped to the buffer; to defaults to the end.
  const auto part = [](const TopArrOfByte& b, size_t from, size_t to = SIZE_MAX) {
    return TopArrOfByte(b.begin() + static_cast<std::ptrdiff_t>(from),
                        b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
  };
  // A reply carrying a whole long frame and noise in its payload.
  const TopArrOfByte withLong = mk(0x0C, 0x10, 0x00, "72" + hexOfText(std::string(a.begin(), a.end()) + "xyzabcde") + "0");
  // A reply whose last seven bytes are a key frame pointing at its own stop byte.
  const TopArrOfByte keyAtEnd = mk(0x0C, 0x10, 0x00, "72" "FA0655DDAA00");
  // keyAtEnd's payload is 72 FA 06 55 DD AA 00, so its last seven bytes, from offset 8, are the
  // key frame closed by the reply's own stop byte.
  ASSERT_EQ(part(keyAtEnd, 8), key);
  // Noise whose start byte and length byte point 48 bytes on, with a nibble
  // count that fits such a frame: a frame after it waits until that byte is read.
  const TopArrOfByte lure = hexBytes("FA 30 56");
  // Forty zero bytes after the lure reach offset 48, where the lure's stop byte would have to be;
  // a zero there ends the lure as noise.
  const TopArrOfByte zeros(40, 0x00);
  const auto F = [](const TopArrOfByte& b) { return std::make_pair(TnuvPiece::Frame, b); };
  const auto N = [](const TopArrOfByte& b) { return std::make_pair(TnuvPiece::Noise, b); };
  // One scenario: the reads fed in order, the pieces and tail expected after them, and whether the
  // line then goes quiet.
  struct Case {
    const char* what;
    std::vector<TopArrOfByte> reads;
    std::vector<std::pair<TnuvPiece, TopArrOfByte>> pieces;
    TopArrOfByte tail;
    bool quiet = false;  // the line goes quiet after the reads
  };
  // The lure FA 30 56 looks like a frame head: 0x30 = 48 means 49 bytes, 49 - 8 = 41 payload bytes
  // or 82 nibbles, and 0x56 = 86 = 4 + 82 agrees. FA 30 57 asks for 83 nibbles, which need 42
  // bytes and a length of 49, so it cannot be a frame and a is cut at once.
  const Case cases[] = {
      {"reply holding a key frame", {reply}, {F(reply)}, {}},
      {"the same, noise after it", {cat({reply, hexBytes("00 11")})}, {F(reply)}, hexBytes("00 11")},
      {"the same, a frame after it", {cat({reply, status})}, {F(reply), F(status)}, {}},
      {"split inside the inner frame", {part(reply, 0, 11), part(reply, 11)}, {F(reply)}, {}},
      {"split after the inner frame", {part(reply, 0, 17), cat({part(reply, 17), hexBytes("33")})}, {F(reply)},
       hexBytes("33")},
      {"split in three", {part(reply, 0, 3), part(reply, 3, 20), part(reply, 20)}, {F(reply)}, {}},
      {"reply holding a long frame and noise", {cat({withLong, hexBytes("00")})}, {F(withLong)}, hexBytes("00")},
      {"key frame ending where its reply ends", {keyAtEnd}, {F(keyAtEnd)}, {}},
      {"the same, noise after it", {cat({keyAtEnd, hexBytes("44")})}, {F(keyAtEnd)}, hexBytes("44")},
      // A corrupted reply ending the read is cut whole (the decoder reports
      // it); followed by noise it is no frame, and the key frame in it is.
      {"corrupted reply", {badReply}, {F(badReply)}, {}},
      {"corrupted reply, noise after it",
       {cat({badReply, hexBytes("00")})},
       {N(part(badReply, 0, 8)), F(key)},
       cat({part(badReply, 15), hexBytes("00")})},
      {"noise before and after a key frame", {cat({hexBytes("00 11"), key, hexBytes("22")})},
       {N(hexBytes("00 11")), F(key)}, hexBytes("22")},
      {"a lure in front of a frame", {cat({lure, a, hexBytes("11 22")}), zeros},
       {N(lure), F(a)}, cat({hexBytes("11 22"), zeros})},
      {"a lure whose frame cannot hold together", {cat({hexBytes("FA 30 57"), a, hexBytes("11 22")})},
       {N(hexBytes("FA 30 57")), F(a)}, hexBytes("11 22")},
      // A frame ending the read waits as long as the lure in front of it may
      // still be a frame around it, and is cut once the line goes quiet.
      {"a lure, then a frame ending the read", {cat({lure, a, hexBytes("11 22"), status})}, {},
       cat({lure, a, hexBytes("11 22"), status})},
      {"the same, then the line goes quiet", {cat({lure, a, hexBytes("11 22"), status})},
       {N(lure), F(a), N(hexBytes("11 22")), F(status)}, {}, true},
      {"a lure, then a key frame the line ends with", {cat({lure, key})}, {}, cat({lure, key})},
      {"the same, then the line goes quiet", {cat({lure, key})}, {N(lure), F(key)}, {}, true},
      // A reply whose rest never comes: its inner frame is cut once the line
      // goes quiet, the reply's head is noise.
      {"reply cut after its inner frame, the line quiet", {part(reply, 0, 15)}, {N(part(reply, 0, 8)), F(key)}, {},
       true},
      {"an unfinished frame, the line quiet", {part(reply, 0, 12)}, {}, part(reply, 0, 12), true},
      {"a lure too far back to be kept", {cat({lure, a, TopArrOfByte(42, 0x11)})},
       {N(lure), F(a)}, TopArrOfByte(42, 0x11)},
  };
  for (const Case& k : cases) {
    Cut c;
    for (const TopArrOfByte& r : k.reads) c.feed(r);
    // The tail holds a frame back exactly when the line going quiet cuts one.
    Cut q = c;
    // quiet runs on a copy, so c itself is still checked as the reads left it.
    q.quiet();
    EXPECT_EQ(nuv_tailHolds(c.tail), q.counts.frames > c.counts.frames) << k.what;
    // Cases that end with the line going quiet are checked on the copy.
    if (k.quiet) c = q;
    EXPECT_EQ(c.pieces, k.pieces) << k.what;
    EXPECT_EQ(c.tail, k.tail) << k.what << ": " << hexOf(c.tail);
    // The same bytes in one read give the same pieces.
    if (k.reads.size() > 1 && k.tail.size() <= kNuvMaxTail) {
      // Only where the tail would not overflow: all reads joined into one must give the same
      // pieces.
      Cut one;
      TopArrOfByte all;
      for (const TopArrOfByte& r : k.reads) all.insert(all.end(), r.begin(), r.end());
      one.feed(all);
      if (k.quiet) one.quiet();
      EXPECT_EQ(one.pieces, k.pieces) << k.what << " in one read";
    }
  }
  // The reply carrying a long frame and noise decodes as a single GET_DATA line.
  EXPECT_NE(decode(withLong).find("GET_DATA"), std::string::npos) << decode(withLong);
}
