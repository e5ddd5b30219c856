// Payload coding speed: a 100-byte command line through the default cipher
// mode (one pass and three extra passes) and a 1 kB text through zlib.
#include <benchmark/benchmark.h>

#include "coding/coding.h"

namespace {

// Exactly 100 bytes, counted word by word: 5+11+5+9+3+11+27+27+2.
const std::string kLine =
    "SEND DIM=NUVNET BACK PUT_INFO A1 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 01";

// Repeats the sample line until there are at least 1024 bytes, then cuts to exactly 1024, so the
// last line ends mid-way.
std::string kiloText() {
  std::string t;
  while (t.size() < 1024) t += "PUT FL=e DIM=TEMP.3 VAL=21.5 ; NUVUPDATE DIM=NET ; READ DIM=TEMP.3\n";
  return t.substr(0, 1024);
}

// Reuses ct across iterations, so each pass times one encryption into an already-sized string; one
// item is one 100-byte line.
void encrypt(benchmark::State& state, const char* mode) {
  std::string ct;
  for (auto _ : state) {
    cryp_encryptStr(ct, kLine, "pass phrase", mode);
    benchmark::DoNotOptimize(ct);
  }
  state.SetItemsProcessed(state.iterations());
}

void decrypt(benchmark::State& state, const char* mode) {
  std::string ct, pt;
  // Encrypted once before the loop, so only decryption is timed.
  cryp_encryptStr(ct, kLine, "pass phrase", mode);
  for (auto _ : state) {
    cryp_decryptStr(pt, ct, "pass phrase", mode);
    benchmark::DoNotOptimize(pt);
  }
  // pt holds the last pass's output, so this checks the round trip once, after timing.
  if (pt != kLine) state.SkipWithError("round trip failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_EncryptAes100(benchmark::State& s) { encrypt(s, "AES_SHA256_10_0"); }
void BM_DecryptAes100(benchmark::State& s) { decrypt(s, "AES_SHA256_10_0"); }
void BM_EncryptAes100ThreeExtraPasses(benchmark::State& s) { encrypt(s, "AES_SHA256_10_3"); }
void BM_DecryptAes100ThreeExtraPasses(benchmark::State& s) { decrypt(s, "AES_SHA256_10_3"); }

void BM_ZipEncode1k(benchmark::State& state) {
  const std::string text = kiloText();
  std::string z;
  for (auto _ : state) {
    zip_encodeStr(z, text);
    benchmark::DoNotOptimize(z);
  }
  // Bytes counted are the 1024 plain bytes, not the compressed size.
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

void BM_ZipDecode1k(benchmark::State& state) {
  const std::string text = kiloText();
  std::string z, back;
  zip_encodeStr(z, text);
  for (auto _ : state) {
    zip_decodeStr(back, z);
    benchmark::DoNotOptimize(back);
  }
  // Counted in plain bytes too, so encode and decode rates compare directly.
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

BENCHMARK(BM_EncryptAes100);
BENCHMARK(BM_DecryptAes100);
BENCHMARK(BM_EncryptAes100ThreeExtraPasses);
BENCHMARK(BM_DecryptAes100ThreeExtraPasses);
BENCHMARK(BM_ZipEncode1k);
BENCHMARK(BM_ZipDecode1k);

}  // namespace
