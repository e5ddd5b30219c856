/*
 * Builds and checks Modbus TCP frames on the client side and answers requests on the server side
 * against a DIM. Each frame starts with the 7-byte MBAP header (transaction, protocol, length,
 * unit), has the function code at offset 7, and uses big-endian 16-bit fields. mb_encodeRequest
 * makes the request that mb_checkReply later compares its reply with. mb_parseMapping yields the
 * DIM window that mb_serveFrame uses to answer function 3 through a DIMOP read and function 16
 * with a DIMOP copy line handed back as text.
 */
#include "links/tcp/modbus_frame.h"

#include "common/numbers.h"

namespace {

// High byte first; bits above 16 are dropped, so 0x12345 is written as 23 45.
void put16(TopArrOfByte& f, uint32_t v) {
  f.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  f.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Reads bytes at and at+1 high byte first; the caller must make sure both exist.
uint32_t get16(const TopArrOfByte& f, size_t at) { return (uint32_t{f[at]} << 8) | f[at + 1]; }

// The MBAP length counts the bytes after the first six (unit id onward), so it is set only once
// the body is complete; a 12-byte read request gets 6.
void setLength(TopArrOfByte& f) {
  const size_t n = f.size() - 6;
  f[4] = static_cast<uint8_t>((n >> 8) & 0xFF);
  f[5] = static_cast<uint8_t>(n & 0xFF);
}

// Signed values wrap to two's complement, so -1 gives 0xFFFF, while 65536 is refused.
bool parseWord16(const std::string& word, uint32_t& out) {
  int64_t v = 0;
  if (!num_parseInt(word, v) || v < -32768 || v > 65535) return false;
  out = static_cast<uint32_t>(v) & 0xFFFF;
  return true;
}

// The reply to a request: its first n bytes, then more.
TopArrOfByte replyHead(const TopArrOfByte& req, size_t n) { return TopArrOfByte(req.begin(), req.begin() + n); }

// Turns frame into an exception reply: the first 8 bytes with bit 7 of the function code set, then
// the one-byte code, length 3. The frame must hold at least 8 bytes.
void exception(TopArrOfByte& frame, uint8_t code) {
  TopArrOfByte r = replyHead(frame, 8);
  r[7] = static_cast<uint8_t>(r[7] | 0x80);
  r.push_back(code);
  setLength(r);
  frame.swap(r);
}

}  // namespace

// A number is taken as the code itself if it lies in 0..255 (-1 otherwise), even one
// mb_encodeRequest refuses; a word is looked up case-insensitively in the name table.
int mb_functionCode(const std::string& word) {
  int64_t v = 0;
  if (num_parseInt(word, v)) return v >= 0 && v <= 255 ? static_cast<int>(v) : -1;
  static const struct {
    const char* name;
    int code;
  } kNames[] = {{"RC", 1}, {"RO", 1}, {"READ_COIL", 1}, {"RI", 2}, {"READ_INPUT", 2},
                {"READ_HOLDING_REGISTER", 3}, {"RH", 3}, {"RHR", 3}, {"READ_INPUT_REGISTER", 4},
                {"RIR", 4}, {"WC", 5}, {"WRITE_COIL", 5}, {"WR", 6}, {"WRITE_REGISTER", 6},
                {"WCS", 15}, {"WRITE_COILS", 15}, {"WRS", 16}, {"WRITE_REGISTERS", 16}};
  const std::string u = str_upper(word);
  for (const auto& n : kNames)
    if (u == n.name) return n.code;
  return -1;
}

// A quantity of 0 takes the number of values given (3 values give CNT 3); a smaller quantity trims
// the values, except for functions 15 and 16, where that is an error; a larger one is left for
// mb_encodeRequest to judge.
bool mb_applyQuantity(TmbRequest& r, std::string& error) {
  const auto nValues = static_cast<int64_t>(r.values.size());
  if (r.quantity == 0 && nValues > 0) {
    r.quantity = nValues;
  } else if (r.quantity > 0 && r.quantity < nValues) {
    if (r.function == 15 || r.function == 16) {
      error = "CNT " + std::to_string(r.quantity) + " is below the " + std::to_string(nValues) + " values given";
      return false;
    }
    r.values.resize(static_cast<size_t>(r.quantity));
  }
  return true;
}

// All checks run before any byte is written, so an error always returns an empty frame together
// with its text.
TopArrOfByte mb_encodeRequest(const TmbRequest& r, std::string& error) {
  TopArrOfByte f;
  const int fc = r.function;
  if (!(fc >= 1 && fc <= 6) && fc != 15 && fc != 16) {
    error = "function code " + std::to_string(fc) + " not known";
    return {};
  }
  if (r.address < 0 || r.address > 65535 || r.quantity < 0 || r.quantity > 65535) {
    error = "address or quantity outside 0..65535";
    return {};
  }
  std::vector<uint32_t> words;
  for (const auto& v : r.values) {
    uint32_t w = 0;
    int64_t byte = 0;
    if (fc == 5 && (v == "ON" || v == "OFF")) {
      w = v == "ON" ? 0xFF00 : 0;
    } else if (fc == 15) {
      // A value is one byte of the coil bitmap (coil ADR in its low bit).
      if (!num_parseInt(v, byte) || byte < 0 || byte > 255) {
        error = "value " + v + " is not a byte (0..255) of the coil bitmap";
        return {};
      }
      w = static_cast<uint32_t>(byte);
    } else if (!parseWord16(v, w)) {
      error = "value " + v + " is not a 16-bit integer";
      return {};
    }
    words.push_back(w);
  }
  put16(f, r.transaction);
  put16(f, 0);
  put16(f, 0);  // length, filled last
  // A unit outside 1..247 is sent as 255.
  f.push_back(r.unit >= 1 && r.unit <= 247 ? static_cast<uint8_t>(r.unit) : 255);
  f.push_back(static_cast<uint8_t>(fc));
  put16(f, static_cast<uint32_t>(r.address));
  const auto qty = static_cast<uint32_t>(r.quantity);
  switch (fc) {
    // Read functions carry only the quantity; any values given are not sent.
    case 1: case 2: case 3: case 4: put16(f, qty); break;
    case 5:
    case 6:
      if (words.size() != 1) {
        error = "function code " + std::to_string(fc) + " takes exactly one value";
        return {};
      }
      // A coil is on with FF 00: the value 1 stands for it.
      put16(f, fc == 5 && words[0] == 1 ? 0xFF00 : words[0]);
      break;
    case 15: {
      // One bitmap byte per 8 coils, rounded up: CNT=10 needs 2 bytes, and the one-byte count caps
      // it at 255 bytes, that is 2040 coils.
      const uint32_t bytes = (qty + 7) / 8;
      if (bytes > 255) {
        error = "function code 15 takes at most 2040 coils";
        return {};
      }
      if (words.size() != bytes) {
        error = "function code 15 takes " + std::to_string(bytes) + " byte(s) of coil bitmap for CNT=" +
                std::to_string(qty) + ", not " + std::to_string(words.size()) + " value(s)";
        return {};
      }
      put16(f, qty);
      f.push_back(static_cast<uint8_t>(bytes));
      for (uint32_t b : words) f.push_back(static_cast<uint8_t>(b));
      break;
    }
    case 16:
      // The byte count must fit in one byte, so at most 127 registers; 3 registers give a byte
      // count of 6.
      if (words.size() != qty || qty * 2 > 255) {
        error = "function code 16 needs one value for each of 1..127 registers";
        return {};
      }
      put16(f, qty);
      f.push_back(static_cast<uint8_t>(qty * 2));
      for (uint32_t w : words) put16(f, w);
      break;
  }
  setLength(f);
  return f;
}

// Returns "" when the reply fits the request, else an error text ending in a space. Header fields
// are compared in order; withData false stops after the function code.
std::string mb_checkReply(const TopArrOfByte& req, const TopArrOfByte& reply, bool withData,
                          TopArrOfAnsiString& values) {
  values.clear();
  if (reply.size() < 8 || req.size() < 8) return "reply data minimum length error ";
  if (get16(reply, 0) != get16(req, 0)) return "transaction identifier error ";
  if (get16(reply, 2) != get16(req, 2)) return "protocol identifier error ";
  if (reply[6] != req[6]) return "wrong unit identifier ";
  // A set high bit marks an exception reply from the device.
  if (reply[7] & 0x80) return "function code error ";
  if (reply[7] != req[7]) return "wrong function code ";
  if (!withData) return "";
  if (get16(reply, 4) != reply.size() - 6) return "reply data length error ";
  const int fc = reply[7];
  // Write replies (5, 6, 15, 16) are not checked beyond the header and length.
  if (fc < 1 || fc > 4) return "";
  // A read reply's byte count (offset 8) must cover exactly the bytes after it.
  if (reply.size() < 9 || req.size() < 12 || reply.size() != 9 + size_t{reply[8]})
    return "reply function data length error ";
  const uint32_t bc = reply[8];
  const uint32_t qty = get16(req, 10);
  if (fc <= 2) {
    // A coil read of CNT=10 needs 2 data bytes; each byte goes out as its decimal value.
    if (bc != (qty + 7) / 8) return "reply number of item error ";
    for (size_t i = 9; i < reply.size(); ++i) values.push_back(std::to_string(reply[i]));
  } else {
    // Each register becomes an unsigned decimal 0..65535.
    if (bc != qty * 2) return "reply number of item error ";
    for (size_t i = 9; i + 1 < reply.size(); i += 2) values.push_back(std::to_string(get16(reply, i)));
  }
  return "";
}

// The last HR_ADR= parameter wins, upper-cased and split at the last colon and the last dot before
// it, so "PLANT.REGS.10:20" gives DIM PLANT.REGS, start 10, count 20. Anything malformed leaves
// valid false.
TmbMapping mb_parseMapping(const TopArrOfAnsiString& rxParams) {
  TmbMapping m;
  std::string v;
  for (size_t i = 1; i < rxParams.size(); ++i) {
    std::string w;
    if (str_keyValue(rxParams[i], "HR_ADR=", w)) v = str_upper(w);
  }
  const size_t colon = v.rfind(':');
  const size_t dot = colon == std::string::npos ? std::string::npos : v.rfind('.', colon);
  if (dot == std::string::npos || dot == 0) return m;
  int64_t start = 0, count = 0;
  if (!num_parseInt(v.substr(dot + 1, colon - dot - 1), start) || !num_parseInt(v.substr(colon + 1), count))
    return m;
  if (start < 0 || count < 1 || count > 65536) return m;
  m.dim = v.substr(0, dot);
  m.start = start;
  m.count = count;
  m.valid = true;
  return m;
}

std::string mb_dimopReadLine(const std::string& dst, int64_t n) {
  return "DIMOP FL=e DST=" + dst + " I=" + std::to_string(n) + " OP= DST";
}

std::string mb_dimopCopyLine(const std::string& dst, int64_t n, const std::string& values) {
  return "DIMOP FL=e DST=" + dst + " I=" + std::to_string(n) + " SRCSTART= " + values + " =SRCEND OP=COPY SRC";
}

// The full frame size its header announces, or 0 while fewer than 6 bytes have come; a length
// field of 00 06 gives 12.
size_t mb_frameLength(const std::string& bytes) {
  if (bytes.size() < 6) return 0;
  return 6 + ((size_t{static_cast<uint8_t>(bytes[4])} << 8) | static_cast<uint8_t>(bytes[5]));
}

// Returns false with an empty frame (no reply at all) when the mapping is invalid, the frame is
// short, its length field is wrong or the address is beyond count; otherwise frame becomes the
// reply or an exception.
bool mb_serveFrame(const TmbMapping& map, TopArrOfByte& frame, std::string& text, const TmbReadFn& read) {
  text.clear();
  if (!map.valid || frame.size() < 10) {
    frame.clear();
    return false;
  }
  const int64_t address = get16(frame, 8);
  if (get16(frame, 4) != frame.size() - 6 || address >= map.count) {
    frame.clear();
    return false;
  }
  // The address is relative to the mapping: start 10 with address 3 names element 13 of the DIM.
  const int64_t index = map.start + address;
  const int64_t end = map.start + map.count;  // first element beyond the mapping
  const std::string target = map.dim + "." + std::to_string(index);
  const uint8_t fc = frame[7];
  if (fc == 3 && frame.size() == 12) {
    const int64_t qty = get16(frame, 10);
    // 125 registers fill the one-byte byte count of the reply.
    if (qty == 0 || qty > 125 || index + qty - 1 >= end) {
      exception(frame, kMbExAddress);
      return true;
    }
    // Without a read function the result is empty, fewer words than qty, so an exception follows.
    const std::string result = read ? read(mb_dimopReadLine(target, qty)) : "";
    TopArrOfAnsiString words;
    for (const auto& w : str_split(str_normalized(result), ' '))
      if (!w.empty()) words.push_back(w);
    // Fewer values than asked for: the mapping reaches beyond the DIM.
    if (words.size() != static_cast<size_t>(qty)) {
      exception(frame, kMbExAddress);
      return true;
    }
    TopArrOfByte r = replyHead(frame, 8);
    r.push_back(static_cast<uint8_t>(qty * 2));
    for (const auto& w : words) {
      int64_t v = 0;
      if (!num_parseInt(w, v)) {
        exception(frame, kMbExAddress);
        return true;
      }
      // Only the low 16 bits are sent: 70000 becomes 4464 and -1 becomes 0xFFFF.
      put16(r, static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFF));
    }
    setLength(r);
    frame.swap(r);
    return true;
  }
  // 13 bytes cover header, function, address, quantity and byte count; register data must follow.
  if (fc == 16 && frame.size() > 13) {
    const int64_t qty = get16(frame, 10);
    if (qty == 0 || index + qty - 1 >= end) {
      exception(frame, kMbExAddress);
      return true;
    }
    const size_t bc = frame[12];
    if (bc != static_cast<size_t>(qty) * 2 || frame.size() - 13 != bc) {
      exception(frame, kMbExFunction);
      return true;
    }
    TopArrOfAnsiString values;
    for (size_t i = 13; i + 1 < frame.size(); i += 2) values.push_back(std::to_string(get16(frame, i)));
    text = mb_dimopCopyLine(target, qty, str_join(values, " "));
    // The write reply echoes the first 12 bytes (header, function, address and quantity) with
    // length 6.
    TopArrOfByte r = replyHead(frame, 12);
    setLength(r);
    frame.swap(r);
    return true;
  }
  // Any other function, or a function-3 frame not exactly 12 bytes, gets this exception.
  exception(frame, kMbExFunction);
  return true;
}
