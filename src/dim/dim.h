#pragma once

// Attaches this module's command handlers (DIMNEW, DIMDEL, DIMDELALL, DIMSTAT,
// DIMSWAP) to the dispatcher's keyword table.
void dim_registerCommands();
