// The one integer parser, the one float parser and the one float formatter.
// Locale-free throughout.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Optional sign, or "$" and hex digits (with an optional sign before "$").
// No blanks, no "0x", no octal. Range-checked against int64.
bool num_parseInt(std::string_view s, int64_t& out);
// As num_parseInt, but accepting the whole unsigned 64-bit range
// (decimal up to 18446744073709551615, "$" with up to 16 hex digits).
// Negative decimal values are accepted down to INT64_MIN and returned
// in two's complement.
bool num_parseUInt64(std::string_view s, uint64_t& out);
// Strict decimal float: optional sign, digits, optional "." fraction,
// optional exponent "E"/"e" with optional sign. "." only; no blanks.
// Also accepts "INF", "-INF", "NAN" (any case).
bool num_parseFloat(std::string_view s, double& out);
// General form, at most `digits` (1..17) significant digits, "." separator,
// exponent notation "1.5E-7" / "1E20" outside 1E-5 .. 1E15.
std::string num_formatFloat(double v, int digits = 15);
// Decimal text of integers.
std::string num_str(int64_t v);
std::string num_strU(uint64_t v);
// "$" + upper-case hex digits, zero-padded to `width` digits.
std::string num_hex(uint64_t v, int width);

// Float to integer: truncation toward zero; NaN gives 0, values beyond the
// target range saturate at its bounds. Never undefined behaviour.
int64_t num_floatToInt64(double v);
uint64_t num_floatToUInt64(double v);
