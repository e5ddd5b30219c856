// The DIM store's commands: DIMNEW, DIMDEL, DIMDELALL, DIMSTAT, DIMSWAP.
#include <algorithm>

#include "common/datetime.h"
#include "common/numbers.h"
#include "dim/dim_store.h"
#include "dim/dim_internal.h"
#include "interp/interp.h"

namespace {

// Inclusive upper bound for DIMNEW's SIZE=. Values from 0 to 1000 are accepted; anything outside
// that range, or any text that does not parse, is reported as parameter error "2".
constexpr int64_t kMaxDimSize = 1000;

// The LIST, LIST=, LISTH= and LISTSPLIT= words shared by DIMNEW and DIMDEL.
struct TlistWords {
  // Column count used by a later LIST= or LISTH=. Words are handled in order, so a LISTSPLIT= that
  // comes after a LIST= word has no effect on it. An unparsable value, or one outside the int32
  // range, sets it to 0.
  int cols = 0;
  // Returns true for every list word, even when output is off, so the caller does not report the
  // word as unknown. A bare LIST always shows all DIMs in 4 columns and ignores cols.
  bool handle(const TcmdArgs& a, const std::string& w) {
    std::string v;
    if (str_equalsCi(w, "LIST")) {
      if (a.outputOn()) dim_showInfo("", 4, false);
      return true;
    }
    if (str_keyValue(w, "LISTSPLIT=", v)) {
      int64_t n;
      cols = num_parseInt(v, n) && n >= INT32_MIN && n <= INT32_MAX ? static_cast<int>(n) : 0;
      return true;
    }
    if (str_keyValue(w, "LISTH=", v)) {
      if (a.outputOn()) dim_showInfo(str_upper(v), cols, true);
      return true;
    }
    if (str_keyValue(w, "LIST=", v)) {
      if (a.outputOn()) dim_showInfo(str_upper(v), cols, false);
      return true;
    }
    return false;
  }
};

// Takes the record out of use when neither side is connected or runs a
// thread. Under the link lock, where COM opens sides and starts threads, so a
// COM running meanwhile on another thread either came first (and the DIM is
// busy) or finds the record deleted.
enum class Tclaim { claimed, busy, gone };
Tclaim claimForDelete(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  if (d.deleted) return Tclaim::gone;
  // A side counts as in use when it is connected or when its process status is not 0; procText
  // shows 0 as OFF.
  if (d.tx().isOn() || d.tx().proc.status.load() != 0 || d.rx().isOn() || d.rx().proc.status.load() != 0)
    return Tclaim::busy;
  // The flag is set under the same lock that COM uses to open sides, so a later connect finds the
  // record marked deleted.
  d.deleted = true;
  return Tclaim::claimed;
}

// Clears the claim again when the record could not be taken out of the list, so the DIM stays
// usable.
void unclaim(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  d.deleted = false;
}

// Names the process states 0 to 3; any other code is shown as its number, so 7 shows as "7".
std::string procText(int32_t s) {
  switch (s) {
    case 0: return "OFF";
    case 1: return "INIT";
    case 2: return "RUN";
    case 3: return "ERR";
    default: return std::to_string(s);
  }
}

// Reverses, in place, the order of the n bytes of one element that starts at p.
void reverseBytes(uint8_t* p, int n) { std::reverse(p, p + n); }

}  // namespace

// Matches the item exactly and case-sensitively; cmd_dimStat upper-cases the address before the
// item reaches this function.
bool dim_isStatItem(std::string_view item) {
  static constexpr std::string_view kItems[] = {"TYPE",   "CRT",    "CHG",    "RXCONN", "TXCONN",
                                                "RXPROC", "TXPROC", "RXQLEN", "TXQLEN", "DATALEN"};
  for (std::string_view k : kItems)
    if (k == item) return true;
  return false;
}

// Returns "-1" for an unknown item. With text set, the result is the readable form (a date stamp,
// ON/OFF, a state name); otherwise it is a number as text.
std::string dim_statItem(const TdimH& d, const std::string& item, bool text) {
  if (!dim_isStatItem(item)) return "-1";
  if (item == "TYPE") return d.typeName;
  if (item == "CRT") return text ? dt_stamp(d.created) : dim_floatText(d.created);
  if (item == "CHG") {
    // The change time is atomic and is read once, so both output forms come from the same value.
    double c = d.changed.load();
    return text ? dt_stamp(c) : dim_floatText(c);
  }
  if (item == "RXCONN" || item == "TXCONN") {
    bool on;
    {
      // The connection state is read under linkMutex, the lock COM holds while it opens sides.
      std::lock_guard<std::mutex> g(d.linkMutex);
      on = d.side(item == "TXCONN").isOn();
    }
    return text ? (on ? "ON" : "OFF") : (on ? "1" : "0");
  }
  if (item == "RXPROC" || item == "TXPROC") {
    // The process status is atomic, so no lock is taken here.
    int32_t s = (item == "RXPROC" ? d.rx().proc : d.tx().proc).status.load();
    return text ? procText(s) : std::to_string(s);
  }
  if (item == "RXQLEN") return std::to_string(d.rx().cmd.handedCount());
  if (item == "TXQLEN") {
    // The TX queue is read under linkMutex, which guards it together with the connection state.
    std::lock_guard<std::mutex> g(d.linkMutex);
    return std::to_string(d.txQueue.size());
  }
  if (item == "DATALEN") return std::to_string(d.dataLen());
  return "-1";
}

// Words are read from index 1 on; index 0 is the command word. SIZE defaults to 100 elements.
void cmd_dimNew(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  TlistWords list;
  std::string name, type, v;
  int64_t size = 100;
  bool sizeError = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words shared by all commands go first; when one of them stops the command (for example a
    // help request), nothing is created.
    if (a.common(w)) {
      if (a.stopped()) return;
      continue;
    }
    if (list.handle(a, w)) continue;
    if (str_keyValue(w, "NAME=", v) || str_keyValue(w, "N=", v)) {
      name = str_upper(v);
    } else if (str_keyValue(w, "TYPE=", v) || str_keyValue(w, "T=", v)) {
      type = str_upper(v);
    } else if (str_keyValue(w, "SIZE=", v) || str_keyValue(w, "S=", v)) {
      // An empty SIZE= is skipped and keeps the size set so far, 100 unless an earlier SIZE=
      // changed it.
      if (v.empty()) continue;
      int64_t n;
      // For example, SIZE=1001, SIZE=-1 and SIZE=abc each set sizeError and report error "2".
      if (!num_parseInt(v, n) || n < 0 || n > kMaxDimSize) {
        sizeError = true;
        a.paramError(w, "2");
      } else {
        size = n;
      }
    } else {
      a.paramError(w, "1");
    }
  }
  // A bad SIZE=, a missing NAME= or TYPE=, or a name starting with '_' ends the command without a
  // message.
  if (!a.run || sizeError || name.empty() || type.empty() || name[0] == '_') return;
  // This early check only gives the message sooner; dim_add checks the name again, because another
  // thread may add it in between.
  if (dim_find(name)) {
    a.print("...error creating new DIM: " + name + " already exists.");
    return;
  }
  a.print("...creating new DIM " + name + ":" + type + "....");
  TdimType t = dim_typeOf(type);
  if (t == TdimType::None) {
    a.print("...error creating new DIM: type " + type + " not implemented.");
    return;
  }
  // Any exception thrown while building the record is turned into the generic creation error.
  try {
    TdimPtr d = dim_make(name, t, static_cast<int32_t>(size));
    if (!dim_add(d)) {
      // Another thread created the name in the meantime.
      a.print("...error creating new DIM: " + name + " already exists.");
      return;
    }
  } catch (...) {
    a.print("...error creating new DIM " + name);
    return;
  }
  a.print("...new DIM " + name + ":" + type + " created.");
}

void cmd_dimDel(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  TlistWords list;
  std::string name, v;
  // examine passes each word to the lambda; a false return leaves the word unhandled, and a false
  // result from examine ends the command.
  if (!a.examine([&](const std::string& w) {
        if (list.handle(a, w)) return true;
        if (str_keyValue(w, "NAME=", v) || str_keyValue(w, "N=", v)) {
          name = str_upper(v);
          return true;
        }
        return false;
      }))
    return;
  if (!a.run || name.empty()) return;
  TdimPtr d = dim_find(name);
  // An unknown name is treated like a record that is already deleted.
  const Tclaim claim = d ? claimForDelete(*d) : Tclaim::gone;
  if (claim == Tclaim::gone) {
    a.print("...error deleting DIM: " + name + " no exists");
    return;
  }
  if (claim == Tclaim::busy) {
    a.print("...error deleting DIM " + name + ". RX/TX process still running or connected.");
    return;
  }
  try {
    a.print("...deleting DIM " + name);
    // The type name is copied before removal, because the record may be freed at reset.
    std::string type = d->typeName;
    // Only the record checked above leaves the list: had another thread
    // deleted it and made a new DIM of that name meanwhile, the new one stays.
    bool removed = dim_removeExact(d);
    // The claim is undone on failure; otherwise the record would stay marked deleted while it is
    // still listed.
    if (!removed) {
      unclaim(*d);
      a.print("...error deleting DIM " + name);
      return;
    }
    // The record is freed here unless another thread still holds it; then
    // it goes when that holder lets go.
    d.reset();
    a.print("...DIM " + name + ":" + type + " deleted");
  } catch (...) {
    a.print("...error deleting DIM " + name);
  }
}

// LIST only shows the DIMs and skips deletion. A non-zero dim_procStatus also skips deletion,
// without a message.
void cmd_dimDelAll(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  bool listOnly = false;
  if (!a.examine([&](const std::string& w) {
        if (!str_equalsCi(w, "LIST")) return false;
        listOnly = true;
        if (a.outputOn()) dim_showInfo("", 4, false);
        return true;
      }))
    return;
  if (!a.run || listOnly || dim_procStatus() != 0) return;
  // Each DIM of the list as it stands is tried once, so a DIM that refuses
  // deletion cannot keep the loop going.
  std::vector<TdimPtr> snap = dim_snapshot();
  // When output is off, fl=e is added to each generated dimdel line.
  std::string prefix = a.outputOn() ? "dimdel name=" : "dimdel fl=e name=";
  // Each deletion runs as a full DIMDEL command, so it goes through the same claim and busy
  // checks.
  for (const auto& d : snap) interp_run(prefix + d->name);
  std::string left;
  // A DIM counts as left only when its own record is still listed under its name; a new DIM made
  // under that name in the meantime is not counted.
  for (const auto& d : snap)
    if (dim_find(d->name) == d) left += " " + d->name;
  if (!left.empty()) a.print("...error deleting all DIMs, not deleted:" + left);
}

// The result defaults to "-1". The first word that is not a flag becomes the address, and later
// words are ignored.
void cmd_dimStat(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "-1");
  bool text = false;
  std::string address;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (a.flagWord(w)) {
      if (a.stopped()) return;
      // The letters after the first three characters of the flag word decide the form; when both
      // are present, a lowercase s wins over S.
      std::string l = w.substr(3);
      if (l.find('s') != std::string::npos)
        text = false;
      else if (l.find('S') != std::string::npos)
        text = true;
      continue;
    }
    address = str_upper(w);
    break;
  }
  // HELP is checked before a.run, so help is printed even when the command would not run.
  if (address == "HELP") {
    a.printHelp();
    return;
  }
  if (!a.run) return;
  // The address is NAME.ITEM, or NAME.ITEM.S to force text; for example "D1.CHG.S" becomes parts
  // D1 and CHG with text on.
  TopArrOfAnsiString parts = str_split(address, '.');
  if (parts.size() == 3 && parts[2] == "S") {
    text = true;
    parts.pop_back();
  }
  std::string value = "-1";
  if (parts.size() == 2) {
    TdimPtr d = dim_find(parts[0]);
    if (!d)
      a.print("...error addressing DIM: " + parts[0] + " no exists");
    else
      value = dim_statItem(*d, parts[1], text);
  } else {
    a.print("...error DIM address format");
  }
  if (a.outputOn()) {
    // In text mode, "-1" is shown and returned as ERROR. Only the result changes when output is
    // on; with output off, text mode returns '-1'.
    std::string shown = text && value == "-1" ? "ERROR" : value;
    if (text) value = shown;
    a.print("..." + str_join(parts, ".") + ": " + shown);
  }
  // Text results are wrapped in single quotes, for example 'ON'.
  result = text ? "'" + value + "'" : value;
}

// Reverses the byte order of n consecutive elements starting at the resolved element index. I=
// must be a positive integer; without I=, n is the resolved highIndex plus one.
void cmd_dimSwap(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::string address, count, v;
  bool haveCount = false;
  if (!a.examine([&](const std::string& w) {
        if (str_keyValue(w, "DIM=", v) || str_keyValue(w, "D=", v)) {
          address = str_upper(v);
          return true;
        }
        if (str_keyValue(w, "I=", v)) {
          count = v;
          haveCount = true;
          return true;
        }
        return false;
      }))
    return;
  if (!a.run) return;
  int64_t n = 0;
  if (haveCount && (!num_parseInt(count, n) || n <= 0)) {
    a.print("...invalid number of items");
    return;
  }
  TdimAdrData r = dim_resolveAddress(address);
  // An invalid or non-data address, or one without a DIM, ends the command silently, as does a
  // type for which dim_swapSize gives width 0.
  if (r.invalid || !r.isData || !r.dim) return;
  int width = dim_swapSize(r.dim->type);
  if (width == 0) return;
  if (!haveCount) n = static_cast<int64_t>(r.highIndex) + 1;
  int64_t start = r.elemIndex;
  TdimH& d = *r.dim;
  // dataMutex is held for the whole visit, so no other data access sees half-swapped elements.
  std::lock_guard<std::mutex> g(d.dataMutex);
  dim_visitData(d, [&](auto& rec) {
    using E = typename std::decay_t<decltype(rec)>::Elem;
    // Records of string elements are left unchanged.
    if constexpr (!std::is_same_v<E, std::string>) {
      // The element count is read again under the lock; it never changes.
      int64_t high = static_cast<int64_t>(rec.data.size()) - 1;
      // A request that runs past the end is refused as a whole, not clipped. For example, with 10
      // elements (high 9), start 8 and n 3, 3 > 9 - 8 + 1 = 2, so nothing is swapped.
      if (start < 0 || n > high - start + 1) return;
      for (int64_t i = start; i < start + n; ++i)
        reverseBytes(reinterpret_cast<uint8_t*>(&rec.data[static_cast<size_t>(i)]), width);
    }
  });
}
