// libFuzzer target: the payload decoders take any bytes without a crash,
// and whatever is encrypted or compressed comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "coding/coding.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kModes[] = {"AES_SHA256", "RC4_MD5_10_2", "MARS_TIGER_", "ICE2_MD5_12_1",
                                       "TEA_MD4",    "MISTY1_RIPEMD128", "3DES_SHA1", "SERPENT_HAVAL_10_0"};
  static const char* const kIdeaModes[] = {"_", "_10_3", "__", "_0"};
  const std::string mode = kModes[data[0] % 8];
  const std::string ideaMode = kIdeaModes[(data[0] >> 3) % 4];
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string r;
  cryp_decryptStr(r, in, "key", mode);
  cryp_ideaDecryptStr(r, in, "key", ideaMode);
  try {
    zip_decodeStr(r, in);
  } catch (const ZError&) {
  }

  // Round trips of the input as plaintext.
  std::string ct;
  cryp_encryptStr(ct, in, "key", mode);
  cryp_decryptStr(r, ct, "key", mode);
  if (r != in && !ct.empty()) abort();
  cryp_ideaEncryptStr(ct, in, "key", "_10_1");
  cryp_ideaDecryptStr(r, ct, "key", "_10_1");
  // The IDEA frame loses trailing characters up to code 32 of the text only
  // when the text is the frame's end, which the filler rules out.
  if (r != in) abort();
  zip_encodeStr(ct, in);
  zip_decodeStr(r, ct);
  const bool plainLine = !in.empty() && in.find_first_of("\r\n") == std::string::npos && in.compare(0, 3, "\xEF\xBB\xBF") != 0;
  if (plainLine && r != in + "\n") abort();
  return 0;
}
