// Byte-string helpers shared by every module. Texts are 8-bit std::string;
// case folding is ASCII only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TopArrOfAnsiString = std::vector<std::string>;
using TopArrOfByte = std::vector<uint8_t>;

// Tabs to blanks, characters <= 32 trimmed from both ends, runs of blanks to one.
void str_normalizeSpaces(std::string& result, const std::string& text);
std::string str_normalized(const std::string& text);

std::string str_upper(std::string_view s);
std::string str_lower(std::string_view s);
char str_upperChar(char c);
bool str_equalsCi(std::string_view a, std::string_view b);
bool str_startsWithCi(std::string_view s, std::string_view prefix);
bool str_endsWithCi(std::string_view s, std::string_view suffix);
// Position of needle in s without regard to case, or npos.
size_t str_findCi(std::string_view s, std::string_view needle);
// Split at every occurrence of sep (empty text gives one empty element).
TopArrOfAnsiString str_split(const std::string& s, char sep);
std::string str_join(const TopArrOfAnsiString& parts, std::string_view sep);
std::string str_trim(std::string_view s);   // removes characters <= 32 at both ends
void str_replaceAll(std::string& s, std::string_view from, std::string_view to);
// Replaces every occurrence of from, without regard to case, left to right.
void str_replaceAllCi(std::string& s, std::string_view from, std::string_view to);
// When word begins with key (any case) store the rest in value.
bool str_keyValue(const std::string& word, std::string_view key, std::string& value);

// Index of the first element equal to s (case-sensitive), or -1.
int32_t str_indexOf(const TopArrOfAnsiString& values, std::string_view s);
// A text as a string literal of the expression language: in single quotes,
// each quote inside doubled, so that EVAL reads back exactly the text.
std::string str_quotedLiteral(std::string_view s);
// "[FA-06-0F]"; no bytes give "[]".
void str_bytesToHex(std::string& result, const TopArrOfByte& bytes);
std::string str_hexOf(std::string_view bytes);
// Duration text ("1D.2H.30M.10S.500MS") in days, or -1.0 when empty or invalid.
double str_durationToDays(const std::string& text);
// The lines of a text (ended by CR LF, LF or a lone CR), each followed by LF.
std::string str_linesToLf(const std::string& data);
// Joins lines continued with a trailing ">" and cuts every line to promptMaxLen.
void str_joinAndWrapLines(std::string& result, const std::string& text, bool echo);
