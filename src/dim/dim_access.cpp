// DIM addresses and element access.
#include <cmath>
#include <limits>
#include <type_traits>
#include <string_view>

#include "common/datetime.h"
#include "common/numbers.h"
#include "dim/dim_store.h"
#include "dim/dim_internal.h"
#include "dim/nuv_names.h"

namespace {

// Double to single the IEEE way: beyond the single range gives an infinity.
float toR32(double x) {
  // An out-of-range finite double is turned into an infinity explicitly, because a plain cast of
  // such a value to float is undefined behaviour in C++.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (x > kMax) return std::numeric_limits<float>::infinity();
  if (x < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);  // NaN stays NaN; in-range values round
}

// Fills every field from an unsigned or signed integer element.
void setFromUnsigned(TdimVal& v, uint64_t u) {
  // Every integer view takes the low bits of u, and the float and text views take the full value;
  // for example u = 300 gives asByte 44, asU16 300 and asStr "300".
  dim_valSetIntBits(v, u);
  v.asR64 = v.asDT = static_cast<double>(u);
  v.asR32 = static_cast<float>(u);
  v.asStr = num_strU(u);
}
void setFromSigned(TdimVal& v, int64_t s) {
  // The signed value is passed on as its two's-complement bits, so -1 gives asByte 255, asU64 all
  // ones and asI64 -1, while asStr keeps the sign.
  dim_valSetIntBits(v, static_cast<uint64_t>(s));
  v.asR64 = v.asDT = static_cast<double>(s);
  v.asR32 = static_cast<float>(s);
  v.asStr = num_str(s);
}

// The read table of data DIMs; caller holds dataMutex.
template <typename R>
void readData(const R& r, size_t i, TdimVal& v) {
  const auto& e = r.data[i];
  using E = typename R::Elem;
  // Each branch fills every view the element type can give: text elements are parsed into
  // whichever numeric views they fit, floats and dates derive their integer views from the double,
  // and integers go through the signed or unsigned setter.
  if constexpr (R::kType == TdimType::Str) {
    dim_valSetText(v, e);
  } else if constexpr (R::kType == TdimType::R32) {
    dim_valSetFloat(v, e);
    // asR32 is set straight from the stored single, and its text uses the single-precision form
    // rather than the double one.
    v.asR32 = e;
    v.asStr = dim_floatText32(e);
  } else if constexpr (R::kType == TdimType::R64) {
    dim_valSetFloat(v, e);
    v.asStr = dim_floatText(e);
  } else if constexpr (R::kType == TdimType::DT) {
    dim_valSetFloat(v, e);
    // A stored value outside the years 1..9999 has no date text: it reads as
    // the listing's format error.
    v.asStr = dt_valid(e) ? dt_stamp(e) : "Error: DIM " + r.name + " format error.";
  } else if constexpr (std::is_signed_v<E>) {
    setFromSigned(v, e);
  } else {
    setFromUnsigned(v, e);
  }
}

template <typename R>
void writeData(R& r, size_t i, const TdimVal& v) {
  // Only the view that matches the element type is taken, so the caller must have filled that
  // view; for example a BYTE DIM stores asByte and ignores asI64 and asStr.
  auto& e = r.data[i];
  constexpr TdimType k = R::kType;
  if constexpr (k == TdimType::Byte) e = v.asByte;
  else if constexpr (k == TdimType::I16) e = v.asI16;
  else if constexpr (k == TdimType::I32) e = v.asI32;
  else if constexpr (k == TdimType::I64) e = v.asI64;
  else if constexpr (k == TdimType::U16) e = v.asU16;
  else if constexpr (k == TdimType::U32) e = v.asU32;
  else if constexpr (k == TdimType::U64) e = v.asU64;
  else if constexpr (k == TdimType::R32) e = v.asR32;
  else if constexpr (k == TdimType::R64) e = v.asR64;
  else if constexpr (k == TdimType::DT) e = v.asDT;
  else e = v.asStr;
}

void setFromByte(TdimVal& v, uint8_t b) { setFromUnsigned(v, b); }

// The NUV interface items (two-part addresses); caller holds dataMutex.
enum class Item { FW, TXOK, SPEED, SPEEDSTR, ERRORS, PKT, NODE, STAT, STATSTR, PHASE, REPLY, CRC, None };
// The order must match the Item enum, because itemOf turns a position into an Item; None has no
// word, so any unmatched word maps to it.
constexpr std::string_view kItems[] = {"FW",   "TXOK",    "SPEED", "SPEEDSTR", "ERRORS", "PKT",
                                       "NODE", "STAT",    "STATSTR", "PHASE", "REPLY",  "CRC"};

Item itemOf(std::string_view w) {
  for (size_t i = 0; i < std::size(kItems); ++i)
    if (kItems[i] == w) return static_cast<Item>(i);
  return Item::None;
}

// Turns each blank into the given filler so that the text reads back as one word; the reply uses
// "___" and the status text uses "_".
std::string blanksTo(const std::string& s, const char* with) {
  std::string out = s;
  str_replaceAll(out, " ", with);
  return out;
}

// A false return means the word named no readable item; each readable item also fills the integer
// views, and REPLY's integer views are 0.
bool readItem(const TdimNuvStat& st, Item it, TdimVal& v) {
  switch (it) {
    case Item::FW: setFromByte(v, st.fw); return true;
    case Item::TXOK: setFromByte(v, st.txOk); return true;
    case Item::SPEED: setFromByte(v, st.speed); return true;
    case Item::SPEEDSTR:
      setFromByte(v, st.speed);
      // A speed code that has no name falls back to its number as text.
      v.asStr = st.speed < nuvSpeedNames.size() ? nuvSpeedNames[st.speed] : num_str(st.speed);
      return true;
    case Item::ERRORS: setFromByte(v, st.errors); return true;
    case Item::PKT: setFromByte(v, st.pkt); return true;
    case Item::NODE: setFromByte(v, st.node); return true;
    case Item::STAT: setFromByte(v, st.stat); return true;
    case Item::STATSTR:
      setFromByte(v, st.stat);
      v.asStr = blanksTo(st.statStr, "_");
      return true;
    case Item::PHASE: setFromByte(v, st.phase); return true;
    case Item::REPLY:
      setFromByte(v, 0);
      v.asStr = blanksTo(st.reply, "___");
      return true;
    case Item::CRC: setFromByte(v, st.crc); return true;
    default: return false;
  }
}

// Only NODE, STAT, PHASE, REPLY and CRC can be written; every other item, including None, returns
// false.
bool writeItem(TdimNuvStat& st, Item it, const TdimVal& v) {
  switch (it) {
    case Item::NODE: st.node = v.asByte; return true;
    // Writing STAT recomputes firmware, TxOk, speed, errors, packet flag and the status text from
    // the one byte.
    case Item::STAT: nuv_applyStatusByte(st, v.asByte); return true;
    case Item::PHASE:
      // Only the texts "0" and "1" change the phase; any other text is accepted and leaves it as
      // it was.
      if (v.asStr == "0") st.phase = 0;
      if (v.asStr == "1") st.phase = 1;
      return true;
    case Item::REPLY: st.reply = v.asStr; return true;
    case Item::CRC: {
      int64_t n;
      if (!dim_textToSigned(v.asStr, n)) return false;
      // A CRC text that is not a number fails, while a number outside 0..6 still succeeds but
      // leaves crc unchanged.
      if (n >= 0 && n <= 6) st.crc = static_cast<uint8_t>(n);
      return true;
    }
    default: return false;
  }
}

// Runs onNuv(byte) or onData(record, index) on element `index` under the
// DIM's data lock; false when the index is out of range.
template <typename N, typename D>
bool withElem(TdimH& d, int64_t index, N onNuv, D onData) {
  // The lock is held while the callback runs, so readData and writeData see a stable element.
  std::lock_guard<std::mutex> g(d.dataMutex);
  // For a NUV DIM the index is the flat event-byte number, bounded by kNuvEventBytes rather than
  // by a data vector.
  if (auto* nuv = dim_as<TdimNuv>(&d)) {
    if (index < 0 || index >= kNuvEventBytes) return false;
    onNuv(nuv->events.bytes()[index]);
    return true;
  }
  // ok stays false when the index is out of range, and the callback is then never called.
  bool ok = false;
  dim_visitData(d, [&](auto& r) {
    if (index < 0 || static_cast<uint64_t>(index) >= r.data.size()) return;
    onData(r, static_cast<size_t>(index));
    ok = true;
  });
  return ok;
}

bool elemRead(TdimH& d, int64_t index, TdimVal& v) {
  return withElem(
      d, index, [&](uint8_t& b) { setFromByte(v, b); }, [&](auto& r, size_t i) { readData(r, i, v); });
}

bool elemWrite(TdimH& d, int64_t index, const TdimVal& v) {
  return withElem(
      d, index, [&](uint8_t& b) { b = v.asByte; }, [&](auto& r, size_t i) { writeData(r, i, v); });
}

// The change stamp is taken in UTC and stored atomically, so the listing can read it without the
// data lock.
void markChanged(TdimH& d) { d.changed.store(dt_nowUtc()); }

}  // namespace

// ---- parsed addresses ----

void dim_normAddress(std::string& out, const std::string& address) {
  // The space normaliser runs only when some character is a blank or a control character;
  // otherwise the text is copied as it is, and then ASCII letters are upper-cased.
  bool blank = false;
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 32) {
      blank = true;
      break;
    }
  if (blank)
    str_normalizeSpaces(out, address);
  else
    out = address;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

// Counts every part even beyond maxParts, so the caller can reject an address with too many parts;
// for example "A.B.C" with maxParts 2 fills A and B and returns 3. An empty text gives one empty
// part, and "A." gives two parts.
int dim_splitAddress(std::string_view a, std::string_view* parts, int maxParts) {
  int n = 0;
  size_t start = 0;
  while (true) {
    size_t p = a.find('.', start);
    std::string_view part = a.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (n < maxParts) parts[n] = part;
    ++n;
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return n;
}

// Fails if any one of the three names is unknown.
bool dim_nuvByteOf(std::string_view ev, std::string_view node, std::string_view item, int& flat) {
  int e = str_indexOf(nuvEventNames, ev);
  int n = str_indexOf(nuvAddrNodeNames, node);
  int i = str_indexOf(nuvDataNames, item);
  if (e < 0 || n < 0 || i < 0) return false;
  flat = nuv_flatIndex(e, n, i);
  return true;
}

// ---- access ----

bool dim_accessElement(const std::string& address, TdimVal& val, char mode) {
  bool read = mode == 'R' || mode == 'r';
  bool write = mode == 'W' || mode == 'w';
  // Any other mode letter fails before the address is parsed.
  if (!read && !write) return false;
  try {
    std::string a;
    dim_normAddress(a, address);
    std::string_view parts[5];
    int n = dim_splitAddress(a, parts, 5);
    // A bare name without a dot addresses no element.
    if (n < 2) return false;
    TdimPtr d = dim_findView(parts[0]);
    if (!d) return false;
    // The type name is set even when the access then fails.
    val.typeName = d->typeName;
    bool ok = false;
    if (d->isData()) {
      // A data DIM takes only the NAME.INDEX form.
      if (n != 2) return false;
      int64_t idx;
      if (!num_parseInt(parts[1], idx)) return false;
      ok = read ? elemRead(*d, idx, val) : elemWrite(*d, idx, val);
    } else {
      auto& nuv = static_cast<TdimNuv&>(*d);
      // A NUV address has three forms: four parts name one event byte, three parts name a node's
      // password slot, and two parts name an interface item.
      if (n == 4) {
        int flat;
        if (!dim_nuvByteOf(parts[1], parts[2], parts[3], flat)) return false;
        ok = read ? elemRead(nuv, flat, val) : elemWrite(nuv, flat, val);
      } else if (n == 3) {
        int k = str_indexOf(nuvPwdNames, parts[2]);
        int node = str_indexOf(nuvAddrNodeNames, parts[1]);
        if (k < 0 || node < 0) return false;
        std::lock_guard<std::mutex> g(nuv.dataMutex);
        // There are four slots per node; for example node 2 with password word 1 uses slot 9.
        std::string& slot = nuv.pwd[static_cast<size_t>(node * 4 + k)];
        if (read)
          val.asStr = slot;
        else
          slot = val.asStr;
        ok = true;
      } else if (n == 2) {
        // An unknown word gives Item::None, which both readItem and writeItem reject.
        Item it = itemOf(parts[1]);
        {
          std::lock_guard<std::mutex> g(nuv.dataMutex);
          ok = read ? readItem(nuv.ifStat, it, val) : writeItem(nuv.ifStat, it, val);
        }
        // STAT carries the interface's TxOk: a transmit side waiting for it
        // in phase mode looks again now.
        if (ok && write && it == Item::STAT) nuv.tx().wake();
      }
    }
    // The change stamp moves only after a successful write.
    if (ok && write) markChanged(*d);
    return ok;
  } catch (...) {
    // Any exception, such as an allocation failure, is reported as a failed access.
    return false;
  }
}

TdimAdrData dim_resolveAddress(const std::string& address) {
  TdimAdrData r;
  try {
    TdimVal scratch;
    // A full read first proves that the address names a readable element; the value read is thrown
    // away.
    if (!dim_accessElement(address, scratch, 'R')) return r;
    std::string a;
    dim_normAddress(a, address);
    std::string_view parts[5];
    int n = dim_splitAddress(a, parts, 5);
    TdimPtr d = dim_findView(parts[0]);
    if (!d) return r;
    r.name = std::string(parts[0]);
    r.dim = d;
    r.listIndex = dim_listIndexOf(r.name);
    r.typeName = d->typeName;
    if (d->isData()) {
      // An empty DIM gives highIndex -1, so no index passes the range check below.
      r.highIndex = d->dataLen() - 1;
      r.isData = true;
      int64_t idx;
      // invalid is cleared only for an in-range two-part address; a NUV DIM needs the four-part
      // event form, so its password and interface-item addresses stay invalid here.
      if (n == 2 && num_parseInt(parts[1], idx) && idx >= 0 && idx <= r.highIndex) {
        r.elemIndex = static_cast<int32_t>(idx);
        r.invalid = false;
      }
    } else {
      r.highIndex = kNuvEventBytes - 1;
      r.isData = false;
      int flat;
      if (n == 4 && dim_nuvByteOf(parts[1], parts[2], parts[3], flat)) {
        r.elemIndex = flat;
        r.invalid = false;
      }
    }
    if (r.listIndex < 0) r.invalid = true;  // deleted meanwhile
  } catch (...) {
    r.invalid = true;
  }
  return r;
}

bool dim_readIntegerElem(TdimH& dim, int32_t index, int64_t& value, bool& beyond) {
  beyond = false;
  std::lock_guard<std::mutex> g(dim.dataMutex);
  bool ok = false;
  // Only the integer element types set ok; float, date, text and NUV DIMs leave it false.
  dim_visitData(dim, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    if constexpr (R::kType == TdimType::Byte || R::kType == TdimType::I16 || R::kType == TdimType::I32 ||
                  R::kType == TdimType::I64 || R::kType == TdimType::U16 || R::kType == TdimType::U32 ||
                  R::kType == TdimType::U64) {
      if (index < 0 || static_cast<uint64_t>(index) >= r.data.size()) return;
      const auto e = r.data[static_cast<size_t>(index)];
      // A U64 value above INT64_MAX wraps negative in value, so beyond flags it; for example 2^63
      // gives INT64_MIN with beyond true.
      if constexpr (R::kType == TdimType::U64) beyond = e > static_cast<uint64_t>(INT64_MAX);
      value = static_cast<int64_t>(e);
      ok = true;
    }
  });
  return ok;
}

bool dim_readElem(TdimH& dim, int32_t index, TdimVal& val) {
  val.typeName = dim.typeName;
  return elemRead(dim, index, val);
}

// Unlike dim_accessElement, this takes an already-found DIM and an index, and it stamps the change
// only on success.
bool dim_writeElem(TdimH& dim, int32_t index, const TdimVal& val) {
  if (!elemWrite(dim, index, val)) return false;
  markChanged(dim);
  return true;
}

// ---- conversions ----

bool dim_textToSigned(const std::string& text, int64_t& out) { return num_parseInt(text, out); }

bool dim_textToUnsigned(const std::string& text, uint64_t& out) {
  // A leading sign is refused here, so a text such as "-1" or "+1" is never accepted as an
  // unsigned value.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) return false;
  return num_parseUInt64(text, out);
}

// Each view keeps just the low bits it has room for; for example 0x12345 gives asByte 0x45 and
// asU16 0x2345, and 65535 gives asI16 -1.
void dim_valSetIntBits(TdimVal& v, uint64_t bits) {
  v.asByte = static_cast<uint8_t>(bits);
  v.asI16 = static_cast<int16_t>(static_cast<uint16_t>(bits));
  v.asI32 = static_cast<int32_t>(static_cast<uint32_t>(bits));
  v.asI64 = static_cast<int64_t>(bits);
  v.asU16 = static_cast<uint16_t>(bits);
  v.asU32 = static_cast<uint32_t>(bits);
  v.asU64 = bits;
}

void dim_valSetFloat(TdimVal& v, double x) {
  // All integer views come from the one num_floatToInt64 result, so a negative value shows up as
  // wrapped bits in the unsigned views.
  dim_valSetIntBits(v, static_cast<uint64_t>(num_floatToInt64(x)));
  v.asR32 = toR32(x);
  v.asR64 = x;
  v.asDT = x;
}

bool dim_textToDate(const std::string& text, double& out) {
  std::string_view parts[8];
  // A text must split into exactly seven dot-separated parts to be a date, so a plain number such
  // as "3.5" (two parts) never is.
  if (dim_splitAddress(text, parts, 8) != 7) return false;
  return dt_parseStamp(text, out);
}

// Views whose parse fails keep their earlier values; for example "abc" changes only asStr, and
// "-5" sets the signed views (asByte 251) but leaves the unsigned ones as they were.
void dim_valSetText(TdimVal& v, const std::string& text) {
  int64_t s;
  if (dim_textToSigned(text, s)) {
    uint64_t b = static_cast<uint64_t>(s);
    v.asByte = static_cast<uint8_t>(b);
    v.asI16 = static_cast<int16_t>(static_cast<uint16_t>(b));
    v.asI32 = static_cast<int32_t>(static_cast<uint32_t>(b));
    v.asI64 = s;
  }
  uint64_t u;
  if (dim_textToUnsigned(text, u)) {
    v.asU16 = static_cast<uint16_t>(u);
    v.asU32 = static_cast<uint32_t>(u);
    v.asU64 = u;
  }
  double f, day;
  bool isDate = dim_textToDate(text, day);
  // A numeric reading takes priority for the float views, and the date's day value fills them only
  // when the text is not a number; asDT is set only from a date.
  if (num_parseFloat(text, f)) {
    v.asR32 = toR32(f);
    v.asR64 = f;
  } else if (isDate) {
    v.asR32 = toR32(day);
    v.asR64 = day;
  }
  if (isDate) v.asDT = day;
  v.asStr = text;
}
