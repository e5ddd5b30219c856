#include "interp/interp.h"
#include "nuv/nuv.h"
#include "nuv/nuvupdate.h"

void nuv_registerCommands() { interp_addCommand("NUVUPDATE", cmd_nuvUpdate); }
