/*
 * Attaches each data command handler to the interpreter under its keyword, then calls
 * data_registerCompilers to register the data compilers.
 */
#include "data/data.h"
#include "data/data_internal.h"
#include "interp/interp.h"

void data_registerCommands() {
  interp_addCommand("EVAL", cmd_eval);
  interp_addCommand("DIMREAD", cmd_dimRead);
  interp_addCommand("DIMWRITE", cmd_dimWrite);
  interp_addCommand("PUTVAL", cmd_putVal);
  interp_addCommand("CMP", cmd_cmp);
  interp_addCommand("IF", cmd_if);
  interp_addCommand("DIMEXE", cmd_dimExe);
  interp_addCommand("DIMOP", cmd_dimOp);
  data_registerCompilers();
}
