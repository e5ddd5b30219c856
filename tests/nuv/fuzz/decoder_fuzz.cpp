// libFuzzer target: the NUV frame cutter and decoder take any bytes.
// The cutter loses nothing but over-long tails and hands on only frames that
// begin with a start byte and end with a stop byte; the decoder gives a line
// for every piece, with and without storing, at the CRC levels 0, 1 and 3.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dim/dim_store.h"
#include "nuv/nuv_decode.h"

// The harness links the DIM list without the dispatcher: no line is prepared
// here, so a DIM made or deleted has nothing to renew.
void interp_dimListChanged(std::string_view) {}

namespace {
TdimNuv* setUp() {
  static TdimNuv* nuv = [] {
    TdimPtr d = dim_make("PLANT", TdimType::Nuv, 0);
    dim_add(d);
    dim_add(dim_make("PLANT_RX_A1", TdimType::U16, 300));
    dim_add(dim_make("PLANT_RX_A1_D", TdimType::Str, 16));
    dim_add(dim_make("PLANT_RX_B7", TdimType::U16, 40));
    return static_cast<TdimNuv*>(d.get());
  }();
  return nuv;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  TdimNuv* nuv = setUp();
  static const uint8_t kLevels[4] = {0, 1, 3, 1};
  {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    nuv->ifStat.crc = kLevels[data[0] & 3];
  }
  const size_t step = 1 + data[1] % 64;  // read size
  const uint8_t* in = data + 2;
  const size_t n = size - 2;

  std::string line;
  nuv_decodePacket(line, "PLANT", in, n, (data[0] & 4) != 0);
  if (n >= 8 && line.empty() && in[0] != 0xFA) abort();

  TopArrOfByte tail, seen;
  TnuvCutCounts counts;
  size_t lost = 0;
  for (size_t off = 0; off < n; off += step) {
    const size_t len = std::min(step, n - off);
    const TopArrOfByte before = tail;
    TopArrOfByte out;
    const bool overflow = nuv_cutFrames(
        tail, in + off, len,
        [&](TnuvPiece kind, const uint8_t* p, size_t k) {
          if (k == 0) abort();
          if (kind == TnuvPiece::Frame && (p[0] != 0xFA || p[k - 1] != 0xF5 || p[1] != k - 1 || k < 7)) abort();
          out.insert(out.end(), p, p + k);
          nuv_decodePacket(line, "PLANT", p, k, true);
          if (kind == TnuvPiece::Noise && p[0] != 0xFA && line.compare(0, 5, "ERR: ") != 0) abort();
        },
        &counts);
    if (tail.size() > kNuvMaxTail) abort();
    // Pieces, lost bytes and the new tail are the old tail and the read, in order.
    TopArrOfByte all = before;
    all.insert(all.end(), in + off, in + off + len);
    if (!overflow) {
      out.insert(out.end(), tail.begin(), tail.end());
      if (out != all) abort();
    } else {
      if (all.size() < out.size() + tail.size()) abort();
      lost += all.size() - out.size() - tail.size();
    }
  }
  if (counts.lostBytes != lost) abort();
  return 0;
}
