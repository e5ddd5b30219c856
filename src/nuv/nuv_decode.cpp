// The NUV decoder: frame checks, the interface's short frames and the device
// input/output replies. The configuration-block replies and the QS-IO1
// replies are in nuv_decode_config.cpp and nuv_decode_io1.cpp, the stores in
// nuv_decode_store.cpp.
#include "nuv/nuv_decode.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "dim/nuv_names.h"
#include "nuv/nuv_decode_internal.h"
#include "nuv/nuv_frame.h"
#include "nuv/nuv_texts.h"

namespace nuvdec {

std::string hex2(uint8_t v) { return num_hex(v, 2).substr(1); }

const std::string& nodeName(int n) {
  if (n < 0 || n >= static_cast<int>(nuvNodeNames.size())) throw TdecodeFail{};
  return nuvNodeNames[static_cast<size_t>(n)];
}

const std::string& tableAt(const TopArrOfAnsiString& table, size_t i) {
  if (i >= table.size()) throw TdecodeFail{};
  return table[i];
}

void TdecodeCtx::head(std::string_view word, bool withDst) {
  line.clear();
  add(label);
  add(nodeName(src));
  add(word);
  if (withDst) add(nodeName(dst));
}

namespace {

std::string_view labelOf(uint8_t io) {
  switch (io) {
    case 1: return nuvtxt::kLabelDI;
    case 0: return nuvtxt::kLabelDO;
    case 4: return nuvtxt::kLabelIO;
    default: return nuvtxt::kLabelUnknown;
  }
}

// "on"/"off" word: prefix + state.
std::string onOff(std::string_view prefix, bool on) {
  std::string w(prefix);
  w += on ? "on" : "off";
  return w;
}

// Packed BCD as the time words show it: tens nibble above 9 is no number;
// a units nibble above 9 adds nothing, and $B or $D make the value negative.
int64_t bcdValue(uint8_t x) {
  int tens = x >> 4, units = x & 0x0F;
  if (tens > 9) throw TdecodeFail{};
  if (units <= 9) return tens * 10 + units;
  if (units == 0x0B || units == 0x0D) return -(tens * 10);
  return tens * 10;
}

// The interface's 7-byte frame: $FA $06 S OP X NODE $F5.
void decodeShort(TdecodeCtx& c) {
  const uint8_t s = c.at(2), op = c.at(3), x = c.at(4), node = c.at(5);
  if ((x ^ 0xFF) != s) {
    c.line = nuvtxt::errWrongData(s, x);
    return;
  }
  if (node != 0x00 && node != 0x80) {
    c.line = nuvtxt::errShortSender(node);
    return;
  }
  const std::string& ifName = nodeName(node >> 4);
  if (op == 0x80) {
    c.add(nuvtxt::kGetNuvData);
    c.add(ifName);
    std::string speed = tableAt(nuvSpeedNames, (s >> 4) & 3);
    speed += nuvtxt::kSpeedUnit;
    c.add(speed);
    c.add((s & 0x80) ? "Pkt" : "Raw");
    c.add((s & 0x40) ? "ERRORS" : "NOerrors");
    c.add((s & 0x08) ? "TxOk" : "TxBusy");
    c.add(std::string(nuvtxt::kFirmware) + num_str(s & 7));
    c.store = TstoreKind::Status;
    c.v0 = s;
    c.v1 = node >> 4;
    return;
  }
  if (op == 0xDD) {
    const int hi = s >> 4;
    if (hi == 0 || hi == 8 || (s & 7) == 0) {
      c.add(ifName);
      c.add(std::string(nuvtxt::kRawData) + hex2(s));
      return;
    }
    c.add(nodeName(hi));
    std::string keys(nuvtxt::kKeyPress);
    if (s & 4) keys += '3';
    if (s & 2) keys += '2';
    if (s & 1) keys += '1';
    c.add(keys);
    c.store = TstoreKind::Key;
    c.v0 = s;
    return;
  }
  c.line = nuvtxt::errShortOpcode(op);
}

// The interface's 15-byte error-counter frame.
void decodeErrorCounters(TdecodeCtx& c) {
  uint8_t cnt[7];
  uint8_t x = 0;
  for (int i = 0; i < 7; ++i) {
    cnt[i] = c.at(7 + static_cast<size_t>(i));
    x ^= cnt[i];
  }
  if (c.at(4) != x) {
    c.line = std::string(nuvtxt::kErrGetNuvErrorsCrc);
    return;
  }
  c.line = nuvtxt::getNuvErrorsLine(cnt);
}

// Device input/output replies; false when no row matches.
bool decodeDeviceIo(TdecodeCtx& c) {
  const uint8_t op = c.op;
  const uint32_t n = c.n;
  switch (op) {
    case 0x03:
      if (n != 4) return false;
      c.head("PUT_IO", true);
      return true;
    case 0x02:
      if (n != 4) return false;
      c.head("PUT_SW", true);
      return true;
    case 0x04: {
      if (!(n == 4 || (n == 5 && c.at(7) == 0))) return false;
      const uint8_t r = c.at(6);
      const bool in = r & 0x80;
      const char* ch = in ? "I" : "O";
      c.head("GET_IO", false);
      c.add(in ? "IN" : "OUT");
      c.add(onOff(std::string(ch) + "3", r & 0x40));
      c.add(onOff(std::string(ch) + "2", r & 0x20));
      c.add(onOff(std::string(ch) + "1", r & 0x10));
      c.store = TstoreKind::GetIo;
      return true;
    }
    case 0x01: {
      if (!(n == 5 || (n == 6 && (c.at(7) & 0x0F) == 0))) return false;
      const uint8_t r = c.at(6), p = c.at(7);
      c.head("GET_SW", false);
      c.add(onOff("P", p & 0x80));
      c.add(onOff("1", r & 0x10));
      c.add(onOff("2", r & 0x20));
      c.add(onOff("4", r & 0x40));
      c.add(onOff("N", r & 0x80));
      c.add(onOff("X", p & 0x40));
      if (c.srcIo == 1) {
        c.add(onOff("M1", p & 0x10));
        c.add(onOff("M2", p & 0x20));
      }
      c.store = TstoreKind::GetSw;
      return true;
    }
    case 0x06: {
      if (n != 5) return false;
      const uint8_t p = c.at(7);
      c.head("SET", true);
      if ((p >> 4) == 8) {
        c.add("M1");
      } else if ((p >> 4) == 0) {
        c.add("M2");
      } else {
        std::string w = "O";
        if (p & 0x40) w += '3';
        if (p & 0x20) w += '2';
        if (p & 0x10) w += '1';
        if (p & 0x80) w += 'P';
        c.add(w);
      }
      return true;
    }
    case 0x05: {
      if (n != 5) return false;
      const uint8_t p = c.at(7);
      c.head("RESET", true);
      if ((p >> 4) == 7) {
        c.add("M1");
      } else if ((p >> 4) == 0x0F) {
        c.add("M2");
      } else {
        std::string w = "O";
        if (!(p & 0x40)) w += '3';
        if (!(p & 0x20)) w += '2';
        if (!(p & 0x10)) w += '1';
        if (p & 0x80) w += 'P';
        c.add(w);
      }
      return true;
    }
    case 0x07: {
      if (n != 5) return false;
      const uint8_t p = c.at(7);
      c.head("WRITE", true);
      c.add(onOff("O3", p & 0x40));
      c.add(onOff("O2", p & 0x20));
      std::string w1 = onOff("O1", p & 0x10);
      if (p & 0x80) w1 += 'P';
      c.add(w1);
      return true;
    }
    case 0x08: {
      if (n == 4) {
        c.head("PUT_WATCH", true);
        return true;
      }
      if (n != 10 && n != 11) return false;
      const std::string& day = tableAt(nuvDayNames, c.at(6) >> 4);
      std::string t = num_str(bcdValue(c.at(7)));
      t += ':';
      t += num_str(bcdValue(c.at(8)));
      t += ':';
      t += num_str(bcdValue(c.at(9)));
      c.head(n == 10 ? "SYNC" : "GET_WATCH", false);
      c.add(day);
      c.add(t);
      return true;
    }
    case 0x0E: {
      if (n != 4) return false;
      const uint8_t r = c.at(6);
      const int lvl = (r >> 4) & 7;
      c.head("GET_CONFMODE", false);
      c.add((r & 0x80) ? "On" : "Off");
      c.add("CRC" + num_str(lvl == 7 ? 0 : lvl));
      return true;
    }
    case 0x0D:
      if (n == 4) {
        c.head("PUT_CONFMODE", true);
        return true;
      }
      if (n == 19) {
        c.head("ENTERCONFMODE", true);
        return true;
      }
      return false;
    case 0x0F:
      if (n != 19) return false;
      c.head("EXITCONFMODE", true);
      return true;
    default:
      return false;
  }
}

// A long frame from its check nibble on. b is the frame as received.
void decodeLong(TdecodeCtx& c, int32_t crcLevel, TopArrOfByte& shortened) {
  int32_t check = 0;
  const bool ok = nuv_nibbleCheck(c.b, c.len, check);
  if (!ok || check != c.at(4)) {
    c.line = nuvtxt::errCheckNibble(c.at(4), ok ? static_cast<uint8_t>(check) : 0);
    return;
  }
  const uint8_t nib = c.at(2);
  if (!nuv_nibbleCountFits(c.len, nib)) {
    c.line = nuvtxt::errNibbleLength(nib);
    return;
  }
  if (crcLevel == 1) {
    shortened.assign(c.b, c.b + c.len);
    uint8_t sum = 0, chk = 0;
    if (!nuv_takeChecksum(shortened, sum, chk)) {
      c.line = nuvtxt::errExtraCrc(sum, chk);
      return;
    }
    c.b = shortened.data();
    c.len = shortened.size();
  } else if (crcLevel >= 2 && crcLevel <= 6) {
    c.line = nuvtxt::errExtraCrc(0, 0);
    return;
  }
  const uint8_t sender = c.at(5);
  if (sender & 0x0F) {
    c.line = nuvtxt::errLongSender(sender);
    return;
  }
  c.n = c.at(2);
  c.op = c.at(3);
  c.src = sender >> 4;
  c.dst = c.at(6) >> 4;
  c.srcIo = c.rxIo[c.src];
  c.dstIo = c.rxIo[c.dst];
  c.label = labelOf(c.srcIo);
  if (c.op == 0x0C) {
    if (!decodeIo1(c)) c.line = std::string(nuvtxt::kErrUnknownPacket);
    return;
  }
  if (decodeDeviceIo(c)) return;
  if (c.op == 0x0A || c.op == 0x09 || c.op == 0x0B) {
    decodeConfig(c);
    return;
  }
  c.line = std::string(nuvtxt::kErrUnknownPacket);
}

void decodeAll(TdecodeCtx& c, int32_t crcLevel, TopArrOfByte& shortened) {
  if (c.at(0) != kNuvStartByte) {
    c.line = std::string(nuvtxt::kErrStartId);
    return;
  }
  if (c.at(c.len - 1) != kNuvStopByte) {
    c.line = std::string(nuvtxt::kErrStopId);
    return;
  }
  const uint8_t lb = c.at(1);
  if (lb != c.len - 1 || lb <= 5) {
    c.line = std::string(nuvtxt::kErrPacketLength);
    return;
  }
  if (lb == 6) {
    decodeShort(c);
  } else if (c.len == kNuvErrorFrame && lb == 0x0E && c.at(3) == 0x85) {
    decodeErrorCounters(c);
  } else {
    decodeLong(c, crcLevel, shortened);
  }
}

}  // namespace
}  // namespace nuvdec

using namespace nuvdec;

void nuv_decodeFrame(std::string& line, TdimNuv& dim, const uint8_t* frame, size_t len, bool store) {
  TdecodeCtx c;
  c.b = frame;
  c.len = len;
  int32_t crcLevel = 0;
  {
    std::lock_guard<std::mutex> g(dim.dataMutex);
    crcLevel = dim.ifStat.crc;
    for (int i = 0; i < kNuvNodes; ++i) c.rxIo[i] = dim.events.rx.node[i].io;
  }
  TopArrOfByte shortened;
  bool decoded = false;
  c.line.swap(line);  // build in the caller's buffer
  c.line.clear();
  try {
    decodeAll(c, crcLevel, shortened);
    decoded = true;
  } catch (...) {
  }
  if (!decoded) {
    c.line.assign(nuvtxt::kErrDecode);
  } else if (c.line.compare(0, 5, "ERR: ") != 0) {
    if (store && c.store != TstoreKind::None) {
      try {
        storeFrame(c, dim);
      } catch (...) {
        // The line stands; stores not yet made are dropped.
      }
    }
    str_normalizeSpaces(c.line, c.line);
  }
  line.swap(c.line);
}

void nuv_decodePacket(std::string& line, const std::string& dimName, const uint8_t* frame, size_t len, bool store) {
  TdimPtr d;
  try {
    d = dim_find(dimName);
  } catch (...) {
  }
  auto* nuv = (d && d->name == dimName) ? dim_as<TdimNuv>(d.get()) : nullptr;
  if (!nuv) {
    line.assign(nuvtxt::kErrDimName);
    return;
  }
  nuv_decodeFrame(line, *nuv, frame, len, store);
}

void nuv_decodePacket(std::string& line, const std::string& dimName, const TopArrOfByte& frame, bool store) {
  nuv_decodePacket(line, dimName, frame.data(), frame.size(), store);
}

// ------------------------------------------------------------ the cutter

namespace {
// Whether a cut candidate (start, length and stop bytes already right) passes
// the decoder's structure checks: the complement and node of a short frame,
// the xor of an error-counter frame, the nibble count and check nibble of a
// long frame.
bool holdsTogether(const uint8_t* f, size_t len) {
  if (len == kNuvShortFrame) return (f[2] ^ 0xFF) == f[4] && (f[5] == 0x00 || f[5] == 0x80);
  if (len == kNuvErrorFrame && f[3] == 0x85) {
    uint8_t x = 0;
    for (size_t i = 7; i < 14; ++i) x ^= f[i];
    return x == f[4];
  }
  int32_t check = 0;
  return nuv_nibbleCountFits(len, f[2]) && nuv_nibbleCheck(f, len, check) && check == f[4];
}

// Whether the first `have` bytes (fewer than len) of a frame of len bytes
// can still begin one that holds together.
bool mayHoldTogether(const uint8_t* f, size_t have, size_t len) {
  if (len == kNuvShortFrame)
    return (have <= 4 || (f[2] ^ 0xFF) == f[4]) && (have <= 5 || f[5] == 0x00 || f[5] == 0x80);
  if (len == kNuvErrorFrame && (have <= 3 || f[3] == 0x85)) return true;
  return have <= 2 || nuv_nibbleCountFits(len, f[2]);
}

// One pass of the cutter over d[0, n).
class Tcutter {
 public:
  // quiet: the line has gone quiet, so no byte follows d[n - 1] for now and
  // no frame waits any longer for bytes not yet read.
  Tcutter(const uint8_t* d, size_t n, const TnuvPieceFn& onPiece, TnuvCutCounts* counts, bool quiet)
      : d_(d), n_(n), onPiece_(onPiece), counts_(counts), quiet_(quiet) {}

  // Cuts every frame it can and returns the index of the first byte of the
  // rest (the new tail).
  size_t run() {
    for (size_t p = 6; p < n_; ++p) {
      if (d_[p] != kNuvStopByte || p < cur_ + 6) continue;
      size_t nearest = 0, held = 0;
      if (!startsOf(p, nearest, held)) continue;
      // Followed by a start byte or the end of the read, the frame is taken
      // as it stands (from the first start that holds together, else from
      // the nearest one); followed by anything else, only a frame that holds
      // together is (so that noise after a frame does not swallow it).
      size_t s = kNone;
      if (atBoundary(p))
        s = held != kNone ? held : nearest;
      else
        s = held;
      if (s == kNone) continue;
      // Either way it is cut only when it stands inside no longer frame that
      // is cut or may still be: a reply whose payload happens to hold whole
      // frames, whatever follows them and wherever a read ends, stays one
      // reply. A frame that waits for its outer frame is cut after all when
      // a later cut shows that outer frame to be noise, or once the line has
      // gone quiet before the outer frame could complete.
      if (enclosed(s, p))
        deferred_.emplace_back(s, p);
      else
        cut(s, p);
    }
    return cur_;
  }

  // Whether a frame waits in the rest for a longer frame around it.
  bool holding() const {
    for (const auto& f : deferred_)
      if (f.first >= cur_) return true;
    return false;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  bool atBoundary(size_t p) const { return p + 1 == n_ || d_[p + 1] == kNuvStartByte; }

  // The starts from cur_ on whose length byte (below $80, so at most 127
  // bytes back) points at the stop byte at p: the nearest one and the first
  // one that holds together (kNone when none does).
  bool startsOf(size_t p, size_t& nearest, size_t& held) const {
    const size_t lo = std::max(cur_, p >= 127 ? p - 127 : size_t{0});
    nearest = kNone;
    held = kNone;
    for (size_t s = p - 6;; --s) {
      if (d_[s] == kNuvStartByte && d_[s + 1] < 0x80 && s + d_[s + 1] == p) {
        if (nearest == kNone) nearest = s;
        if (holdsTogether(d_ + s, p + 1 - s)) held = s;
      }
      if (s == lo) break;
    }
    return nearest != kNone;
  }

  // Whether a start in front of s (from cur_ on) has a length byte reaching
  // past p to a stop byte where a frame would be cut (before a start byte, at
  // the end of the read, or holding together), or, unless the line has gone
  // quiet, to a byte not yet read while its frame may still hold together
  // and would be kept in the tail until it is complete.
  bool enclosed(size_t s, size_t p) const {
    const size_t lo = std::max(cur_, p >= 126 ? p - 126 : size_t{0});
    for (size_t o = s; o > lo;) {
      --o;
      if (d_[o] != kNuvStartByte || d_[o + 1] >= 0x80) continue;
      const size_t e = o + d_[o + 1];
      if (e <= p) continue;
      if (e < n_) {
        if (d_[e] == kNuvStopByte && (atBoundary(e) || holdsTogether(d_ + o, e + 1 - o))) return true;
      } else if (!quiet_ && n_ - o <= kNuvMaxTail && mayHoldTogether(d_ + o, n_ - o, e + 1 - o)) {
        return true;
      }
    }
    return false;
  }

  // Hands on the frame d[s, p] and what stands in front of it. Frames that
  // waited for a longer frame around them are cut first: their outer frame
  // now lies in front of this cut and is noise.
  void cut(size_t s, size_t p) {
    for (;;) {
      const std::pair<size_t, size_t>* first = nullptr;
      for (const auto& f : deferred_)
        if (f.first >= cur_ && f.second < s && (!first || f.first < first->first)) first = &f;
      if (!first) break;
      hand(first->first, first->second);
    }
    deferred_.clear();
    hand(s, p);
  }

  void hand(size_t s, size_t p) {
    if (s > cur_) {
      if (counts_) {
        ++counts_->noiseRuns;
        counts_->noiseBytes += s - cur_;
      }
      onPiece_(TnuvPiece::Noise, d_ + cur_, s - cur_);
    }
    if (counts_) ++counts_->frames;
    onPiece_(TnuvPiece::Frame, d_ + s, p + 1 - s);
    cur_ = p + 1;
  }

  const uint8_t* d_;
  size_t n_;
  const TnuvPieceFn& onPiece_;
  TnuvCutCounts* counts_;
  bool quiet_;
  size_t cur_ = 0;  // first byte after the previous cut
  // Frames that hold together but stand inside a longer one, in stream order.
  std::vector<std::pair<size_t, size_t>> deferred_;
};
}  // namespace

namespace {

// One cut over tail + data; what follows the last cut becomes the tail. True
// when an over-long tail was thrown away.
bool cutInto(TopArrOfByte& tail, const uint8_t* data, size_t len, const TnuvPieceFn& onPiece,
             TnuvCutCounts* counts, bool quiet, bool* holding) {
  TopArrOfByte joined;
  const uint8_t* d = data;
  size_t n = len;
  if (!tail.empty()) {
    joined.reserve(tail.size() + len);
    joined.assign(tail.begin(), tail.end());
    if (len) joined.insert(joined.end(), data, data + len);
    d = joined.data();
    n = joined.size();
  }
  Tcutter cutter(d, n, onPiece, counts, quiet);
  const size_t cur = cutter.run();
  if (holding) *holding = cutter.holding();
  TopArrOfByte rest(d + cur, d + n);
  tail.swap(rest);
  if (tail.size() <= kNuvMaxTail) return false;
  // Keep an unfinished frame at the end when it fits; the rest is lost.
  size_t keep = 0;
  for (size_t i = tail.size() - kNuvMaxTail; i < tail.size(); ++i) {
    if (tail[i] == kNuvStartByte) {
      keep = tail.size() - i;
      break;
    }
  }
  if (counts) {
    ++counts->overflows;
    counts->lostBytes += tail.size() - keep;
  }
  tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(keep));
  return true;
}

}  // namespace

bool nuv_cutFrames(TopArrOfByte& tail, const uint8_t* data, size_t len, const TnuvPieceFn& onPiece,
                   TnuvCutCounts* counts) {
  if (len == 0 || data == nullptr) return false;
  return cutInto(tail, data, len, onPiece, counts, false, nullptr);
}

bool nuv_cutQuiet(TopArrOfByte& tail, const TnuvPieceFn& onPiece, TnuvCutCounts* counts) {
  if (tail.empty()) return false;
  return cutInto(tail, nullptr, 0, onPiece, counts, true, nullptr);
}

bool nuv_tailHolds(const TopArrOfByte& tail) {
  if (tail.size() < kNuvShortFrame) return false;
  // The tail as a read that just ended: the frames it holds back are the
  // ones the cut leaves waiting.
  TopArrOfByte copy = tail;
  bool holding = false;
  cutInto(copy, nullptr, 0, [](TnuvPiece, const uint8_t*, size_t) {}, nullptr, false, &holding);
  return holding;
}
