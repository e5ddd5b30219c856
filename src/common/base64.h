#pragma once
#include <string>

std::string b64_encode(const std::string& data);
// Strict: standard alphabet, padding required, no other characters. False on bad input.
bool b64_decodeStrict(const std::string& text, std::string& out);
// Lenient: characters outside the alphabet are skipped, missing padding allowed.
std::string b64_decodeLenient(const std::string& text);
// Skipping: every character outside the alphabet ("=" included) is skipped;
// a trailing group of two or three characters gives one or two bytes.
std::string b64_decodeSkipping(const std::string& text);
