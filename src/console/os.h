#pragma once
#include <string>
#include <vector>

#include "common/text.h"

// Attaches the OS command.
void os_registerCommands();

// OS: runs an external program (EXE=, parameters between PAR= and =PAR or
// ( and )), waits up to WAIT= ms and stores or prints its exit status, exit
// code, standard output and error output (XSTS=, XCOD=, OUT=, ERR=).
void cmd_os(std::string& result, std::vector<std::string>& words);

// The program's parameters from the raw words: a word that is "'" or begins
// with "'" without ending with it starts a quoted parameter that takes the
// following words (joined by one blank) up to one that is "'" or ends with
// it; then each parameter is trimmed, loses one leading and one trailing "'"
// and is trimmed again.
TopArrOfAnsiString os_parameters(const TopArrOfAnsiString& raw);

// Stores text, byte for byte, in the STR DIM element at address; false when
// the address is no element of an STR DIM (or the DIM went meanwhile).
bool os_storeText(const std::string& address, const std::string& text);
