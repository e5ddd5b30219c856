// Handlers of the DIM store's commands.
#pragma once
#include <string>
#include <vector>

void cmd_dimNew(std::string& result, std::vector<std::string>& words);     // DIMNEW, NEWDIM
void cmd_dimDel(std::string& result, std::vector<std::string>& words);     // DIMDEL, DELDIM
void cmd_dimDelAll(std::string& result, std::vector<std::string>& words);  // DIMDELALL, DELALLDIM
void cmd_dimStat(std::string& result, std::vector<std::string>& words);    // DIMSTAT, STAT
void cmd_dimSwap(std::string& result, std::vector<std::string>& words);    // DIMSWAP, SWAP
