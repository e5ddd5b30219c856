// Cipher and hash mode: a hash of the pass phrase keys a named cipher that
// runs in CFB-8 over a random filler frame, Base64 after every pass.
#include <climits>

#include "coding/cryp_internal.h"
#include "common/base64.h"
#include "common/numbers.h"
#include "common/random.h"
#include "common/text.h"

namespace {

// Uniform draws from the operating system's cryptographic source, taken in
// batches so a frame costs one system call.
class TFillerSource {
 public:
  // 0 .. n-1 without bias.
  uint64_t below(uint64_t n) {
    // Zero and one have only the answer 0, so no bytes are drawn for them.
    if (n <= 1) return 0;
    // k is the number of bytes needed to hold n - 1: for n = 300, 299 needs two bytes, so k = 2.
    int k = 1;
    while (k < 8 && ((n - 1) >> (8 * k)) != 0) ++k;
    // Accept only draws below the largest multiple of n the k bytes can hold.
    uint64_t limit;
    // For k = 2 and n = 300 the range is 65536 and 65536 mod 300 = 136, so the limit is 65400 and
    // draws from 65400 up are drawn again, leaving each remainder equally likely.
    if (k < 8) {
      uint64_t range = uint64_t(1) << (8 * k);
      limit = range - range % n;
    } else {
      // With eight bytes 2^64 does not fit, so its remainder is taken as (UINT64_MAX mod n + 1)
      // mod n, and the limit 2^64 - cut is written as UINT64_MAX - cut + 1.
      uint64_t cut = (UINT64_MAX % n + 1) % n;  // 2^64 mod n
      limit = cut == 0 ? 0 : UINT64_MAX - cut + 1;  // 0: every draw is fine
    }
    for (;;) {
      uint64_t v = 0;
      // The k bytes are joined high byte first into one value.
      for (int i = 0; i < k; ++i) v = (v << 8) | next();
      if (limit == 0 || v < limit) return v % n;
    }
  }
  // One of the 93 codes 34..126.
  char fillerChar() {
    for (;;) {
      uint8_t b = next();
      // 186 is twice 93, so b % 93 is uniform for b below 186; the codes start at 34, so a filler
      // never holds a space or '!'.
      if (b < 186) return static_cast<char>(34 + b % 93);
    }
  }

 private:
  uint8_t next() {
    // pos_ starts at 0 with an empty pool, so the first draw also fills the pool.
    if (pos_ == pool_.size()) {
      pool_ = rnd_cryptoBytes(64);
      pos_ = 0;
    }
    return static_cast<uint8_t>(pool_[pos_++]);
  }
  std::string pool_;
  size_t pos_ = 0;
};

std::string fillerRun(TFillerSource& src, int64_t pad) {
  // The run's length is uniform over pad/2 .. pad inclusive: pad = 10 gives 5 to 10 characters.
  uint64_t lo = uint64_t(pad / 2), hi = uint64_t(pad);
  uint64_t len = lo + src.below(hi - lo + 1);
  std::string run;
  run.reserve(len);
  for (uint64_t i = 0; i < len; ++i) run.push_back(src.fillerChar());
  return run;
}

const char kHexDigits[] = "0123456789ABCDEF";

// The mode text CIPHER_HASH[_PAD[_PASSES]] with its defaults applied.
struct TCrypMode {
  std::string cipher, hash;
  bool padGiven = false;  // a non-empty third field
  int64_t pad = 0;
  int passes = 0;
};

TCrypMode crypParseMode(const std::string& modeText) {
  TopArrOfAnsiString f = str_split(modeText, '_');
  // Fewer than two fields fall back to AES_SHA256_10_0; exactly two get pad 10 and 0 passes.
  if (f.size() < 2) {
    f = {"AES", "SHA256", "10", "0"};
  } else if (f.size() == 2) {
    f.push_back("10");
    f.push_back("0");
  }
  TCrypMode m;
  // An empty cipher or hash field leaves both names empty, so the later lookups fail and the
  // result is "".
  if (!f[0].empty() && !f[1].empty()) {
    m.cipher = f[0];
    m.hash = f[1];
  }
  if (!f[2].empty()) {
    m.padGiven = true;
    m.pad = cryp_padValue(f[2]);
  }
  if (f.size() >= 4 && !f[3].empty()) m.passes = cryp_passesValue(f[3]);
  return m;
}

}  // namespace

// ---- the filler frame ----

int64_t cryp_padValue(const std::string& field) {
  int64_t v = 0;
  // An unreadable pad or one below 10 becomes 10.
  if (!num_parseInt(field, v) || v < 10) return 10;
  return v;
}

int cryp_passesValue(const std::string& field) {
  int64_t v = 0;
  if (!num_parseInt(field, v) || v < 0) return 0;
  // Passes are held to 0 .. 15.
  return v > 15 ? 15 : static_cast<int>(v);
}

std::string crypPadFrame(const std::string& text, int64_t pad) {
  TFillerSource src;
  std::string frame = fillerRun(src, pad);
  // Since no filler holds '!', the first '!' ends the head filler and the last one starts the
  // tail, even if the text itself holds '!'.
  frame += '!';
  frame += text;
  frame += '!';
  frame += fillerRun(src, pad);
  return frame;
}

bool cryp_checkFrame(const std::string& frame, int64_t pad, std::string& plain) {
  plain.clear();
  std::string t = str_trim(frame);
  size_t first = t.find('!');
  size_t last = t.rfind('!');
  if (first == std::string::npos || first == last) return false;  // fewer than three pieces
  uint64_t lo = uint64_t(pad / 2), hi = uint64_t(pad);
  uint64_t head = first, tail = t.size() - last - 1;
  // The head and tail must each fall in the same pad/2 .. pad range that fillerRun draws from, or
  // the frame is refused.
  if (head < lo || head > hi || tail < lo || tail > hi) return false;
  plain = t.substr(first + 1, last - first - 1);
  return true;
}

// ---- hashes and ciphers ----

bool cryp_digest(const std::string& hashName, const std::string& data, TDigest& digest) {
  digest.clear();
  const THashDef* h = cryp_findHash(hashName);
  if (!h) return false;
  try {
    digest.resize(h->digestBytes);
    h->run(data, digest.data());
    return true;
  } catch (...) {
    digest.clear();
    return false;
  }
}

void cryp_hashStr(std::string& hexText, const std::string& hashName, const std::string& data, TDigest& digest) {
  hexText.clear();
  if (!cryp_digest(hashName, data, digest)) return;
  hexText.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    hexText.push_back(kHexDigits[b >> 4]);
    hexText.push_back(kHexDigits[b & 15]);
  }
}

void cryp_cipherStr(std::string& result, const std::string& cipherName, const TDigest& keyDigest,
                    const std::string& /*passPhrase*/, const std::string& text, int encrypt) {
  result.clear();
  const TCipherDef* c = cryp_findCipher(cipherName);
  if (!c || keyDigest.empty()) return;
  const size_t bits = keyDigest.size() * 8;
  // The key's bit count must be a multiple of 4 and no more than the cipher allows.
  if (bits % 4 != 0 || bits > c->maxKeyBits) return;
  try {
    std::string data;
    if (encrypt) {
      data = text;
    } else {
      // Whole groups of four only; a trailing partial group is ignored.
      if (!b64_decodeStrict(text.substr(0, text.size() - text.size() % 4), data)) return;
    }
    // A cipher with a maker runs in CFB-8; one without takes the digest bytes straight into RC4.
    if (c->make)
      cryp_cfb8(*c->make(keyDigest.data(), keyDigest.size()), data, encrypt != 0);
    else
      cryp_rc4(keyDigest.data(), keyDigest.size(), data);
    // Encryption gives Base64; decryption gives the raw bytes.
    result = encrypt ? b64_encode(data) : std::move(data);
  } catch (...) {
    result.clear();
  }
}

// ---- the mode ----

void cryp_encryptStr(std::string& result, const std::string& text, const std::string& passPhrase,
                     const std::string& modeText) {
  result.clear();
  try {
    TCrypMode m = crypParseMode(modeText);
    // Without a pad field no frame can be built, so nothing is encrypted.
    if (!m.padGiven) return;
    TDigest key;
    if (!cryp_digest(m.hash, passPhrase, key)) return;
    std::string t;
    // The framed text is encrypted once, then each extra pass encrypts the previous Base64: two
    // passes mean three encryptions in all.
    cryp_cipherStr(t, m.cipher, key, passPhrase, crypPadFrame(text, m.pad), 1);
    for (int i = 0; i < m.passes && !t.empty(); ++i) {
      std::string next;
      cryp_cipherStr(next, m.cipher, key, passPhrase, t, 1);
      t = std::move(next);
    }
    result = std::move(t);
  } catch (...) {
    result.clear();  // e.g. a filler too large to hold
  }
}

void cryp_decryptStr(std::string& result, const std::string& cipherText, const std::string& passPhrase,
                     const std::string& modeText) {
  result.clear();
  try {
    TCrypMode m = crypParseMode(modeText);
    TDigest key;
    if (!cryp_digest(m.hash, passPhrase, key)) return;
    std::string t = cipherText;
    // The loop runs passes + 1 times to undo the first encryption and every extra pass; an empty
    // step ends it with "".
    for (int i = 0; i <= m.passes; ++i) {
      std::string next;
      cryp_cipherStr(next, m.cipher, key, passPhrase, t, 0);
      if (next.empty()) return;
      t = std::move(next);
    }
    std::string plain;
    // A frame whose fillers do not fit the pad range leaves the result empty.
    if (cryp_checkFrame(t, m.pad, plain)) result = std::move(plain);
  } catch (...) {
    result.clear();
  }
}
