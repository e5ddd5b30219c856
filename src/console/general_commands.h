// The general commands: FLAG, PROMPT, PRINTLINE, CLRS, HEAPSTS, FPCHEAPSTS.
#pragma once
#include <string>
#include <vector>

void cmd_flag(std::string& result, std::vector<std::string>& words);
void cmd_prompt(std::string& result, std::vector<std::string>& words);
void cmd_printLine(std::string& result, std::vector<std::string>& words);
void cmd_clrs(std::string& result, std::vector<std::string>& words);
void cmd_heapSts(std::string& result, std::vector<std::string>& words);
void cmd_fpcHeapSts(std::string& result, std::vector<std::string>& words);

// Attaches the console's handlers (these and FINISH) to the keyword table.
void con_registerCommands();
