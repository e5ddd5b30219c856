/*
 * Binds the command words DIMNEW, DIMDEL, DIMDELALL, DIMSTAT and DIMSWAP to their handlers in the
 * interpreter's command table.
 */
#include "dim/dim.h"
#include "dim/dim_store_commands.h"
#include "interp/interp.h"

void dim_registerStoreCommands() {
  interp_addCommand("DIMNEW", cmd_dimNew);
  interp_addCommand("DIMDEL", cmd_dimDel);
  interp_addCommand("DIMDELALL", cmd_dimDelAll);
  interp_addCommand("DIMSTAT", cmd_dimStat);
  interp_addCommand("DIMSWAP", cmd_dimSwap);
}
