// Every coding function on several threads at once, first uses included.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "coding/coding.h"

namespace {

// Eight threads run forty rounds each; a mismatch only bumps the shared atomic counter, and the
// single check runs after every thread is joined.
TEST(CodingThreads, ConcurrentCallsAgree) {
  const char* modes[] = {"AES_SHA256", "TWOFISH_TIGER_12_1", "MARS_SHA512", "RC4_HAVAL_10_2", "ICE2_MD5",
                         "MISTY1_RIPEMD128", "RC2_SHA1", "SERPENT_HAVAL", "TEA_MD4", "3DES_TIGER"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string text = "SEND DIM=D" + std::to_string(t) + " " + std::to_string(i);
        // (t + i) % 10 spreads the ten modes across threads at once: thread 3 in round 8 takes
        // index 1, TWOFISH_TIGER_12_1.
        const char* mode = modes[(t + i) % 10];
        std::string ct, back;
        cryp_encryptStr(ct, text, "pass", mode);
        cryp_decryptStr(back, ct, "pass", mode);
        if (back != text) ++failures;
        cryp_ideaEncryptStr(ct, text, "pass", "_10_2");
        cryp_ideaDecryptStr(back, ct, "pass", "_10_2");
        if (back != text) ++failures;
        zip_encodeStr(ct, text);
        zip_decodeStr(back, ct);
        // The zip decoder gives the text back with one newline appended, so that is the value
        // compared.
        if (back != text + "\n") ++failures;
        std::string hex;
        TDigest d;
        cryp_hashStr(hex, "HAVAL", text, d);
        if (hex.size() != 64) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
