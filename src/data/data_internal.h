// The data commands' handlers: EVAL, READ/DIMREAD, WRITE/DIMWRITE, PUT/PUTVAL,
// CMP, IF, DIMEXE/EXE and DIMOP, and the helpers their files share.
#pragma once
#include <string>
#include <vector>

#include "data/data.h"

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
void data_ifApplyEcho(std::string& text, bool echo);

// The text of the DIM value an expression word names (a DIMSTAT item or an
// element, as the value-text reader gives it); false when the word names none.
bool data_dimWordText(std::string& text, const std::string& address, const std::string& typeSpec);
