// The data commands' handlers: EVAL, READ/DIMREAD, WRITE/DIMWRITE, PUT/PUTVAL,
// CMP, IF, DIMEXE/EXE and DIMOP, and the helpers their files share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "data/data.h"
#include "interp/interp.h"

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

// What one word of an EVAL line contributes to its expression (a DIM word
// its value text, a date word its day count, any other word itself).
std::string eval_wordText(const std::string& w);
// Appends a non-empty piece to an EVAL expression (after a blank), noting in
// tidy whether it holds blanks or control characters.
void eval_addPiece(std::string& text, bool& tidy, const std::string& piece);
// Tidies the expression when a piece needed it.
void eval_tidyText(std::string& text, bool tidy);
// Whether CMP's two EVAL results r1 op r2 hold: numerically when both read as
// numbers (mode 'N'), else as texts (mode 'S').
bool cmp_holds(const std::string& op, const std::string& r1, const std::string& r2, char& mode);
// cmp_holds for two results that are integer texts (as EVAL gives Integer
// and Boolean values), compared as the numbers.
bool cmp_holdsInt(const std::string& op, int64_t a, int64_t b);
// What "WRITE FL=e dest value" does to the element index of a data DIM
// (dest its address, value one word): "0" written, else WRITE's error code.
struct TdimH;
std::string data_writeElement(TdimH& dim, int32_t index, const std::string& dest, const std::string& value);
// The same for a value that is an integer (its decimal text the value).
std::string data_writeInteger(TdimH& dim, int32_t index, int64_t value);
// The words of an EVAL, CMP or PUT line as their handlers read them; the
// compiled forms read them with the same functions. Each returns false when
// a FL= word with "?" stopped it (the result then holds the help); help is
// set when the words ask for the help text (where the handler shows it and
// stops reading).
struct TevalWords {
  bool verbose = false;       // a V letter
  bool help = false;          // an H letter
  std::vector<size_t> expr;   // the indices of the expression's words
};
bool eval_readWords(TcmdArgs& a, TevalWords& out);
struct TcmpWords {
  bool verbose = false;       // a V letter
  bool help = false;          // the word HELP
  bool enough = false;        // as many words as a comparison needs
  std::string op;             // the first operator word ("" none)
  std::string expr[2];        // the two sides' words, each after a blank
};
bool cmp_readWords(TcmdArgs& a, TcmpWords& out);
struct TputWords {
  bool help = false;          // an H letter
  bool haveDest = false;
  std::string dest;           // upper case, tidy
  std::vector<std::string> expr;  // every word after the destination
};
bool put_readWords(TcmdArgs& a, TputWords& out);

// The compiled forms of EVAL, CMP and PUT (registered with the handlers).
void data_registerCompilers();
