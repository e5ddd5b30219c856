// The algorithms no Debian library ships in the form peers use: HAVAL with
// the peers' padding byte, ICE, the peers' TEA variant and the original MARS
// key schedule (the MARS core is the library's).
#include <cryptopp/mars.h>

#include <cstring>
#include <stdexcept>

#include "coding/cryp_internal.h"

namespace {

constexpr uint32_t rotl32(uint32_t x, unsigned n) {
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
constexpr uint32_t rotr32(uint32_t x, unsigned n) { return rotl32(x, (32 - (n & 31)) & 31); }

uint32_t loadLE(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint32_t loadBE(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void storeLE(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void storeBE(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// ---------------------------------------------------------------- HAVAL

// The five boolean functions, arguments named x6 ... x0 as in the paper.
inline uint32_t havalF1(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1,
                        uint32_t x0) {
  return (x1 & (x0 ^ x4)) ^ (x2 & x5) ^ (x3 & x6) ^ x0;
}
inline uint32_t havalF2(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1,
                        uint32_t x0) {
  return (x2 & ((x1 & ~x3) ^ (x4 & x5) ^ x6 ^ x0)) ^ (x4 & (x1 ^ x5)) ^ (x3 & x5) ^ x0;
}
inline uint32_t havalF3(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1,
                        uint32_t x0) {
  return (x3 & ((x1 & x2) ^ x6 ^ x0)) ^ (x1 & x4) ^ (x2 & x5) ^ x0;
}
inline uint32_t havalF4(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1,
                        uint32_t x0) {
  return (x4 & ((x5 & ~x2) ^ (x3 & ~x6) ^ x1 ^ x6 ^ x0)) ^ (x3 & ((x1 & x2) ^ x5 ^ x6)) ^ (x2 & x6) ^ x0;
}
inline uint32_t havalF5(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1,
                        uint32_t x0) {
  return (x0 & ((x1 & x2 & x3) ^ ~x5)) ^ (x1 & x4) ^ (x2 & x5) ^ (x3 & x6);
}

// The function of pass p (0..4) with the five-pass input permutation.
inline uint32_t havalPhi(int p, const uint32_t* x) {
  switch (p) {
    case 0: return havalF1(x[3], x[4], x[1], x[0], x[5], x[2], x[6]);
    case 1: return havalF2(x[6], x[2], x[1], x[0], x[3], x[4], x[5]);
    case 2: return havalF3(x[2], x[6], x[0], x[4], x[3], x[1], x[5]);
    case 3: return havalF4(x[1], x[5], x[3], x[2], x[0], x[4], x[6]);
    default: return havalF5(x[2], x[5], x[0], x[6], x[4], x[3], x[1]);
  }
}

// Message word order of passes 2 to 5 (pass 1 takes the words in order).
const uint8_t kHavalOrder[4][32] = {
    {5, 14, 26, 18, 11, 28, 7, 16, 0, 23, 20, 22, 1, 10, 4, 8,
     30, 3, 21, 9, 17, 24, 29, 6, 19, 12, 15, 13, 2, 25, 31, 27},
    {19, 9, 4, 20, 28, 17, 8, 22, 29, 14, 25, 12, 24, 30, 16, 26,
     31, 15, 7, 3, 1, 0, 18, 27, 13, 6, 21, 10, 23, 11, 5, 2},
    {24, 4, 0, 14, 2, 7, 28, 23, 26, 6, 30, 20, 18, 25, 19, 3,
     22, 11, 31, 21, 8, 27, 12, 9, 1, 29, 5, 15, 17, 10, 16, 13},
    {27, 3, 21, 26, 17, 11, 20, 29, 19, 0, 12, 7, 13, 8, 31, 10,
     5, 9, 14, 30, 18, 6, 28, 24, 2, 23, 16, 22, 4, 1, 25, 15},
};

// Initial value and the step constants of passes 2 to 5: consecutive words
// of the fraction of pi.
const uint32_t kHavalInit[8] = {0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344,
                                0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89};
const uint32_t kHavalConst[4][32] = {
    {0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917,
     0x9216D5D9, 0x8979FB1B, 0xD1310BA6, 0x98DFB5AC, 0x2FFD72DB, 0xD01ADFB7, 0xB8E1AFED, 0x6A267E96,
     0xBA7C9045, 0xF12C7F99, 0x24A19947, 0xB3916CF7, 0x0801F2E2, 0x858EFC16, 0x636920D8, 0x71574E69,
     0xA458FEA3, 0xF4933D7E, 0x0D95748F, 0x728EB658, 0x718BCD58, 0x82154AEE, 0x7B54A41D, 0xC25A59B5},
    {0x9C30D539, 0x2AF26013, 0xC5D1B023, 0x286085F0, 0xCA417918, 0xB8DB38EF, 0x8E79DCB0, 0x603A180E,
     0x6C9E0E8B, 0xB01E8A3E, 0xD71577C1, 0xBD314B27, 0x78AF2FDA, 0x55605C60, 0xE65525F3, 0xAA55AB94,
     0x57489862, 0x63E81440, 0x55CA396A, 0x2AAB10B6, 0xB4CC5C34, 0x1141E8CE, 0xA15486AF, 0x7C72E993,
     0xB3EE1411, 0x636FBC2A, 0x2BA9C55D, 0x741831F6, 0xCE5C3E16, 0x9B87931E, 0xAFD6BA33, 0x6C24CF5C},
    {0x7A325381, 0x28958677, 0x3B8F4898, 0x6B4BB9AF, 0xC4BFE81B, 0x66282193, 0x61D809CC, 0xFB21A991,
     0x487CAC60, 0x5DEC8032, 0xEF845D5D, 0xE98575B1, 0xDC262302, 0xEB651B88, 0x23893E81, 0xD396ACC5,
     0x0F6D6FF3, 0x83F44239, 0x2E0B4482, 0xA4842004, 0x69C8F04A, 0x9E1F9B5E, 0x21C66842, 0xF6E96C9A,
     0x670C9C61, 0xABD388F0, 0x6A51A0D2, 0xD8542F68, 0x960FA728, 0xAB5133A3, 0x6EEF0B6C, 0x137A3BE4},
    {0xBA3BF050, 0x7EFB2A98, 0xA1F1651D, 0x39AF0176, 0x66CA593E, 0x82430E88, 0x8CEE8619, 0x456F9FB4,
     0x7D84A5C3, 0x3B8B5EBE, 0xE06F75D8, 0x85C12073, 0x401A449F, 0x56C16AA6, 0x4ED3AA62, 0x363F7706,
     0x1BFEDF72, 0x429B023D, 0x37D0D724, 0xD00A1248, 0xDB0FEAD3, 0x49F1C09B, 0x075372C9, 0x80991B7B,
     0x25D479D8, 0xF6E8DEF7, 0xE3FE501A, 0xB6794C3B, 0x976CE0BD, 0x04C006BA, 0xC1A94FB6, 0x409F60C4},
};

void havalBlock(uint32_t state[8], const uint8_t* block) {
  uint32_t w[32];
  for (int i = 0; i < 32; ++i) w[i] = loadLE(block + 4 * i);
  uint32_t t[8];
  std::memcpy(t, state, sizeof t);
  for (int p = 0; p < 5; ++p) {
    for (int j = 0; j < 32; ++j) {
      // The eight registers rotate by one each step: x[k] is t[(k - j) mod 8].
      uint32_t x[8];
      for (int k = 0; k < 8; ++k) x[k] = t[(k - j) & 7];
      uint32_t word = p == 0 ? w[j] : w[kHavalOrder[p - 1][j]];
      uint32_t c = p == 0 ? 0 : kHavalConst[p - 1][j];
      t[(7 - j) & 7] = rotr32(havalPhi(p, x), 7) + rotr32(x[7], 11) + word + c;
    }
  }
  for (int i = 0; i < 8; ++i) state[i] += t[i];
  cryp_wipe(w, sizeof w);
  cryp_wipe(t, sizeof t);
}

// ---------------------------------------------------------------- ICE

constexpr unsigned gfMult(unsigned a, unsigned b, unsigned m) {
  unsigned res = 0;
  while (b) {
    if (b & 1) res ^= a;
    a <<= 1;
    b >>= 1;
    if (a >= 256) a ^= m;
  }
  return res;
}

// b to the 7th power in GF(2^8) modulo m.
constexpr uint32_t gfExp7(unsigned b, unsigned m) {
  if (b == 0) return 0;
  unsigned x = gfMult(b, b, m);
  x = gfMult(b, x, m);
  x = gfMult(x, x, m);
  return gfMult(b, x, m);
}

constexpr uint32_t kIcePbox[32] = {
    0x00000001, 0x00000080, 0x00000400, 0x00002000, 0x00080000, 0x00200000, 0x01000000, 0x40000000,
    0x00000008, 0x00000020, 0x00000100, 0x00004000, 0x00010000, 0x00800000, 0x04000000, 0x20000000,
    0x00000004, 0x00000010, 0x00000200, 0x00008000, 0x00020000, 0x00400000, 0x08000000, 0x10000000,
    0x00000002, 0x00000040, 0x00000800, 0x00001000, 0x00040000, 0x00100000, 0x02000000, 0x80000000};

constexpr uint32_t icePerm32(uint32_t x) {
  uint32_t res = 0;
  for (int i = 0; x; ++i, x >>= 1)
    if (x & 1) res |= kIcePbox[i];
  return res;
}

struct TIceSboxes {
  uint32_t s[4][1024];
};

constexpr TIceSboxes makeIceSboxes() {
  constexpr unsigned smod[4][4] = {
      {333, 313, 505, 369}, {379, 375, 319, 391}, {361, 445, 451, 397}, {397, 425, 395, 505}};
  constexpr unsigned sxor[4][4] = {
      {0x83, 0x85, 0x9b, 0xcd}, {0xcc, 0xa7, 0xad, 0x41}, {0x4b, 0x2e, 0xd4, 0x33}, {0xea, 0xcb, 0x2e, 0x04}};
  TIceSboxes t{};
  for (unsigned i = 0; i < 1024; ++i) {
    unsigned col = (i >> 1) & 0xff;
    unsigned row = (i & 1) | ((i & 0x200) >> 8);
    for (int b = 0; b < 4; ++b)
      t.s[b][i] = icePerm32(gfExp7(col ^ sxor[b][row], smod[b][row]) << (24 - 8 * b));
  }
  return t;
}

// Built at compile time: nothing to initialise, nothing shared to race on.
constexpr TIceSboxes kIceSbox = makeIceSboxes();

constexpr int kIceKeyrot[16] = {0, 1, 2, 3, 2, 1, 3, 0, 1, 3, 2, 0, 3, 1, 0, 2};

class TIce final : public TBlockFn {
 public:
  TIce(int level, const uint8_t* key) : TBlockFn(8) {
    size_ = level < 1 ? 1 : level;
    rounds_ = level < 1 ? 8 : level * 16;
    if (rounds_ > kMaxRounds) throw std::invalid_argument("ICE level");
    for (int i = 0; i < size_; ++i) {
      uint16_t kb[4];
      for (int j = 0; j < 4; ++j) kb[3 - j] = uint16_t((key[i * 8 + j * 2] << 8) | key[i * 8 + j * 2 + 1]);
      if (rounds_ == 8) {
        build(kb, 0, kIceKeyrot);
      } else {
        build(kb, i * 8, kIceKeyrot);
        build(kb, rounds_ - 8 - i * 8, kIceKeyrot + 8);
      }
      cryp_wipe(kb, sizeof kb);
    }
  }
  ~TIce() override { cryp_wipe(ks_, sizeof ks_); }

  void encryptBlock(const uint8_t* in, uint8_t* out) const override {
    uint32_t l = loadBE(in), r = loadBE(in + 4);
    for (int i = 0; i < rounds_; i += 2) {
      l ^= f(r, ks_[i]);
      r ^= f(l, ks_[i + 1]);
    }
    storeBE(r, out);
    storeBE(l, out + 4);
  }

 private:
  static constexpr int kMaxRounds = 32;

  // Rounds n .. n+7 of the schedule; kb is rotated as it is consumed.
  void build(uint16_t* kb, int n, const int* keyrot) {
    for (int i = 0; i < 8; ++i) {
      int kr = keyrot[i];
      uint32_t* sk = ks_[n + i];
      sk[0] = sk[1] = sk[2] = 0;
      for (int j = 0; j < 15; ++j) {
        uint32_t& cur = sk[j % 3];
        for (int k = 0; k < 4; ++k) {
          uint16_t& b = kb[(kr + k) & 3];
          unsigned bit = b & 1u;
          cur = (cur << 1) | bit;
          b = uint16_t((b >> 1) | ((bit ^ 1u) << 15));
        }
      }
    }
  }

  static uint32_t f(uint32_t p, const uint32_t* sk) {
    uint32_t tl = ((p >> 16) & 0x3ff) | (((p >> 14) | (p << 18)) & 0xffc00);
    uint32_t tr = (p & 0x3ff) | ((p << 2) & 0xffc00);
    uint32_t al = sk[2] & (tl ^ tr);  // the keyed salt swaps bits between halves
    uint32_t ar = al ^ tr;
    al ^= tl;
    al ^= sk[0];
    ar ^= sk[1];
    return kIceSbox.s[0][al >> 10] | kIceSbox.s[1][al & 0x3ff] | kIceSbox.s[2][ar >> 10] |
           kIceSbox.s[3][ar & 0x3ff];
  }

  int size_ = 1;
  int rounds_ = 8;
  uint32_t ks_[kMaxRounds][3] = {};
};

// ---------------------------------------------------------------- TEA variant

class TTeaVariant final : public TBlockFn {
 public:
  explicit TTeaVariant(const uint8_t key[16]) : TBlockFn(8) {
    for (int i = 0; i < 4; ++i) k_[i] = loadBE(key + 4 * i);
  }
  ~TTeaVariant() override { cryp_wipe(k_, sizeof k_); }

  void encryptBlock(const uint8_t* in, uint8_t* out) const override {
    uint32_t x = loadBE(in), y = loadBE(in + 4), sum = 0;
    for (int i = 0; i < 32; ++i) {
      sum += 0x9E3779B9u;
      x += (y << 4) + (k_[0] ^ y) + (sum ^ (y >> 5)) + k_[1];
      y += (x << 4) + (k_[2] ^ x) + (sum ^ (x >> 5)) + k_[3];
    }
    storeBE(x, out);
    storeBE(y, out + 4);
  }

 private:
  uint32_t k_[4];
};

// ---------------------------------------------------------------- MARS

// The library's MARS core, keyed by the original 1998 schedule instead of
// the library's (tweaked) one.
class TMarsCore : public CryptoPP::MARS::Encryption {
 public:
  void setOriginalKey(const uint8_t* key, size_t len) {
    size_t n = (len + 3) / 4;
    if (n < 1 || n > 39) throw std::invalid_argument("MARS key length");
    uint32_t k[39] = {};
    for (size_t i = 0; i < len; ++i) k[i / 4] |= uint32_t(key[i]) << (8 * (i % 4));
    uint32_t t[47];
    for (int i = 0; i < 7; ++i) t[i] = Sbox[i];
    for (uint32_t i = 0; i < 39; ++i) t[i + 7] = rotl32(t[i] ^ t[i + 5], 3) ^ k[i % n] ^ i;
    t[46] = uint32_t(n);
    for (int r = 0; r < 7; ++r) {
      for (int i = 1; i < 40; ++i) t[i + 7] = rotl32(t[i + 7] + Sbox[t[i + 6] & 511], 9);
      t[7] = rotl32(t[7] + Sbox[t[46] & 511], 9);
    }
    for (int i = 0; i < 40; ++i) m_k[(7 * i) % 40] = t[i + 7];
    // Multiplication keys must not hold long runs of equal bits.
    for (int i = 5; i < 37; i += 2) {
      uint32_t w = m_k[i] | 3;
      uint32_t m = runMask(w);
      if (m) w ^= rotl32(Sbox[265 + (m_k[i] & 3)], m_k[i + 3] & 31) & m;
      m_k[i] = w;
    }
    cryp_wipe(k, sizeof k);
    cryp_wipe(t, sizeof t);
  }

 private:
  // Bits of x that lie inside a run of ten or more equal bits (the run's
  // end bits excluded, except a top end bit of a run of zeros); the two
  // lowest bits are never set.
  static uint32_t runMask(uint32_t x) {
    uint32_t m = (~x ^ (x >> 1)) & 0x7fffffff;  // bit i set: bits i and i+1 are equal
    m &= (m >> 1) & (m >> 2);
    m &= (m >> 3) & (m >> 6);  // bit i set: bits i .. i+9 are equal
    if (!m) return 0;
    m <<= 1;
    m |= m << 1;
    m |= m << 2;
    m |= m << 4;  // spread over the inner bits of each run
    m |= (m << 1) & ~x & 0x80000000;
    return m & 0xfffffffc;
  }
};

class TMarsBlock final : public TBlockFn {
 public:
  TMarsBlock(const uint8_t* key, size_t len) : TBlockFn(16) { core_.setOriginalKey(key, len); }
  void encryptBlock(const uint8_t* in, uint8_t* out) const override { core_.ProcessBlock(in, out); }

 private:
  TMarsCore core_;  // its key words sit in a block the library wipes
};

}  // namespace

void cryp_haval256(const std::string& data, uint8_t firstPad, uint8_t out[32]) {
  uint32_t state[8];
  std::memcpy(state, kHavalInit, sizeof state);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  size_t full = n / 128 * 128;
  for (size_t i = 0; i < full; i += 128) havalBlock(state, p + i);
  // Tail: the rest, the padding to 118 mod 128, then version 1, five passes
  // and 256 bits in two bytes and the message length in bits.
  uint8_t last[256] = {};
  size_t rest = n - full;
  if (rest) std::memcpy(last, p + full, rest);
  last[rest] = firstPad;
  size_t total = rest < 118 ? 128 : 256;
  last[total - 10] = uint8_t(((256 & 3) << 6) | (5 << 3) | 1);
  last[total - 9] = uint8_t(256 >> 2);
  uint64_t bits = uint64_t(n) * 8;
  for (int i = 0; i < 8; ++i) last[total - 8 + i] = uint8_t(bits >> (8 * i));
  for (size_t i = 0; i < total; i += 128) havalBlock(state, last + i);
  for (int i = 0; i < 8; ++i) storeLE(state[i], out + 4 * i);
  cryp_wipe(last, sizeof last);
  cryp_wipe(state, sizeof state);
}

std::unique_ptr<TBlockFn> cryp_makeIce(int level, const uint8_t* key) { return std::make_unique<TIce>(level, key); }

std::unique_ptr<TBlockFn> cryp_makeTeaVariant(const uint8_t key[16]) { return std::make_unique<TTeaVariant>(key); }

std::unique_ptr<TBlockFn> cryp_makeMarsOriginal(const uint8_t* key, size_t len) {
  return std::make_unique<TMarsBlock>(key, len);
}
