// Payload coding: the cipher and hash mode, the IDEA pass-phrase mode and
// compression. Every function takes and gives whole texts, keeps no state
// between calls and may run on any thread at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

// Allocator that wipes the memory it hands back, so key material never
// lingers in freed blocks.
template <class T>
struct TWipingAllocator {
  using value_type = T;
  TWipingAllocator() noexcept = default;
  template <class U>
  TWipingAllocator(const TWipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    volatile unsigned char* b = reinterpret_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n * sizeof(T); ++i) b[i] = 0;
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const TWipingAllocator<U>&) const noexcept {
    return true;
  }
};

// One hash digest; it serves as the cipher key.
using TDigest = std::vector<uint8_t, TWipingAllocator<uint8_t>>;

// ---- cipher and hash mode ----

// digest := the named hash (any case) of data's bytes; hexText := its
// upper-case hex digits. An unknown name or a failure gives both empty.
void cryp_hashStr(std::string& hexText, const std::string& hashName, const std::string& data, TDigest& digest);

// One pass of the named cipher (any case) keyed by keyDigest: encrypt = 1
// gives Base64 of the CFB-8 ciphertext, encrypt = 0 decodes and decrypts.
// An empty digest, an unknown name or an unusable key gives "". passPhrase
// is not used.
void cryp_cipherStr(std::string& result, const std::string& cipherName, const TDigest& keyDigest,
                    const std::string& passPhrase, const std::string& text, int encrypt);

// The mode text CIPHER_HASH[_PAD[_PASSES]] steers both; any failure gives "".
void cryp_encryptStr(std::string& result, const std::string& text, const std::string& passPhrase,
                     const std::string& modeText);
void cryp_decryptStr(std::string& result, const std::string& cipherText, const std::string& passPhrase,
                     const std::string& modeText);

// ---- IDEA pass-phrase mode (mode text "_PAD[_PASSES]") ----

// Failures give ""; an empty pass phrase raises ZError "String Key may not be empty".
void cryp_ideaEncryptStr(std::string& result, const std::string& text, const std::string& passPhrase,
                         const std::string& modeText);
void cryp_ideaDecryptStr(std::string& result, const std::string& cipherText, const std::string& passPhrase,
                         const std::string& modeText);

// ---- compression ----

// Base64 of a zlib stream at level 9. Raises ZError on a zlib failure.
void zip_encodeStr(std::string& result, const std::string& text);
// The inflated text, lines ended by LF; "" for an empty input. Raises ZError
// on damaged or foreign data and on output beyond zip_maxDecodedBytes.
void zip_decodeStr(std::string& result, const std::string& compressedText);
constexpr std::size_t zip_maxDecodedBytes = 16u * 1024u * 1024u;

// ---- TESTCRYP ----

// The pass phrase TESTCRYP uses when KEY= is not given (a setting; the
// default is the program's own word).
std::string coding_testPassPhrase();

// Attaches this module's command handlers to the dispatcher's keyword table.
void coding_registerCommands();
