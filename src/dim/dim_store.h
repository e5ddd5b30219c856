// The DIM store: DIM records, the shared DIM list, addresses, element access
// and value text.
//
// Sharing rules (every thread follows them):
// - dimList is a vector of shared pointers under one mutex. Scans take a
//   snapshot (dim_snapshot) and work on the copy; a deleted DIM lives on until
//   the last holder drops its pointer, so nobody ever touches freed memory.
// - Element data (the `data` array of a data DIM; events, pwd and ifStat of a
//   NUV DIM) is guarded by the DIM's dataMutex.
// - Connection fields (each side's state, parameter list, kind row, link
//   object and opening note; txQueue, txInbox; the texts of each side's
//   thread block and the settings of its log) are guarded by the DIM's
//   linkMutex.
// - Command and status words, ready/busy/moving/show-back/turn flags, sleep
//   times, pass counters and time stamps are atomics and need no lock.
// - Never hold two DIM locks at once, and never hold one across a dispatcher
//   call, a print, a sleep or a link call.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/handover.h"
#include "common/text.h"
#include "common/wake.h"
#include "dim/dim_side.h"

// ---------------------------------------------------------------- types

enum class TdimType : uint8_t { Byte, I16, I32, I64, U16, U32, U64, R32, R64, DT, Str, Nuv, None };

// Type word ("BYTE", "I16", ... "STR", "NUV") to type; TdimType::None when unknown.
// The word is compared exactly (callers upper-case it).
TdimType dim_typeOf(const std::string& typeWord);
// The type word of a type ("" for None).
const char* dim_typeWord(TdimType t);
// One of the eleven data types.
bool dim_isDataType(TdimType t);
// Byte-order width of an element: 2 for I16/U16, 4 for I32/U32/R32,
// 8 for I64/U64/R64/DT; 0 for BYTE, STR and NUV (nothing to swap).
int dim_swapSize(TdimType t);

// ------------------------------------------------------------ DIM header

// The header of every DIM record. Records are made by dim_make and live in
// shared pointers only (not copyable, not movable).
struct TdimH {
  TdimH(const std::string& name, TdimType type);
  virtual ~TdimH() = default;
  TdimH(const TdimH&) = delete;
  TdimH& operator=(const TdimH&) = delete;

  const std::string name;      // upper case, unique
  const std::string typeName;  // BYTE, I16, ... STR or NUV
  const TdimType type;
  const double created;                  // process clock (UTC after PROC UTCTIME)
  std::atomic<double> changed;           // last data change; element writes set UTC
  TopArrOfAnsiString txQueue;            // linkMutex; lines the transmit thread sends
  TopArrOfAnsiString txInbox;            // linkMutex; lines put by SEND, at most 100
  THandover<std::string> show;           // showHanded / showPending / showReady
  std::atomic<bool> back{false};
  std::atomic<bool> backSym{false};
  std::atomic<bool> atTxTurn{false};
  // linkMutex: DIMDEL took the record out of use. No side opens and no
  // thread starts on it after that.
  bool deleted = false;

  // The two sides, indexed by side: 0 receive, 1 transmit.
  std::array<TdimSide, 2> sides;
  TdimSide& side(bool tx) { return sides[tx ? 1 : 0]; }
  const TdimSide& side(bool tx) const { return sides[tx ? 1 : 0]; }
  TdimSide& tx() { return sides[1]; }
  TdimSide& rx() { return sides[0]; }
  const TdimSide& tx() const { return sides[1]; }
  const TdimSide& rx() const { return sides[0]; }

  mutable std::mutex dataMutex;  // element data
  mutable std::mutex linkMutex;  // connection fields and queues
  std::mutex connMutex;          // one opening or closing of this DIM's sides at a time

  bool isData() const { return dim_isDataType(type); }
  bool isNuv() const { return type == TdimType::Nuv; }
  // Element count of a data DIM; 1728 for a NUV DIM.
  int32_t dataLen() const;
};

using TdimPtr = std::shared_ptr<TdimH>;

// -------------------------------------------------------- data DIM records

// A data DIM: the header followed by SIZE elements of one type (dataMutex).
template <TdimType K, typename E>
struct TdimData : TdimH {
  using Elem = E;
  static constexpr TdimType kType = K;
  TdimData(const std::string& n, size_t size) : TdimH(n, K), data(size) {}
  std::vector<E> data;
};

using TdimByte = TdimData<TdimType::Byte, uint8_t>;
using TdimI16 = TdimData<TdimType::I16, int16_t>;
using TdimI32 = TdimData<TdimType::I32, int32_t>;
using TdimI64 = TdimData<TdimType::I64, int64_t>;
using TdimU16 = TdimData<TdimType::U16, uint16_t>;
using TdimU32 = TdimData<TdimType::U32, uint32_t>;
using TdimU64 = TdimData<TdimType::U64, uint64_t>;
using TdimR32 = TdimData<TdimType::R32, float>;
using TdimR64 = TdimData<TdimType::R64, double>;
using TdimDT = TdimData<TdimType::DT, double>;
using TdimStr = TdimData<TdimType::Str, std::string>;

// The record as R when its type matches, else nullptr.
template <typename R>
R* dim_as(TdimH* d) {
  return d && d->type == R::kType ? static_cast<R*>(d) : nullptr;
}
template <typename R>
const R* dim_as(const TdimH* d) {
  return d && d->type == R::kType ? static_cast<const R*>(d) : nullptr;
}

// Calls f(record) with the data record of its own type (TdimByte&, ...
// TdimStr&); returns false for a NUV DIM.
template <typename F>
bool dim_visitData(TdimH& d, F&& f) {
  switch (d.type) {
    case TdimType::Byte: f(static_cast<TdimByte&>(d)); return true;
    case TdimType::I16: f(static_cast<TdimI16&>(d)); return true;
    case TdimType::I32: f(static_cast<TdimI32&>(d)); return true;
    case TdimType::I64: f(static_cast<TdimI64&>(d)); return true;
    case TdimType::U16: f(static_cast<TdimU16&>(d)); return true;
    case TdimType::U32: f(static_cast<TdimU32&>(d)); return true;
    case TdimType::U64: f(static_cast<TdimU64&>(d)); return true;
    case TdimType::R32: f(static_cast<TdimR32&>(d)); return true;
    case TdimType::R64: f(static_cast<TdimR64&>(d)); return true;
    case TdimType::DT: f(static_cast<TdimDT&>(d)); return true;
    case TdimType::Str: f(static_cast<TdimStr&>(d)); return true;
    default: return false;
  }
}

// ---------------------------------------------------------- NUV DIM record

// One node's 18 bytes.
struct TnuvDevD {
  uint8_t io, io1, io2, io3, swp, sw1, sw2, sw4, swn, swx, k1, k2, k3, anyIo, anySw, anyK, m1, m2;
};
// One event page: 16 node records indexed by the node's 4-bit address
// (d0, a1..a7, d8, b1..b7).
struct TnuvD {
  TnuvDevD node[16];
};
// The six event pages.
struct TdimNuvD {
  TnuvD rx, sts, prev, chg, up, dn;
  // Page e (0..5: RX STS PREV CHG UP DN).
  TnuvD& page(int e) { return (&rx)[e]; }
  const TnuvD& page(int e) const { return (&rx)[e]; }
  // Byte e * 288 + n * 18 + i (0..1727).
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
};

constexpr int kNuvItems = 18;
constexpr int kNuvNodes = 16;
constexpr int kNuvPages = 6;
constexpr int kNuvPageBytes = kNuvNodes * kNuvItems;   // 288
constexpr int kNuvEventBytes = kNuvPages * kNuvPageBytes;  // 1728
constexpr int kNuvPwds = 64;

static_assert(sizeof(TnuvDevD) == 18 && alignof(TnuvDevD) == 1);
static_assert(offsetof(TnuvDevD, io) == 0 && offsetof(TnuvDevD, swp) == 4 && offsetof(TnuvDevD, k1) == 10 &&
              offsetof(TnuvDevD, anyIo) == 13 && offsetof(TnuvDevD, m1) == 16 && offsetof(TnuvDevD, m2) == 17);
static_assert(sizeof(TnuvD) == kNuvPageBytes);
static_assert(sizeof(TdimNuvD) == kNuvEventBytes);
static_assert(offsetof(TdimNuvD, sts) == 288 && offsetof(TdimNuvD, prev) == 576 && offsetof(TdimNuvD, chg) == 864 &&
              offsetof(TdimNuvD, up) == 1152 && offsetof(TdimNuvD, dn) == 1440);

// The interface status.
struct TdimNuvStat {
  uint8_t fw = 0;
  uint8_t txOk = 0;
  uint8_t speed = 0;
  uint8_t errors = 0;
  uint8_t pkt = 0;
  uint8_t node = 0;
  uint8_t stat = 0;
  std::string statStr;
  uint8_t phase = 0;
  std::string reply;
  uint8_t crc = 0;
};

// What a NUV transmit link did with one line it took.
struct TnuvTxRecord {
  uint64_t seq = 0;    // lines the links took on this DIM, this one included
  std::string line;    // the line as the link took it
  bool done = false;   // the link has finished with it
  bool sent = false;   // its frame left the port
};
// How many records a NUV DIM keeps (the newest).
constexpr size_t kNuvTxRecords = 16;

// A NUV DIM (events, pwd, ifStat and the transmit records under dataMutex).
struct TdimNuv : TdimH {
  static constexpr TdimType kType = TdimType::Nuv;
  explicit TdimNuv(const std::string& n);
  TdimNuvD events;
  std::array<std::string, kNuvPwds> pwd;  // slot node * 4 + k (ADMPWD IO1PWD IO2PWD IO3PWD)
  TdimNuvStat ifStat;
  // Woken each time the receive thread stores reply lines (the REPLY item),
  // for the one command at a time that waits for a device's answer.
  TwakeToken replyWake;
  // The transmit link's record of the last lines it took, newest last, for
  // a command that must know whether its line left the port; txChange is
  // told each time the link takes a line and each time it is done with one.
  std::deque<TnuvTxRecord> txRecords;
  uint64_t txTaken = 0;
  TeventCount txChange;
};

// Flat byte number of page e, node n, item i.
constexpr int nuv_flatIndex(int e, int n, int i) { return e * kNuvPageBytes + n * kNuvItems + i; }

// Stores status byte s into ifStat as a STAT write does: stat, fw, txOk,
// speed, errors, pkt and the status text (node name of the current node,
// speed, Raw/Pkt, NOerrors/ERRORS, TxBusy/TxOk, "Firmware:" fw). A node byte
// outside 0..15 is named by its decimal number. Caller holds dataMutex.
void nuv_applyStatusByte(TdimNuvStat& st, uint8_t s);

// ---------------------------------------------------------------- the list

// Makes a record with every start value DIMNEW gives (NUV: io bytes of RX and
// STS set; data: `size` zero elements). Throws on an unknown type or a
// negative size. The record is complete before anyone else can see it.
TdimPtr dim_make(const std::string& name, TdimType type, int32_t size);
// Appends a DIM to dimList; false (nothing added) when its name exists.
bool dim_add(TdimPtr dim);
// Takes the DIM of that name out of dimList; returns it (nullptr when absent).
TdimPtr dim_remove(const std::string& name);
// Finds a DIM by name without regard to case (nullptr when absent).
TdimPtr dim_find(const std::string& name);
// Position of a DIM in dimList (-1 when absent).
int32_t dim_listIndexOf(const std::string& name);
// A copy of dimList, in list order, for scans.
std::vector<TdimPtr> dim_snapshot();
size_t dim_count();
// Releases the whole DIM list (the program's stop, a refused disclaimer).
// Records still held elsewhere live until their last holder lets go.
void dim_releaseAll();

// DIMDELALL runs only while the background process is stopped. The process
// module installs the function that tells its status word (0 = stopped);
// without one the process counts as stopped.
using TprocStatusFn = int32_t (*)();
void dim_setProcStatusFn(TprocStatusFn fn);
int32_t dim_procStatus();

// -------------------------------------------------- addresses and elements

// One value in every representation.
struct TdimVal {
  std::string typeName;
  uint8_t asByte = 0;
  int16_t asI16 = 0;
  int32_t asI32 = 0;
  int64_t asI64 = 0;
  uint16_t asU16 = 0;
  uint32_t asU32 = 0;
  uint64_t asU64 = 0;
  float asR32 = 0;
  double asR64 = 0;
  double asDT = 0;
  std::string asStr;
};

// A resolved address.
struct TdimAdrData {
  std::string name;
  std::string typeName;
  TdimPtr dim;
  int32_t listIndex = -1;
  int32_t highIndex = -1;  // SIZE - 1 of a data DIM, 1727 of a NUV DIM
  bool isData = false;
  int32_t elemIndex = -1;  // element index, or NUV flat byte number
  bool invalid = true;
};

// Reads (mode 'R'/'r') or writes ('W'/'w') one value by address:
// "DIM.INDEX", "DIM.EVENT.NODE.DATA", "DIM.NODE.PWD" or "DIM.ITEM" (NUV
// interface items). A read fills every field of val; a write stores the field
// of the DIM's type and sets `changed` to UTC now. False when nothing moved.
bool dim_accessElement(const std::string& address, TdimVal& val, char mode);
// Resolves an address (only element addresses and NUV page bytes resolve).
TdimAdrData dim_resolveAddress(const std::string& address);

// Element access on a DIM already in hand (bulk walks such as DIMOP):
// index is the element index of a data DIM or the flat byte of a NUV DIM.
// They lock the DIM's dataMutex; a write sets `changed`.
bool dim_readElem(TdimH& dim, int32_t index, TdimVal& val);
// The element of an integer DIM (BYTE .. U64) as a signed 64-bit number; a
// U64 value beyond the signed range comes as its bits with beyond set. False
// for another type or an index out of range.
bool dim_readIntegerElem(TdimH& dim, int32_t index, int64_t& value, bool& beyond);
// The data DIM element an address names ("NAME.INDEX" in any case, the index
// in range); false for any other address.
bool dim_dataElementOf(const std::string& address, TdimPtr& dim, int32_t& index);
// Whether an address has the form of a DIMSTAT item (or several words, or an
// FL= word), which the value reader offers to DIMSTAT even with no tables.
bool dim_hasStatForm(const std::string& address);
bool dim_writeElem(TdimH& dim, int32_t index, const TdimVal& val);

// The integer conversions of element values: optional sign, or "$" and hex
// digits. Signed: fails only beyond the signed 64-bit range. Unsigned: a sign
// makes it fail; the whole unsigned 64-bit range.
bool dim_textToSigned(const std::string& text, int64_t& out);
bool dim_textToUnsigned(const std::string& text, uint64_t& out);
// Fills every integer field with the low bits of a 64-bit pattern (signed
// values sign-extended first by the caller).
void dim_valSetIntBits(TdimVal& v, uint64_t bits);
// Fills every numeric field from a float: the floats take it, every integer
// field takes it truncated toward zero to a signed 64-bit integer (NaN gives
// 0, values beyond the range the nearest bound), then cut to its width.
void dim_valSetFloat(TdimVal& v, double x);
// The field-by-field conversion of a text (how STR elements read): each
// conversion that fails leaves its field as it was; asStr := text.
void dim_valSetText(TdimVal& v, const std::string& text);
// "YYYY.MM.DD.hh.nn.ss.zzz" (all seven parts) to a day count.
bool dim_textToDate(const std::string& text, double& out);

// -------------------------------------------------------------- value text

// General float text: at most 15 significant digits, "." separator.
std::string dim_floatText(double v);
// The same for a single: the fewest digits that give the single back.
std::string dim_floatText32(float v);
// The text of a value of the given DIM type under a format code ("" or an
// unknown code: the type's default text). Codes: NUV BYTE B I16 I I32 I64 U16
// U U32 U64 R32 R R64 DT STR S and H + each (hexadecimal).
std::string dim_valueText(const TdimVal& v, TdimType dimType, const std::string& code);
// The text of one DIM value as READ and EVAL show it: a DIMSTAT item, or an
// element or NUV item in the DIM's own type or the specifier [Q][H]CODE.
// False when nothing was found (result then empty, or two quotes with Q).
bool dim_readValueText(std::string& result, const std::string& address, const std::string& typeSpec);

// ---------------------------------------------------------------- listing

// Prints the DIM list (typeSpec empty) or one DIM with its data ("NAME" or, for a
// NUV DIM, "NAME.EVENT..."); cols < 1 means 4. Writes to the console sink.
void dim_showInfo(const std::string& typeSpec, int cols, bool hex);
