/*
 * Makes the five DIM store commands known to the interpreter by binding each command word to its
 * handler function.
 */
#include "dim/dim.h"
#include "dim/dim_internal.h"
#include "interp/interp.h"

void dim_registerCommands() {
  interp_addCommand("DIMNEW", cmd_dimNew);
  interp_addCommand("DIMDEL", cmd_dimDel);
  interp_addCommand("DIMDELALL", cmd_dimDelAll);
  interp_addCommand("DIMSTAT", cmd_dimStat);
  interp_addCommand("DIMSWAP", cmd_dimSwap);
}
