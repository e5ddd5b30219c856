// Reply frames of the WEQ device line: the check, the payload decoding and
// the stores into DIMs.
#include <type_traits>

#include "common/datetime.h"
#include "common/numbers.h"
#include "weq/weq_line.h"

namespace {

// A reply frame is 25 bytes; the buffer holds one more byte, at index 25, with the count that was
// received.
constexpr size_t kReplyLen = 25;

// Accepts only a 26-byte buffer whose count byte says 25 bytes came, with FA 18 at the head and F5
// at the end. The checksum byte must be the negated sum of bytes 0 to 23 without itself. Example:
// if those other bytes sum to 0x1234, b[2] must be 0xCC.
bool validBuffer(const TopArrOfByte& b) {
  if (b.size() != kReplyLen + 1 || b[25] != kReplyLen || b[0] != 0xFA || b[1] != 0x18 || b[24] != 0xF5) return false;
  unsigned sum = 0;
  for (size_t i = 0; i < 24; ++i)
    if (i != 2) sum += b[i];
  return b[2] == static_cast<uint8_t>(-sum & 0xFF);
}

// Stores integer values into a data DIM from index on, under one lock; each
// element type takes the value as a conversion of the integer would.
void storeValues(TdimH& d, int32_t index, const std::vector<int64_t>& values) {
  // One lock covers every element, so a reader of the DIM sees all the new values together or none
  // of them.
  std::lock_guard<std::mutex> g(d.dataMutex);
  dim_visitData(d, [&](auto& rec) {
    using E = typename std::decay_t<decltype(rec)>::Elem;
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t at = static_cast<size_t>(index) + i;
      // Values that would land past the DIM's end are dropped without an error.
      if (at >= rec.data.size()) break;
      // A string element gets the decimal text. An integer element is cast through uint64_t, so -1
      // stored into an 8-bit unsigned element becomes 255.
      if constexpr (std::is_same_v<E, std::string>)
        rec.data[at] = num_str(values[i]);
      else if constexpr (std::is_floating_point_v<E>)
        rec.data[at] = static_cast<E>(values[i]);
      else
        rec.data[at] = static_cast<E>(static_cast<uint64_t>(values[i]));  // cut to the element's width
    }
  });
  // The change time is set after the lock is released, and it is set even when no value fitted.
  d.changed.store(dt_nowUtc());
}

// Decimal values of bytes from..to (both ends included), joined by single spaces.
std::string numbers(const TopArrOfByte& b, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i <= to; ++i) {
    if (!s.empty()) s += ' ';
    s += std::to_string(b[i]);
  }
  return s;
}

std::string chars(const TopArrOfByte& b, size_t from, size_t to) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to) + 1);
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The decoded payload; quoted is set for an "RS" text (kept as it is).
bool decodePayload(const TopArrOfByte& b, std::string& out, bool& quoted) {
  quoted = false;
  out.clear();
  // D replies: DR gives bytes 8 to 23, D0 gives bytes 6 to 23, and D1 gives bytes 6 to 9 followed
  // by seven big-endian 16-bit words (bytes 1 and 2 give 258). Any other D kind still succeeds,
  // with empty text.
  if (b[4] == 'D') {
    if (b[5] == 'R') {
      out = numbers(b, 8, 23);
    } else if (b[5] == '0') {
      out = numbers(b, 6, 23);
    } else if (b[5] == '1') {
      out = numbers(b, 6, 9);
      for (size_t i = 10; i < 24; i += 2) out += " " + std::to_string(b[i] * 256 + b[i + 1]);
    }
    return true;
  }
  // Only D and "C " replies are known. Anything else makes the caller answer ERR.
  if (b[4] != 'C' || b[5] != ' ') return false;
  const std::string c = chars(b, 6, 7);
  if (c == "RS") {
    const std::string s = chars(b, 11, 18);
    // An all-blank text comes out as '', so the quoted form never vanishes.
    out = s == std::string(8, ' ') ? "''" : "'" + s + "'";
    quoted = true;
  } else if (c == "GI" || c == "GU" || c == "RI" || c == "RU") {
    // The integer field is bytes 12 to 16, or 12 to 17 when a minus sign leads, so that all five
    // digits stay.
    out = chars(b, 12, b[12] == '-' ? 17 : 16);
  } else if (c == "GB" && isDigit(b[11])) {
    // A bit reply gives byte 13 only when the bit digit is 0 to 7 and byte 13 is '0' or '1';
    // otherwise the text stays empty.
    if (b[11] <= '7' && (b[13] == '0' || b[13] == '1')) out = std::string(1, static_cast<char>(b[13]));
  } else if ((c == "GB" || c == "RB") && b[11] == ' ') {
    out = chars(b, 12, 14);
  }
  // A C reply with an unknown code also succeeds, with empty text.
  return true;
}

}  // namespace

void weq_storeRaw(TdimH& dim, const TopArrOfByte& buffer) {
  if (!dim.isData() || dim.dataLen() < 26 || buffer.size() < 26) return;
  std::vector<int64_t> v(buffer.begin(), buffer.begin() + 26);
  storeValues(dim, 0, v);
}

std::string weq_decodeReply(std::string& text, TdimH& dim, const std::string& destination,
                            const TopArrOfByte& buffer) {
  (void)dim;
  text = "ERR";
  if (!validBuffer(buffer)) return text;
  TdimPtr dst;
  int64_t index = 0;
  if (!destination.empty()) {
    TopArrOfAnsiString parts = str_split(destination, '.');
    // The destination needs exactly one dot and a non-negative integer index. Anything else
    // answers ERR before the payload is decoded.
    if (parts.size() != 2 || !num_parseInt(parts[1], index) || index < 0) return text;
    dst = dim_find(str_upper(parts[0]));
    // Only a data DIM takes values; its type decides how below.
    if (!dst || !dst->isData() || index >= dst->dataLen()) return text;
  }
  std::string decoded;
  bool quoted = false;
  if (!decodePayload(buffer, decoded, quoted)) return text;
  // Collapsing runs of blanks makes the split below give one word per value. Quoted text keeps its
  // inner blanks.
  if (!quoted) str_normalizeSpaces(decoded, decoded);
  if (dst) {
    const int32_t at = static_cast<int32_t>(index);
    // Quoted text goes whole into one string element. In any other DIM type it takes the word path
    // below.
    if (quoted && dst->type == TdimType::Str) {
      {
        std::lock_guard<std::mutex> g(dst->dataMutex);
        static_cast<TdimStr&>(*dst).data[static_cast<size_t>(at)] = decoded;
      }
      dst->changed.store(dt_nowUtc());
    } else if (!decoded.empty()) {
      TopArrOfAnsiString words = str_split(decoded, ' ');
      // The word count, including words that will not parse, must fit from index on. Example: 16
      // words at index 10 of a 20-element DIM answer ERR.
      if (static_cast<int64_t>(words.size()) > dst->dataLen() - index) return text;
      std::vector<int64_t> values;
      for (const std::string& w : words) {
        int64_t v = 0;
        if (!num_parseInt(w, v)) break;  // the first value that is no number ends the storing
        values.push_back(v);
      }
      if (!values.empty()) storeValues(*dst, at, values);
    }
  }
  // The decoded text is returned even when nothing was stored.
  text = decoded;
  return text;
}
