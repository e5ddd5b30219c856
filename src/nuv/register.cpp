/*
 * Registers the NUV console commands with the interpreter, then the NUV link rows.
 */
#include "interp/interp.h"
#include "nuv/nuv.h"
#include "nuv/nuv_conf.h"
#include "nuv/nuv_links.h"
#include "nuv/nuvupdate.h"

void nuv_registerCommands() {
  interp_addCommand("NUVUPDATE", cmd_nuvUpdate);
  interp_addCommand("NUVCONFR", cmd_nuvConfR);
  interp_addCommand("NUVCONFW", cmd_nuvConfW);
  nuv_registerLinks();
}
