// DIM records and the shared DIM list.
#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "common/datetime.h"
#include "common/errors.h"
#include "dim/dim_store.h"
#include "dim/dim_internal.h"
#include "dim/nuv_names.h"
#include "interp/prepared.h"

namespace {

struct TtypeEntry {
  const char* word;
  TdimType type;
};
// Used in both directions, by dim_typeOf and dim_typeWord; None has no entry, so its word is "".
constexpr TtypeEntry kTypes[] = {
    {"BYTE", TdimType::Byte}, {"I16", TdimType::I16}, {"I32", TdimType::I32}, {"I64", TdimType::I64},
    {"U16", TdimType::U16},   {"U32", TdimType::U32}, {"U64", TdimType::U64}, {"R32", TdimType::R32},
    {"R64", TdimType::R64},   {"DT", TdimType::DT},   {"STR", TdimType::Str}, {"NUV", TdimType::Nuv},
};

// dimList in creation order, plus an index by (upper-case) name so that a
// lookup costs the same with 10 or 1000 DIMs.
struct TnameHash {
  using is_transparent = void;
  // Because the hash is transparent, together with equal_to<> it lets byName be searched with a
  // string_view without building a std::string.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TnameIndex = std::unordered_map<std::string, TdimPtr, TnameHash, std::equal_to<>>;

// items and byName must always hold the same records, so both are changed together under mutex.
struct TdimList {
  std::mutex mutex;
  std::vector<TdimPtr> items;
  TnameIndex byName;
};

TdimList& list() {
  static TdimList* l = new TdimList;  // never destroyed: threads may scan it at exit
  return *l;
}

// Being atomic, the hook can be set and called from different threads without the list lock; null
// means status 0.
std::atomic<TprocStatusFn> gProcStatus{nullptr};

// A DIM came into the list or left it: the prepared lines learn the name
// that came or went ("" all of them).
void listChanged(std::string_view upperName) {
  // Every caller shown here holds the list mutex, so this notification must not call back into the
  // list functions, whose std::mutex is not recursive.
  interp_dimListChanged(upperName);
}

}  // namespace

// The match is exact and case-sensitive, so "byte" gives None.
TdimType dim_typeOf(const std::string& typeWord) {
  for (const auto& t : kTypes)
    if (typeWord == t.word) return t.type;
  return TdimType::None;
}

const char* dim_typeWord(TdimType t) {
  for (const auto& e : kTypes)
    if (e.type == t) return e.word;
  return "";
}

bool dim_isDataType(TdimType t) { return t != TdimType::Nuv && t != TdimType::None; }

// Gives the element width in bytes of the multi-byte numeric types; BYTE, STR, NUV and None give
// 0, and the listing derives its hex width from this value.
int dim_swapSize(TdimType t) {
  switch (t) {
    case TdimType::I16:
    case TdimType::U16: return 2;
    case TdimType::I32:
    case TdimType::U32:
    case TdimType::R32: return 4;
    case TdimType::I64:
    case TdimType::U64:
    case TdimType::R64:
    case TdimType::DT: return 8;
    default: return 0;
  }
}

TdimH::TdimH(const std::string& n, TdimType t)
    : name(n),
      typeName(dim_typeWord(t)),
      type(t),
      created(dt_nowProc()),
      changed(dt_nowProc()) {
  tx().lastTime = dt_nowLocal();
  rx().lastTime = dt_nowLocal();
  // The transmit side of a NUV DIM starts with 100 ms between cycles; every other side starts with
  // 10 ms.
  tx().proc.sleepMs = t == TdimType::Nuv ? 100 : 10;
  rx().proc.sleepMs = 10;
  tx().log.lastSave = dt_nowProc();
  rx().log.lastSave = dt_nowProc();
}

// A NUV DIM always reports its fixed event-byte count; for a data DIM the vector size is read
// under the data lock, and the count stays 0 if the visitor does not run.
int32_t TdimH::dataLen() const {
  if (type == TdimType::Nuv) return kNuvEventBytes;
  int32_t n = 0;
  std::lock_guard<std::mutex> g(dataMutex);
  // The const_cast is needed because dim_visitData takes a non-const record; the lambda only reads
  // the size.
  dim_visitData(const_cast<TdimH&>(*this), [&](auto& r) { n = static_cast<int32_t>(r.data.size()); });
  return n;
}

// events{} zeroes every byte first; then, on the rx and sts pages, nodes 0 and 8 get io 3 and
// every other node gets 2.
TdimNuv::TdimNuv(const std::string& n) : TdimH(n, TdimType::Nuv), events{} {
  for (TnuvD* p : {&events.rx, &events.sts})
    for (int node = 0; node < kNuvNodes; ++node) p->node[node].io = (node == 0 || node == 8) ? 3 : 2;
}

TdimPtr dim_make(const std::string& nameAnyCase, TdimType type, int32_t size) {
  // The size is checked before anything is built; a size of 0 is allowed and gives an empty DIM.
  if (size < 0) throw ZError("dim", "EDimError", "negative DIM size");
  // Names are kept upper case: the list index, list scans and the listing
  // compare them exactly.
  const std::string name = str_upper(nameAnyCase);
  size_t n = static_cast<size_t>(size);
  switch (type) {
    case TdimType::Byte: return std::make_shared<TdimByte>(name, n);
    case TdimType::I16: return std::make_shared<TdimI16>(name, n);
    case TdimType::I32: return std::make_shared<TdimI32>(name, n);
    case TdimType::I64: return std::make_shared<TdimI64>(name, n);
    case TdimType::U16: return std::make_shared<TdimU16>(name, n);
    case TdimType::U32: return std::make_shared<TdimU32>(name, n);
    case TdimType::U64: return std::make_shared<TdimU64>(name, n);
    case TdimType::R32: return std::make_shared<TdimR32>(name, n);
    case TdimType::R64: return std::make_shared<TdimR64>(name, n);
    case TdimType::DT: return std::make_shared<TdimDT>(name, n);
    case TdimType::Str: return std::make_shared<TdimStr>(name, n);
    case TdimType::Nuv: return std::make_shared<TdimNuv>(name);
    default: throw ZError("dim", "EDimError", "DIM type not implemented");
  }
}

bool dim_add(TdimPtr dim) {
  if (!dim) return false;
  auto& l = list();
  // The key is upper-cased, so names that differ only in case count as duplicates.
  std::string key = str_upper(dim->name);
  std::lock_guard<std::mutex> g(l.mutex);
  if (l.byName.count(key)) return false;
  l.items.push_back(dim);
  // The listeners are told before the emplace, because key is moved from there and would be empty
  // afterwards.
  listChanged(key);
  l.byName.emplace(std::move(key), std::move(dim));
  return true;
}

// The removed record is returned so that the caller decides when it is released; nullptr means no
// such name.
TdimPtr dim_remove(const std::string& name) {
  auto& l = list();
  std::string key = str_upper(name);
  TdimPtr out;
  std::lock_guard<std::mutex> g(l.mutex);
  auto it = l.byName.find(key);
  if (it == l.byName.end()) return nullptr;
  out = it->second;
  l.byName.erase(it);
  listChanged(key);
  for (auto i = l.items.begin(); i != l.items.end(); ++i)
    if (*i == out) {
      l.items.erase(i);
      break;
    }
  return out;
}

bool dim_removeExact(const TdimPtr& dim) {
  if (!dim) return false;
  auto& l = list();
  std::lock_guard<std::mutex> g(l.mutex);
  auto it = l.byName.find(std::string_view(dim->name));
  // The pointer must match too, so a new DIM that took the same name is left untouched.
  if (it == l.byName.end() || it->second != dim) return false;
  l.byName.erase(it);
  listChanged(dim->name);
  auto at = std::find(l.items.begin(), l.items.end(), dim);
  if (at != l.items.end()) l.items.erase(at);
  return true;
}

TdimPtr dim_findView(std::string_view name) {
  auto& l = list();
  std::lock_guard<std::mutex> g(l.mutex);
  auto it = l.byName.find(name);
  return it == l.byName.end() ? nullptr : it->second;
}

// The given spelling is tried first; for example "abc" misses, is folded to "ABC" and is looked up
// again, while an upper-case miss is not looked up twice.
TdimPtr dim_find(const std::string& name) {
  // Names are stored upper case; fold the wanted one only when it differs.
  if (TdimPtr d = dim_findView(name)) return d;
  std::string key = str_upper(name);
  return key == name ? nullptr : dim_findView(key);
}

// The position in creation order comes from a linear scan; -1 means no such name.
int32_t dim_listIndexOf(const std::string& name) {
  auto& l = list();
  std::string key = str_upper(name);
  std::lock_guard<std::mutex> g(l.mutex);
  for (size_t i = 0; i < l.items.size(); ++i)
    if (l.items[i]->name == key) return static_cast<int32_t>(i);
  return -1;
}

// Copies the pointers, so the caller can walk the records without holding the list lock.
std::vector<TdimPtr> dim_snapshot() {
  auto& l = list();
  std::lock_guard<std::mutex> g(l.mutex);
  return l.items;
}

size_t dim_count() {
  auto& l = list();
  std::lock_guard<std::mutex> g(l.mutex);
  return l.items.size();
}

void dim_releaseAll() {
  auto& l = list();
  std::vector<TdimPtr> gone;
  TnameIndex goneIdx;
  {
    std::lock_guard<std::mutex> g(l.mutex);
    gone.swap(l.items);
    goneIdx.swap(l.byName);
    // An empty name tells the prepared lines that every DIM has gone.
    listChanged("");
  }
  // The records are released here, outside the list lock.
}

void dim_setProcStatusFn(TprocStatusFn fn) { gProcStatus.store(fn); }

int32_t dim_procStatus() {
  TprocStatusFn f = gProcStatus.load();
  return f ? f() : 0;
}

// Bits 0-2 hold the firmware, bit 3 TxOk, bits 4-5 the speed, bit 6 errors and bit 7 the packet
// flag; for example 0x9A gives fw 2, TxOk 1, speed 1, no errors and Pkt.
void nuv_applyStatusByte(TdimNuvStat& st, uint8_t s) {
  st.stat = s;
  st.fw = s & 7;
  st.txOk = (s >> 3) & 1;
  st.speed = (s >> 4) & 3;
  st.errors = (s >> 6) & 1;
  st.pkt = (s >> 7) & 1;
  // NODE takes any byte; only 0..15 have a name.
  std::string node = st.node < kNuvNodes ? nuvNodeNames[st.node] : std::to_string(st.node);
  st.statStr = node + " " + nuvSpeedNames[st.speed] + "b/s " + (st.pkt ? "Pkt" : "Raw") + " " +
               (st.errors ? "ERRORS" : "NOerrors") + " " + (st.txOk ? "TxOk" : "TxBusy") +
               " Firmware:" + std::to_string(st.fw);
}
