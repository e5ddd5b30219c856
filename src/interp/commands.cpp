/*
 * Attaches the MACRO handler, and one handler shared by LOADSUB and LOADSYM, to the keyword table.
 */
#include "interp/commands.h"

#include "interp/interp.h"
#include "interp/macro.h"
#include "interp/subst.h"

void interp_registerCommands() {
  interp_addCommand("LOADSUB", cmd_loadSubst);
  // LOADSYM is a separate table group, so it needs its own registration.
  interp_addCommand("LOADSYM", cmd_loadSubst);
  interp_addCommand("MACRO", cmd_macro);
}
