// IDEA pass-phrase mode: the pass phrase itself (16 bytes) keys IDEA in ECB
// over the filler frame, Base64 after every pass. Key and data are taken as
// little-endian 16-bit words; the library's IDEA is big-endian, so the two
// bytes of every word are swapped on the way in and out.
#include <cryptopp/idea.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "coding/cryp_internal.h"
#include "common/base64.h"
#include "common/errors.h"
#include "common/text.h"

namespace {

void swapWordBytes(uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
}

// The IDEA key of a pass phrase: its first 16 bytes, zero-filled.
struct TIdeaKey {
  explicit TIdeaKey(const std::string& passPhrase) {
    if (passPhrase.empty()) throw ZError("coding", "EIDEAError", "String Key may not be empty");
    std::memcpy(b, passPhrase.data(), std::min<size_t>(passPhrase.size(), sizeof b));
    swapWordBytes(b, sizeof b);
  }
  ~TIdeaKey() { cryp_wipe(b, sizeof b); }
  uint8_t b[16] = {};
};

// Every 8-byte block of data (a multiple of 8 long) through the cipher.
void ideaEcb(const CryptoPP::BlockTransformation& c, std::string& data) {
  auto* p = reinterpret_cast<uint8_t*>(data.data());
  for (size_t i = 0; i < data.size(); i += 8) {
    swapWordBytes(p + i, 8);
    c.ProcessBlock(p + i);
    swapWordBytes(p + i, 8);
  }
}

// "_" PAD [ "_" PASSES ]; false when the text does not begin with "_".
struct TIdeaMode {
  bool padGiven = false;
  int64_t pad = 0;
  int passes = 0;
};

bool ideaParseMode(const std::string& modeText, TIdeaMode& m) {
  TopArrOfAnsiString f = str_split(modeText, '_');
  if (f.size() < 2 || !f[0].empty()) return false;
  if (modeText == "_") f = {"", "10"};
  if (!f[1].empty()) {
    m.padGiven = true;
    m.pad = cryp_padValue(f[1]);
  }
  if (f.size() == 3 && !f[2].empty()) m.passes = cryp_passesValue(f[2]);
  return true;
}

}  // namespace

// One encrypting pass: text, zero-filled to whole blocks, becomes Base64 of
// its ciphertext. False for an empty text.
bool cryp_ideaEncryptStr_pass(std::string& text, const std::string& passPhrase) {
  TIdeaKey key(passPhrase);
  CryptoPP::IDEA::Encryption e(key.b, sizeof key.b);
  if (text.empty()) return false;
  text.resize((text.size() + 7) / 8 * 8, '\0');
  ideaEcb(e, text);
  text = b64_encode(text);
  return true;
}

// One decrypting pass: Base64 (characters outside the alphabet skipped) to
// bytes, zero-filled to whole blocks, decrypted. read := the bytes decoded.
bool cryp_ideaDecryptStr_pass(std::string& text, const std::string& passPhrase, size_t& read) {
  TIdeaKey key(passPhrase);
  CryptoPP::IDEA::Decryption d(key.b, sizeof key.b);
  std::string bytes = b64_decodeSkipping(text);
  read = bytes.size();
  if (bytes.empty()) return false;
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  ideaEcb(d, bytes);
  text = std::move(bytes);
  return true;
}

void cryp_ideaEncryptStr(std::string& result, const std::string& text, const std::string& passPhrase,
                         const std::string& modeText) {
  result.clear();
  TIdeaMode m;
  if (!ideaParseMode(modeText, m) || !m.padGiven) return;
  std::string t;
  try {
    t = crypPadFrame(text, m.pad);
  } catch (...) {
    return;  // a filler too large to hold
  }
  for (int i = 0; i <= m.passes; ++i)
    if (!cryp_ideaEncryptStr_pass(t, passPhrase)) return;
  result = std::move(t);
}

void cryp_ideaDecryptStr(std::string& result, const std::string& cipherText, const std::string& passPhrase,
                         const std::string& modeText) {
  result.clear();
  TIdeaMode m;
  if (!ideaParseMode(modeText, m)) return;
  std::string t = cipherText;
  size_t read = 0;
  for (int i = 0; i <= m.passes; ++i)
    if (!cryp_ideaDecryptStr_pass(t, passPhrase, read)) return;
  std::string plain;
  if (read > 0 && cryp_checkFrame(t, m.pad, plain)) result = std::move(plain);
}
