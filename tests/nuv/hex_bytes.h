// Frames as upper-case hex bytes separated by spaces ("0A FF 12"), for the
// expected values of the NUV frame tests.
#pragma once
#include <cstdint>
#include <string>

#include "common/text.h"

inline std::string hexOf(const TopArrOfByte& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}
