// The nine hashes and nineteen ciphers behind the cipher and hash mode:
// which library serves each, each cipher's key rule, and the one CFB-8
// routine over the raw block functions.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
// Botan marks its MISTY1 header for a future move inside the library; the
// cipher is still public in this version, so that notice is left out.
#include <botan/compiler.h>
#undef BOTAN_FUTURE_INTERNAL_HEADER
#define BOTAN_FUTURE_INTERNAL_HEADER(hdr)
#include <botan/misty1.h>
#include <cryptopp/aes.h>
#include <cryptopp/algparam.h>
#include <cryptopp/arc4.h>
#include <cryptopp/argnames.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/des.h>
#include <cryptopp/idea.h>
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/rc2.h>
#include <cryptopp/rc5.h>
#include <cryptopp/rc6.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/serpent.h>
#include <cryptopp/sha.h>
#include <cryptopp/tiger.h>
#include <cryptopp/twofish.h>

#include <algorithm>
#include <cstring>
#include <string.h>

#include "coding/cryp_internal.h"
#include "common/text.h"

void cryp_wipe(void* p, size_t n) { explicit_bzero(p, n); }

namespace {

using CryptoPP::byte;

// A library block cipher's encryption direction.
template <class E>
class TLibBlock final : public TBlockFn {
 public:
  TLibBlock() : TBlockFn(E::BLOCKSIZE) {}
  void encryptBlock(const uint8_t* in, uint8_t* out) const override { e.ProcessBlock(in, out); }
  E e;  // the library wipes its key schedule on destruction
};

class TMisty1Block final : public TBlockFn {
 public:
  explicit TMisty1Block(const uint8_t key[16]) : TBlockFn(8) { m_.set_key(key, 16); }
  void encryptBlock(const uint8_t* in, uint8_t* out) const override { m_.encrypt(in, out); }

 private:
  Botan::MISTY1 m_;
};

// A key zero-filled (or cut) to the cipher's native size, wiped afterwards.
struct TFixedKey {
  TFixedKey(const uint8_t* key, size_t len, size_t size) : n(size) { std::memcpy(b, key, std::min(len, size)); }
  ~TFixedKey() { cryp_wipe(b, sizeof b); }
  uint8_t b[32] = {};
  size_t n;
};

template <class E>
std::unique_ptr<TBlockFn> libKeyed(const uint8_t* key, size_t len) {
  auto c = std::make_unique<TLibBlock<E>>();
  c->e.SetKey(key, len);
  return c;
}

// For ciphers whose peers' key schedule takes lengths the library's
// checked SetKey refuses (20-byte keys and the like).
template <class E>
std::unique_ptr<TBlockFn> libUnchecked(const uint8_t* key, size_t len, const CryptoPP::NameValuePairs& params) {
  auto c = std::make_unique<TLibBlock<E>>();
  c->e.UncheckedSetKey(key, static_cast<unsigned>(len), params);
  return c;
}

// ---- cipher workers: one per row of the cipher table ----

std::unique_ptr<TBlockFn> cryp_cipherStr_blowfish(const uint8_t* key, size_t len) {
  return libKeyed<CryptoPP::Blowfish::Encryption>(key, len);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_cast128(const uint8_t* key, size_t len) {
  return libKeyed<CryptoPP::CAST128::Encryption>(key, len);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_cast256(const uint8_t* key, size_t len) {
  return libKeyed<CryptoPP::CAST256::Encryption>(key, len);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_des(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, 8);
  return libKeyed<CryptoPP::DES::Encryption>(k.b, k.n);
}
// Up to 16 bytes: two-key EDE (K3 = K1); above: zero-filled to 24 bytes.
std::unique_ptr<TBlockFn> cryp_cipherStr_3des(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, 24);
  if (len <= 16) std::memcpy(k.b + 16, k.b, 8);
  return libKeyed<CryptoPP::DES_EDE3::Encryption>(k.b, k.n);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_ice(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, 8);
  return cryp_makeIce(1, k.b);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_thinIce(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, 8);
  return cryp_makeIce(0, k.b);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_ice2(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, 16);
  return cryp_makeIce(2, k.b);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_idea(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, 16);
  return libKeyed<CryptoPP::IDEA::Encryption>(k.b, k.n);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_mars(const uint8_t* key, size_t len) {
  return cryp_makeMarsOriginal(key, len);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_misty1(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, 16);
  return std::make_unique<TMisty1Block>(k.b);
}
// Effective key length 1024 bits: the expansion ends with L[0] = PITABLE[L[0]].
std::unique_ptr<TBlockFn> cryp_cipherStr_rc2(const uint8_t* key, size_t len) {
  auto c = std::make_unique<TLibBlock<CryptoPP::RC2::Encryption>>();
  c->e.SetKey(key, len, CryptoPP::MakeParameters(CryptoPP::Name::EffectiveKeyLength(), 1024));
  return c;
}
std::unique_ptr<TBlockFn> cryp_cipherStr_rc5(const uint8_t* key, size_t len) {
  auto c = std::make_unique<TLibBlock<CryptoPP::RC5::Encryption>>();
  c->e.SetKeyWithRounds(key, len, 12);
  return c;
}
std::unique_ptr<TBlockFn> cryp_cipherStr_rc6(const uint8_t* key, size_t len) {
  return libUnchecked<CryptoPP::RC6::Encryption>(key, len, CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 20));
}
// The digest in a 32-byte zero-filled buffer: up to 16 bytes AES-128, up to 24 AES-192, else AES-256.
std::unique_ptr<TBlockFn> cryp_cipherStr_aes(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, len <= 16 ? 16 : len <= 24 ? 24 : 32);
  return libKeyed<CryptoPP::AES::Encryption>(k.b, k.n);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_serpent(const uint8_t* key, size_t len) {
  return libUnchecked<CryptoPP::Serpent::Encryption>(key, len, CryptoPP::g_nullNameValuePairs);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_tea(const uint8_t* key, size_t len) {
  TFixedKey k(key, len, 16);
  return cryp_makeTeaVariant(k.b);
}
std::unique_ptr<TBlockFn> cryp_cipherStr_twofish(const uint8_t* key, size_t len) {
  return libUnchecked<CryptoPP::Twofish::Encryption>(key, len, CryptoPP::g_nullNameValuePairs);
}

// ---- hash workers: one per row of the hash table ----

template <class H>
void libDigest(const std::string& data, uint8_t* out) {
  H h;
  h.CalculateDigest(out, reinterpret_cast<const byte*>(data.data()), data.size());
}

void cryp_hashStr_haval(const std::string& d, uint8_t* out) { cryp_haval256(d, 0x80, out); }
void cryp_hashStr_md4(const std::string& d, uint8_t* out) { libDigest<CryptoPP::Weak::MD4>(d, out); }
void cryp_hashStr_md5(const std::string& d, uint8_t* out) { libDigest<CryptoPP::Weak::MD5>(d, out); }
void cryp_hashStr_ripemd128(const std::string& d, uint8_t* out) { libDigest<CryptoPP::RIPEMD128>(d, out); }
void cryp_hashStr_ripemd160(const std::string& d, uint8_t* out) { libDigest<CryptoPP::RIPEMD160>(d, out); }
void cryp_hashStr_sha1(const std::string& d, uint8_t* out) { libDigest<CryptoPP::SHA1>(d, out); }
void cryp_hashStr_sha256(const std::string& d, uint8_t* out) { libDigest<CryptoPP::SHA256>(d, out); }
void cryp_hashStr_sha512(const std::string& d, uint8_t* out) { libDigest<CryptoPP::SHA512>(d, out); }
void cryp_hashStr_tiger(const std::string& d, uint8_t* out) { libDigest<CryptoPP::Tiger>(d, out); }

// Some library ciphers fill their tables on first keying; doing that once
// here, before any caller can run, keeps concurrent first uses apart.
void warmUp(const std::vector<TCipherDef>& ciphers) {
  const uint8_t key[16] = {};
  for (const auto& c : ciphers) {
    std::string probe(4, 'x');
    if (c.make) {
      cryp_cfb8(*c.make(key, c.maxKeyBits >= 128 ? 16 : 8), probe, true);
    } else {
      CryptoPP::Weak::ARC4 rc4(key, sizeof key);
      rc4.ProcessString(reinterpret_cast<byte*>(probe.data()), probe.size());
    }
  }
}

}  // namespace

const std::vector<TCipherDef>& cryp_cipherTable() {
  static const std::vector<TCipherDef> table = [] {
    std::vector<TCipherDef> t = {
        {"BLOWFISH", 8, 448, cryp_cipherStr_blowfish},   {"CAST128", 8, 128, cryp_cipherStr_cast128},
        {"CAST256", 16, 256, cryp_cipherStr_cast256},    {"DES", 8, 64, cryp_cipherStr_des},
        {"3DES", 8, 192, cryp_cipherStr_3des},           {"ICE", 8, 64, cryp_cipherStr_ice},
        {"THINICE", 8, 64, cryp_cipherStr_thinIce},      {"ICE2", 8, 128, cryp_cipherStr_ice2},
        {"IDEA", 8, 128, cryp_cipherStr_idea},           {"MARS", 16, 1248, cryp_cipherStr_mars},
        {"MISTY1", 8, 128, cryp_cipherStr_misty1},       {"RC2", 8, 1024, cryp_cipherStr_rc2},
        {"RC4", 0, 2048, nullptr},                       {"RC5", 8, 2048, cryp_cipherStr_rc5},
        {"RC6", 16, 2048, cryp_cipherStr_rc6},           {"AES", 16, 256, cryp_cipherStr_aes},
        {"SERPENT", 16, 256, cryp_cipherStr_serpent},    {"TEA", 8, 128, cryp_cipherStr_tea},
        {"TWOFISH", 16, 256, cryp_cipherStr_twofish},
    };
    warmUp(t);
    return t;
  }();
  return table;
}

const std::vector<THashDef>& cryp_hashTable() {
  static const std::vector<THashDef> table = [] {
    std::vector<THashDef> t = {
        {"HAVAL", 32, cryp_hashStr_haval},         {"MD4", 16, cryp_hashStr_md4},
        {"MD5", 16, cryp_hashStr_md5},             {"RIPEMD128", 16, cryp_hashStr_ripemd128},
        {"RIPEMD160", 20, cryp_hashStr_ripemd160}, {"SHA1", 20, cryp_hashStr_sha1},
        {"SHA256", 32, cryp_hashStr_sha256},       {"SHA512", 64, cryp_hashStr_sha512},
        {"TIGER", 24, cryp_hashStr_tiger},
    };
    uint8_t out[64];
    for (const auto& h : t) h.run("", out);
    return t;
  }();
  return table;
}

const TCipherDef* cryp_findCipher(const std::string& name) {
  for (const auto& c : cryp_cipherTable())
    if (str_equalsCi(name, c.name)) return &c;
  return nullptr;
}

const THashDef* cryp_findHash(const std::string& name) {
  for (const auto& h : cryp_hashTable())
    if (str_equalsCi(name, h.name)) return &h;
  return nullptr;
}

void cryp_cfb8(const TBlockFn& cipher, std::string& data, bool encrypt) {
  const size_t bs = cipher.blockBytes();
  uint8_t reg[16] = {}, out[16];
  cipher.encryptBlock(reg, out);  // initial vector: E_K(zero block)
  std::memcpy(reg, out, bs);
  for (char& ch : data) {
    cipher.encryptBlock(reg, out);
    const uint8_t in = static_cast<uint8_t>(ch);
    const uint8_t x = in ^ out[0];
    std::memmove(reg, reg + 1, bs - 1);
    reg[bs - 1] = encrypt ? x : in;  // the register always takes the ciphertext byte
    ch = static_cast<char>(x);
  }
  cryp_wipe(reg, sizeof reg);
  cryp_wipe(out, sizeof out);
}

void cryp_rc4(const uint8_t* key, size_t len, std::string& data) {
  CryptoPP::Weak::ARC4 rc4(key, len);
  rc4.ProcessString(reinterpret_cast<byte*>(data.data()), data.size());
}
