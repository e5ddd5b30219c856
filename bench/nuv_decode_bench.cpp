// The NUV receive path: a recorded stream of every reply form with noise
// between frames, read in 4 KB chunks, cut into frames and decoded with
// storing on (as the receive links do). Reports frames per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "dim/dim_store.h"
#include "nuv/nuv_decode.h"
#include "nuv/nuv_frame.h"

namespace {

// A reply frame: opcode, sender, receiver and payload nibbles as hex digits.
TopArrOfByte reply(uint8_t op, uint8_t sender, uint8_t receiver, const std::string& nibbles) {
  // The third byte is four plus the number of payload hex digits, not bytes: "C0" gives 6, "9"
  // gives 5, and "" gives 4.
  TopArrOfByte f = {0xFA, 0, static_cast<uint8_t>(4 + nibbles.size()), op, 0, sender, receiver};
  for (size_t i = 0; i < nibbles.size(); i += 2) {
    // An odd digit count pads the last digit with a trailing 0, so "9" becomes the byte 0x90 and
    // "0905300" becomes 09 05 30 00.
    const std::string two = nibbles.substr(i, 2) + (i + 1 < nibbles.size() ? "" : "0");
    f.push_back(static_cast<uint8_t>(std::stoi(two, nullptr, 16)));
  }
  // The 0xF5 end byte goes on before nuv_finishFrame, so the frame handed to it is already
  // complete in length.
  f.push_back(0xF5);
  nuv_finishFrame(f, 0);
  return f;
}

std::string hexOf(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string h;
  // Each byte becomes two upper-case digits, high nibble first: "HI" gives "4849". A 16-character
  // record therefore gives 32 digits.
  for (unsigned char c : s) h += {kHex[c >> 4], kHex[c & 15]};
  return h;
}

std::vector<TopArrOfByte> allForms() {
  const std::string rec16 = hexOf("HI EVERYONE !xyz");
  // The first four frames are written out byte by byte and do not pass through reply(). All the
  // others are built by it.
  std::vector<TopArrOfByte> v = {
      {0xFA, 0x06, 0x8B, 0x80, 0x74, 0x00, 0xF5},
      {0xFA, 0x06, 0x55, 0xDD, 0xAA, 0x00, 0xF5},
      {0xFA, 0x06, 0x83, 0xDD, 0x7C, 0x00, 0xF5},
      {0xFA, 0x0E, 0x00, 0x85, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 0xF5},
      reply(0x03, 0x10, 0x00, ""), reply(0x02, 0x10, 0x00, ""), reply(0x04, 0x30, 0xA0, ""),
      reply(0x01, 0x30, 0xF0, "C0"), reply(0x06, 0x10, 0x00, "9"), reply(0x05, 0x10, 0x00, "6"),
      reply(0x07, 0x10, 0x00, "D"), reply(0x06, 0x10, 0x00, "8"), reply(0x05, 0x10, 0x00, "F"),
      reply(0x08, 0x10, 0x20, "090530"), reply(0x08, 0x10, 0x20, "0905300"), reply(0x0E, 0x10, 0x90, ""),
      reply(0x0D, 0x10, 0x00, ""), reply(0x0D, 0x10, 0x00, "012345670123456"),
      reply(0x0F, 0x10, 0x00, "012345670123456"), reply(0x08, 0x10, 0x00, ""),
      reply(0x0A, 0x00, 0x10, "1"), reply(0x09, 0x10, 0x00, "0B"),
      reply(0x09, 0x10, 0x00, "2" + hexOf("Quastovar-QS-IO1.0-07")), reply(0x09, 0x10, 0x00, "8AB"),
      reply(0x09, 0x10, 0x00, "D1E"), reply(0x09, 0x10, 0x00, "4" "012345670123456"),
      reply(0x09, 0x10, 0x00, "5" "0123456701234567076543210765432"), reply(0x09, 0x10, 0x00, "EFF"),
      reply(0x09, 0x10, 0x00, "C3"), reply(0x09, 0x10, 0x00, "365"),
      reply(0x09, 0x10, 0x00, "1" + std::string(20, '0') + "3" + std::string(21, '0')),
      reply(0x09, 0x10, 0x00, "9" "1542" "3000" "9F8F"),
      reply(0x09, 0x10, 0x00, "3" "2181" "5060" "7070" "A0B0" "C0D0" "E0F0" "0000" "1111"),
      reply(0x09, 0x10, 0x00, "A" "00300801" "00151707"),
      reply(0x09, 0x10, 0x00, "1" "11225639" "00000923" "00000000" "0303859F"),
      reply(0x09, 0x10, 0x00, "518100000"), reply(0x09, 0x10, 0x00, "610B8"),
      reply(0x0C, 0x10, 0x00, "1021"), reply(0x0C, 0x10, 0x00, "3"), reply(0x0C, 0x10, 0x00, "400102030405FF"),
      reply(0x0C, 0x10, 0x00, "520102030405FF"), reply(0x0C, 0x10, 0x00, "9007"),
      reply(0x0C, 0x10, 0x00, "A06FC8"), reply(0x0C, 0x10, 0x00, "B00001"), reply(0x0C, 0x10, 0x00, "63"),
      reply(0x0C, 0x10, 0x00, "630"), reply(0x0C, 0x10, 0x00, "8F" + rec16),
      reply(0x0C, 0x10, 0x00, "7F" + rec16), reply(0x0C, 0x10, 0x00, "72" + rec16 + "0"),
      reply(0x0C, 0x10, 0x00, "00"), reply(0x0C, 0x10, 0x00, "20" "0480" "0080" "00000000"),
      reply(0x0C, 0x10, 0x00, "25" "0000" "1C81" "00000000"), reply(0x0C, 0x10, 0x00, "21812"),
      reply(0x0C, 0x10, 0x00, "23FF1F00003A00"), reply(0x0C, 0x10, 0x00, "D00401"),
      reply(0x0C, 0x10, 0x00, "E0FFFF"), reply(0x0C, 0x10, 0x00, "F00400"),
  };
  return v;
}

}  // namespace

static void BM_NuvDecodeStream(benchmark::State& state) {
  dim_releaseAll();
  // The two extra DIMs are registered alongside PLANT before any frame is decoded with storing on.
  TdimPtr d = dim_make("PLANT", TdimType::Nuv, 0);
  dim_add(d);
  dim_add(dim_make("PLANT_RX_A1", TdimType::U16, 300));
  dim_add(dim_make("PLANT_RX_A1_D", TdimType::Str, 16));
  // This cast is only valid because d was made with TdimType::Nuv.
  auto& nuv = static_cast<TdimNuv&>(*d);

  // About 1 MB of stream: the forms in turn, with noise after every seventh.
  const std::vector<TopArrOfByte> forms = allForms();
  TopArrOfByte stream;
  std::mt19937 rng(7);
  size_t frames = 0;
  // Whole rounds of the form list are appended until the stream reaches 1 MiB, so it can end up
  // slightly larger. frames counts every frame across all rounds.
  while (stream.size() < (1u << 20)) {
    for (size_t i = 0; i < forms.size(); ++i) {
      stream.insert(stream.end(), forms[i].begin(), forms[i].end());
      ++frames;
      // Noise follows forms 0, 7, 14 and so on, three bytes each. The values stay below 0xF0, so
      // noise never equals 0xFA or 0xF5. The fixed seed makes the stream identical on every run.
      if (i % 7 == 0)
        for (int k = 0; k < 3; ++k) stream.push_back(static_cast<uint8_t>(rng() % 0xF0));
    }
  }
  std::string line;
  size_t decoded = 0, errors = 0;
  // Every piece is decoded, not only whole frames, and the same line string is reused. Only Frame
  // pieces count as decoded. An error is counted when the line left by the last decode starts with
  // "ERR: ".
  const TnuvPieceFn onPiece = [&](TnuvPiece kind, const uint8_t* p, size_t n) {
    nuv_decodeFrame(line, nuv, p, n, true);
    if (kind == TnuvPiece::Frame) ++decoded;
    if (line.compare(0, 5, "ERR: ") == 0) ++errors;
  };
  for (auto _ : state) {
    // A fresh tail each pass means a frame split across a 4096-byte boundary is joined only within
    // that pass. The last chunk is the remainder, min(4096, size - off).
    TopArrOfByte tail;
    for (size_t off = 0; off < stream.size(); off += 4096)
      nuv_cutFrames(tail, stream.data() + off, std::min<size_t>(4096, stream.size() - off), onPiece);
    benchmark::DoNotOptimize(line.data());
  }
  // decoded accumulates over all iterations, so the rate counter divides that total by the run
  // time. "error lines" is per pass. Comparing "frames per pass" with decoded / iterations shows
  // how many frames were lost.
  state.SetItemsProcessed(static_cast<int64_t>(decoded));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
  state.counters["error lines"] = static_cast<double>(errors) / static_cast<double>(state.iterations());
  state.counters["frames per pass"] = static_cast<double>(frames);
  dim_releaseAll();
}
BENCHMARK(BM_NuvDecodeStream)->Unit(benchmark::kMillisecond);

// The decoder alone on one frame of each form, by DIM name.
static void BM_NuvDecodeByName(benchmark::State& state) {
  dim_releaseAll();
  // Only PLANT exists here, and the decoder finds it by name on each call. The frames are decoded
  // one at a time, with no noise and no cutting.
  dim_add(dim_make("PLANT", TdimType::Nuv, 0));
  const std::vector<TopArrOfByte> forms = allForms();
  std::string line;
  size_t n = 0;
  for (auto _ : state) {
    for (const auto& f : forms) nuv_decodePacket(line, "PLANT", f, true);
    // n grows by the full form count each pass, matching the frames decoded in that pass.
    n += forms.size();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  dim_releaseAll();
}
BENCHMARK(BM_NuvDecodeByName);
