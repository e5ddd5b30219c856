// The data commands (EVAL, READ, WRITE, PUT, CMP, IF, DIMEXE, DIMOP) as other
// modules see them: their registration and the helpers that compose their lines.
#pragma once
#include <string>

// Attaches this module's command handlers to the dispatcher's keyword table.
void data_registerCommands();

// Splits an address word at ">": with exactly two parts the first is the
// address and the second the type specifier, else the whole word is the
// address. Both come back upper-cased.
void data_splitSpec(const std::string& word, std::string& address, std::string& typeSpec);

// The local DIMOP line that lists count values ("-1": to the end) from the
// element dst on, in one line (the display form).
std::string data_dimopListLine(const std::string& count, const std::string& dst);
// The DIMOP line that copies values (the display form's output) into the
// elements from dst on, as a peer system runs it.
std::string data_dimopCopyLine(const std::string& count, const std::string& dst, const std::string& values);
