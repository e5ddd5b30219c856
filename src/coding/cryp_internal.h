// Inside the coding module: the algorithm tables, the raw block functions
// and the algorithms written here because no library has them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coding/coding.h"

// Overwrites memory so that the compiler cannot drop the stores.
void cryp_wipe(void* p, size_t n);

// The encryption direction of one keyed block cipher (CFB-8 never needs
// the other direction).
class TBlockFn {
 public:
  explicit TBlockFn(size_t blockBytes) : blockBytes_(blockBytes) {}
  virtual ~TBlockFn() = default;
  size_t blockBytes() const { return blockBytes_; }
  virtual void encryptBlock(const uint8_t* in, uint8_t* out) const = 0;

 private:
  size_t blockBytes_;
};

// A block-cipher maker: keys a fresh cipher with key[0..len) by the
// cipher's own key rule; throws when the key cannot be taken.
using TBlockMaker = std::unique_ptr<TBlockFn> (*)(const uint8_t* key, size_t len);

struct TCipherDef {
  const char* name;
  size_t blockBytes;    // 0 for the stream cipher RC4
  unsigned maxKeyBits;
  TBlockMaker make;     // nullptr for RC4
};

struct THashDef {
  const char* name;
  size_t digestBytes;
  void (*run)(const std::string& data, uint8_t* out);
};

// In the order the operator sees them (TESTCRYP lists).
const std::vector<TCipherDef>& cryp_cipherTable();
const std::vector<THashDef>& cryp_hashTable();
// Lookup without regard to case; nullptr when unknown.
const TCipherDef* cryp_findCipher(const std::string& name);
const THashDef* cryp_findHash(const std::string& name);

// CFB with 8-bit feedback, in place. The register starts as E_K(0 block).
void cryp_cfb8(const TBlockFn& cipher, std::string& data, bool encrypt);
// The RC4 keystream over key XORed into data (no IV, nothing dropped).
void cryp_rc4(const uint8_t* key, size_t len, std::string& data);

// digest := the named hash of data; false (digest empty) for an unknown name
// or a failure.
bool cryp_digest(const std::string& hashName, const std::string& data, TDigest& digest);

// ---- the filler frame shared by both encryption modes ----

// PAD of a non-empty field: not a number or below 10 gives 10.
int64_t cryp_padValue(const std::string& field);
// PASSES of a non-empty field: not a number gives 0; clamped to 0..15.
int cryp_passesValue(const std::string& field);
// R1 + "!" + text + "!" + R2, each run PAD div 2 .. PAD characters of codes
// 34..126 from the operating system's cryptographic source.
std::string crypPadFrame(const std::string& text, int64_t pad);
// The text between the first and the last "!" of a trimmed frame whose two
// outer pieces are PAD div 2 .. PAD long; false otherwise.
bool cryp_checkFrame(const std::string& frame, int64_t pad, std::string& plain);

// ---- written here ----

// HAVAL-256 with five passes; firstPad is the first padding byte (0x01 in
// the published algorithm, 0x80 in the variant peers use).
void cryp_haval256(const std::string& data, uint8_t firstPad, uint8_t out[32]);
// Kwan's ICE at a level (0 = Thin-ICE, 1 = ICE, 2 = ICE-2); key of 8 * max(1, level) bytes.
std::unique_ptr<TBlockFn> cryp_makeIce(int level, const uint8_t* key);
// The TEA variant of the peers' library, 16-byte key, big-endian words.
std::unique_ptr<TBlockFn> cryp_makeTeaVariant(const uint8_t key[16]);
// MARS with the original (1998) key schedule; 1 to 39 key words.
std::unique_ptr<TBlockFn> cryp_makeMarsOriginal(const uint8_t* key, size_t len);

// One pass of the IDEA pass-phrase mode each; false when the pass fails.
// Both raise ZError for an empty pass phrase. read := the bytes decoded.
bool cryp_ideaEncryptStr_pass(std::string& text, const std::string& passPhrase);
bool cryp_ideaDecryptStr_pass(std::string& text, const std::string& passPhrase, size_t& read);

// The TESTCRYP command handler.
void cmd_testCryp(std::string& result, std::vector<std::string>& words);
