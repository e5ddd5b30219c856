// The program-wide pseudo-random source (safe on any thread) and the
// operating system's cryptographic source.
#pragma once
#include <cstdint>
#include <string>

uint32_t rnd_next();                       // uniform 32-bit
uint32_t rnd_below(uint32_t n);            // 0 .. n-1 (n > 0)
void rnd_seed(uint64_t seed);
// Bytes from the OS cryptographic source (getrandom).
std::string rnd_cryptoBytes(size_t n);
