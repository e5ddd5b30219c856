// The data commands: EVAL, READ/DIMREAD, WRITE/DIMWRITE, PUT/PUTVAL, CMP, IF,
// DIMEXE/EXE and DIMOP, and the helpers other modules compose their lines with.
#pragma once
#include <string>
#include <vector>

void cmd_eval(std::string& result, std::vector<std::string>& words);      // EVAL
void cmd_dimRead(std::string& result, std::vector<std::string>& words);   // DIMREAD, READ
void cmd_dimWrite(std::string& result, std::vector<std::string>& words);  // DIMWRITE, WRITE
void cmd_putVal(std::string& result, std::vector<std::string>& words);    // PUTVAL, PUT
void cmd_cmp(std::string& result, std::vector<std::string>& words);       // CMP
void cmd_if(std::string& result, std::vector<std::string>& words);        // IF
void cmd_dimExe(std::string& result, std::vector<std::string>& words);    // DIMEXE, EXE
void cmd_dimOp(std::string& result, std::vector<std::string>& words);     // DIMOP

// Rewrites the FL= words of one IF part for IF's echo: a word with "e" or "E"
// gets every "e" turned to "E" (echo on) or every "E" to "e" (echo off); a
// word without either gets the echo letter after "FL=".
void cmd_if_applyEcho(std::string& text, bool echo);

// Splits an address word at ">": with exactly two parts the first is the
// address and the second the type specifier, else the whole word is the
// address. Both come back upper-cased.
void data_splitSpec(const std::string& word, std::string& address, std::string& typeSpec);

// The text of the DIM value an expression word names (a DIMSTAT item or an
// element, as the value-text reader gives it); false when the word names none.
bool eval_dimWordText(std::string& text, const std::string& address, const std::string& typeSpec);

// The local DIMOP line that lists count values ("-1": to the end) from the
// element dst on, in one line (the display form).
std::string dimop_listLine(const std::string& count, const std::string& dst);
// The DIMOP line that copies values (the display form's output) into the
// elements from dst on, as a peer system runs it.
std::string dimop_copyLine(const std::string& count, const std::string& dst, const std::string& values);
