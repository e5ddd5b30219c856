// The DIM listing.
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/datetime.h"
#include "common/numbers.h"
#include "common/output.h"
#include "dim/dim_store.h"
#include "dim/dim_internal.h"
#include "dim/nuv_names.h"

namespace {

std::string padLeft(const std::string& s, size_t width) {
  // A text already at or beyond the width is returned unchanged, never cut.
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Codes 0, 1 and any unknown code all show as OFF.
std::string threadState(int32_t status) {
  switch (status) {
    case 2: return "ON";
    case 3: return "ERR";
    case 4: return "CONN_KO";
    default: return "OFF";
  }
}

std::string fixed5(double v) {
  // Non-finite values get the library's text; 400 bytes is enough for fixed notation of any finite
  // double with five decimals.
  if (!std::isfinite(v)) return num_formatFloat(v);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 5);
  return std::string(buf, r.ptr);
}

// The console's scientific float text: "d.ddd...E+ddd".
std::string scientific(double v, int decimals) {
  // The exponent is padded to three digits; for example 1500 with 2 decimals turns "1.50e+03" into
  // "1.50E+003".
  if (!std::isfinite(v)) return num_formatFloat(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, decimals);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  char sign = s[e + 1];
  std::string exp = s.substr(e + 2);
  while (exp.size() < 3) exp.insert(exp.begin(), '0');
  return mant + "E" + sign + exp;
}

// Drops the first character that num_hex puts before the digits.
std::string hexDigits(uint64_t v, int width) { return num_hex(v, width).substr(1); }

template <typename T>
uint64_t bitsOf(T v) {
  // A float is shown as its raw IEEE bit pattern, copied with memcpy; a negative integer is
  // sign-extended here and masked by the caller.
  if constexpr (std::is_floating_point_v<T>) {
    if constexpr (sizeof(T) == 4) {
      uint32_t b;
      std::memcpy(&b, &v, 4);
      return b;
    } else {
      uint64_t b;
      std::memcpy(&b, &v, 8);
      return b;
    }
  } else {
    return static_cast<uint64_t>(v);
  }
}

// Text of one element of a numeric data DIM; false when it cannot be shown.
template <typename E>
bool elemText(TdimType t, E v, int cols, bool hex, std::string& out) {
  bool wide = cols > 1;
  if (hex) {
    // The width is in hex digits: 2 for BYTE, otherwise twice the byte width, so I16 -1 is masked
    // to FFFF and R64 shows all 16 digits.
    int w = t == TdimType::Byte ? 2 : dim_swapSize(t) * 2;
    uint64_t b = bitsOf(v);
    if (w < 16) b &= (uint64_t{1} << (w * 4)) - 1;
    out = hexDigits(b, w);
    return true;
  }
  switch (t) {
    case TdimType::Byte:
      out = num_str(static_cast<int64_t>(v));
      if (wide) out = padLeft(out, 4);
      return true;
    case TdimType::I16:
    case TdimType::U16:
      out = num_str(static_cast<int64_t>(v));
      if (wide) out = padLeft(out, 6);
      return true;
    case TdimType::I32:
    case TdimType::U32:
      out = num_str(static_cast<int64_t>(v));
      if (wide) out = padLeft(out, 11);
      return true;
    case TdimType::I64:
      out = num_str(static_cast<int64_t>(v));
      if (wide) out = padLeft(out, 22);
      return true;
    case TdimType::U64:
      out = num_strU(static_cast<uint64_t>(v));
      if (wide) out = padLeft(out, 22);
      return true;
    case TdimType::R32:
    case TdimType::R64: {
      double d = static_cast<double>(v);
      // In several columns floats use fixed notation with 5 decimals in 22 places; in one column
      // they use scientific notation with 7 decimals for R32 and 14 for R64.
      out = wide ? padLeft(fixed5(d), 22) : scientific(d, t == TdimType::R32 ? 7 : 14);
      return true;
    }
    case TdimType::DT: {
      double d = static_cast<double>(v);
      // A date outside the valid range cannot be shown, and the caller then prints a format error.
      if (!dt_valid(d)) return false;
      out = dt_stamp(d);
      if (wide) out = padLeft(out, 23);
      return true;
    }
    default: return false;
  }
}

// The connection parameters of one side, as shown.
std::string paramWords(const TopArrOfAnsiString& params) {
  std::string s;
  for (const auto& w : params)
    if (dim_paramShown(w)) s += " " + w;
  return s;
}

// The head line of a DIM with its statistics.
void showHead(TdimH& d, size_t pos) {
  std::string head = " DIM " + std::to_string(pos) + " > " + d.name + ":" + d.typeName;
  if (d.isData()) head += " [" + std::to_string(d.dataLen()) + "]";
  size_t txQ, txIn;
  std::string rxConn, txConn, rxPar, txPar, rxMsg, txMsg;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    txQ = d.txQueue.size();
    txIn = d.txInbox.size();
    rxConn = dim_connText(d.rx().conn);
    txConn = dim_connText(d.tx().conn);
    rxPar = paramWords(d.rx().paramList());
    txPar = paramWords(d.tx().paramList());
    rxMsg = d.rx().proc.outMsg;
    txMsg = d.tx().proc.outMsg;
  }
  auto side = [](const TrxtxProc& p, size_t q1, size_t q2) {
    return "(" + threadState(p.status.load()) + " Q:" + std::to_string(q1) + "/" + std::to_string(q2) +
           " MS:" + std::to_string(p.sleepMs.load()) + "mS" + " Prog:" + std::to_string(p.cycles.load()) +
           (p.reconnect.load() > 0 ? " Reconn.)" : ")");
  };
  out_line(head + "   TX" + side(d.tx().proc, txQ, txIn) + "   RX" +
           side(d.rx().proc, d.rx().cmd.handedCount(), d.rx().cmd.pendingCount()));
  out_line("  Create: " + dt_stamp(d.created) + "   Change: " + dt_stamp(d.changed.load()));
  out_line("  RX conn: (" + rxConn + ")" + rxPar);
  if (!rxMsg.empty()) {
    out_line("");
    out_line("  Last RX outgoing messages:");
    out_line(rxMsg);
  }
  out_line("  TX conn: (" + txConn + ")" + txPar);
  if (!txMsg.empty()) {
    out_line("");
    out_line("  Last TX outgoing messages:");
    out_line(txMsg);
  }
}

// The event bytes are copied under the lock; selector parts after the name pick event pages by
// name, and unknown names are skipped, so a selector with only unknown pages prints nothing.
void showNuv(TdimNuv& d, const TopArrOfAnsiString& parts, bool hex) {
  TdimNuvD ev;
  {
    std::lock_guard<std::mutex> g(d.dataMutex);
    ev = d.events;
  }
  std::vector<int> pages;
  if (parts.size() <= 1) {
    for (int e = 0; e < kNuvPages; ++e) pages.push_back(e);
  } else {
    for (size_t i = 1; i < parts.size(); ++i) {
      int32_t e = str_indexOf(nuvEventNames, parts[i]);
      if (e >= 0) pages.push_back(e);
    }
  }
  for (int e : pages) {
    for (int n = 0; n < kNuvNodes; ++n) {
      std::string line = d.name + "." + nuvEventNames[e] + "." + nuvAddrNodeNames[n] + "> ";
      const uint8_t* b = ev.bytes() + nuv_flatIndex(e, n, 0);
      for (int i = 0; i < kNuvItems; ++i)
        line += nuvDataNames[i] + "=" + (hex ? hexDigits(b[i], 2) : padLeft(std::to_string(b[i]), 3)) + "|";
      out_line(line);
    }
    out_line("");
  }
}

template <typename R>
void showData(R& r, int cols, bool hex) {
  std::vector<typename R::Elem> data;
  {
    std::lock_guard<std::mutex> g(r.dataMutex);
    data = r.data;
  }
  if constexpr (R::kType == TdimType::Str) {
    for (size_t i = 0; i < data.size(); ++i) out_line(r.name + "[" + std::to_string(i) + "]> " + data[i]);
  } else {
    std::string row;
    int inRow = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      if (inRow == 0) row = r.name + "[" + padLeft(std::to_string(i), 4) + "]> ";
      std::string t;
      if (!elemText(R::kType, data[i], cols, hex, t)) {
        out_line("Error: DIM " + r.name + " format error.");
        t.clear();
      }
      row += t;
      if (cols > 1) row += " | ";
      if (++inRow == cols) {
        out_line(row);
        inRow = 0;
      }
    }
    if (inRow > 0) out_raw(row);  // an incomplete last row is left open
  }
}

}  // namespace

bool dim_paramShown(const std::string& w) {
  return !str_startsWithCi(w, "KEY=") && !str_startsWithCi(w, "ZUVA=") && !str_startsWithCi(w, "PWD=");
}

void dim_showInfo(const std::string& selector, int cols, bool hex) {
  // A column count below 1 falls back to 4.
  if (cols < 1) cols = 4;
  std::vector<TdimPtr> snap = dim_snapshot();
  // With no DIMs at all nothing is printed, not even a not-found error for a named selector.
  if (snap.empty()) return;
  TopArrOfAnsiString parts = str_split(str_upper(selector), '.');
  const std::string& name = parts[0];
  // An empty name lists the head line of every DIM, numbered by its position.
  if (name.empty()) {
    out_line(std::to_string(snap.size()) + " DIM found");
    for (size_t i = 0; i < snap.size(); ++i) showHead(*snap[i], i);
    return;
  }
  size_t pos = 0;
  TdimPtr d;
  // The position found here is the same number that the full listing shows.
  for (; pos < snap.size(); ++pos)
    if (snap[pos]->name == name) {
      d = snap[pos];
      break;
    }
  if (!d) {
    out_line("Error: DIM " + name + " not found.");
    return;
  }
  showHead(*d, pos);
  out_line("");
  if (auto* nuv = dim_as<TdimNuv>(d.get()))
    showNuv(*nuv, parts, hex);
  else
    dim_visitData(*d, [&](auto& r) { showData(r, cols, hex); });
}
