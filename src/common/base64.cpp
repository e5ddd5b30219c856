/*
 * Base64 encoding with the standard alphabet and padding, and three decoders that differ in how
 * they treat padding and characters outside the alphabet. Encoding packs each three bytes into
 * four six-bit indices of kAlpha; val maps a character back to its index or to -1, which every
 * decoder relies on to spot characters outside the alphabet.
 */
#include "common/base64.h"

#include <cstdint>

namespace {
const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string b64_encode(const std::string& data) {
  std::string out;
  // Four characters per started group of three bytes, e.g. 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlpha[n >> 18]);
    out.push_back(kAlpha[(n >> 12) & 63]);
    out.push_back(kAlpha[(n >> 6) & 63]);
    out.push_back(kAlpha[n & 63]);
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = p[i] << 16;
    out.push_back(kAlpha[n >> 18]);
    out.push_back(kAlpha[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kAlpha[n >> 18]);
    out.push_back(kAlpha[(n >> 12) & 63]);
    out.push_back(kAlpha[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool b64_decodeStrict(const std::string& text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int a = val(text[i]), b = val(text[i + 1]);
    if (a < 0 || b < 0) return false;
    bool last = i + 4 == text.size();
    // '=' counts as padding (-2) only in the last group; elsewhere val gives -1 and the text is
    // rejected.
    int c = text[i + 2] == '=' && last ? -2 : val(text[i + 2]);
    int d = text[i + 3] == '=' && last ? -2 : val(text[i + 3]);
    // Data after padding fails, e.g. a last group "ab=c" gives c -2 and d not -2.
    if (c == -1 || d == -1 || (c == -2 && d != -2)) return false;
    uint32_t n = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    out.push_back(static_cast<char>(n >> 16));
    if (c >= 0) out.push_back(static_cast<char>((n >> 8) & 255));
    if (d >= 0) out.push_back(static_cast<char>(n & 255));
  }
  return true;
}

std::string b64_decodeLenient(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    // The first '=' ends decoding even if data follow it; other stray characters are only skipped.
    if (c == '=') break;
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // A tail of two characters gives 12 bits: one byte, with the 4 remaining bits dropped.
      out.push_back(static_cast<char>((acc >> bits) & 255));
    }
  }
  return out;
}

std::string b64_decodeSkipping(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = val(c);
    if (v < 0) continue;
    // Fewer than 14 pending bits are ever needed, so masking to 24 bits keeps the accumulator
    // bounded on long input.
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 255));
    }
  }
  return out;
}
