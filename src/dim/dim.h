#pragma once

// Attaches this module's command handlers to the dispatcher's keyword table.
void dim_registerCommands();
// The DIM store's commands (DIMNEW, DIMDEL, DIMDELALL, DIMSTAT, DIMSWAP).
void dim_registerStoreCommands();
// The data commands (EVAL, READ, WRITE, PUT, CMP, IF, DIMEXE, DIMOP).
void dim_registerDataCommands();
