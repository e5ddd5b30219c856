// Helpers and handlers shared by the DIM store's own files.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "dim/dim_store.h"

// Finds a DIM by its exact (upper-case) name, without building a key text.
TdimPtr dim_findView(std::string_view name);
// Upper-cases an address and tidies its blanks (only when it has any).
void dim_normAddress(std::string& out, const std::string& address);
// Splits at "." into at most maxParts views; returns the number of parts.
int dim_splitAddress(std::string_view a, std::string_view* parts, int maxParts);
// Flat byte number of an event, node and data word; false when a name is unknown.
bool dim_nuvByteOf(std::string_view ev, std::string_view node, std::string_view item, int& flat);
// The DIMSTAT value of an item word on a DIM ("-1" when the item is unknown).
std::string dim_statItem(const TdimH& d, const std::string& item, bool text);
// Whether an (upper-case) word is one of the DIMSTAT items.
bool dim_isStatItem(std::string_view item);
// Takes exactly this record out of dimList; false when it is no longer there
// (deleted meanwhile, or its name now belongs to another record).
bool dim_removeExact(const TdimPtr& dim);
// Whether a connection parameter may be shown (KEY=, ZUVA=, PWD= never are).
bool dim_paramShown(const std::string& word);

// Handlers of the DIM store's commands.
void cmd_dimNew(std::string& result, std::vector<std::string>& words);     // DIMNEW, NEWDIM
void cmd_dimDel(std::string& result, std::vector<std::string>& words);     // DIMDEL, DELDIM
void cmd_dimDelAll(std::string& result, std::vector<std::string>& words);  // DIMDELALL, DELALLDIM
void cmd_dimStat(std::string& result, std::vector<std::string>& words);    // DIMSTAT, STAT
void cmd_dimSwap(std::string& result, std::vector<std::string>& words);    // DIMSWAP, SWAP
