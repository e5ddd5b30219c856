// Macros and the start-up file.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Depth of the macros running now, on every thread together; a macro is
// skipped when it would run deeper than macroNestMax.
extern std::atomic<int32_t> macroNest;
extern std::atomic<int32_t> macroNestMax;  // 5

// The head line of zavor.ini that accepts the safety disclaimer, as stored
// (upper case, blanks tidied).
extern const char* const iniAcceptLine;

// MACRO.
void cmd_macro(std::string& result, std::vector<std::string>& words);
